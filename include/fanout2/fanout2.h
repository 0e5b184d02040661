/* The Fanout 2 library: every public header of libfanout2. */
#ifndef FANOUT2_FANOUT2_H
#define FANOUT2_FANOUT2_H

#include <fanout2/base64.h>
#include <fanout2/catalog.h>
#include <fanout2/checksum.h>
#include <fanout2/depot.h>
#include <fanout2/directory.h>
#include <fanout2/fileio.h>
#include <fanout2/lite_xml.h>
#include <fanout2/match.h>
#include <fanout2/message.h>
#include <fanout2/mstat.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_path.h>
#include <fanout2/pal_semaphore.h>
#include <fanout2/pal_string.h>
#include <fanout2/pal_version.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <fanout2/util.h>
#include <fanout2/version.h>

#endif
