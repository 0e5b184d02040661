// Putting new content into an element of a tagged text in place, shifting
// the rest of the document inside the caller's buffer.
#include <fanout2/lite_xml.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

bool before(const char* a, const char* b) noexcept { return std::less<const char*>{}(a, b); }

}  // namespace

extern "C" FANOUT2_API TagScope addContentToTag(char* docStart, char* docLast, char* bufStart, char* bufLast,
                                                const char* name, const char* contentStart, const char* contentEnd,
                                                int32_t replace) noexcept {
    if (docStart == nullptr || docLast == nullptr || bufStart == nullptr || bufLast == nullptr) return TagScope{};
    // The document must lie inside the buffer and hold at least one character.
    if (before(docStart, bufStart) || before(bufLast, docLast) || before(docLast, docStart)) return TagScope{};
    std::size_t k = 0;
    if (contentStart != nullptr || contentEnd != nullptr) {
        if (contentStart == nullptr || contentEnd == nullptr) return TagScope{};
        // An empty content ends one before its start.
        if (before(contentEnd, contentStart) && contentEnd + 1 != contentStart) return TagScope{};
        k = static_cast<std::size_t>(contentEnd - contentStart + 1);
    }

    const TagRanges r = getTagRanges(name, docStart, docLast);
    if (r.openStart == nullptr || r.closeEnd == nullptr || r.contentStart == nullptr) return TagScope{};
    // Everything from the element's content to the buffer's end is moved or
    // overwritten: content taken from there would be copied after it moved.
    if (k > 0 && !before(contentEnd, r.contentStart) && !before(bufLast, contentStart)) return TagScope{};

    const auto room = static_cast<std::size_t>(bufLast - docLast);
    const auto old = static_cast<std::size_t>(r.contentEnd + 1 - r.contentStart);
    const auto tail = static_cast<std::size_t>(docLast + 1 - r.closeStart);
    char* docEnd = docLast + 1;  // one past the document
    if (replace != 0) {
        if (k > old && k - old > room) return TagScope{};
        std::memmove(r.contentStart + k, r.closeStart, tail);
        docEnd = docEnd - old + k;
    } else {
        if (k > room) return TagScope{};
        std::memmove(r.contentStart + k, r.contentStart, old + tail);
        docEnd += k;
    }
    if (k > 0) std::memcpy(r.contentStart, contentStart, k);
    return TagScope{docStart, docEnd - 1};
}
