// A file replaced whole. The new content goes to a temporary file beside the
// target, "<target>.<6 letters or digits>.tmp", created exclusively (never
// through a link) under a name nobody can guess, and commit() renames it
// over the target, or only where no file is: a reader sees the old content
// or the new one, never a part of it. Until a commit succeeds the temporary
// file is removed on every way out: a failed write, close or rename, or the
// end of the object. Nothing is flushed to the disk: after a power failure
// the target may hold its previous content, never a torn one.
//
// Prepared (prepare()), the file is made earlier, before the caller takes
// the lock that guards the target's name, and without a name where the
// file system can make one: the writing, and on commit only the naming,
// happen under the lock; a process that dies leaves nothing. A commit over
// a target keeps the replaced file open until the object ends, so that the
// file system frees its blocks then (after the caller's lock) rather than
// in the rename.
#pragma once

#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>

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
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    // Makes the file of the new content now, without a name, in `directory`
    // (the target's), with its first block allocated when `allocate` (a
    // rename over a file then need not write the new one back first). Where
    // the file system cannot, nothing is made and open() makes a named
    // temporary file as usual.
    void prepare(const char* directory, bool allocate) noexcept;
    // Creates the temporary file of `target` (kept by pointer until the
    // commit), or takes the prepared one. PAL_SYSTEM_ERROR with ENAMETOOLONG
    // (location 1) when its name does not fit; the create's errno
    // (location 2) when it fails.
    [[nodiscard]] PalError open(const char* target) noexcept;
    // Writes all `length` bytes (a write cut short is continued).
    // PAL_SYSTEM_ERROR with errno (location 2), or with ENOSPC (location 0)
    // when a write makes no progress. The temporary file goes on failure.
    [[nodiscard]] PalError write(const void* data, uint32_t length) noexcept;
    // Closes the temporary file and renames it to the target: the close's
    // errno (location 2), or the rename's record (location 3). The
    // temporary file goes on failure. A prepared file is given its name
    // first: the target itself where no file is, else a temporary name
    // (the link's record, location 3).
    [[nodiscard]] PalError commit(Commit how) noexcept;
    // Removes the temporary file unless it was committed, and closes the
    // replaced one.
    void discard() noexcept;

    // The temporary file's name while it exists, else "".
    const char* temporary() const noexcept { return name_.data(); }

private:
    PalError commit_unnamed(Commit how) noexcept;
    // Closes the named temporary and renames it to the target; with
    // `keep_replaced` the file it replaces stays open until the object ends.
    PalError close_and_rename(Commit how, bool keep_replaced) noexcept;

    // A target of up to PATH_MAX characters and the suffix.
    static constexpr uint32_t kNameCapacity = 4096 + 16;
    FileDescriptor fd_;
    bool unnamed_ = false;  // fd_ is a prepared file without a name
    FileDescriptor replaced_;
    const char* target_ = nullptr;
    std::array<char, kNameCapacity> name_{};
};

// A new file made without a name in a directory and named later, only where
// no file is: the work of making it happens before the caller takes the
// lock that guards the name. Where the file system cannot make files
// without a name, nothing is made (made() is false).
class UnnamedFile {
public:
    UnnamedFile() noexcept = default;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile() = default;  // the descriptor's owner closes it

    // Makes the file (mode 0600) in `directory`.
    void make(const char* directory) noexcept;
    bool made() const noexcept { return fd_.valid(); }
    void close() noexcept { (void)fd_.close(); }
    // An advisory lock on it (PAL_LOCK_SHARED or PAL_LOCK_EXCLUSIVE), taken
    // without waiting.
    [[nodiscard]] PalError try_lock(int32_t mode) noexcept;
    // Gives it the name `path`: PAL_SYSTEM_ERROR with EEXIST (location 3)
    // when the name is taken, the link's errno otherwise.
    [[nodiscard]] PalError link(const char* path) noexcept;
    // Hands the descriptor over as a PalFile record, which the caller
    // closes; NULL without memory (the file is closed then).
    [[nodiscard]] PalFile* release() noexcept;

private:
    FileDescriptor fd_;
};

// The exclusive create behind AtomicFile and PalFileCreateUnique:
// "<prefix><6 letters or digits><suffix>" into name (size bytes), opened
// write-only with O_EXCL | O_NOFOLLOW, a new name while the name is taken.
PalError create_unique(const char* prefix, const char* suffix, char* name, uint32_t size, FileDescriptor& fd) noexcept;
// The loop behind it: `take(name, context)` tries each name and answers 0
// or an errno; EEXIST means another name (100 tries), any other errno
// ends the loop (location 2).
PalError take_unique_name(const char* prefix, const char* suffix, char* name, uint32_t size,
                          int (*take)(const char* name, void* context), void* context) noexcept;

}  // namespace fanout2::pal
