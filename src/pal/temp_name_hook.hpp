// Test seam of PalFileOpenTemporary and PalFileCreateUnique: a function
// called with each name they are about to create, before the file is opened, so that a test can take the
// name in that window (as another user could) and check that the file is
// still created exclusively under a new name. Exported for the test
// programs, declared in no public header.
#pragma once

#include <fanout2/fanout2_export.h>

namespace fanout2::pal {

// NULL removes the hook.
FANOUT2_API void set_temp_name_hook(void (*hook)(const char* name)) noexcept;

}  // namespace fanout2::pal
