// Saving status files whole.
//
// Each save writes the new content into a file made for it, never shown
// before: '<parent>/.<dir>/<name>.XXXXXX' (mkstemp), in a directory only
// this user may use beside the status directory, so that the status
// directory holds status files only. The file is locked (flock) until the
// save ends, takes the status file's permission bits, and is exchanged
// with the status file (renameat2 with RENAME_EXCHANGE): at that instant
// the status file is the new content, whole. The old status file then has
// the new file's name and that name is removed; a reader that holds it open
// keeps reading the old content, whole. Nothing is flushed: on a file
// system that flushes a file renamed over another (ext4) the exchange
// costs a small part of a rename over the status file.
//
// Why no file that was the status file is ever written again: a reader's
// open finds the file by its name and only later counts as an open of it
// (for leases and for every other check from user space), and it may be
// held up in between for any time. A file that was once at the status
// file's name may therefore be opened, as the status file, after any later
// save, and must keep the content it had there. Rewriting such a file in
// place (even under a write lease, which makes that open wait) let a
// reader see a save before it was at the status file's name, and then an
// older one; and a saver killed during the rewrite let it see a part.
//
// Where no exchange can be made (the first save, a file system without
// it, a status file that is no regular file) the new file is renamed over
// the status file instead. Where the spares' directory cannot serve (it
// cannot be made, or is not a private directory of this user, or lies on
// another file system) the new file is '<dir>/.<name>.XXXXXX', beside the
// status file. A save killed after its exchange leaves the old content
// under the new file's name, whole; killed before, the new file: the next
// record of the distribution removes both (remove_abandoned), as it
// removes the spare older saves kept at '<parent>/.<dir>/<name>'.
#include "stream/status_save.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fanout2/fileio.h>
#include <uko/memory.h>

#include "errors/raise.hpp"
#include "fileio/file_descriptor.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

using fanout2::fileio::FileDescriptor;
using fanout2::fileio::sys_call;
using fanout2::fileio::SysResult;
using fanout2::fileio::SystemCall;

constexpr int32_t kCreateFailed = 12;
// A status file made anew gets these permission bits; one that exists
// keeps its own. The spares' directory is for their owner alone.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kSpareDirMode = 0700;

// What lies at the status file's name. A link there is not followed: its
// target's permission bits are not the status file's, and it is replaced
// by a file of kNewFileMode, as anything that is not a regular file is.
struct StatusNow {
    bool regular = false;
    mode_t mode = kNewFileMode;
};

StatusNow look_at(const char* path) noexcept {
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::lstat(path, &st); }).failed() || !S_ISREG(st.st_mode)) return {};
    return {true, static_cast<mode_t>(st.st_mode & 07777)};
}

bool try_lock(int fd) noexcept {
    return !sys_call(SystemCall::kFlock, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }).failed();
}

// Removes the regular file `name` of `dir_fd` unless a live saver holds
// its lock. Quiet: what cannot be removed stays for a later try.
void remove_unless_locked(int dir_fd, const char* name) noexcept {
    FileDescriptor fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && try_lock(fd.get())) (void)::unlinkat(dir_fd, name, 0);
}

// Removes the files of `dir` named `prefix` and six characters of mkstemp
// that no live saver holds.
void remove_new_files(const std::string& dir, const std::string& prefix) noexcept {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* e = ::readdir(listing)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && std::strlen(e->d_name) == prefix.size() + 6)
            remove_unless_locked(::dirfd(listing), e->d_name);
    }
    ::closedir(listing);
}

// The spares' directory, made when missing: usable only when it is a
// directory of this user that nobody else may enter.
bool private_dir(const char* dir) noexcept {
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir, kSpareDirMode) != 0 || ::lstat(dir, &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

SysResult<int> rename_over(const char* from, const char* to) noexcept {
    return sys_call(SystemCall::kRename, [&] { return ::rename(from, to); });
}

SysResult<int> exchange(const char* a, const char* b) noexcept {
    return sys_call(SystemCall::kRename, [&] { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); });
}

// Removes the file it names unless dismissed.
class Unpublished {
public:
    explicit Unpublished(std::string path) : path_(std::move(path)) {}
    Unpublished(const Unpublished&) = delete;
    Unpublished& operator=(const Unpublished&) = delete;
    ~Unpublished() { remove(); }
    void remove() noexcept {
        if (!path_.empty()) (void)::unlink(path_.c_str());
        path_.clear();
    }
    void dismiss() noexcept { path_.clear(); }
    const char* path() const noexcept { return path_.c_str(); }

private:
    std::string path_;
};

// Puts the written file `from` at the status file's name: exchanged with a
// regular status file (the old one, left at `from`, is removed), else
// renamed over what is there. The error of the last try, or 0.
int put_in_place(const char* from, const char* path, const StatusNow& now) noexcept {
    if (now.regular) {
        const auto swapped = exchange(from, path);
        if (!swapped.failed()) {
            (void)::unlink(from);  // the old status file: its readers keep it
            return 0;
        }
        // EXDEV: another file system; ENOENT: the status file went meanwhile;
        // EINVAL, ENOSYS: no exchange here. The rename below tells which.
    }
    const auto renamed = rename_over(from, path);
    return renamed.failed() ? renamed.error : 0;
}

// Writes the content to a new file made from `name_template` and puts it
// in place. The file handle is made first and names the status file, so
// that an exhaustion (which ends the process) never leaves a file behind
// and a failed write or close names the file being saved. False when the
// file could not be made or put in place and `last_try` is false: nothing
// is left then, and the caller tries beside the status file.
bool save_through(const char* path, std::string name_template, const StatusNow& now, const uint8_t* bytes,
                  uint32_t length, bool last_try) {
    auto* handle = static_cast<FileHandle*>(mg_calloc(1, sizeof(FileHandle)));
    handle->fd = -1;
    OwnedFile file(handle);
    handle->path = mg_strdup(path);
    handle->fd = ::mkstemp(name_template.data());
    if (handle->fd == -1) {
        if (!last_try) return false;
        raise_catalog(kCreateFailed, path, static_cast<int32_t>(errno));
    }
    Unpublished written(name_template);
    // Held until the file is closed: a leftover whose lock is free has no
    // live writer (remove_abandoned).
    (void)::flock(handle->fd, LOCK_EX);
    (void)::fchmod(handle->fd, now.mode);
    file_write(handle, bytes, static_cast<int32_t>(length));
    // Put in place before it is closed: the named moment is as short as can be.
    if (const int error = put_in_place(written.path(), path, now); error != 0) {
        written.remove();  // before the raise, which allocates
        if (!last_try) return false;
        raise_catalog(kCreateFailed, path, static_cast<int32_t>(error));
    }
    written.dismiss();
    file.close();
    return true;
}

}  // namespace

StatusSaver::Names::Names(const char* path) : status(path) {
    const std::size_t cut = status.rfind('/');
    name = cut == std::string::npos ? status : status.substr(cut + 1);
    dir = cut == std::string::npos ? std::string(".") : status.substr(0, cut);
    temporary = dir + "/." + name + ".XXXXXX";
    if (cut == std::string::npos || cut == 0) return;
    const std::size_t parent = status.rfind('/', cut - 1);
    const std::size_t from = parent == std::string::npos ? 0 : parent + 1;
    const std::string dir_name = status.substr(from, cut - from);
    if (dir_name.empty() || dir_name == "." || dir_name == "..") return;
    spare_dir = status.substr(0, from) + "." + dir_name;
    spare = spare_dir + "/" + name;
    spare_template = spare + ".XXXXXX";
}

const StatusSaver::Names& StatusSaver::names_of(const char* path) {
    if (names_.status != path) names_ = Names(path);
    return names_;
}

void StatusSaver::save(const char* path, const uint8_t* bytes, uint32_t length) {
    const Names& names = names_of(path);
    const StatusNow now = look_at(path);
    if (!names.spare_dir.empty() && private_dir(names.spare_dir.c_str()) &&
        save_through(path, names.spare_template, now, bytes, length, false))
        return;
    (void)save_through(path, names.temporary, now, bytes, length, true);
}

void StatusSaver::release(const char* path) noexcept {
    const Names names(path);  // not kept: the record goes, or its file is renamed
    if (!names.spare_dir.empty()) (void)::rmdir(names.spare_dir.c_str());  // once no status file uses it
}

void StatusSaver::remove_abandoned(const char* path) noexcept {
    const Names names(path);
    if (!names.spare.empty()) {
        remove_unless_locked(AT_FDCWD, names.spare.c_str());  // kept by earlier versions between saves
        remove_new_files(names.spare_dir, names.name + ".");
        (void)::rmdir(names.spare_dir.c_str());
    }
    remove_new_files(names.dir, "." + names.name + ".");
}

}  // namespace fanout2::stream
