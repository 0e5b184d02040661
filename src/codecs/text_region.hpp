// The region of a tagged text that the tag locator may read: from its start
// to its last character, which is the one before the NUL or the limit when
// the limit comes first. Nothing past the region is ever read.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>

namespace fanout2::codecs {

class TextRegion {
public:
    TextRegion(const char* start, const char* limit) noexcept : base_(start) {
        if (start == nullptr) return;
        if (limit == nullptr) {
            text_ = std::string_view(start);
        } else if (!std::less<const char*>{}(limit, start)) {
            const auto usable = static_cast<std::size_t>(limit - start) + 1;
            text_ = std::string_view(start, ::strnlen(start, usable));
        }
    }

    bool valid() const noexcept { return base_ != nullptr; }
    std::string_view text() const noexcept { return text_; }
    // Pointer to position i of the region (i may be one past its end).
    char* at(std::size_t i) const noexcept { return const_cast<char*>(base_) + i; }

private:
    const char* base_ = nullptr;
    std::string_view text_;
};

// Characters that may follow a tag name inside a tag.
constexpr bool is_tag_separator(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '/' || c == '>'; }

}  // namespace fanout2::codecs
