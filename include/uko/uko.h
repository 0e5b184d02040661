/* The endpoint runtime: every public header of libuko.
 *
 * Threads: the runtime is meant for a method process that calls it from
 * one thread. The gateway channel is one connection per process and the
 * log sink one per process, neither locked between threads; try frames are
 * kept per thread. */
#ifndef UKO_UKO_H
#define UKO_UKO_H

#include <uko/adr.h>
#include <uko/channel.h>
#include <uko/config.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.h>
#include <uko/text.h>
#include <uko/types.h>

#endif
