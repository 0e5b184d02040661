// Files of caches: offset reads and writes, directory stamps, the boot id.
#include "cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "system_call.hpp"

namespace fanout2::pal {

namespace {

constexpr SystemCall kCall = SystemCall::kCache;

// Copies both change times down to the nanosecond, because FileStamp's equality compares each
// field and two changes within one second must still give different stamps.
FileStamp stamp_from(const struct stat& st) noexcept {
    FileStamp s;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.modifiedSeconds = st.st_mtim.tv_sec;
    s.modifiedNanoseconds = st.st_mtim.tv_nsec;
    s.changedSeconds = st.st_ctim.tv_sec;
    s.changedNanoseconds = st.st_ctim.tv_nsec;
    return s;
}

// Keeps the descriptor of an open only when it is a regular file.
PalError keep_regular(FileDescriptor& fd, int64_t* size) noexcept {
    // Judges the opened descriptor with fstat, not the path, so a name swapped after the open
    // cannot change the answer. On refusal fd is left closed, and the caller's CacheFile then
    // reports is_open() as false.
    struct stat st {};
    const auto status = sys_call(kCall, [&] { return ::fstat(fd.get(), &st); });
    if (status.failed()) {
        (void)fd.close();
        // The error number was saved in status before the close above, so a close that sets errno
        // cannot replace the reason.
        return system_error_from(status.error, 2);
    }
    if (!S_ISREG(st.st_mode)) {
        (void)fd.close();
        return system_error_from(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, 3);
    }
    // open_in passes null because it has no use for the size; open_for_reading gets the size of
    // the file really opened, not that of its earlier lstat.
    if (size != nullptr) *size = st.st_size;
    return success();
}

}  // namespace

PalError file_stamp(const char* path, FileStamp& stamp) noexcept {
    struct stat st {};
    const auto status = sys_call(kCall, [&] { return ::stat(path, &st); });
    if (status.failed()) return system_error_from(status.error, 1);
    // Reached only on success: after a failed stat the caller's stamp keeps its old contents.
    stamp = stamp_from(st);
    return success();
}

PalError set_modification_time(const char* path, int64_t seconds, int64_t nanoseconds) noexcept {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    const auto set = sys_call(kCall, [&] { return ::utimensat(AT_FDCWD, path, times, 0); });
    return set.failed() ? system_error_from(set.error, 1) : success();
}

// Hands out a pointer to a static buffer, which stays valid for the life of the process and must
// not be freed.
const char* boot_identity() noexcept {
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and a line feed.
    static char identity[40] = {};
    static bool read = false;
    if (read) return identity;
    // Set before the attempt, so a failure is remembered too: later calls return the empty string
    // without trying the open again.
    read = true;
    FileDescriptor fd(
        sys_call(kCall, [] { return ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); }).value);
    if (!fd.valid()) return identity;
    // Reads into a local buffer first, so identity stays "" unless the read succeeds. One byte is
    // held back for the terminator: at most 39 of the 40 are read, and the id with its line feed
    // takes 37.
    char text[sizeof identity] = {};
    const auto n = sys_transfer(kCall, sizeof text - 1, [&](size_t count) { return ::read(fd.get(), text, count); });
    if (n.failed() || n.value <= 0) return identity;
    // For the usual 37 bytes the loop drops the line feed and leaves 36. The length cannot exceed
    // 39, so the terminator below stays inside identity.
    std::size_t length = static_cast<std::size_t>(n.value);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    std::memcpy(identity, text, length);
    identity[length] = '\0';
    return identity;
}

PalError BaseDirectory::open(const char* path) noexcept {
    (void)fd_.close();
    // O_PATH gives a descriptor that serves only as a starting point for openat and the like, so
    // the directory needs no read permission. The old descriptor was closed above, so this
    // assignment closes nothing and errno still belongs to the open when system_error reads it.
    fd_ = FileDescriptor(sys_call(kCall, [&] { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }).value);
    return fd_.valid() ? success() : system_error(1);
}

PalError CacheFile::open_in(const BaseDirectory& base, const char* name) noexcept {
    (void)fd_.close();
    // Checked after the close above, so a failed call leaves the object closed and not still on
    // its former file.
    if (!base.valid()) return failure(PAL_INVALID_ARGUMENT, 1);
    const int dir = base.fd();
    const auto opened = sys_call(kCall, [&] {
        // O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_NONBLOCK keeps the
        // open from waiting on a FIFO. What else may have been opened is sorted out by
        // keep_regular.
        return ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    });
    if (opened.failed()) return system_error_from(opened.error, 1);
    fd_ = FileDescriptor(opened.value);
    return keep_regular(fd_, nullptr);
}

PalError CacheFile::open_for_reading(const char* path, int64_t& size) noexcept {
    (void)fd_.close();
    // What the name holds is looked at first: a device or a FIFO is never
    // opened (the open follows no link; what it opened is checked again).
    struct stat st {};
    const auto looked = sys_call(kCall, [&] { return ::lstat(path, &st); });
    if (looked.failed()) return system_error_from(looked.error, 1);
    // Location 3 is also what keep_regular uses for a wrong file type, so both checks report
    // alike; a link gives ELOOP, as O_NOFOLLOW would. A directory gives EINVAL here.
    if (!S_ISREG(st.st_mode)) return system_error_from(S_ISLNK(st.st_mode) ? ELOOP : EINVAL, 3);
    const auto opened = sys_call(kCall, [&] { return ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (opened.failed()) return system_error_from(opened.error, 1);
    fd_ = FileDescriptor(opened.value);
    return keep_regular(fd_, &size);
}

// Loops because pread may return less than asked: for 100 bytes, a first read of 60 leads to a
// second of 40 at offset + 60. The file position is neither used nor moved. After an error, got
// still counts the bytes that arrived before it.
PalError CacheFile::read_at(uint64_t offset, void* buffer, uint32_t size, uint32_t& got) noexcept {
    got = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    const int fd = fd_.get();
    while (got < size) {
        const auto n = sys_transfer(kCall, size - got, [&](size_t count) {
            return ::pread(fd, bytes + got, count, static_cast<off_t>(offset + got));
        });
        if (n.failed()) return system_error_from(n.error, 4);
        // End of file is a success with a short got, so callers must compare got with size before
        // using the whole buffer.
        if (n.value == 0) break;
        got += static_cast<uint32_t>(n.value);
    }
    return success();
}

// Repeats pwrite until everything is out; a size of 0 succeeds without a call. A failure part way
// leaves the earlier bytes in the file, since nothing is rolled back.
PalError CacheFile::write_at(uint64_t offset, const void* data, uint32_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int fd = fd_.get();
    for (uint32_t done = 0; done < size;) {
        const auto n = sys_transfer(kCall, size - done, [&](size_t count) {
            return ::pwrite(fd, bytes + done, count, static_cast<off_t>(offset + done));
        });
        if (n.failed()) return system_error_from(n.error, 5);
        // Without this a write that returns 0 would repeat forever, as done would not grow.
        if (n.value == 0) return system_error_from(ENOSPC, 5);
        done += static_cast<uint32_t>(n.value);
    }
    return success();
}

// Shrinking discards the tail; growing adds bytes that read as zero.
PalError CacheFile::set_size(uint64_t size) noexcept {
    const int fd = fd_.get();
    const auto set = sys_call(kCall, [&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
    return set.failed() ? system_error_from(set.error, 6) : success();
}

// A renamed file still has a link and does not count as removed. A failed fstat does count, so a
// closed CacheFile also answers true.
bool CacheFile::removed() noexcept {
    struct stat st {};
    const int fd = fd_.get();
    return sys_call(kCall, [&] { return ::fstat(fd, &st); }).failed() || st.st_nlink == 0;
}

}  // namespace fanout2::pal
