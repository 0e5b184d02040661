// File operations on PalFile records: open, close, read, write, size,
// position, formatted output, removal, renaming, the standard streams and
// the unsupported access-control calls.
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "error.hpp"
#include "file_descriptor.hpp"
#include "file_record.hpp"
#include "local_path.hpp"
#include "system_call.hpp"

namespace {

using namespace fanout2::pal;

// Layer open flag -> platform flag, each bit on its own. The access modes
// add up: write (1) plus read-write (2) gives mode 3.
struct FlagMapping {
    uint32_t layer;
    int platform;
};
// PAL_OPEN_READ has no row: it adds nothing, which the first assertion below confirms equals
// O_RDONLY. Bits without a row, such as PAL_OPEN_REGULAR_ONLY, are dropped here and must be
// handled by the caller.
constexpr std::array<FlagMapping, 6> kOpenFlags{{
    {PAL_OPEN_WRITE, O_WRONLY},
    {PAL_OPEN_READ_WRITE, O_RDWR},
    {PAL_OPEN_APPEND, O_APPEND},
    {PAL_OPEN_CREATE, O_CREAT},
    {PAL_OPEN_TRUNCATE, O_TRUNC},
    {PAL_OPEN_EXCLUSIVE, O_EXCL},
}};

// Adds the platform values of the bits that are set. Each row contributes at most once and the
// values share no bits, so the sum equals an OR.
constexpr int platform_open_flags(uint32_t flags) noexcept {
    int out = 0;
    for (const FlagMapping& m : kOpenFlags)
        if ((flags & m.layer) != 0) out += m.platform;
    return out;
}
static_assert(platform_open_flags(PAL_OPEN_READ) == O_RDONLY);
// Pins the combined access mode, 1 + 2 = 3, so that a change to the table or to the sum stops the
// build.
static_assert(platform_open_flags(PAL_OPEN_WRITE | PAL_OPEN_READ_WRITE) == 3);

// Applies only when an open creates the file, and the process umask may clear bits of it.
constexpr mode_t kNewFileMode = 0600;
// Counts the terminating zero, so the longest text PalFilePrintf can write is 4095 bytes.
constexpr size_t kPrintfBufferSize = 4096;

// The error number that refuses a file that is not a regular file.
int not_regular_errno(mode_t mode) noexcept {
    // Can match only after an lstat, because stat and fstat never report a link. ELOOP is also
    // what O_NOFOLLOW gives, so a link is refused with the same number whichever check meets it.
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

// Each call makes a new record around the process's own descriptor, not a duplicate. PalFileClose
// on that record therefore closes the stream for the whole process.
PalError standard_stream(PalFile** file, int fd) noexcept {
    if (file == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    PalFile* record = new_file_record(fd);
    if (record == nullptr) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    *file = record;
    return success();
}

// Makes one transfer and reports its count without looping for the rest, so a short write is a
// success. On failure the caller's count is not touched.
PalError write_once(PalFile* f, const void* buffer, uint32_t count, uint32_t* written) noexcept {
    const auto n = sys_transfer(SystemCall::kWrite, count, [&](size_t c) { return ::write(f->fd, buffer, c); });
    if (n.failed()) return system_error_from(n.error, 2);
    *written = static_cast<uint32_t>(n.value);
    return success();
}

}  // namespace

namespace fanout2::pal {

// What the name holds is looked at first, so that a FIFO or a device is
// never opened (an open of a FIFO waits for its other end); the open itself
// does not block, and what it opened is checked again (the name may have
// changed in between).
FileDescriptor open_regular(const char* path, int flags, Links links, int& error) noexcept {
    const bool follow = links == Links::follow;
    struct stat st {};
    // Links::follow looks at the target through stat; Links::refuse looks at the link itself
    // through lstat, which then fails the regular-file test.
    const auto named = sys_call(SystemCall::kStat, [&] { return follow ? ::stat(path, &st) : ::lstat(path, &st); });
    // A failed look is not an error yet: the name may be missing and about to be created through
    // O_CREAT, and for other causes the open below reports its own reason.
    if (!named.failed() && !S_ISREG(st.st_mode)) {
        error = not_regular_errno(st.st_mode);
        return FileDescriptor();
    }
    // O_NOFOLLOW covers a link put in place after the look above, and O_NONBLOCK a FIFO put there,
    // which could otherwise block the open.
    const int extra = (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC;
    FileDescriptor fd = FileDescriptor::open(path, flags | extra, kNewFileMode);
    if (!fd.valid()) {
        // Read at once, before another call can overwrite errno.
        error = errno;
        return fd;
    }
    const auto status = sys_call(SystemCall::kStat, [&] { return ::fstat(fd.get(), &st); });
    if (status.failed()) {
        error = status.error;
        // Returning an empty guard lets the destructor of fd close the rejected descriptor. The
        // reason is already in error, so that close cannot disturb it.
        return FileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular_errno(st.st_mode);
        return FileDescriptor();
    }
    // Of the flags F_SETFL changes, the open set only O_NONBLOCK beyond the
    // caller's O_APPEND: one call clears it, without asking for the flags.
    (void)::fcntl(fd.get(), F_SETFL, flags & O_APPEND);
    return fd;
}

}  // namespace fanout2::pal

extern "C" {

// Failures up to the record's allocation leave the caller's pointer untouched. Once the open has
// been tried, the caller gets a record whether or not it succeeded.
FANOUT2_API PalError PalFileOpen(PalFile** file, const char* path, uint32_t flags) noexcept {
    if (file == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 2);

    // The record first: when it cannot be had, no file has been created.
    PalFile* record = new_file_record(-1);
    if (record == nullptr) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    // Zero means that no reason has been recorded yet. open_regular fills it in on failure, while
    // the plain open leaves its reason in errno.
    int error = 0;
    FileDescriptor fd = (flags & PAL_OPEN_REGULAR_ONLY) != 0
                            ? open_regular(local.c_str(), platform_open_flags(flags), Links::refuse, error)
                            : FileDescriptor::open(local.c_str(), platform_open_flags(flags), kNewFileMode);
    // Must directly follow the open, while errno is still its own. A reason from open_regular is
    // kept, since its errno may have been changed by the close of a rejected descriptor.
    if (!fd.valid() && error == 0) error = errno;
    *file = record;
    if (!fd.valid()) return system_error_from(error, 3);  // the record holds -1
    // Ownership moves to the record here. Without the release, the guard would close the
    // descriptor on return and the record would hold a dead number.
    record->fd = fd.release();
    return success();
}

// Frees the record even when the close fails, so the call must not be repeated to retry. The
// caller's pointer is not cleared and must not be used afterwards.
FANOUT2_API PalError PalFileClose(PalFile** file) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const int fd = f->fd;
    // Called once only: on Linux the descriptor is gone even after EINTR, and a second close could
    // hit a file that another thread has just opened under the same number.
    const auto closed = sys_call_once(SystemCall::kClose, [fd] { return ::close(fd); });
    const PalError result = closed.failed() ? system_error_from(closed.error, 2) : success();
    PalMemoryFree(f);
    return result;
}

// One read at the current position, which moves on by the count returned. Fewer bytes than asked
// is a success, and 0 for a nonzero count means end of file; on failure the count is not written.
FANOUT2_API PalError PalFileRead(PalFile** file, void* buffer, uint32_t count, uint32_t* bytesRead) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr || bytesRead == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const auto n = sys_transfer(SystemCall::kRead, count, [&](size_t c) { return ::read(f->fd, buffer, c); });
    if (n.failed()) return system_error_from(n.error, 2);
    *bytesRead = static_cast<uint32_t>(n.value);
    return success();
}

// Like PalFileRead, a single transfer: callers that need everything written must compare the count
// and send the rest themselves.
FANOUT2_API PalError PalFileWrite(PalFile** file, const void* buffer, uint32_t count, uint32_t* bytesWritten) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr || bytesWritten == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    return write_once(f, buffer, count, bytesWritten);
}

FANOUT2_API PalError PalFileGetSize(PalFile** file, int64_t* size) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr || size == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    struct stat st {};
    const auto status = sys_call(SystemCall::kStat, [&] { return ::fstat(f->fd, &st); });
    if (status.failed()) {
        // The size is set to -1 on this path, so a caller that looks only at the size can still
        // tell failure from an empty file. After an invalid argument it is not set.
        const PalError e = system_error_from(status.error, 2);
        *size = -1;
        return e;
    }
    *size = st.st_size;
    return success();
}

// Cuts the file or extends it with zeros. The file position stays where it was, even if that is
// now beyond the end.
FANOUT2_API PalError PalFileSetSize(PalFile** file, int64_t size) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const auto cut = sys_call(SystemCall::kTruncate, [&] { return ::ftruncate(f->fd, size); });
    if (cut.failed()) return system_error_from(cut.error, 2);
    return success();
}

FANOUT2_API PalError PalFileSetLocation(PalFile** file, int64_t offset, int32_t selector) noexcept {
    constexpr std::array<int, 3> kWhence{SEEK_SET, SEEK_CUR, SEEK_END};
    PalFile* f = file_of(file);
    if (f == nullptr || selector < PAL_SEEK_START || selector > PAL_SEEK_END) return failure(PAL_INVALID_ARGUMENT, 1);
    // Selectors count from 1 and the table from 0: selector 1 picks SEEK_SET, 2 SEEK_CUR and 3
    // SEEK_END. The range check above must come first, because it guards this index.
    const int whence = kWhence[static_cast<size_t>(selector - 1)];
    const auto moved = sys_call(SystemCall::kSeek, [&] { return ::lseek(f->fd, offset, whence); });
    if (moved.failed()) return system_error_from(moved.error, 2);
    return success();
}

FANOUT2_API PalError PalFileGetLocation(PalFile** file, int64_t* position) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr || position == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    // Moving by 0 from the current position changes nothing and returns the position. A pipe or a
    // terminal has none, so it fails with ESPIPE.
    const auto at = sys_call(SystemCall::kSeek, [&] { return ::lseek(f->fd, 0, SEEK_CUR); });
    if (at.failed()) return system_error_from(at.error, 1);
    *position = at.value;
    return success();
}

FANOUT2_API PalError PalFileFlushBuffers(PalFile** file) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    // The file's data reach the disk (its metadata only as far as reading
    // the data back needs them).
    const auto synced = sys_call(SystemCall::kSync, [&] { return ::fdatasync(f->fd); });
    if (synced.failed()) return system_error_from(synced.error, 2);
    return success();
}

// Formats into a heap buffer, then hands the text to PalFileWrite, which also checks file and
// bytesWritten. The write is a single transfer, so it may be short like any other.
FANOUT2_API PalError PalFilePrintf(PalFile** file, uint32_t* bytesWritten, const char* format, ...) noexcept {
    auto* text = static_cast<char*>(PalMemoryMalloc(kPrintfBufferSize));
    if (text == nullptr) return failure(PAL_NO_MEMORY, 0);
    va_list args;
    va_start(args, format);
    // Returns the length of the whole text without its terminator, even if it did not fit. A
    // result of 4095 just fits; 4096 means the last character was lost, and the text is refused.
    const int n = std::vsnprintf(text, kPrintfBufferSize, format, args);
    va_end(args);
    PalError result;
    if (n < 0) result = system_error(0);
    else if (static_cast<size_t>(n) >= kPrintfBufferSize)
        result = failure(PAL_TOO_BIG, 0);  // would be cut: write nothing
    else result = PalFileWrite(file, text, static_cast<uint32_t>(n), bytesWritten);
    // Every outcome after the allocation comes through here, so the buffer is released once
    // whether or not anything was written.
    PalMemoryFree(text);
    return result;
}

FANOUT2_API PalError PalFileRemove(const char* path) noexcept {
    if (path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 2);
    // The C library's remove also takes an empty directory, not only a file. A link is removed
    // itself, not its target.
    const auto removed = sys_call(SystemCall::kRemove, [&] { return std::remove(local.c_str()); });
    if (removed.failed()) return system_error_from(removed.error, 3);
    return success();
}

FANOUT2_API PalError PalFileRename(const char* oldPath, const char* newPath) noexcept {
    if (oldPath == nullptr || newPath == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath from = LocalPath::of(oldPath);
    const LocalPath to = LocalPath::of(newPath);
    if (!from.copied() || !to.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!from.native() || !to.native()) return failure(PAL_INVALID_ARGUMENT, 2);
    // An existing file at the new name is replaced in one step, so others see either the old or
    // the new file. Both names must lie on the same file system, or the call fails with EXDEV.
    const auto renamed = sys_call(SystemCall::kRename, [&] { return std::rename(from.c_str(), to.c_str()); });
    if (renamed.failed()) return system_error_from(renamed.error, 3);
    return success();
}

// Renames only if the new name is free, first with the kernel's exclusive rename and then, where
// that is not available, with a link and an unlink. Testing for the name beforehand would leave a
// gap in which another process could create it.
FANOUT2_API PalError PalFileRenameNoReplace(const char* oldPath, const char* newPath) noexcept {
    if (oldPath == nullptr || newPath == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath from = LocalPath::of(oldPath);
    const LocalPath to = LocalPath::of(newPath);
    if (!from.copied() || !to.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!from.native() || !to.native()) return failure(PAL_INVALID_ARGUMENT, 2);
    const auto renamed = sys_call(SystemCall::kRename, [&] {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    });
    if (!renamed.failed()) return success();
    // Only these two errors mean that the exclusive rename may be unsupported. Others, above all
    // EEXIST for a name already taken, are the final answer and must not reach the fallback.
    if (renamed.error != EINVAL && renamed.error != ENOSYS) return system_error_from(renamed.error, 3);
    // A file system without the exclusive rename: a hard link is made only
    // when the name is free, then the old name goes.
    const auto linked = sys_call(SystemCall::kRename, [&] { return ::link(from.c_str(), to.c_str()); });
    // link fails with EEXIST when the new name is taken, so the fallback keeps the same rule. The
    // old name is removed only after this succeeded, so the file has at least one name throughout.
    if (linked.failed()) return system_error_from(linked.error, 3);
    (void)sys_call(SystemCall::kRemove, [&] { return ::unlink(from.c_str()); });
    return success();
}

FANOUT2_API PalError PalFileTryLock(PalFile** file, int32_t mode) noexcept {
    PalFile* f = file_of(file);
    if (f == nullptr || (mode != PAL_LOCK_SHARED && mode != PAL_LOCK_EXCLUSIVE))
        return failure(PAL_INVALID_ARGUMENT, 1);
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK as the native error,
    // instead of waiting. The lock belongs to the open file, not to the process: a second open of
    // the same path competes with it, and closing the last descriptor releases it.
    const int operation = (mode == PAL_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto locked = sys_call(SystemCall::kFlock, [&] { return ::flock(f->fd, operation); });
    if (locked.failed()) return system_error_from(locked.error, 2);
    return success();
}

FANOUT2_API PalError PalFileGetStdIn(PalFile** file) noexcept { return standard_stream(file, STDIN_FILENO); }
FANOUT2_API PalError PalFileGetStdOut(PalFile** file) noexcept { return standard_stream(file, STDOUT_FILENO); }
FANOUT2_API PalError PalFileGetStdErr(PalFile** file) noexcept { return standard_stream(file, STDERR_FILENO); }

// The access-control calls ignore their arguments and touch no file, so callers get
// PAL_NOT_SUPPORTED even for null paths.
FANOUT2_API PalError PalFileGrantPermission(const char*, const char*, uint32_t) noexcept {
    return failure(PAL_NOT_SUPPORTED, 0);
}
FANOUT2_API PalError PalFileRevokePermission(const char*, const char*, uint32_t) noexcept {
    return failure(PAL_NOT_SUPPORTED, 0);
}
// The output pointer is not written, so a caller must not read it after this call.
FANOUT2_API PalError PalFileGetAcl(const char*, void**) noexcept { return failure(PAL_NOT_SUPPORTED, 0); }
FANOUT2_API PalError PalFileSetAcl(const char*, const void*) noexcept { return failure(PAL_NOT_SUPPORTED, 0); }

FANOUT2_API int32_t PalFileAccessType(void) noexcept { return 2; }

}  // extern "C"
