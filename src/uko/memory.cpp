// The runtime's allocator: never returns NULL; exhaustion ends the process.
#include <uko/memory.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_fault.hpp"
#include "log_sink.hpp"

namespace uko::seam {
namespace {
// Allocations left before the armed exhaustion (0: nothing armed), and
// allocations made since the seam was last set.
std::atomic<int> countdown{0};
std::atomic<long> counted{0};
}  // namespace

void fail_allocation_after(int n) noexcept {
    counted.store(0);
    countdown.store(n > 0 ? n : 0);
}

long allocations_counted() noexcept { return counted.load(); }

// On every allocation: plain relaxed loads and stores, no locked
// read-modify-write (the seam is for single-threaded tests; a locked add
// was a tenth of the time of decoding a list).
bool allocation_should_fail() noexcept {
    counted.store(counted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    int left = countdown.load(std::memory_order_relaxed);
    while (left > 0)
        if (countdown.compare_exchange_weak(left, left - 1)) return left == 1;
    return false;
}

}  // namespace uko::seam

namespace {

using uko::seam::allocation_should_fail;

[[noreturn]] void out_of_memory(std::size_t size) {
    char text[96];
    std::snprintf(text, sizeof text, "uko: out of memory (%zu bytes)", size);
    uko::log::emergency(0, text);
    std::abort();
}

// malloc(0) may give NULL; ask for one byte so that NULL always means exhaustion.
void* checked(void* block, std::size_t size) {
    if (block == nullptr) out_of_memory(size);
    return block;
}

}  // namespace

extern "C" {

UKO_API void* mg_malloc(std::size_t size) {
    if (allocation_should_fail()) out_of_memory(size);
    return checked(std::malloc(size ? size : 1), size);
}

UKO_API void* mg_calloc(std::size_t count, std::size_t size) {
    if (allocation_should_fail()) out_of_memory(count * size);
    if (count == 0 || size == 0) return checked(std::calloc(1, 1), 1);
    if (count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    return checked(std::calloc(count, size), count * size);
}

UKO_API void* mg_realloc(void* block, std::size_t size) {
    if (allocation_should_fail()) out_of_memory(size);
    return checked(std::realloc(block, size ? size : 1), size);
}

UKO_API void mg_free(void* block) { std::free(block); }

UKO_API char* mg_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(mg_malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}

}  // extern "C"
