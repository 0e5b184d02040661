// File information: status with times, permission bits, owner and group,
// and changing permissions, owner and group.
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "error.hpp"
#include "file_record.hpp"
#include "file_status.hpp"
#include "local_path.hpp"
#include "system_call.hpp"

namespace {

using namespace fanout2::pal;

// Reads and changes a file's mode, owner, group and times through the platform's stat, chmod,
// chown and utimensat calls. Path arguments are first turned into a LocalPath copy, and the copy
// is what reaches the system. file_status is the common core for reading: PalFileGetInfo adds the
// two names to its record, while PalFileGetPermissions takes just the bits. Names and ids are
// matched by Lookup, from id to name when reading and from name to id before change_owner.
// Failures carry a location number that tells which step stopped the call.
struct PermissionMapping {
    uint32_t layer;
    mode_t platform;
};
// Both conversions walk this one table, so a row added or changed here affects reading and setting
// alike.
constexpr std::array<PermissionMapping, 9> kPermissions{{
    {PAL_PERM_OWNER_READ, S_IRUSR},
    {PAL_PERM_GROUP_READ, S_IRGRP},
    {PAL_PERM_OTHER_READ, S_IROTH},
    {PAL_PERM_OWNER_WRITE, S_IWUSR},
    {PAL_PERM_GROUP_WRITE, S_IWGRP},
    {PAL_PERM_OTHER_WRITE, S_IWOTH},
    {PAL_PERM_OWNER_EXECUTE, S_IXUSR},
    {PAL_PERM_GROUP_EXECUTE, S_IXGRP},
    {PAL_PERM_OTHER_EXECUTE, S_IXOTH},
}};

// Bits without a row in the table are dropped, so the set-id and sticky bits cannot be requested,
// and a chmod with the result clears them.
constexpr mode_t to_platform_mode(uint32_t bits) noexcept {
    mode_t mode = 0;
    for (const PermissionMapping& m : kPermissions)
        if ((bits & m.layer) != 0) mode |= m.platform;
    return mode;
}

// st_mode also holds the file type; it has no row in the table and so never reaches the caller.
constexpr uint32_t from_platform_mode(mode_t mode) noexcept {
    uint32_t bits = 0;
    for (const PermissionMapping& m : kPermissions)
        if ((mode & m.platform) != 0) bits |= m.layer;
    return bits;
}
// Worked example: 0640 is owner read and write plus group read, three rows whose layer bits add up
// to 0x013. A wrong row breaks the build here.
static_assert(from_platform_mode(0640) == 0x013);
static_assert(to_platform_mode(0x777) == 0777);
static_assert(from_platform_mode(to_platform_mode(0x777)) == 0x777);

constexpr size_t kLookupBufferSize = 1024;
constexpr size_t kLookupBufferLimit = 1 << 20;

// One reentrant user or group lookup (getpwuid_r, getgrnam_r, ...). The work
// buffer starts at 1024 bytes and grows while the platform answers ERANGE
// (a group with many members does not fit 1024 bytes). Returns 0 and fills
// *found, or the error number; no entry is ENOENT.
template <typename Entry, typename Key, typename Lookup>
int lookup(Lookup fn, Key key, Entry* entry, char* small, Entry** found, char** heap) noexcept {
    size_t size = kLookupBufferSize;
    char* buffer = small;
    for (;;) {
        *found = nullptr;
        const int rc = fn(key, entry, buffer, size, found);
        // These functions return the error number instead of setting errno, and report a missing
        // entry as 0 with a null result, which becomes ENOENT here.
        if (rc == 0) return *found != nullptr ? 0 : ENOENT;
        // The size doubles from 1024 up to exactly 1048576. If that is still too small, the next
        // doubling would pass the limit and ERANGE goes back to the caller.
        if (rc != ERANGE || size * 2 > kLookupBufferLimit) return rc;
        size *= 2;
        // The old contents are not needed, as the next call fills the buffer afresh. The new block
        // is stored through heap, so the Lookup object owns it on every return, and a failed
        // allocation leaves null there instead of the freed address.
        PalMemoryFree(*heap);
        *heap = static_cast<char*>(PalMemoryMalloc(static_cast<uint32_t>(size)));
        if (*heap == nullptr) return ENOMEM;
        buffer = *heap;
    }
}

// A lookup with its own buffers; entry fields point into them, so the
// result is read while the object lives.
template <typename Entry>
class Lookup {
public:
    Lookup() noexcept = default;
    ~Lookup() { PalMemoryFree(heap_); }
    // A copy would share heap_ and free it twice, and its found_ and name pointers would still
    // point into the first object.
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    template <typename Key, typename Fn>
    [[nodiscard]] int run(Fn fn, Key key) noexcept {
        return lookup(fn, key, &entry_, small_.data(), &found_, &heap_);
    }
    // Valid only after run() has returned 0; before that, or after a failed lookup, found_ can be
    // null.
    const Entry& entry() const noexcept { return *found_; }

private:
    Entry entry_{};
    Entry* found_ = nullptr;
    std::array<char, kLookupBufferSize> small_{};
    char* heap_ = nullptr;
};

// GetOwner and GetGroup differ only in the status field and the lookup.
template <typename Entry, typename Id, typename Fn, typename IdOf, typename NameOf>
PalError owner_name(char* name, const char* path, uint32_t size, Fn fn, IdOf id_of, NameOf name_of) noexcept {
    if (name == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    // Drive and network forms are refused before the file system is asked.
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 2);
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::stat(local.c_str(), &st); }).failed()) return system_error(3);
    Lookup<Entry> found;
    // An id without a database entry, such as that of a deleted user, ends here with ENOENT,
    // although the file itself exists.
    if (const int rc = found.run(fn, static_cast<Id>(id_of(st))); rc != 0) return system_error_from(rc, 4);
    // The name lies in the buffers of found, so it has to be copied out before this function
    // returns.
    PalStringNCpy(name, name_of(found.entry()), size);
    return success();
}

// chown with the ids looked up by name; SetOwner also takes the user's
// primary group, SetGroup leaves the owner.
PalError change_owner(const char* path, uid_t uid, gid_t gid) noexcept {
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    // Locations go on from those of the two callers, which use 1 for null arguments and 2 for the
    // name lookup.
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 3);
    // chown follows links, so the target of a link changes hands, not the link.
    if (sys_call(SystemCall::kChangeMode, [&] { return ::chown(local.c_str(), uid, gid); }).failed())
        return system_error(4);
    return success();
}

}  // namespace

extern "C" {

FANOUT2_API PalError PalFileGetOwner(char* name, const char* path, uint32_t size) noexcept {
    return owner_name<passwd, uid_t>(
        name, path, size, ::getpwuid_r, [](const struct stat& st) { return st.st_uid; },
        [](const passwd& pw) { return pw.pw_name; });
}

FANOUT2_API PalError PalFileGetGroup(char* name, const char* path, uint32_t size) noexcept {
    return owner_name<group, gid_t>(
        name, path, size, ::getgrgid_r, [](const struct stat& st) { return st.st_gid; },
        [](const group& gr) { return gr.gr_name; });
}

FANOUT2_API PalError PalFileSetOwner(const char* user, const char* path) noexcept {
    if (user == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    Lookup<passwd> found;
    // The name is looked up before the path is examined, so an unknown user is reported even when
    // the path is bad too.
    if (const int rc = found.run(::getpwnam_r, user); rc != 0) return system_error_from(rc, 2);
    return change_owner(path, found.entry().pw_uid, found.entry().pw_gid);
}

FANOUT2_API PalError PalFileSetGroup(const char* groupName, const char* path) noexcept {
    if (groupName == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    Lookup<group> found;
    if (const int rc = found.run(::getgrnam_r, groupName); rc != 0) return system_error_from(rc, 2);
    // An id of -1 tells chown to leave that field as it is, here the owner.
    return change_owner(path, static_cast<uid_t>(-1), found.entry().gr_gid);
}

FANOUT2_API PalError PalFileGetInfo(const char* path, PalFileInfo* info) noexcept {
    // This also checks both pointers, so info can be used without a further test below.
    const PalError status = fanout2::pal::file_status(path, info);
    if (status.code != PAL_SUCCESS) return status;
    // Unknown owner or group leaves the name empty; the info is still good.
    (void)PalFileGetOwner(info->owner, path, sizeof info->owner);
    (void)PalFileGetGroup(info->group, path, sizeof info->group);
    // Ends the string inside the array even if a long name filled it; a name left empty is
    // unaffected.
    info->owner[sizeof info->owner - 1] = '\0';
    info->group[sizeof info->group - 1] = '\0';
    return success();
}

}  // extern "C"

PalError fanout2::pal::file_status(const char* path, PalFileInfo* info) noexcept {
    if (path == nullptr || info == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    struct stat st {};
    // Nothing is written to info until stat has succeeded. native() is not consulted, so a drive
    // or network form goes to stat unchanged and gets whatever answer stat gives.
    if (sys_call(SystemCall::kStat, [&] { return ::stat(local.c_str(), &st); }).failed()) return system_error(2);
    constexpr int64_t kMillis = 1000;
    // Times are whole seconds scaled to milliseconds: a file changed at 5.9 s reads as 5000.
    info->changeTime = static_cast<int64_t>(st.st_ctime) * kMillis;
    info->accessTime = static_cast<int64_t>(st.st_atime) * kMillis;
    info->modifyTime = static_cast<int64_t>(st.st_mtime) * kMillis;
    info->permissions = from_platform_mode(st.st_mode);
    info->linkCount = static_cast<uint32_t>(st.st_nlink);
    info->size = st.st_size;
    // Keeps the low 32 bits of the device number; FileIdentity holds it in 64 bits for comparing
    // files.
    info->device = static_cast<uint32_t>(st.st_dev);
    info->specialDevice = static_cast<uint32_t>(st.st_rdev);
    // Leaves valid empty strings for callers that want no names, and for PalFileGetInfo when a
    // lookup fails.
    info->owner[0] = '\0';
    info->group[0] = '\0';
    return success();
}

extern "C" {

FANOUT2_API PalError PalFileGetPermissions(uint32_t* permissions, const char* path) noexcept {
    if (permissions == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    // The permission bits need no owner or group names.
    PalFileInfo info;
    // Reads into a local record, so *permissions keeps its value on failure.
    const PalError e = fanout2::pal::file_status(path, &info);
    if (e.code != PAL_SUCCESS) return e;
    *permissions = info.permissions;
    return success();
}

FANOUT2_API PalError PalFileSetPermissions(uint32_t permissions, const char* path) noexcept {
    if (path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 2);
    const mode_t mode = to_platform_mode(permissions);
    // chmod does not apply the process's umask, so the mode is set exactly as converted.
    if (sys_call(SystemCall::kChangeMode, [&] { return ::chmod(local.c_str(), mode); }).failed())
        return system_error(3);
    return success();
}

}  // extern "C"

PalError fanout2::pal::touch_file(const char* path) noexcept {
    if (path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(path);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    // Null times mean now for both access and modification, which needs only write access to the
    // file, whereas explicit times would require owning it.
    const auto set = sys_call(SystemCall::kChangeMode,
                              [&] { return ::utimensat(AT_FDCWD, local.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); });
    return set.failed() ? system_error_from(set.error, 2) : success();
}
