// FileDescriptor: owns one open file descriptor and closes it when it goes
// out of scope, unless release() handed it on (to a FileHandle).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "fileio/system_call.hpp"

namespace fanout2::fileio {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    // open(2) with an explicit mode; on failure the result is not valid()
    // and `error` holds the error number.
    [[nodiscard]] static FileDescriptor open(const char* path, int flags, mode_t mode, int& error) noexcept {
        auto r = sys_call([&] { return ::open(path, flags, mode); });
        error = r.error;
        return FileDescriptor(r.failed() ? -1 : r.value);
    }

    bool valid() const noexcept { return fd_ != -1; }
    int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    void reset() noexcept {
        if (fd_ != -1) (void)sys_call_once([&] { return ::close(fd_); });
        fd_ = -1;
    }

    int fd_ = -1;
};

}  // namespace fanout2::fileio
