// Whole-buffer base64 encoding and decoding. The loops work on whole groups
// with the internal group arithmetic; the exported per-group helpers give
// the same results but are not called per group.
#include <fanout2/base64.h>
#include <fanout2/pal_memory.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "base64_tables.hpp"
#include "byte_sink.hpp"
#include "pal_block.hpp"

namespace {

using fanout2::codecs::block_rounded;
using fanout2::codecs::ByteSink;
using fanout2::codecs::encode_group;
using fanout2::codecs::is_skipped_byte;
using fanout2::codecs::join_group;
using fanout2::codecs::kBase64DecodeTable;
using fanout2::codecs::kBase64Pad;
using fanout2::codecs::PalBlock;

// Decodes one group of 1 to 4 looked-up values (missing values are 0) and
// appends the bytes it carries: a group of c characters carries c - 1 bytes,
// a pad in the third place leaves one byte, a pad in the fourth two.
bool put_decoded_group(std::uint8_t (&values)[4], unsigned count, ByteSink<std::uint8_t>& sink) noexcept {
    unsigned chars = count;
    if (chars >= 3 && values[2] == kBase64Pad) chars = 2;
    else if (chars == 4 && values[3] == kBase64Pad) chars = 3;
    // A whole group drops padding in its last two places, a short one anywhere.
    const unsigned first_zeroed = count == 4 ? 2 : 0;
    for (unsigned i = first_zeroed; i < count; ++i)
        if (values[i] == kBase64Pad) values[i] = 0;
    for (unsigned i = count; i < 4; ++i) values[i] = 0;
    std::uint8_t bytes[3];
    join_group(values, bytes);
    return sink.put(std::span<const std::uint8_t>(bytes, chars - 1));
}

// Zeroes the buffer after its first `used` bytes, so that it is zero-filled
// beyond the stored length.
template <typename Byte>
void clear_tail(Byte* buffer, std::size_t used, std::size_t capacity) noexcept {
    std::memset(buffer + used, 0, capacity - used);
}

}  // namespace

extern "C" {

FANOUT2_API void Encode(const std::uint8_t* data, std::uint32_t length, char** text,
                        std::uint32_t* textLength) noexcept {
    if (text != nullptr) *text = nullptr;
    if (textLength != nullptr) *textLength = 0;
    if (text == nullptr || textLength == nullptr || data == nullptr || length == 0) return;

    // Room for the text and its NUL, by the block rule.
    const std::uint64_t chars = (std::uint64_t{length} + 2) / 3 * 4;
    const std::uint32_t capacity = block_rounded(chars + 1);
    if (capacity == 0) return;
    PalBlock<char> out(static_cast<char*>(PalMemoryMalloc(capacity)));
    if (!out) return;

    ByteSink<char> sink(std::span<char>(out.get(), capacity));
    const std::uint8_t* in = data;
    std::uint32_t left = length;
    for (; left >= 3; left -= 3, in += 3) {
        char quad[4];
        encode_group(in, quad);
        if (!sink.put(quad)) return;
    }
    if (left > 0) {
        const std::uint8_t last[3] = {in[0], left == 2 ? in[1] : std::uint8_t{0}, 0};
        char quad[4];
        encode_group(last, quad);
        quad[3] = '=';
        if (left == 1) quad[2] = '=';
        if (!sink.put(quad)) return;
    }
    clear_tail(out.get(), sink.used(), capacity);
    *textLength = static_cast<std::uint32_t>(sink.used());
    *text = out.release();
}

FANOUT2_API PalError Decode(const char* text, std::uint32_t length, std::uint8_t** data,
                            std::uint32_t* dataLength) noexcept {
    const PalError ok = init();
    if (data != nullptr) *data = nullptr;
    if (dataLength != nullptr) *dataLength = 0;
    if (text == nullptr || data == nullptr || dataLength == nullptr || length == 0) return ok;

    // At most three bytes for every four characters, and two for a tail.
    const std::uint32_t capacity = block_rounded(std::uint64_t{length} / 4 * 3 + 3);
    if (capacity == 0) return ok;
    PalBlock<std::uint8_t> out(static_cast<std::uint8_t*>(PalMemoryMalloc(capacity)));
    if (!out) return ok;

    // Blanks and line breaks are skipped; every other byte takes a place in
    // its group, whether it is a base64 character or not.
    ByteSink<std::uint8_t> sink(std::span<std::uint8_t>(out.get(), capacity));
    const auto* in = reinterpret_cast<const std::uint8_t*>(text);
    const std::uint8_t* const end = in + length;
    std::uint8_t values[4];
    unsigned count = 0;
    while (in != end) {
        // Whole groups of four alphabet characters, the common case.
        while (count == 0 && end - in >= 4) {
            const std::uint8_t v[4] = {kBase64DecodeTable[in[0]], kBase64DecodeTable[in[1]], kBase64DecodeTable[in[2]],
                                       kBase64DecodeTable[in[3]]};
            if ((v[0] | v[1] | v[2] | v[3]) >= 64) break;
            std::uint8_t bytes[3];
            join_group(v, bytes);
            if (!sink.put(bytes)) return ok;
            in += 4;
        }
        if (in == end) break;
        // Anything else a character at a time.
        const std::uint8_t byte = *in++;
        if (is_skipped_byte(byte)) continue;
        values[count++] = kBase64DecodeTable[byte];
        if (count == 4) {
            if (!put_decoded_group(values, count, sink)) return ok;
            count = 0;
        }
    }
    if (count > 0 && !put_decoded_group(values, count, sink)) return ok;

    clear_tail(out.get(), sink.used(), capacity);
    *dataLength = static_cast<std::uint32_t>(sink.used());
    *data = out.release();
    return ok;
}

}  // extern "C"
