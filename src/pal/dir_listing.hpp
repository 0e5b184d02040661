// Inside the library: removing a file named by an open directory listing,
// relative to the listing's own descriptor, so that a walk that removes
// every file it lists resolves no path again (one unlink per file).
#pragma once

#include <fanout2/pal_dir.h>

namespace fanout2::pal {

// Removes `name` (a name the listing gave, no "/" in it) from the listed
// directory. A directory of that name is not removed (EISDIR). The
// record of a failed removal: PAL_SYSTEM_ERROR with errno (ENOENT when
// nothing has the name); PAL_INVALID_ARGUMENT for a closed listing or a
// name with a "/".
PalError remove_listed(PalDir** dir, const char* name) noexcept;

}  // namespace fanout2::pal
