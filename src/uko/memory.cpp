// The runtime's allocator: never returns NULL; exhaustion ends the process.
#include <uko/memory.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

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

// Small blocks freed with mg_free are kept per thread and handed out again
// by the next requests they can hold. A decoded property list is a few
// thousand such blocks (keys, value storage, short texts), freed together
// and then made again; the C allocator merges them all back into its free
// space as soon as a larger block is asked for (the next list's buffer) and
// then cuts them out one by one again, which was most of the time of
// decoding a list. Every kept block is a whole block of the C allocator, so
// each block handed out can still be freed on its own. At most kBudget
// bytes are kept per thread; they go back to the C allocator when the
// thread ends. Off under the sanitizers and valgrind, which must see every
// free to find a use after it.
#if defined(__SANITIZE_ADDRESS__)
#define UKO_SMALL_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define UKO_SMALL_CACHE 0
#endif
#endif
#ifndef UKO_SMALL_CACHE
#define UKO_SMALL_CACHE 1
#endif

#if UKO_SMALL_CACHE
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define UKO_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define UKO_UNDER_VALGRIND() false
#endif

namespace {
namespace small {

// Requests of up to 24, 40 and 56 bytes: on glibc the blocks of 32, 48 and
// 64 bytes with their header. Any allocator's blocks fit: a block goes to
// the largest class it holds (its usable size, from the allocator).
constexpr int kClasses = 3;
constexpr std::size_t limit(int c) { return 24 + 16 * static_cast<std::size_t>(c); }
constexpr std::size_t kBudget = std::size_t{1} << 20;

struct FreeBlock {
    FreeBlock* next;
};

enum State { unused, caching, off };

struct Cache {
    FreeBlock* heads[kClasses];
    std::size_t bytes;  // the classes' sizes of the kept blocks
    State state;
};

// Constant-initialized and trivially destructible, so that it is read
// without a guard; initial-exec, so that it is one instruction away instead
// of a call (its 40 bytes fit the static TLS that glibc keeps spare for
// libraries loaded with dlopen).
[[gnu::tls_model("initial-exec")]] thread_local Cache cache{};

// -1 for requests no class holds.
int class_of_request(std::size_t n) noexcept {
    if (n <= limit(0)) return 0;
    const auto c = static_cast<int>((n - limit(0) - 1) / 16 + 1);
    return c < kClasses ? c : -1;
}

// -1 for blocks too small, or too large to be worth keeping for these.
int class_of_block(std::size_t usable) noexcept {
    if (usable < limit(0) || usable > 2 * limit(kClasses - 1)) return -1;
    const auto c = static_cast<int>((usable - limit(0)) / 16);
    return c < kClasses ? c : kClasses - 1;
}

void release_all() noexcept {
    for (FreeBlock*& head : cache.heads) {
        while (FreeBlock* b = head) {
            head = b->next;
            std::free(b);
        }
    }
    cache.bytes = 0;
}

// Gives the kept blocks back when the thread ends. Made on the thread's
// first kept block; blocks freed after it has run go straight back.
struct ReleaseAtExit {
    ReleaseAtExit() noexcept { cache.state = caching; }
    ReleaseAtExit(const ReleaseAtExit&) = delete;
    ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
    ~ReleaseAtExit() {
        release_all();
        cache.state = off;
    }
};

bool start() noexcept {
    if (UKO_UNDER_VALGRIND()) {
        cache.state = off;
        return false;
    }
    thread_local ReleaseAtExit release_at_exit;
    return cache.state == caching;
}

void* take(std::size_t n) noexcept {
    const int c = class_of_request(n);
    if (c < 0 || cache.heads[c] == nullptr) return nullptr;
    FreeBlock* b = cache.heads[c];
    cache.heads[c] = b->next;
    cache.bytes -= limit(c);
    return b;
}

bool keep(void* block) noexcept {
    if (cache.state != caching && (cache.state == off || !start())) return false;
    const int c = class_of_block(malloc_usable_size(block));
    if (c < 0 || cache.bytes + limit(c) > kBudget) return false;
    auto* b = static_cast<FreeBlock*>(block);
    b->next = cache.heads[c];
    cache.heads[c] = b;
    cache.bytes += limit(c);
    return true;
}

}  // namespace small
}  // namespace
#endif

extern "C" {

UKO_API void* mg_malloc(std::size_t size) {
    if (allocation_should_fail()) out_of_memory(size);
#if UKO_SMALL_CACHE
    if (void* b = small::take(size)) return b;
#endif
    return checked(std::malloc(size ? size : 1), size);
}

UKO_API void* mg_calloc(std::size_t count, std::size_t size) {
    if (allocation_should_fail()) out_of_memory(count * size);
    if (count == 0 || size == 0) return checked(std::calloc(1, 1), 1);
    if (count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
#if UKO_SMALL_CACHE
    if (void* b = small::take(count * size)) return std::memset(b, 0, count * size);
#endif
    return checked(std::calloc(count, size), count * size);
}

UKO_API void* mg_realloc(void* block, std::size_t size) {
    if (allocation_should_fail()) out_of_memory(size);
    return checked(std::realloc(block, size ? size : 1), size);
}

UKO_API void mg_free(void* block) {
    if (block == nullptr) return;
#if UKO_SMALL_CACHE
    if (small::keep(block)) return;
#endif
    std::free(block);
}

UKO_API char* mg_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(mg_malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}

}  // extern "C"
