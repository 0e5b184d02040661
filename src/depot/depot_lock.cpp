#include "depot/depot_lock.hpp"

#include <fanout2/depot.h>

#include <utility>

namespace fanout2::depot {

LockGuard LockGuard::take(PalSemaphore **semaphore) noexcept {
    const PalError wait = PalWaitSem(semaphore);
    return LockGuard(wait.code == PAL_SUCCESS ? semaphore : nullptr, wait);
}

LockGuard::LockGuard(LockGuard &&other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), wait_(other.wait_) {}

LockGuard::~LockGuard() { (void)release(); }

PalError LockGuard::release(const char *failureFormat) noexcept {
    if (semaphore_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
    PalSemaphore **semaphore = std::exchange(semaphore_, nullptr);
    const PalError posted = PalPostSem(semaphore);
    if (posted.code != PAL_SUCCESS && failureFormat != nullptr) Logger(1, failureFormat, posted.code);
    return posted;
}

}  // namespace fanout2::depot
