// Inside the library: lock waits with a bound and a notice, and what stands
// behind a lock file, for the lines the depot writes about its locks.
// PalInitSem and PalWaitSem are these calls without a bound. The layer
// writes no lines itself: whoever waits says so through the notice.
#pragma once

#include <fanout2/pal_error.h>
#include <fanout2/pal_semaphore.h>
#include <sys/types.h>

#include <cstdint>

namespace fanout2::pal {

// Exit locations of PAL_WAIT_TIMEOUT records besides 1 (a failed call).
inline constexpr int32_t kLockRefusedLocation = 2;   // EACCES: a lock file or set not this user's alone
inline constexpr int32_t kLockTimedOutLocation = 3;  // ETIMEDOUT: the wait's bound passed

// How long a wait for a lock may last, and whom to tell once it lasts.
struct LockWait {
    uint32_t bound_ms = 0;   // the wait gives up after this long; 0: it never does
    uint32_t notice_ms = 0;  // notice is called once when the wait has lasted this long; 0: never
    void (*notice)(void* context, uint32_t waited_ms) = nullptr;
    void* context = nullptr;
};

// PalInitSem whose wait for the lock file's creation lock follows `wait`
// (PAL_WAIT_TIMEOUT, ETIMEDOUT, kLockTimedOutLocation when the bound passes).
PalError init_semaphore(PalSemaphore** sem, const char* path, const LockWait& wait) noexcept;
// PalWaitSem within `wait`: the same records, and PAL_WAIT_TIMEOUT,
// ETIMEDOUT, kLockTimedOutLocation when the bound passes (nothing taken).
PalError wait_semaphore(PalSemaphore** sem, const LockWait& wait) noexcept;

// The ftok key of an existing lock file, or -1 (errno set).
key_t lock_file_key(const char* path) noexcept;

// Who controls a lock file and the set its key names, for the line of a
// refused lock. `set_found` is false when no set has that key.
struct LockOwners {
    bool file_found = false;
    uid_t file_uid = 0;
    bool set_found = false;
    int set_id = -1;
    key_t key = -1;
    uid_t uid = 0;   // the set's owner
    uid_t cuid = 0;  // and creator
    unsigned mode = 0;
    unsigned semaphores = 0;
};
LockOwners lock_owners(const char* path) noexcept;

// The key of an attached set, or -1; and the process that made the last
// take or release on it (for a held lock, its holder), or -1.
key_t semaphore_key(const PalSemaphore* sem) noexcept;
int semaphore_last_process(const PalSemaphore* sem) noexcept;

}  // namespace fanout2::pal
