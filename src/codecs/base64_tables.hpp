// The base64 alphabet and decoding table, built at compile time, and the
// arithmetic of one group, shared by the exported helpers and the loops of
// Encode and Decode (which call no exported function per group).
#pragma once

#include <array>
#include <cstdint>

namespace fanout2::codecs {

inline constexpr char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::uint8_t kBase64Pad = 255;  // "=" and "=" | 0x80
inline constexpr std::uint8_t kBase64NotDigit = 254;

// Each alphabet character and the same character with its top bit set map
// to the character's six-bit value; the pad character to kBase64Pad.
constexpr std::array<std::uint8_t, 256> make_base64_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kBase64NotDigit;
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

// Blanks and line breaks (7 to 13 and space), which decoding skips.
constexpr bool is_skipped_byte(std::uint8_t b) noexcept { return (b >= 7 && b <= 13) || b == ' '; }

// Three bytes to four six-bit values.
inline void split_group(const std::uint8_t bytes[3], std::uint8_t values[4]) noexcept {
    values[0] = static_cast<std::uint8_t>(bytes[0] >> 2);
    values[1] = static_cast<std::uint8_t>(((bytes[0] & 0x03u) << 4) | (bytes[1] >> 4));
    values[2] = static_cast<std::uint8_t>(((bytes[1] & 0x0Fu) << 2) | (bytes[2] >> 6));
    values[3] = static_cast<std::uint8_t>(bytes[2] & 0x3Fu);
}

// Four six-bit values to three bytes, in 8-bit arithmetic: bits shifted out
// of a byte are lost (values that are not six-bit, 254 and 255, are taken
// as they are).
inline void join_group(const std::uint8_t values[4], std::uint8_t bytes[3]) noexcept {
    bytes[0] = static_cast<std::uint8_t>((values[0] << 2) | ((values[1] >> 4) & 0x03));
    bytes[1] = static_cast<std::uint8_t>((values[1] << 4) | ((values[2] >> 2) & 0x0F));
    bytes[2] = static_cast<std::uint8_t>((values[2] << 6) | (values[3] & 0x3F));
}

// Four characters for three bytes, without padding.
inline void encode_group(const std::uint8_t bytes[3], char out[4]) noexcept {
    std::uint8_t values[4];
    split_group(bytes, values);
    for (int i = 0; i < 4; ++i) out[i] = kBase64Alphabet[values[i]];
}

// Size of a buffer for `needed` bytes by the 4096-block rule: always
// strictly more than needed (4096 needed gives 8192); 0 past 32 bits.
inline std::uint32_t block_rounded(std::uint64_t needed) noexcept {
    const std::uint64_t size = (needed / 4096 + 1) * 4096;
    return size <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(size) : 0;
}

}  // namespace fanout2::codecs
