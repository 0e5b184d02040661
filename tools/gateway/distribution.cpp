// The distribution's segments, from its directory or from a request's table.
#include "distribution.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fanout2/fanout2.h>

namespace fanout2::gateway {

namespace fs = std::filesystem;

// An id like "a/b" fails while "a..b" passes, since only the exact names "." and ".." are refused.
// An embedded NUL is refused because a C path call would stop reading there.
bool plain_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

std::vector<Segment> whole_distribution(const std::string& dir) {
    std::vector<Segment> segments;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        // The regular-file test follows links, so a link to a file passes it and only the second
        // test drops it.
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
        segments.push_back(Segment{e.path().filename().string(), 0, static_cast<int64_t>(e.file_size(ec))});
    }
    // Directory iteration order is unspecified; sorting by id makes the result repeatable.
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.id < b.id; });
    return segments;
}

std::vector<Segment> decode_toc(const uint8_t* bytes, uint32_t length) {
    // Frees the decoded list on every exit, exceptions included. Copying is deleted because two
    // owners would free the same buffer.
    struct Owned {
        PropertiesList list{};
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() { properties_list_delete(&list); }
    } owned;
    properties_decode(TC_QRV_Fanout2_PropertiesList, bytes, length, &owned.list);
    std::vector<Segment> segments;
    // Entries keep the table's order, and duplicates stay.
    for (uint32_t i = 0; i < owned.list._length; ++i) {
        const Properties* p = &owned.list._buffer[i];
        Segment s;
        s.id = properties_get_string(p, SEGMENT_ID_KEY);
        s.offset = properties_get_long2(p, SEGMENT_OFFSET_KEY, 0);
        // This is an end position: offset 100 with size 300 leaves 200 bytes.
        s.size = properties_get_long2(p, SEGMENT_SIZE_KEY, 0);
        segments.push_back(std::move(s));
    }
    return segments;
}

}  // namespace fanout2::gateway
