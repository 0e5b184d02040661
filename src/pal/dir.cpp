// Directory operations: test, create, list, remove, and the working
// directory.
#include <dirent.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dir_listing.hpp"
#include "error.hpp"
#include "file_record.hpp"
#include "local_path.hpp"
#include "system_call.hpp"

struct PalDir {
    DIR* stream;  // NULL when opening the directory failed
};

namespace {

using namespace fanout2::pal;

constexpr mode_t kDirectoryMode = 0700;

// The operations that only hand one path to one platform call.
template <typename Call>
PalError on_path(const char* path, SystemCall which, Call call) noexcept {
    if (path == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    const auto done = sys_call(which, [&] { return call(local.c_str()); });
    if (done.failed()) return system_error_from(done.error, 1);
    return success();
}

}  // namespace

namespace fanout2::pal {

PalError remove_listed(PalDir** dir, const char* name) noexcept {
    PalDir* d = dir == nullptr ? nullptr : *dir;
    if (d == nullptr || d->stream == nullptr || name == nullptr || std::strchr(name, '/') != nullptr)
        return failure(PAL_INVALID_ARGUMENT, 0);
    const int fd = ::dirfd(d->stream);
    const auto removed = sys_call(SystemCall::kRemove, [&] { return ::unlinkat(fd, name, 0); });
    if (removed.failed()) return system_error_from(removed.error, 3);
    return success();
}

}  // namespace fanout2::pal

extern "C" {

FANOUT2_API int32_t PalDirIsDirectory(const char* path) noexcept {
    if (path == nullptr) return 0;
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return 0;
    // A status that cannot be read (most often: nothing there yet) is not a
    // directory. Nothing is printed: a caller that goes on to create the
    // directory gets the reason in that call's error record.
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::stat(local.c_str(), &st); }).failed()) return 0;
    // The file type must be "directory": sockets and block devices also have
    // the 0x4000 bit set in their type field.
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

FANOUT2_API PalError PalDirCreateDirectory(const char* path) noexcept {
    return on_path(path, SystemCall::kDirectory, [](const char* p) { return ::mkdir(p, kDirectoryMode); });
}

FANOUT2_API PalError PalDirRemoveDirectory(const char* path) noexcept {
    return on_path(path, SystemCall::kDirectory, [](const char* p) { return ::rmdir(p); });
}

FANOUT2_API PalError PalDirSetCurrentDirectory(const char* path) noexcept {
    return on_path(path, SystemCall::kDirectory, [](const char* p) { return ::chdir(p); });
}

FANOUT2_API PalError PalDirOpen(PalDir** dir, const char* path) noexcept {
    if (dir == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    auto* record = static_cast<PalDir*>(PalMemoryMalloc(sizeof(PalDir)));
    if (record == nullptr) return system_error(1);
    record->stream = ::opendir(local.c_str());
    *dir = record;
    if (record->stream == nullptr) return system_error(2);
    return success();
}

FANOUT2_API PalError PalDirReadDirectory(char* name, PalDir** dir) noexcept {
    PalDir* d = dir == nullptr ? nullptr : *dir;
    if (name == nullptr || d == nullptr || d->stream == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    errno = 0;
    const dirent* entry = ::readdir(d->stream);
    if (entry == nullptr) return errno != 0 ? system_error(2) : failure(PAL_NO_MORE_ENTRIES, 3);
    PalStringNCpy(name, entry->d_name, PAL_NAME_SIZE);
    return success();
}

FANOUT2_API PalError PalDirClose(PalDir** dir) noexcept {
    PalDir* d = dir == nullptr ? nullptr : *dir;
    if (d == nullptr) return success();
    PalError result = success();
    if (d->stream != nullptr && ::closedir(d->stream) != 0) result = system_error(2);
    PalMemoryFree(d);
    return result;
}

FANOUT2_API PalError PalDirGetCurrentDirectory(char* buffer) noexcept {
    if (buffer == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    if (::getcwd(buffer, PAL_NAME_SIZE) == nullptr) return system_error(0);
    return success();
}

}  // extern "C"
