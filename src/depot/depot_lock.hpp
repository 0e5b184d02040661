// The one guard for the depot's three process-shared locks.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_semaphore.h>

#include <utility>

namespace fanout2::depot {

// Holds one of the depot's locks from a successful take to its release, and
// knows whether the take succeeded: a guard whose wait failed releases
// nothing, so every path releases exactly what it took. Operations that go on
// after a wait that reports PAL_WAIT_TIMEOUT keep the unobtained guard and
// call release() on their way out like every other path.
class [[nodiscard]] LockGuard {
public:
    // Waits for the lock behind *semaphore.
    [[nodiscard]] static LockGuard take(PalSemaphore **semaphore) noexcept {
        const PalError wait = PalWaitSem(semaphore);
        return LockGuard(wait.code == PAL_SUCCESS ? semaphore : nullptr, wait);
    }

    // As take(); a failed wait is logged at level 0 with `failureFormat`,
    // given the wait's code and native error (a format may use the code
    // alone). The operations that end on a failed wait use this one.
    [[nodiscard]] static LockGuard take(PalSemaphore **semaphore, const char *failureFormat) noexcept {
        LockGuard guard = take(semaphore);
        if (!guard.held()) Logger(0, failureFormat, guard.wait_.code, guard.wait_.nativeError);
        return guard;
    }

    LockGuard(LockGuard &&other) noexcept
        : semaphore_(std::exchange(other.semaphore_, nullptr)), wait_(other.wait_) {}
    LockGuard &operator=(LockGuard &&) = delete;
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    // A lock still held is released without a log line.
    ~LockGuard() { (void)release(); }

    bool held() const noexcept { return semaphore_ != nullptr; }
    // The record of the wait; code 0 when the lock was obtained.
    const PalError &wait_result() const noexcept { return wait_; }
    // The wait failed with PAL_WAIT_TIMEOUT (the lock was not obtained).
    bool timed_out() const noexcept { return !held() && wait_.code == PAL_WAIT_TIMEOUT; }

    // Releases the lock if this guard holds it (otherwise nothing happens and
    // code 0 comes back). A failed release is logged at level 1 with
    // `failureFormat` (one "%d" for the code) when one is given.
    PalError release(const char *failureFormat = nullptr) noexcept {
        if (semaphore_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
        PalSemaphore **semaphore = std::exchange(semaphore_, nullptr);
        const PalError posted = PalPostSem(semaphore);
        if (posted.code != PAL_SUCCESS && failureFormat != nullptr) Logger(1, failureFormat, posted.code);
        return posted;
    }

private:
    LockGuard(PalSemaphore **semaphore, PalError wait) noexcept : semaphore_(semaphore), wait_(wait) {}

    PalSemaphore **semaphore_; // NULL once released, or when never obtained
    PalError wait_;
};

}  // namespace fanout2::depot
