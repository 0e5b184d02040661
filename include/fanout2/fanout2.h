/* The Fanout 2 library: every public header of libfanout2. */
#ifndef FANOUT2_FANOUT2_H
#define FANOUT2_FANOUT2_H

#include <fanout2/base64.h>
#include <fanout2/catalog.h>
#include <fanout2/depot.h>
#include <fanout2/lite_xml.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_path.h>
#include <fanout2/pal_semaphore.h>
#include <fanout2/pal_string.h>
#include <fanout2/pal_version.h>

#endif
