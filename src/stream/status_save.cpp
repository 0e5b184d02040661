// Saving status files whole.
//
// A save writes the new content into a file that is not the status file
// and exchanges the two names (renameat2 with RENAME_EXCHANGE): at that
// instant the status file is the new content, whole. Nothing is flushed:
// on a file system that flushes a file renamed over another (ext4) the
// exchange costs a small part of a rename over the status file.
//
// Which file takes the content:
// - The spare: the file this saver put at the status file's name two saves
//   ago, which the last exchange moved to a name in '<parent>/.<dir>/', a
//   directory only this user may use beside the status directory (so that
//   the status directory holds status files only). The saver keeps it open
//   and locked (flock) and rewrites it in place, but only under a write
//   lease (F_SETLEASE), which the kernel grants only while no other open
//   file of it exists: a reader that holds the old status file open keeps
//   it, unchanged, and the spare is given up to it. The lease is held until
//   the spare has been exchanged in, so an open of it that comes meanwhile
//   (a reader that found it by the status file's name before the last
//   exchange) waits until it is the status file again, whole, and reads it
//   there. No file is made or freed: this is the save of a mobile stream's
//   every block.
// - Otherwise a new file, '<parent>/.<dir>/<name>.XXXXXX' (mkstemp), locked
//   until the save ends: the first saves, a spare a reader holds, a file
//   system that lends no leases.
// Where no exchange can be made (the first save, a file system without it,
// a status file that is no regular file) the new file is renamed over the
// status file instead. Where the spares' directory cannot serve (it cannot
// be made, or is not a private directory of this user, or lies on another
// file system) the new file is '<dir>/.<name>.XXXXXX', beside the status
// file.
//
// What no reader sees: a file that was rewritten while it had the status
// file's name (only a spare is rewritten, and only one nobody else holds
// open); a save before it is at the status file's name (the lease holds
// opens until the exchange); an older save after a newer one. What a reader
// that does not check may see: a saver killed (or stopped for longer than
// the kernel's lease-break time, 45 s by default) during a rewrite lets an
// open that was waiting for the spare read a part of it. The library's own
// loads check that the file they opened still has the name they opened
// (property_files.cpp), so they never do.
//
// A save killed after its exchange leaves the old content under the spare's
// or the new file's name, whole; killed before, the new or half-rewritten
// one: the next record of the distribution removes them (remove_abandoned)
// once no live saver holds their lock.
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
using fanout2::fileio::sys_transfer;
using fanout2::fileio::SysResult;
using fanout2::fileio::SystemCall;

constexpr int32_t kCreateFailed = 12;
constexpr int32_t kWriteFailed = 21;
// A status file made anew gets these permission bits; one that exists
// keeps its own. The spares' directory is for their owner alone.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kSpareDirMode = 0700;

// What lies at the status file's name. A link there is not followed: its
// target's permission bits are not the status file's, and it is replaced
// by a file of kNewFileMode, as anything that is not a regular file is.
StatusNow look_at(const char* path) noexcept {
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::lstat(path, &st); }).failed() || !S_ISREG(st.st_mode))
        return {false, kNewFileMode, 0, 0};
    return {true, static_cast<mode_t>(st.st_mode & 07777), st.st_dev, st.st_ino};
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

// Writes all `length` octets at the start of `fd`; false (errno set) when
// a write fails or makes no progress.
bool write_at_start(int fd, const uint8_t* bytes, uint32_t length) noexcept {
    for (uint32_t done = 0; done < length;) {
        const auto put = sys_transfer(SystemCall::kWrite, length - done, [&](std::size_t n) {
            return ::pwrite(fd, bytes + done, n, static_cast<off_t>(done));
        });
        if (put.failed()) return false;
        if (put.value == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<uint32_t>(put.value);
    }
    return true;
}

// A write lease on a spare for the time of its rewrite and exchange: taken
// only when this open file is the only one of the file (no reader holds
// it), given back on destruction. A break (an open that came meanwhile)
// sends no signal: the holder sets no owner, and the break signal is the
// one ignored by default for the moment before that.
class SpareLease {
public:
    explicit SpareLease(int fd) noexcept : fd_(fd) {
        held_ = ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        if (held_) (void)::fcntl(fd, F_SETOWN, 0);
    }
    SpareLease(const SpareLease&) = delete;
    SpareLease& operator=(const SpareLease&) = delete;
    ~SpareLease() { end(); }
    bool held() const noexcept { return held_; }
    // Gives the lease back now (before its file is closed).
    void end() noexcept {
        if (held_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
        held_ = false;
    }

private:
    int fd_;
    bool held_ = false;
};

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
    // A forked child has the parent's descriptors, and with them its locks:
    // they are not the child's to write, nor its files to remove.
    if (owner_ != ::getpid()) {
        forget();
        owner_ = ::getpid();
    }
    const StatusNow now = look_at(path);
    const bool ours = now.regular && now.dev == put_.dev && now.ino == put_.ino;
    if (!ours) shown_ = Held{};  // another saver replaced it: its readers may hold it
    if (now.regular && spare_.fd.valid()) {
        if (rewrite_spare(path, now, ours, bytes, length)) return;
        drop_spare();  // a reader holds it, or it could not be exchanged in
    }
    if (!names.spare_dir.empty() && private_dir(names.spare_dir.c_str()) &&
        save_new(path, names.spare_template, now, ours, bytes, length, false))
        return;
    (void)save_new(path, names.temporary, now, ours, bytes, length, true);
}

// The fast way: the spare rewritten under its lease and exchanged in. False
// when no lease is lent (a reader holds the spare) or the exchange fails;
// a failed write raises message 21 naming the status file, the spare given
// up first (a half-written one is no use).
bool StatusSaver::rewrite_spare(const char* path, const StatusNow& now, bool ours, const uint8_t* bytes,
                                uint32_t length) {
    SpareLease lease(spare_.fd.get());
    if (!lease.held()) return false;
    const int fd = spare_.fd.get();
    if (spare_.mode != now.mode) {
        if (::fchmod(fd, now.mode) != 0) return false;  // the lease ends before the spare is dropped
        spare_.mode = now.mode;
    }
    const bool written =
        write_at_start(fd, bytes, length) &&
        (spare_.size <= static_cast<off_t>(length) ||
         !sys_call(SystemCall::kTruncate, [&] { return ::ftruncate(fd, static_cast<off_t>(length)); }).failed());
    if (!written) {
        const int error = errno;
        lease.end();
        drop_spare();
        raise_catalog(kWriteFailed, path, static_cast<int32_t>(length), static_cast<int32_t>(error));
    }
    spare_.size = static_cast<off_t>(length);
    if (exchange(spare_.name.c_str(), path).failed()) return false;
    // The lease is given back once the spare is the status file.
    Held put = std::move(spare_);
    spare_ = Held{};
    const std::string old_name = std::move(put.name);
    put.name.clear();
    keep_old(old_name, ours);
    put_ = {put.dev, put.ino};
    shown_ = std::move(put);
    return true;
}

// After an exchange `old_name` holds what was the status file. This saver's
// own becomes the spare (kept open, or opened again by its name); anything
// else there is removed by name (its readers keep it).
void StatusSaver::keep_old(const std::string& old_name, bool ours) noexcept {
    if (ours && shown_.fd.valid()) {
        spare_ = std::move(shown_);
        shown_ = Held{};
        spare_.name = old_name;
        return;
    }
    if (ours) {
        FileDescriptor fd(::open(old_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == put_.dev && st.st_ino == put_.ino &&
            st.st_nlink == 1 && try_lock(fd.get())) {
            spare_ = Held{std::move(fd), st.st_dev, st.st_ino, st.st_size, static_cast<mode_t>(st.st_mode & 07777),
                          old_name};
            return;
        }
    }
    (void)::unlink(old_name.c_str());
}

// Writes the content to a new file made from `name_template` and puts it
// in place. The file handle is made first and names the status file, so
// that an exhaustion (which ends the process) never leaves a file behind
// and a failed write or close names the file being saved. False when the
// file could not be made or put in place and `last_try` is false: nothing
// is left then, and the caller tries beside the status file.
bool StatusSaver::save_new(const char* path, std::string name_template, const StatusNow& now, bool ours,
                           const uint8_t* bytes, uint32_t length, bool last_try) {
    auto* handle = static_cast<FileHandle*>(mg_calloc(1, sizeof(FileHandle)));
    handle->fd = -1;
    OwnedFile file(handle);
    handle->path = mg_strdup(path);
    // Close-on-exec: a spare is kept open from save to save, and is no
    // business of the programs the process runs.
    handle->fd = ::mkostemp(name_template.data(), O_CLOEXEC);
    if (handle->fd == -1) {
        if (!last_try) return false;
        raise_catalog(kCreateFailed, path, static_cast<int32_t>(errno));
    }
    Unpublished written(name_template);
    // Held until the file is closed: a leftover whose lock is free has no
    // live writer (remove_abandoned).
    (void)::flock(handle->fd, LOCK_EX);
    (void)::fchmod(handle->fd, now.mode);
    struct stat st {};
    (void)::fstat(handle->fd, &st);
    file_write(handle, bytes, static_cast<int32_t>(length));
    // Put in place before it is closed: the named moment is as short as can be.
    bool exchanged = false;
    if (now.regular) exchanged = !exchange(written.path(), path).failed();
    // EXDEV: another file system; ENOENT: the status file went meanwhile;
    // EINVAL, ENOSYS: no exchange here. The rename below tells which.
    if (!exchanged) {
        if (const auto renamed = rename_over(written.path(), path); renamed.failed()) {
            written.remove();  // before the raise, which allocates
            if (!last_try) return false;
            raise_catalog(kCreateFailed, path, static_cast<int32_t>(renamed.error));
        }
    }
    written.dismiss();
    // Only the spares' directory keeps a spare: the status directory holds
    // status files only.
    if (exchanged) keep_old(name_template, ours && !last_try);
    shown_ = Held{};  // closed below, and opened again by name when it is to be the spare
    put_ = {st.st_dev, st.st_ino};
    file.close();
    return true;
}

// Removes the spare (while it is still the file at its name) and closes it.
void StatusSaver::drop_spare() noexcept {
    struct stat st {};
    if (spare_.fd.valid() && ::lstat(spare_.name.c_str(), &st) == 0 && st.st_dev == spare_.dev &&
        st.st_ino == spare_.ino)
        (void)::unlink(spare_.name.c_str());
    spare_ = Held{};
}

// Closes what a parent process held, removing nothing.
void StatusSaver::forget() noexcept {
    shown_ = Held{};
    spare_ = Held{};
    put_ = {};
}

void StatusSaver::release(const char* path) noexcept {
    const Names names(path);  // not kept: the record goes, or its file is renamed
    if (owner_ == ::getpid()) drop_spare();
    forget();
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
