// Loading a property list file whose size is bounded by what its reader can
// need: for files that others may put in place (the stream side's segment
// descriptions and status files), so that a planted file of any size costs
// no more memory than the bound.
#pragma once

#include <cstdint>

#include <fanout2/properties.h>

namespace fanout2::records {

enum class FileForm { plain, improved, without_len };

// As properties_load, properties_load_improved or
// properties_load_without_len, for a file of at most `limit` bytes: a larger
// one is refused as damaged, with catalog message 19 (path, its size,
// EFBIG), before any of it is read.
void load_bounded(Properties* list, const char* path, FileForm form, int64_t limit);

}  // namespace fanout2::records
