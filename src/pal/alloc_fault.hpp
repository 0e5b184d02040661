// Test seam of the platform allocator: makes the n-th allocation from now
// (counting PalMemoryMalloc, PalMemoryCalloc, PalMemoryRealloc and
// PalStringDup calls that would allocate) fail as if memory were exhausted.
// Exported from the library for the test programs; declared in no public
// header. The library starts no threads; the counter is atomic all the same.
#pragma once

#include <fanout2/fanout2_export.h>

namespace fanout2::pal {

// n >= 1: the n-th allocation from now returns NULL, once. n <= 0 disarms.
FANOUT2_API void fail_allocation_after(int n) noexcept;
// Disarms a pending fault.
FANOUT2_API void clear_allocation_fault() noexcept;
// True while a fault is armed and has not fired yet.
FANOUT2_API bool allocation_fault_pending() noexcept;

// Inside the library: true when this allocation is the one to fail.
bool allocation_should_fail() noexcept;

// Arms a fault for one scope and disarms it on the way out.
class AllocationFault {
public:
    explicit AllocationFault(int n) noexcept { fail_allocation_after(n); }
    ~AllocationFault() { clear_allocation_fault(); }
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;
    // True once the armed allocation has failed.
    bool fired() const noexcept { return !allocation_fault_pending(); }
};

}  // namespace fanout2::pal
