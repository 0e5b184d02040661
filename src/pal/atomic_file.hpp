// A file replaced whole. The new content goes to a temporary file beside the
// target, "<target>.<6 letters or digits>.tmp", created exclusively (never
// through a link) under a name nobody can guess, and commit() renames it
// over the target, or only where no file is: a reader sees the old content
// or the new one, never a part of it. Until a commit succeeds the temporary
// file is removed on every way out: a failed write, close or rename, or the
// end of the object. Nothing is flushed to the disk: after a power failure
// the target may hold its previous content, never a torn one.
#pragma once

#include <fanout2/pal_error.h>

#include <array>
#include <cstdint>

#include "file_descriptor.hpp"

namespace fanout2::pal {

class AtomicFile {
public:
    enum class Commit {
        kReplace,    // over the target (rename)
        kNoReplace,  // only where no file is (EEXIST otherwise)
    };

    AtomicFile() noexcept = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile() { discard(); }

    // Creates the temporary file of `target` (kept by pointer until the
    // commit). PAL_SYSTEM_ERROR with ENAMETOOLONG (location 1) when its name
    // does not fit; the create's errno (location 2) when it fails.
    [[nodiscard]] PalError open(const char *target) noexcept;
    // Writes all `length` bytes (a write cut short is continued).
    // PAL_SYSTEM_ERROR with errno (location 2), or with ENOSPC (location 0)
    // when a write makes no progress. The temporary file goes on failure.
    [[nodiscard]] PalError write(const void *data, uint32_t length) noexcept;
    // Closes the temporary file and renames it to the target: the close's
    // errno (location 2), or the rename's record (location 3). The
    // temporary file goes on failure.
    [[nodiscard]] PalError commit(Commit how) noexcept;
    // Removes the temporary file unless it was committed.
    void discard() noexcept;

    // The temporary file's name while it exists, else "".
    const char *temporary() const noexcept { return name_.data(); }

private:
    // A target of up to PATH_MAX characters and the suffix.
    static constexpr uint32_t kNameCapacity = 4096 + 16;
    FileDescriptor fd_;
    const char *target_ = nullptr;
    std::array<char, kNameCapacity> name_{};
};

// The exclusive create behind AtomicFile and PalFileCreateUnique:
// "<prefix><6 letters or digits><suffix>" into name (size bytes), opened
// write-only with O_EXCL | O_NOFOLLOW, a new name while the name is taken.
PalError create_unique(const char *prefix, const char *suffix, char *name, uint32_t size,
                       FileDescriptor &fd) noexcept;

}  // namespace fanout2::pal
