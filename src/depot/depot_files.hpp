// Guards over the platform layer's file and directory handles. Every PalFileOpen / PalDirOpen stores a record in its
// handle even when it fails, so the guard closes whatever the handle holds.
#pragma once

#include <fanout2/pal_dir.h>
#include <fanout2/pal_file.h>

#include <cstdint>
#include <utility>

namespace fanout2::depot {

// One file handle of the platform layer, closed when the guard ends.
class FileGuard {
public:
    FileGuard() noexcept = default;
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;
    ~FileGuard() { (void)close(); }

    // Opens the file; the guard keeps (and later closes) what the open stored.
    [[nodiscard]] PalError open(const char *path, uint32_t flags) noexcept {
        (void)close();
        return PalFileOpen(&file_, path, flags);
    }
    PalFile **handle() noexcept { return &file_; }
    // Closes now; code 0 when nothing is open.
    PalError close() noexcept {
        if (file_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
        const PalError closed = PalFileClose(&file_);
        file_ = nullptr;
        return closed;
    }
    // Hands the open file to the caller, who closes it.
    PalFile *release() noexcept { return std::exchange(file_, nullptr); }

private:
    PalFile *file_ = nullptr;
};

// One directory listing of the platform layer, closed when the guard ends.
class DirGuard {
public:
    DirGuard() noexcept = default;
    DirGuard(const DirGuard &) = delete;
    DirGuard &operator=(const DirGuard &) = delete;
    ~DirGuard() { (void)close(); }

    [[nodiscard]] PalError open(const char *path) noexcept {
        (void)close();
        return PalDirOpen(&dir_, path);
    }
    PalDir **handle() noexcept { return &dir_; }
    PalError close() noexcept {
        if (dir_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
        const PalError closed = PalDirClose(&dir_);
        dir_ = nullptr;
        return closed;
    }
    PalDir *release() noexcept { return std::exchange(dir_, nullptr); }

private:
    PalDir *dir_ = nullptr;
};

}  // namespace fanout2::depot
