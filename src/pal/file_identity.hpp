// Inside the library: the identity of a file, its device and inode numbers.
// Two paths name one file (a directory reached through a link, or under
// another name) exactly when their identities are equal.
#pragma once

#include <fanout2/pal_error.h>

#include <cstdint>

namespace fanout2::pal {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// stat(2) of the path (links followed); PAL_SYSTEM_ERROR with errno
// (location 0) when it fails.
PalError file_identity(const char* path, FileIdentity& identity) noexcept;

}  // namespace fanout2::pal
