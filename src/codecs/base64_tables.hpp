// The base64 alphabet and decoding table, built at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace fanout2::codecs {

inline constexpr char kBase64Alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::uint8_t kBase64Pad = 255;    // "=" and "=" | 0x80
inline constexpr std::uint8_t kBase64NotDigit = 254;

// Each alphabet character and the same character with its top bit set map
// to the character's six-bit value; the pad character to kBase64Pad.
constexpr std::array<std::uint8_t, 256> make_base64_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto &entry : table) entry = kBase64NotDigit;
    for (std::uint8_t v = 0; v < 64; ++v) {
        const auto c = static_cast<std::uint8_t>(kBase64Alphabet[v]);
        table[c] = v;
        table[c | 0x80u] = v;
    }
    table['='] = kBase64Pad;
    table['=' | 0x80u] = kBase64Pad;
    return table;
}

inline constexpr std::array<std::uint8_t, 256> kBase64DecodeTable = make_base64_decode_table();

static_assert(kBase64DecodeTable['A'] == 0 && kBase64DecodeTable['A' | 0x80] == 0);
static_assert(kBase64DecodeTable['/'] == 63 && kBase64DecodeTable['='] == kBase64Pad);
static_assert(kBase64DecodeTable['*'] == kBase64NotDigit);

}  // namespace fanout2::codecs
