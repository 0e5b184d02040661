// Byte-string helpers: NULL-tolerant wrappers over the C string functions.
#include <fanout2/pal_string.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alloc_fault.hpp"

namespace {

// The comparisons share one NULL rule: a NULL first argument gives 1 (even
// when both are NULL), a NULL second one -1; otherwise the C function decides.
template <typename Compare>
int32_t compare(const char* a, const char* b, Compare cmp) noexcept {
    if (a == nullptr) return 1;
    if (b == nullptr) return -1;
    // cmp is reached only with two non-NULL strings, so the lambdas below need no checks of their
    // own.
    return static_cast<int32_t>(cmp(a, b));
}

}  // namespace

extern "C" {

FANOUT2_API int32_t PalStringCmp(const char* a, const char* b) noexcept {
    return compare(a, b, [](const char* x, const char* y) { return std::strcmp(x, y); });
}

FANOUT2_API int32_t PalStringNCmp(const char* a, const char* b, uint32_t n) noexcept {
    // The NULL rule runs before n is looked at: with n = 0 two real strings are equal, yet a NULL
    // first argument still gives 1.
    return compare(a, b, [n](const char* x, const char* y) { return std::strncmp(x, y, n); });
}

FANOUT2_API int32_t PalStringICmp(const char* a, const char* b) noexcept {
    return compare(a, b, [](const char* x, const char* y) { return ::strcasecmp(x, y); });
}

FANOUT2_API int32_t PalStringNICmp(const char* a, const char* b, uint32_t n) noexcept {
    return compare(a, b, [n](const char* x, const char* y) { return ::strncasecmp(x, y, n); });
}

FANOUT2_API char* PalStringCat(char* dst, const char* src) noexcept {
    if (dst == nullptr) return nullptr;
    if (src == nullptr) return dst;
    return std::strcat(dst, src);
}

// n limits the bytes taken from src, not the size of dst, and a terminator is added after them:
// appending "cdef" to "ab" with n = 3 gives "abcde" and needs 6 bytes.
FANOUT2_API char* PalStringNCat(char* dst, const char* src, uint32_t n) noexcept {
    if (dst == nullptr) return nullptr;
    if (src == nullptr) return dst;
    return std::strncat(dst, src, n);
}

FANOUT2_API char* PalStringCpy(char* dst, const char* src) noexcept {
    if (dst == nullptr) return nullptr;
    // A NULL source copies as an empty string, whereas PalStringCat leaves dst as it was.
    if (src == nullptr) {
        dst[0] = '\0';
        return dst;
    }
    return std::strcpy(dst, src);
}

FANOUT2_API char* PalStringNCpy(char* dst, const char* src, uint32_t n) noexcept {
    if (dst == nullptr) return nullptr;
    if (src == nullptr) {
        if (n > 0) dst[0] = '\0';  // a zero-sized destination gets nothing
        return dst;
    }
    // strncpy writes exactly n bytes: "ab" with n = 4 is padded with two zeros, while "abcd" with
    // n = 4 leaves no terminator, so callers must bound their reads by n.
    return std::strncpy(dst, src, n);
}

// The copy comes from strdup, so the caller owns it and releases it with free, which is what
// PalMemoryFree calls.
FANOUT2_API char* PalStringDup(const char* src) noexcept {
    if (src == nullptr || fanout2::pal::allocation_should_fail()) return nullptr;
    return ::strdup(src);
}

FANOUT2_API uint32_t PalStringLen(const char* s) noexcept {
    return s == nullptr ? 0 : static_cast<uint32_t>(std::strlen(s));
}

// The result points into s itself, so it lives only as long as s. Searching for 0 finds the
// terminator rather than giving NULL.
FANOUT2_API char* PalStringChr(const char* s, int32_t c) noexcept {
    return s == nullptr ? nullptr : const_cast<char*>(std::strchr(s, c));
}

FANOUT2_API char* PalStringRChr(const char* s, int32_t c) noexcept {
    return s == nullptr ? nullptr : const_cast<char*>(std::strrchr(s, c));
}

FANOUT2_API char* PalStringStr(const char* haystack, const char* needle) noexcept {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    return const_cast<char*>(std::strstr(haystack, needle));
}

FANOUT2_API char* PalStringStrpbrk(const char* s, const char* set) noexcept {
    if (s == nullptr || set == nullptr) return nullptr;
    return const_cast<char*>(std::strpbrk(s, set));
}

// Without a reject set nothing ends the span, so the whole length is returned; -1 marks a NULL s,
// apart from a span of 0.
FANOUT2_API int32_t PalStringStrcspn(const char* s, const char* reject) noexcept {
    if (s == nullptr) return -1;
    if (reject == nullptr) return static_cast<int32_t>(std::strlen(s));
    return static_cast<int32_t>(std::strcspn(s, reject));
}

FANOUT2_API int32_t PalStringStrspn(const char* s, const char* accept) noexcept {
    if (s == nullptr) return -1;
    // No accept set means no byte qualifies, the mirror of PalStringStrcspn: for "abc" and a NULL
    // set this gives 0, that one 3.
    if (accept == nullptr) return 0;
    return static_cast<int32_t>(std::strspn(s, accept));
}

// The result excludes the terminator: "%d" with 42 returns 2 but writes 3 bytes. No size is
// passed, so buf must hold the whole text.
FANOUT2_API int32_t PalStringSprintf(char* buf, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int written = std::vsprintf(buf, format, args);
    va_end(args);
    return written;
}

}  // extern "C"
