// The one owner of a platform file descriptor inside the layer: closes it on
// the way out unless it was handed over to a PalFile record.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "system_call.hpp"

namespace fanout2::pal {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // open(2) through the system-call seam; check valid() and read errno
    // right after on failure.
    [[nodiscard]] static FileDescriptor open(const char* path, int flags, mode_t mode) noexcept {
        return FileDescriptor(sys_call(SystemCall::kOpen, [&] { return ::open(path, flags, mode); }).value);
    }

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }
    // Closes now (0, or -1 with errno); the guard is empty afterwards. Not
    // retried: the descriptor is released even when close reports EINTR.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int fd = std::exchange(fd_, -1);
        return sys_call_once(SystemCall::kClose, [fd] { return ::close(fd); }).value;
    }
    // Gives up ownership (the caller closes it from now on).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Whether open_regular takes a symbolic link in the path's last component
// to the file it names.
enum class Links { refuse, follow };

// open(2) of a regular file only, never waiting on what the name holds: a
// FIFO, a device, a socket or a directory is refused before it could be
// opened (and, should the name change meanwhile, after). The descriptor is
// close-on-exec and blocking as usual. A link is refused with ELOOP or
// followed, as `links` says; a directory is refused with EISDIR, anything
// else that is no regular file with EINVAL. On failure the result is not
// valid() and `error` holds the error number.
[[nodiscard]] FileDescriptor open_regular(const char* path, int flags, Links links, int& error) noexcept;

}  // namespace fanout2::pal
