/* The endpoint runtime: every public header of libuko. */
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
