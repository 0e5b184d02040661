// AtomicFile: a temporary file beside the target, renamed over it whole.
#include "atomic_file.hpp"

#include <fanout2/pal_file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/file.h>

#include "error.hpp"
#include "file_record.hpp"
#include "system_call.hpp"

namespace fanout2::pal {

namespace {
constexpr const char* kTemporarySuffix = ".tmp";
// What a prepared file allocates: the first block, where a document fits.
constexpr off_t kAllocated = 4096;

// Gives the file behind `fd`, which has no name, the name `path` (EEXIST
// when it is taken). Without the right to link a descriptor directly, it
// is linked through its /proc name.
int link_descriptor(int fd, const char* path) noexcept {
    // An empty source path with AT_EMPTY_PATH means the descriptor itself. A link never replaces
    // an existing name, which is what makes EEXIST a dependable answer for the callers.
    const auto linked = sys_call(SystemCall::kRename, [&] { return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH); });
    if (!linked.failed()) return 0;
    // Just these two errors lead to the second way; EEXIST has to come back as it is, because
    // take_unique_name answers it with another name.
    if (linked.error != ENOENT && linked.error != EPERM) return linked.error;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind
    // it rather than the entry.
    const auto through =
        sys_call(SystemCall::kRename, [&] { return ::linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW); });
    return through.failed() ? through.error : 0;
}
}  // namespace

void AtomicFile::prepare(const char* directory, bool allocate) noexcept {
    discard();
    if (directory == nullptr) return;
    // O_EXCL is left out on purpose: with O_TMPFILE it would forbid linking the file to a name
    // later.
    fd_ = FileDescriptor::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (!fd_.valid()) return;  // no such files here: open() makes a named one
    unnamed_ = true;
    // KEEP_SIZE leaves the file size at 0, so a document shorter than 4096 bytes gets no zeros at
    // its end. The result is ignored because the writes work without the reservation.
    if (allocate) (void)::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, kAllocated);
}

PalError AtomicFile::open(const char* target) noexcept {
    if (target == nullptr) {
        discard();
        return failure(PAL_INVALID_ARGUMENT, 0);
    }
    const size_t length = std::strlen(target);
    // Keeps the copies into prefix within bounds, here and in commit_unnamed, which does not test
    // again: a target of 4110 bytes plus "." and NUL fills all 4112.
    if (length + 1 >= name_.size()) {
        discard();
        return system_error_from(ENAMETOOLONG, 1);
    }
    // A prepared file only has its target noted; it gets a name in commit().
    if (unnamed_ && fd_.valid()) {
        target_ = target;
        return success();
    }
    discard();
    // "<target>." is the prefix of the unique name.
    std::array<char, kNameCapacity> prefix;
    std::memcpy(prefix.data(), target, length);
    prefix[length] = '.';
    prefix[length + 1] = '\0';
    const PalError made =
        create_unique(prefix.data(), kTemporarySuffix, name_.data(), static_cast<uint32_t>(name_.size()), fd_);
    if (made.code != PAL_SUCCESS) {
        // The buffer may still hold a candidate name that belongs to another file; emptied, it
        // cannot make discard() unlink that file.
        name_[0] = '\0';
        return made;
    }
    target_ = target;
    return success();
}

PalError AtomicFile::write(const void* data, uint32_t length) noexcept {
    if (!fd_.valid()) return failure(PAL_INVALID_ARGUMENT, 1);
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    // Each round goes on after the bytes already taken: if 4096 of 10000 are written, the next
    // asks for 5904 from offset 4096. A length of 0 succeeds without a write.
    while (done < length) {
        const int fd = fd_.get();
        const auto n = sys_transfer(SystemCall::kWrite, length - done,
                                    [&](size_t count) { return ::write(fd, bytes + done, count); });
        if (n.failed() || n.value == 0) {
            // A write that makes no progress: the disk is full.
            const PalError e = n.failed() ? system_error_from(n.error, 2) : system_error_from(ENOSPC, 0);
            // This also clears target_, so a commit() after a failed write is refused instead of
            // publishing part of the content.
            discard();
            return e;
        }
        done += static_cast<uint32_t>(n.value);
    }
    return success();
}

PalError AtomicFile::commit(Commit how) noexcept {
    if (!fd_.valid() || target_ == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    if (unnamed_) return commit_unnamed(how);
    return close_and_rename(how, false);
}

PalError AtomicFile::close_and_rename(Commit how, bool keep_replaced) noexcept {
    // Closed before the rename, so that an error reported only by the close still leaves the
    // target untouched.
    if (fd_.close() != 0) {
        const PalError e = system_error(2);  // errno of the close, read right after it
        discard();
        return e;
    }
    // This has to come before the rename, after which the name shows the new file. A failed open,
    // as when there is no target yet, just leaves nothing to hold.
    if (keep_replaced) {
        // The replaced file stays open until the object ends.
        replaced_ = FileDescriptor(sys_call(SystemCall::kOpen, [this] {
                                       // O_NONBLOCK keeps the open from waiting if the target is a
                                       // FIFO, and O_NOFOLLOW makes it fail on a symbolic link.
                                       return ::open(target_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                                   }).value);
    }
    const PalError renamed =
        how == Commit::kReplace ? PalFileRename(name_.data(), target_) : PalFileRenameNoReplace(name_.data(), target_);
    if (renamed.code != PAL_SUCCESS) {
        discard();
        return renamed;
    }
    // From here on the name is no longer ours to remove; replaced_ stays open, which is why
    // discard() is not called.
    name_[0] = '\0';
    target_ = nullptr;
    return success();
}

PalError AtomicFile::commit_unnamed(Commit how) noexcept {
    const int fd = fd_.get();
    if (how == Commit::kNoReplace) {
        // Named where no file is, then closed; a close that reports a
        // failure takes the name away again.
        const int error = link_descriptor(fd, target_);
        // EEXIST arrives here when the target is taken. The file never had a name, so closing it
        // in discard() is enough to make it vanish.
        if (error != 0) {
            discard();
            return system_error_from(error, 3);
        }
        if (fd_.close() != 0) {
            // The error is taken before unlink can change errno, and the unlink comes before
            // discard(), which sets target_ to NULL.
            const PalError e = system_error(2);
            (void)sys_call(SystemCall::kRemove, [this] { return ::unlink(target_); });
            discard();
            return e;
        }
        unnamed_ = false;
        target_ = nullptr;
        return success();
    }
    // Over the target: named "<target>.<6 letters or digits>.tmp" first.
    const size_t length = std::strlen(target_);
    std::array<char, kNameCapacity> prefix;
    std::memcpy(prefix.data(), target_, length);
    prefix[length] = '.';
    prefix[length + 1] = '\0';
    // The callback is a plain function pointer, so the descriptor travels through the context; the
    // const_cast only fits the void* parameter, and the callback just reads it.
    const PalError linked = take_unique_name(
        prefix.data(), kTemporarySuffix, name_.data(), static_cast<uint32_t>(name_.size()),
        [](const char* candidate, void* context) { return link_descriptor(*static_cast<int*>(context), candidate); },
        const_cast<int*>(&fd));
    if (linked.code != PAL_SUCCESS) {
        // Emptied before discard(), which would otherwise unlink the last name tried, possibly
        // another file's.
        name_[0] = '\0';
        discard();
        // take_unique_name reports location 2, while a failed link is location 3 in commit().
        return PalErrorCreate(linked.code, linked.nativeError, 3);
    }
    // The file now has a name in name_, so a failure further on removes it like any named
    // temporary.
    unnamed_ = false;
    return close_and_rename(Commit::kReplace, true);
}

// Can be called in any state and repeatedly: name_ is non-empty only while a temporary file of
// this object bears that name, so a committed file is not touched.
void AtomicFile::discard() noexcept {
    (void)fd_.close();
    unnamed_ = false;
    (void)replaced_.close();
    if (name_[0] != '\0') (void)sys_call(SystemCall::kRemove, [this] { return ::unlink(name_.data()); });
    name_[0] = '\0';
    target_ = nullptr;
}

void UnnamedFile::make(const char* directory) noexcept {
    (void)fd_.close();
    if (directory != nullptr) fd_ = FileDescriptor::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

PalError UnnamedFile::try_lock(int32_t mode) noexcept {
    if (!fd_.valid() || (mode != PAL_LOCK_SHARED && mode != PAL_LOCK_EXCLUSIVE))
        return failure(PAL_INVALID_ARGUMENT, 1);
    // A lock held elsewhere is reported as EWOULDBLOCK at location 2. flock ties the lock to the
    // open file, so it lasts through link().
    const int operation = (mode == PAL_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const int fd = fd_.get();
    const auto locked = sys_call(SystemCall::kFlock, [&] { return ::flock(fd, operation); });
    return locked.failed() ? system_error_from(locked.error, 2) : success();
}

PalError UnnamedFile::link(const char* path) noexcept {
    if (!fd_.valid() || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const int error = link_descriptor(fd_.get(), path);
    return error == 0 ? success() : system_error_from(error, 3);
}

PalFile* UnnamedFile::release() noexcept {
    // The record is made while fd_ still owns the descriptor, so a failure can close it. On
    // success fd_ must let go, or its destructor would close the descriptor under the record.
    PalFile* record = new_file_record(fd_.get());
    if (record == nullptr) {
        (void)fd_.close();
        return nullptr;
    }
    (void)fd_.release();
    return record;
}

}  // namespace fanout2::pal
