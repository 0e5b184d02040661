// What a cache kept beside the library's data needs of the platform: a file
// read and written at offsets, opened by name in a directory kept open (never
// through a link), the stamp of a directory (its identity and change times)
// and a way to set its modification time, and the identity of the running
// boot. The depot's lookup index (src/depot/depot_index.cpp) is built on it.
//
// Every call goes through the system-call seam as SystemCall::kCache, so
// that faults aimed at the calls of the data itself never hit a cache (a
// cache that fails is dropped and its data read the slow way), and tests can
// aim faults at the cache alone. Nothing here allocates.
#pragma once

#include <fanout2/pal_error.h>

#include <cstdint>

#include "file_descriptor.hpp"

namespace fanout2::pal {

// The identity of a file system object and its change times: a directory
// whose stamp is unchanged has had no name added, removed or renamed in it
// since (every such change sets both times to the current time).
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
    // Both times equal: what any change of the directory leaves.
    bool times_equal() const noexcept {
        return modifiedSeconds == changedSeconds && modifiedNanoseconds == changedNanoseconds;
    }
};

// The stamp of `path` (a link is followed). PAL_SYSTEM_ERROR with errno.
PalError file_stamp(const char* path, FileStamp& stamp) noexcept;
// Sets the modification time of `path` (seconds and nanoseconds since the
// epoch); its access time stays, its change time becomes the current time.
// The owner of the file may do it (EPERM for others).
PalError set_modification_time(const char* path, int64_t seconds, int64_t nanoseconds) noexcept;

// The identity of the running boot (the kernel's boot id), "" when the
// system does not give one. Read once per process.
const char* boot_identity() noexcept;

// A directory kept open as the base of names opened in it: the working
// directory a handle was made in stays its base even when the process
// changes its working directory later.
class BaseDirectory {
public:
    // Opens `path` (a directory) as a base.
    [[nodiscard]] PalError open(const char* path) noexcept;
    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    void close() noexcept { (void)fd_.close(); }

private:
    FileDescriptor fd_;
};

// A regular file read and written at offsets.
class CacheFile {
public:
    // Opens `name` in `base` for reading and writing, creating it (mode
    // 0600) when missing; a link, a directory or any other kind of file is
    // refused (PAL_SYSTEM_ERROR with ELOOP or EINVAL).
    [[nodiscard]] PalError open_in(const BaseDirectory& base, const char* name) noexcept;
    // Opens `path` for reading: a regular file only, never through a link,
    // never waiting (a FIFO is refused as above); `size` receives its size.
    [[nodiscard]] PalError open_for_reading(const char* path, int64_t& size) noexcept;
    bool is_open() const noexcept { return fd_.valid(); }
    void close() noexcept { (void)fd_.close(); }

    // Reads up to `size` bytes at `offset`; `got` is what was read (less at
    // the end of the file).
    [[nodiscard]] PalError read_at(uint64_t offset, void* buffer, uint32_t size, uint32_t& got) noexcept;
    // Writes all `size` bytes at `offset` (ENOSPC when a write makes no
    // progress).
    [[nodiscard]] PalError write_at(uint64_t offset, const void* data, uint32_t size) noexcept;
    [[nodiscard]] PalError set_size(uint64_t size) noexcept;
    // The file has lost its last name (another process removed it).
    bool removed() noexcept;

private:
    FileDescriptor fd_;
};

}  // namespace fanout2::pal
