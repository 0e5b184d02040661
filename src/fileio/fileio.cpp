// FileHandle: a descriptor with the path it was opened from. Every failure
// is raised as a catalog message that names the path; a failed call never
// returns a result.
#include <fanout2/fileio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include <uko/memory.h>

#include "errors/raise.hpp"
#include "fileio/file_descriptor.hpp"
#include "fileio/owned_file.hpp"
#include "fileio/regular_file.hpp"

namespace fanout2::fileio {

namespace {

// Catalog keys of the file handle messages.
enum Key : int32_t {
    kOpenFailed = 11,
    kCreateFailed = 12,
    kCloseNull = 13,
    kCloseFailed = 14,
    kRemoveNull = 15,
    kRemoveFailed = 16,
    kDeleteNull = 17,
    kReadNull = 18,
    kReadFailed = 19,
    kWriteNull = 20,
    kWriteFailed = 21,
    kSeekNull = 22,
    kSeekFailed = 23,
    kStatFailed = 24,
    kAccessFailed = 25,
};

// Permission bits of a file that file_open is asked to create: open(2) must
// be given a mode then, and a private file is the safe choice.
constexpr mode_t kOpenCreateMode = 0600;

// How a NULL path is named in a message.
const char* shown(const char* path) { return path != nullptr ? path : "(null)"; }

// A handle record being made: its path copy and the record, freed unless
// opened() hands the record on with its descriptor. Both are allocated
// before the file is opened, so that exhaustion (which ends the process)
// never comes after open(2) has created or truncated the file.
class NewHandle {
public:
    explicit NewHandle(const char* path) : handle_(static_cast<FileHandle*>(mg_calloc(1, sizeof(FileHandle)))) {
        handle_->fd = -1;
        handle_->path = mg_strdup(path);
    }
    NewHandle(const NewHandle&) = delete;
    NewHandle& operator=(const NewHandle&) = delete;
    ~NewHandle() {
        if (handle_ == nullptr) return;
        mg_free(handle_->path);
        mg_free(handle_);
    }
    FileHandle* opened(FileDescriptor fd) noexcept {
        handle_->fd = fd.release();
        return std::exchange(handle_, nullptr);
    }

private:
    FileHandle* handle_;
};

SysResult<int> stat_path(const char* path, struct stat& st) {
    return sys_call(SystemCall::kStat, [&] { return ::stat(path, &st); });
}

}  // namespace

FileHandle* try_open_regular_file(const char* path) {
    if (path == nullptr) return nullptr;
    NewHandle handle(path);
    int error = 0;
    FileDescriptor fd = pal::open_regular(path, O_RDONLY, pal::Links::follow, error);
    return fd.valid() ? handle.opened(std::move(fd)) : nullptr;
}

FileHandle* open_regular_file(const char* path) {
    FileHandle* handle = try_open_regular_file(path);
    if (handle == nullptr) raise_catalog(kOpenFailed, shown(path));
    return handle;
}

FileHandle* open_regular_file_at_name(const char* path) {
    // A name that moves on between the open and the check is a save under
    // way; a few such saves in a row are already rare.
    constexpr int kOpens = 16;
    for (int opens = 1;; ++opens) {
        OwnedFile file(open_regular_file(path));
        struct stat opened {
        }, named{};
        const int fd = file.get()->fd;
        if (opens == kOpens || sys_call(SystemCall::kStat, [&] { return ::fstat(fd, &opened); }).failed() ||
            sys_call(SystemCall::kStat, [&] { return ::stat(path, &named); }).failed() ||
            (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino))
            return file.release();
    }
}

int64_t size_within(const FileHandle* handle, int64_t limit) {
    if (handle == nullptr) raise_catalog(kReadNull);
    struct stat st {};
    const int fd = handle->fd;
    if (sys_call(SystemCall::kStat, [&] { return ::fstat(fd, &st); }).failed())
        raise_catalog(kStatFailed, handle->path);
    if (st.st_size > limit) {
        const auto shown_size =
            static_cast<int32_t>(std::min<int64_t>(st.st_size, std::numeric_limits<int32_t>::max()));
        raise_catalog(kReadFailed, handle->path, shown_size, int32_t{EFBIG});
    }
    return st.st_size;
}

}  // namespace fanout2::fileio

using namespace fanout2::fileio;
using fanout2::raise_catalog;

extern "C" {

FANOUT2_API FileHandle* file_open(const char* path, int32_t flags) {
    if (path == nullptr) raise_catalog(kOpenFailed, shown(path));
    NewHandle handle(path);
    int error = 0;
    FileDescriptor fd = open_descriptor(path, flags, kOpenCreateMode, error);
    if (!fd.valid()) raise_catalog(kOpenFailed, path);
    return handle.opened(std::move(fd));
}

FANOUT2_API FileHandle* file_create(const char* path, int32_t flags, int32_t mode) {
    if (path == nullptr) raise_catalog(kCreateFailed, shown(path), int32_t{EFAULT});
    NewHandle handle(path);
    int error = 0;
    FileDescriptor fd = open_descriptor(path, flags | O_CREAT, static_cast<mode_t>(mode), error);
    if (!fd.valid()) raise_catalog(kCreateFailed, path, static_cast<int32_t>(error));
    return handle.opened(std::move(fd));
}

FANOUT2_API int32_t file_is_open(const FileHandle* handle) { return handle != nullptr && handle->fd != -1 ? 1 : 0; }

FANOUT2_API void file_close(FileHandle* handle) {
    if (handle == nullptr) raise_catalog(kCloseNull);
    if (handle->fd == -1) raise_catalog(kCloseFailed, handle->path);
    int fd = handle->fd;
    auto closed = sys_call_once(SystemCall::kClose, [fd] { return ::close(fd); });
    // Linux releases the descriptor whatever close reports; keeping the
    // number would let a later close hit a file opened since.
    handle->fd = -1;
    if (closed.failed()) raise_catalog(kCloseFailed, handle->path);
}

FANOUT2_API int32_t file_remove(FileHandle* handle) {
    if (handle == nullptr) raise_catalog(kRemoveNull);
    const char* path = handle->path;
    if (sys_call(SystemCall::kRemove, [path] { return std::remove(path); }).failed())
        raise_catalog(kRemoveFailed, path);
    return 0;
}

FANOUT2_API void file_delete(FileHandle* handle) {
    if (handle == nullptr) raise_catalog(kDeleteNull);
    if (handle->fd != -1) file_close(handle);
    mg_free(handle->path);
    mg_free(handle);
}

FANOUT2_API int32_t file_read(FileHandle* handle, void* buffer, int32_t count) {
    if (handle == nullptr) raise_catalog(kReadNull);
    if (count < 0) raise_catalog(kReadFailed, handle->path, count, int32_t{EINVAL});
    int fd = handle->fd;
    auto got = sys_transfer(SystemCall::kRead, static_cast<std::size_t>(count),
                            [&](std::size_t n) { return ::read(fd, buffer, n); });
    if (got.failed()) raise_catalog(kReadFailed, handle->path, count, static_cast<int32_t>(got.error));
    return static_cast<int32_t>(got.value);
}

FANOUT2_API void file_write(FileHandle* handle, const void* buffer, int32_t count) {
    if (handle == nullptr) raise_catalog(kWriteNull);
    if (count < 0) raise_catalog(kWriteFailed, handle->path, count);
    int fd = handle->fd;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    const auto total = static_cast<std::size_t>(count);
    // A write the system cuts short is continued; only a failing or empty
    // write leaves the count unreached.
    while (done < total) {
        auto put =
            sys_transfer(SystemCall::kWrite, total - done, [&](std::size_t n) { return ::write(fd, bytes + done, n); });
        if (put.failed() || put.value == 0) break;
        done += static_cast<std::size_t>(put.value);
    }
    if (done != total) raise_catalog(kWriteFailed, handle->path, count);
}

FANOUT2_API int32_t file_seek(FileHandle* handle, int32_t offset) {
    if (handle == nullptr) raise_catalog(kSeekNull);
    int fd = handle->fd;
    auto moved = sys_call(SystemCall::kSeek, [&] { return ::lseek(fd, offset, SEEK_SET); });
    if (moved.failed()) raise_catalog(kSeekFailed, handle->path, static_cast<int32_t>(moved.error));
    return static_cast<int32_t>(moved.value);
}

FANOUT2_API int32_t file_get_size(const char* path) {
    struct stat st {};
    if (path == nullptr || stat_path(path, st).failed() || st.st_size > std::numeric_limits<int32_t>::max())
        raise_catalog(kStatFailed, shown(path));
    return static_cast<int32_t>(st.st_size);
}

FANOUT2_API int32_t file_access(const char* path, int32_t mode) {
    if (path == nullptr || sys_call(SystemCall::kAccess, [&] { return ::access(path, mode); }).failed())
        raise_catalog(kAccessFailed, shown(path), mode);
    return 0;
}

FANOUT2_API int32_t file_get_mtime(const char* path) {
    struct stat st {};
    if (path == nullptr || stat_path(path, st).failed()) return -1;
    if (st.st_mtime < std::numeric_limits<int32_t>::min() || st.st_mtime > std::numeric_limits<int32_t>::max())
        return -1;
    return static_cast<int32_t>(st.st_mtime);
}

FANOUT2_API int32_t stat_ex(const char* path, struct stat* st) {
    if (path == nullptr || st == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return stat_path(path, *st).value;
}

}  // extern "C"
