// File status without the owner and group names, for callers inside the
// library that want only sizes, times or the file type: PalFileGetInfo
// reads the user and group databases (through the name service) on every
// call, which a size query has no use for.
#pragma once

#include <fanout2/pal_file.h>

namespace fanout2::pal {

// PalFileGetInfo's record and failures, with `owner` and `group` empty.
PalError file_status(const char *path, PalFileInfo *info) noexcept;

}  // namespace fanout2::pal
