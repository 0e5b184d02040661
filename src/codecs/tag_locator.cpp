// Finding elements of a tagged text by searching it: the opening tag, the
// content and the closing tag of the first element with a given name.
#include <fanout2/lite_xml.h>

#include <cstddef>
#include <string_view>

#include "text_region.hpp"

namespace {

using fanout2::codecs::is_tag_separator;
using fanout2::codecs::TextRegion;

constexpr auto npos = std::string_view::npos;

// Index of the ">" ending an opening tag whose name ends before `after`, or
// npos when a "<" comes first or the region ends.
std::size_t opening_tag_end(std::string_view s, std::size_t after) noexcept {
    const std::size_t bracket = s.find_first_of("<>", after);
    return bracket != npos && s[bracket] == '>' ? bracket : npos;
}

TagRanges locate(std::string_view name, const TextRegion& region) noexcept {
    TagRanges r{};
    const std::size_t n = name.size();
    const std::string_view s = region.text();
    if (!region.valid() || n == 0 || s.size() < 2) return r;
    const std::size_t last = s.size() - 1;

    // Opening tag: "<" right before the name, a separator right after it,
    // and the first bracket after the name a ">".
    std::size_t open_start = npos;
    std::size_t open_end = npos;
    for (std::size_t c = 0; c < last;) {
        const std::size_t h = s.find(name, c);
        if (h == npos || h + n > last) return r;
        if (h >= c + 1 && s[h - 1] == '<' && is_tag_separator(s[h + n])) {
            open_end = opening_tag_end(s, h + n);
            if (open_end != npos) {
                open_start = h - 1;
                break;
            }
        }
        c = h + n;
    }
    if (open_start == npos) return r;
    r.openStart = region.at(open_start);
    r.openEnd = region.at(open_end);

    if (s[open_end - 1] == '/') {  // self-closing: no content
        r.closeStart = r.openStart;
        r.closeEnd = r.openEnd;
        return r;
    }

    // Closing tag "</name>", recognised only when one more character of the
    // region follows its ">".
    std::size_t close_start = npos;
    for (std::size_t c = open_end + 1; c < last;) {
        const std::size_t h = s.find(name, c);
        if (h == npos || h + n + 1 > last) break;
        if (h >= c + 2 && s[h - 1] == '/' && s[h - 2] == '<' && s[h + n] == '>') {
            close_start = h - 2;
            r.closeStart = region.at(close_start);
            r.closeEnd = region.at(h + n);
            break;
        }
        // The search goes on n characters further each time, until it has
        // passed this occurrence.
        c += ((h - c) / n + 1) * n;
    }
    r.contentStart = region.at(open_end + 1);
    r.contentEnd = close_start != npos ? region.at(close_start - 1) : region.at(last);
    return r;
}

std::string_view name_of(const char* name) noexcept {
    return name != nullptr ? std::string_view(name) : std::string_view();
}

}  // namespace

extern "C" {

FANOUT2_API TagRanges getTagRanges(const char* name, const char* start, const char* limit) noexcept {
    return locate(name_of(name), TextRegion(start, limit));
}

FANOUT2_API TagScope getTagScope(const char* name, const char* start, const char* limit, int32_t whole) noexcept {
    const TagRanges r = getTagRanges(name, start, limit);
    if (whole == 0) return TagScope{r.contentStart, r.contentEnd};
    if (r.openStart == nullptr || r.closeEnd == nullptr) return TagScope{};
    return TagScope{r.openStart, r.closeEnd};
}

FANOUT2_API TagScope getDocType(const char* start, const char* limit, int32_t whole) noexcept {
    const TextRegion region(start, limit);
    const TagRanges r = locate("!DOCTYPE", region);
    if (r.openStart == nullptr) return TagScope{};
    if (whole != 0) return TagScope{r.openStart, r.openEnd};

    // The name is the word that starts past "<", the keyword and one
    // separator, after any further blanks.
    const std::string_view s = region.text();
    const std::size_t last = s.size() - 1;
    std::size_t begin = static_cast<std::size_t>(r.openStart - region.at(0)) + 10;
    if (begin > last) return TagScope{};
    while (begin < last && (s[begin] == ' ' || s[begin] == '\t' || s[begin] == '\n')) ++begin;
    if (is_tag_separator(s[begin])) return TagScope{};  // a declaration without a name
    std::size_t end = begin;
    while (end < last && !is_tag_separator(s[end + 1])) ++end;
    return TagScope{region.at(begin), region.at(end)};
}

}  // extern "C"
