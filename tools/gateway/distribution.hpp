// The distribution served: the regular files of one directory, each a
// segment whose id is its file name, and the table of contents a receive
// request brings, as segments to send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fanout2::gateway {

// A segment to send, from `offset` up to `size`.
struct Segment {
    std::string id;
    int64_t offset = 0;
    int64_t size = 0;
};

// A segment id names a file of the distribution directory and nothing else.
bool plain_name(const std::string& id);

// The whole distribution, for a request without a table: every regular
// file, by name, from 0.
std::vector<Segment> whole_distribution(const std::string& dir);

// Decodes the table of contents octets: one property list per segment,
// "id" mandatory, "offset" and "size" 0 when absent. Raises on damage.
std::vector<Segment> decode_toc(const uint8_t* bytes, uint32_t length);

}  // namespace fanout2::gateway
