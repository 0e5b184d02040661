// Whole-buffer base64 encoding and decoding.
#include <fanout2/base64.h>
#include <fanout2/pal_memory.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "base64_tables.hpp"
#include "byte_sink.hpp"
#include "pal_block.hpp"

namespace {

using fanout2::codecs::ByteSink;
using fanout2::codecs::kBase64Pad;
using fanout2::codecs::PalBlock;

// Decodes one group of 1 to 4 looked-up values (missing values are 0) and
// appends the bytes it carries: a group of c characters carries c - 1 bytes,
// a pad in the third place leaves one byte, a pad in the fourth two.
bool put_decoded_group(Base64Group group, ByteSink<std::uint8_t> &sink) noexcept {
    unsigned chars = group.count;
    if (chars >= 3 && group.data[2] == kBase64Pad)
        chars = 2;
    else if (chars == 4 && group.data[3] == kBase64Pad)
        chars = 3;
    // A whole group drops padding in its last two places, a short one anywhere.
    const unsigned first_zeroed = group.count == 4 ? 2 : 0;
    for (unsigned i = first_zeroed; i < group.count; ++i)
        if (group.data[i] == kBase64Pad) group.data[i] = 0;
    std::uint8_t bytes[3];
    (void)DecodeToBuffer(group, bytes);
    return sink.put(std::span<const std::uint8_t>(bytes, chars - 1));
}

}  // namespace

extern "C" {

FANOUT2_API void Encode(const std::uint8_t *data, std::uint32_t length, char **text,
                        std::uint32_t *textLength) noexcept {
    if (text != nullptr) *text = nullptr;
    if (textLength != nullptr) *textLength = 0;
    if (text == nullptr || textLength == nullptr || data == nullptr || length == 0) return;

    // Room for twice the input always holds the text and its NUL.
    const std::uint64_t needed = std::uint64_t{length} * 2;
    if (needed > std::numeric_limits<std::uint32_t>::max()) return;
    char *raw = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t used = 0;
    const PalError sized = AllocEncode(&raw, &capacity, &used, static_cast<std::uint32_t>(needed));
    PalBlock<char> out(raw);
    if (sized.code != PAL_SUCCESS || raw == nullptr) return;

    ByteSink<char> sink(std::span<char>(raw, capacity));
    std::span<const std::uint8_t> in(data, length);
    while (!in.empty()) {
        Base64Group group{};
        group.count = static_cast<std::uint8_t>(std::min<std::size_t>(3, in.size()));
        std::copy_n(in.begin(), group.count, group.data);
        char quad[4];
        EncodeToBuffer(group, quad);
        if (!sink.put(quad)) return;
        in = in.subspan(group.count);
    }
    *textLength = static_cast<std::uint32_t>(sink.used());
    *text = out.release();
}

FANOUT2_API PalError Decode(const char *text, std::uint32_t length, std::uint8_t **data,
                            std::uint32_t *dataLength) noexcept {
    const PalError ok = init();
    if (data != nullptr) *data = nullptr;
    if (dataLength != nullptr) *dataLength = 0;
    if (text == nullptr || data == nullptr || dataLength == nullptr || length == 0) return ok;

    std::uint8_t *raw = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t used = 0;
    const PalError sized = AllocDecode(&raw, &capacity, &used, length);
    PalBlock<std::uint8_t> out(raw);
    if (sized.code != PAL_SUCCESS || raw == nullptr) return ok;

    // Blanks and line breaks are skipped; every other byte takes a place in
    // its group, whether it is a base64 character or not.
    ByteSink<std::uint8_t> sink(std::span<std::uint8_t>(raw, capacity));
    Base64Group group{};
    for (const char c : std::string_view(text, length)) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (IsBadMimeChar(byte) != 0) continue;
        group.data[group.count++] = m_DecodeTable[byte];
        if (group.count == 4) {
            if (!put_decoded_group(group, sink)) return ok;
            group = Base64Group{};
        }
    }
    if (group.count > 0 && !put_decoded_group(group, sink)) return ok;

    *dataLength = static_cast<std::uint32_t>(sink.used());
    *data = out.release();
    return ok;
}

}  // extern "C"
