// Test seam of the runtime's allocator: makes the n-th mg_malloc, mg_calloc,
// mg_realloc or mg_strdup call from now meet exhaustion, as if the C
// allocator had returned NULL: the "uko: out of memory" line is written and
// the process aborts, as on real exhaustion. Tests arm it in a child process
// to take every allocation of an operation in turn. Exported from libuko for
// the test programs; declared in no public header.
#pragma once

#include <uko/uko_export.h>

namespace uko::seam {

// n >= 1: the n-th allocation from now meets exhaustion. n <= 0 disarms.
UKO_API void fail_allocation_after(int n) noexcept;
// Allocations made since the last fail_allocation_after (armed or not).
UKO_API long allocations_counted() noexcept;

// Inside the runtime: true when this allocation is the one to fail.
bool allocation_should_fail() noexcept;

}  // namespace uko::seam
