// An upload being stored: written to a hidden part file of the uploads
// directory, renamed to its name when the endpoint ends it (message 23),
// removed when the upload does not end. Without an uploads directory its
// octets are only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fd.hpp"

namespace fanout2::gateway {

class Upload {
public:
    // The next free name "session-S-upload-K" in `dir` ("": counted only);
    // error() tells why none could be made.
    Upload(const std::string& dir, int session);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    const std::string& error() const { return error_; }
    uint64_t octets() const { return octets_; }
    // Counts and stores `n` octets; false (with error()) when the write failed.
    bool write(const uint8_t* p, std::size_t n);
    // Stores the upload under its name; the name, or "" when not stored.
    std::string finish();

private:
    Fd fd_;
    std::string part_, final_, error_;
    uint64_t octets_ = 0;
};

}  // namespace fanout2::gateway
