// Byte helpers of the encoding: big-endian words, and copies, compares and
// NUL checks of short runs. Texts and type names are short (a few to a few
// dozen bytes), where a call into the C library costs more than the work:
// up to 16 bytes are handled inline with two overlapping loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace uko::bytes {

inline void store_word(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

inline uint32_t load_word(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

template <class T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void copy_bytes(uint8_t* to, const uint8_t* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        const auto head = load<uint64_t>(from), tail = load<uint64_t>(from + n - 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        const auto head = load<uint32_t>(from), tail = load<uint32_t>(from + n - 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Whether a word holds a zero byte (the classic bit trick, exact).
inline bool zero_byte_in(uint64_t w) { return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0; }

inline bool has_nul(const uint8_t* p, std::size_t n) {
    if (n > 16) return std::memchr(p, 0, n) != nullptr;
    if (n >= 8) return zero_byte_in(load<uint64_t>(p)) || zero_byte_in(load<uint64_t>(p + n - 8));
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] == 0) return true;
    return false;
}

inline bool same_bytes(const uint8_t* a, const uint8_t* b, std::size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
    if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace uko::bytes
