// Building blocks of the base64 codec: the exported tables, group encoding
// and decoding, and the sizing of work buffers.
#include <fanout2/base64.h>
#include <fanout2/pal_memory.h>

#include <cstdint>

#include "base64_tables.hpp"

using fanout2::codecs::block_rounded;
using fanout2::codecs::join_group;
using fanout2::codecs::kBase64Alphabet;
using fanout2::codecs::kBase64DecodeTable;
using fanout2::codecs::split_group;

// Exports the base64 tables and the one-group helpers with C linkage, leaving the bit arithmetic
// to the shared header. Both buffer calls run through one template that replaces a caller-held
// block only when it is too small, then zeroes its full capacity. The group helpers keep no state
// between calls; a group is passed by value except where it is emptied. The alphabet is spelled
// out a second time here, so compile-time checks tie it to the internal one.
extern "C" FANOUT2_API constexpr char Base64Digits[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The exported table is a plain C array; its entries are spelled out from
// the compile-time table so that it is constant-initialized.
#define F2_B64_4(i) \
    kBase64DecodeTable[i], kBase64DecodeTable[(i) + 1], kBase64DecodeTable[(i) + 2], kBase64DecodeTable[(i) + 3]
// Entries stay in index order at each level: F2_B64_16(16) lists entries 16 to 31, and four such
// runs make one F2_B64_64.
#define F2_B64_16(i) F2_B64_4(i), F2_B64_4((i) + 4), F2_B64_4((i) + 8), F2_B64_4((i) + 12)
#define F2_B64_64(i) F2_B64_16(i), F2_B64_16((i) + 16), F2_B64_16((i) + 32), F2_B64_16((i) + 48)
extern "C" FANOUT2_API constexpr std::uint8_t m_DecodeTable[256] = {F2_B64_64(0), F2_B64_64(64), F2_B64_64(128),
                                                                    F2_B64_64(192)};
#undef F2_B64_64
#undef F2_B64_16
#undef F2_B64_4

constexpr bool digits_match_alphabet() {
    // The bound of 65 takes in the terminating NUL as well as the 64 digits.
    for (int i = 0; i < 65; ++i)
        if (Base64Digits[i] != kBase64Alphabet[i]) return false;
    return true;
}
static_assert(digits_match_alphabet());
// 'z' ends the lower-case run, which follows 26 capitals, so its value is 26 + 25 = 51.
static_assert(m_DecodeTable[0xFF] == kBase64DecodeTable[0xFF] && m_DecodeTable[std::uint8_t{'z'}] == 51);

namespace {

// Shared body of AllocEncode and AllocDecode.
template <typename Byte>
PalError ensure_cleared_buffer(Byte** buffer, std::uint32_t* capacity, std::uint32_t* length,
                               std::uint32_t needed) noexcept {
    if (buffer == nullptr || capacity == nullptr || length == nullptr) return PalMemorySet(nullptr, 0, 0);
    // A block that is large enough is kept at its address. A larger need frees the old block
    // first, so its contents are not carried over: capacity 4096 with 5000 needed ends in a new
    // block of 8192.
    if (*capacity < needed) {
        PalMemoryFree(*buffer);
        *buffer = nullptr;
        *capacity = 0;
        // The size is 0 when rounding passes 32 bits, which happens from 0xFFFFF000 needed
        // upwards; the buffer then stays null with capacity 0.
        if (const std::uint32_t size = block_rounded(needed); size != 0) {
            *buffer = static_cast<Byte*>(PalMemoryMalloc(size));
            // A failed allocation leaves capacity 0 so that the next call tries again.
            if (*buffer != nullptr) *capacity = size;
        }
    }
    *length = 0;
    // Also reached without an allocation attempt when a null buffer comes with capacity 0 and
    // nothing needed, since 0 < 0 is false.
    if (*buffer == nullptr) return PalMemorySet(nullptr, 0, 0);
    // PalMemorySet takes a signed count: clear in pieces that fit.
    std::uint8_t* p = reinterpret_cast<std::uint8_t*>(*buffer);
    std::uint32_t left = *capacity;
    PalError result{};
    while (left > 0 && result.code == PAL_SUCCESS) {
        // A capacity of 0x90000000 is cleared as two pieces of 0x40000000 and one of 0x10000000.
        const std::uint32_t piece = left > 0x40000000u ? 0x40000000u : left;
        result = PalMemorySet(p, static_cast<std::int32_t>(piece), 0);
        p += piece;
        left -= piece;
    }
    return result;
}

}  // namespace

extern "C" {

FANOUT2_API PalError AllocEncode(char** buffer, std::uint32_t* capacity, std::uint32_t* length,
                                 std::uint32_t needed) noexcept {
    return ensure_cleared_buffer(buffer, capacity, length, needed);
}

FANOUT2_API PalError AllocDecode(std::uint8_t** buffer, std::uint32_t* capacity, std::uint32_t* length,
                                 std::uint32_t needed) noexcept {
    return ensure_cleared_buffer(buffer, capacity, length, needed);
}

FANOUT2_API PalError Clear(Base64Group* group) noexcept {
    if (group == nullptr) return PalMemorySet(nullptr, 0, 0);
    group->count = 0;
    return PalMemorySet(group->data, sizeof group->data, 0);
}

FANOUT2_API void EncodeRaw(std::uint8_t values[4], const std::uint8_t bytes[3]) noexcept {
    if (values == nullptr || bytes == nullptr) return;
    split_group(bytes, values);
}

FANOUT2_API void DecodeRaw(std::uint8_t bytes[3], const std::uint8_t values[4]) noexcept {
    if (bytes == nullptr || values == nullptr) return;
    join_group(values, bytes);
}

FANOUT2_API void EncodeToBuffer(Base64Group group, char* destination) noexcept {
    if (destination == nullptr) return;
    // A count above 3 is taken as 3, which keeps the copy inside bytes. One byte 0x4D gives
    // "TQ==", while a count of 0 gives "AAAA" without padding. Exactly four characters are
    // written, with no NUL after them.
    const unsigned count = group.count < 3 ? group.count : 3;
    std::uint8_t bytes[3] = {0, 0, 0};
    for (unsigned i = 0; i < count; ++i) bytes[i] = group.data[i];
    fanout2::codecs::encode_group(bytes, destination);
    if (count == 1) destination[2] = '=';
    if (count == 1 || count == 2) destination[3] = '=';
}

FANOUT2_API std::int32_t DecodeToBuffer(Base64Group group, std::uint8_t* destination) noexcept {
    if (destination == nullptr) return 0;
    join_group(group.data, destination);
    std::int32_t differing = 0;
    for (int i = 0; i < 3; ++i) differing += destination[i] != 0xFF ? 1 : 0;
    return differing;
}

FANOUT2_API std::int32_t IsBadMimeChar(std::int32_t c) noexcept {
    // Only the low eight bits count, so 0x120 is tested as a space and gives 1. Other bytes
    // outside the alphabet, such as '*', give 0.
    return fanout2::codecs::is_skipped_byte(static_cast<std::uint8_t>(c)) ? 1 : 0;
}

// Sets nothing up. Decode returns this record from each of its exits, so changing it changes what
// Decode answers.
FANOUT2_API PalError init(void) noexcept { return PalError{PAL_SUCCESS, 0, 0}; }

}  // extern "C"
