// Platform allocator and raw memory helpers: NULL-tolerant wrappers over the
// C library with fixed answers for NULL and empty arguments.
#include <fanout2/pal_memory.h>

#include <cstdlib>
#include <cstring>

#include "alloc_fault.hpp"
#include "error.hpp"

using fanout2::pal::allocation_should_fail;

extern "C" {

FANOUT2_API void* PalMemoryMalloc(uint32_t size) noexcept {
    // The zero test comes first, so an empty request returns NULL without consulting the
    // allocation fault check.
    if (size == 0 || allocation_should_fail()) return nullptr;
    return std::malloc(size);
}

FANOUT2_API void* PalMemoryCalloc(uint32_t count, uint32_t size) noexcept {
    if (count == 0 || size == 0 || allocation_should_fail()) return nullptr;
    return std::calloc(count, size);
}

// A NULL block makes this a plain allocation. When NULL comes back the old block is still
// allocated, so callers must keep their old pointer until the result is known.
FANOUT2_API void* PalMemoryRealloc(void* block, uint32_t size) noexcept {
    // Size 0 leaves the block allocated and untouched (realloc would free it).
    if (size == 0 || allocation_should_fail()) return nullptr;
    return std::realloc(block, size);
}

FANOUT2_API void PalMemoryFree(void* block) noexcept { std::free(block); }

FANOUT2_API int32_t PalMemoryCmp(const void* a, const void* b, uint32_t n) noexcept {
    // Equal pointers, both NULL included, compare as 0 before n matters; a single NULL is decided
    // next, so even n = 0 gives -1 or 1 there.
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return std::memcmp(a, b, n);
}

FANOUT2_API void PalMemoryCpy(void* dst, const void* src, int32_t n) noexcept {
    if (dst == src || dst == nullptr || src == nullptr || n <= 0) return;
    std::memcpy(dst, src, static_cast<size_t>(n));
}

FANOUT2_API void PalMemoryMove(void* dst, const void* src, int32_t n) noexcept {
    // n is signed: a negative count must stop here, since the cast to size_t would turn it into a
    // huge length.
    if (dst == src || dst == nullptr || src == nullptr || n <= 0) return;
    std::memmove(dst, src, static_cast<size_t>(n));
}

// The count comes before the value, the reverse of memset. Only the low byte of value is stored:
// 0x141 fills with 0x41.
FANOUT2_API PalError PalMemorySet(void* block, int32_t n, int32_t value) noexcept {
    if (block == nullptr || n <= 0) return fanout2::pal::failure(PAL_INVALID_ARGUMENT, 1);
    std::memset(block, value, static_cast<size_t>(n));
    return fanout2::pal::success();
}

}  // extern "C"
