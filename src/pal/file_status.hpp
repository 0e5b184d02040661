// File status without the owner and group names, for callers inside the
// library that want only sizes, times or the file type: PalFileGetInfo
// reads the user and group databases (through the name service) on every
// call, which a size query has no use for. And a file's times set to now
// (what a rewrite of the same content would leave).
#pragma once

#include <fanout2/pal_file.h>

namespace fanout2::pal {

// PalFileGetInfo's record and failures, with `owner` and `group` empty.
PalError file_status(const char* path, PalFileInfo* info) noexcept;

// Sets the access and modification times of the regular file `path` to now
// (a link is not followed). PAL_SYSTEM_ERROR with errno.
PalError touch_file(const char* path) noexcept;

}  // namespace fanout2::pal
