// Tables of contents for channel tests: the octets a network stream sends
// with its first receive (a PropertiesList of one property list per
// segment, encoded with properties_encode).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fanout2/fanout2.h>
#include <uko/uko.h>

namespace fanout2::test {

struct TocEntry {
    std::string id;
    int32_t offset;
    int32_t size;
};

inline std::vector<uint8_t> toc_octets(const std::vector<TocEntry>& entries) {
    fanout_init();
    PropertiesList list{};
    for (const TocEntry& e : entries) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, e.id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, e.offset);
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, e.size);
        seq_add(&list, &p, sizeof p);  // the list owns p's contents from here
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_PropertiesList, &list, &bytes, &length);
    properties_list_delete(&list);
    std::vector<uint8_t> out(bytes, bytes + length);
    mg_free(bytes);
    return out;
}

// An octet list record over `octets` (not owned).
inline QRV_Types_OctetList octet_list(std::vector<uint8_t>& octets) {
    return QRV_Types_OctetList{static_cast<uint32_t>(octets.size()), static_cast<uint32_t>(octets.size()),
                               octets.data()};
}

}  // namespace fanout2::test
