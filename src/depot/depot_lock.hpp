// The one guard for the depot's three process-shared locks, and the waits
// behind it.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_semaphore.h>

#include <utility>

namespace fanout2::depot {

// Waits for the lock behind *semaphore for at most the setting
// UKO_DEPOT_LOCK_TIMEOUT (milliseconds; 0: no bound). A wait that lasts
// says so at level 1 ("<owner> waiting for lock file <path> ..."), and one
// that reaches the bound gives up with a level-0 line naming the lock file
// and PAL_WAIT_TIMEOUT, ETIMEDOUT. `owner` names the operation (NULL:
// "Depot").
PalError wait_for_lock(PalSemaphore** semaphore, const char* owner) noexcept;

// Holds one of the depot's locks from a successful take to its release, and
// knows whether the take succeeded: a guard whose wait failed releases
// nothing, so every path releases exactly what it took. Operations take
// their locks through their Operation (depot_operation.hpp), which writes
// the failure lines; the guard names the operation in its release line.
class [[nodiscard]] LockGuard {
public:
    // Waits for the lock behind *semaphore. A failed release() is logged at
    // level 1 as "<owner> error %d releasing <what>" when an owner is given.
    [[nodiscard]] static LockGuard take(PalSemaphore** semaphore, const char* owner = nullptr,
                                        const char* what = "lock") noexcept {
        return adopt(semaphore, wait_for_lock(semaphore, owner), owner, what);
    }
    // A guard over a wait the caller made: it holds the lock when `wait`
    // succeeded.
    [[nodiscard]] static LockGuard adopt(PalSemaphore** semaphore, const PalError& wait, const char* owner = nullptr,
                                         const char* what = "lock") noexcept {
        return LockGuard(wait.code == PAL_SUCCESS ? semaphore : nullptr, wait, owner, what);
    }

    LockGuard(LockGuard&& other) noexcept
        : semaphore_(std::exchange(other.semaphore_, nullptr)),
          wait_(other.wait_),
          owner_(other.owner_),
          what_(other.what_) {}
    LockGuard& operator=(LockGuard&&) = delete;
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    // A lock still held is released without a log line.
    ~LockGuard() { (void)release_quietly(); }

    bool held() const noexcept { return semaphore_ != nullptr; }
    // The record of the wait; code 0 when the lock was obtained.
    const PalError& wait_result() const noexcept { return wait_; }
    // The wait failed with PAL_WAIT_TIMEOUT (the lock was not obtained).
    bool timed_out() const noexcept { return !held() && wait_.code == PAL_WAIT_TIMEOUT; }

    // Releases the lock if this guard holds it (otherwise nothing happens and
    // code 0 comes back); a failed release is logged with the owner's name.
    PalError release() noexcept { return release(owner_); }
    // As release(), naming `owner` in the failure line.
    PalError release(const char* owner) noexcept {
        const PalError posted = release_quietly();
        if (posted.code != PAL_SUCCESS && owner != nullptr)
            Logger(1, "%s error %d releasing %s\n", owner, posted.code, what_);
        return posted;
    }
    // Releases without a line, for the paths whose release is not looked at.
    PalError release_quietly() noexcept {
        if (semaphore_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
        return PalPostSem(std::exchange(semaphore_, nullptr));
    }

private:
    LockGuard(PalSemaphore** semaphore, PalError wait, const char* owner, const char* what) noexcept
        : semaphore_(semaphore), wait_(wait), owner_(owner), what_(what) {}

    PalSemaphore** semaphore_;  // NULL once released, or when never obtained
    PalError wait_;
    const char* owner_;  // the operation named in the release line, or NULL
    const char* what_;   // "lock", "depot lock", "entry lock"
};

}  // namespace fanout2::depot
