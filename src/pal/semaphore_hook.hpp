// Test seam of PalInitSem: a function called at each step of creating or
// attaching a lock, so that a test can stop or kill the process right there
// and check that the next process still gets a lock it can take. Exported
// for the test programs, declared in no public header.
#pragma once

#include <fanout2/fanout2_export.h>

namespace fanout2::pal {

// The steps, in the order PalInitSem passes them.
enum SemaphoreStep : int {
    kSemaphoreFileLocked = 1,  // the lock file is open and its creation lock held
    kSemaphoreSetMade = 2,     // the set exists (just created: its value is still 0)
    kSemaphoreSetReady = 3,    // the set is initialised; the creation lock is still held
};

// NULL removes the hook.
FANOUT2_API void set_semaphore_step_hook(void (*hook)(int step)) noexcept;

}  // namespace fanout2::pal
