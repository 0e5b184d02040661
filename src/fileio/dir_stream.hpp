// DirStream: owns one open directory stream and closes it when it goes out
// of scope, unless release() handed it on (to a DirEntryEnum).
#pragma once

#include <dirent.h>

#include <utility>

namespace fanout2::fileio {

class DirStream {
public:
    DirStream() noexcept = default;
    DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirStream& operator=(DirStream&& other) noexcept {
        if (this != &other) {
            reset();
            dir_ = std::exchange(other.dir_, nullptr);
        }
        return *this;
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() { reset(); }

    // opendir(3); not valid() when the directory cannot be opened.
    [[nodiscard]] static DirStream open(const char* path) noexcept { return DirStream(::opendir(path)); }

    bool valid() const noexcept { return dir_ != nullptr; }
    [[nodiscard]] DIR* release() noexcept { return std::exchange(dir_, nullptr); }

private:
    explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
    void reset() noexcept {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = nullptr;
    }

    DIR* dir_ = nullptr;
};

}  // namespace fanout2::fileio
