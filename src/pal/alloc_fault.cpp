// The allocation-failure seam shared by the platform allocator functions.
#include "alloc_fault.hpp"

#include <atomic>
#include <cerrno>

namespace fanout2::pal {
namespace {
// Allocations left before the armed failure; 0 when nothing is armed.
std::atomic<int> countdown{0};
}  // namespace

void fail_allocation_after(int n) noexcept { countdown.store(n > 0 ? n : 0); }

void clear_allocation_fault() noexcept { countdown.store(0); }

bool allocation_fault_pending() noexcept { return countdown.load() > 0; }

bool allocation_should_fail() noexcept {
    int left = countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left != 1) return false;
            errno = ENOMEM;  // as the C allocator reports exhaustion
            return true;
        }
    }
    return false;
}

}  // namespace fanout2::pal
