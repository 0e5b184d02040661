// Saving status files whole.
//
// The status file '<parent>/<dir>/<name>' has a spare, '<parent>/.<dir>/
// <name>': a regular file of this user, with no other name, in a directory
// only this user may use (beside the status directory, so that the status
// directory holds status files only). A save writes the new content into
// the spare from its first octet and exchanges the two names (renameat2
// with RENAME_EXCHANGE): at that instant the status file is the new content,
// whole, and the old content is the spare that the next save rewrites. No
// file is made or freed and nothing is flushed; on a file system that
// flushes a file renamed over another (ext4) this takes a twentieth of the
// time of writing a new file and renaming it over the status file.
//
// The spare was the status file until the save before, so a reader may
// still hold it open (a reader opens the status file and reads it later, or
// keeps it open, as "tail -f" does). It is rewritten in place only when no
// other process holds it open: the saver takes a write lease on it
// (F_SETLEASE), which the kernel grants only to the one open file, for the
// time of the rewrite, so that an open that was under way waits for the
// rewrite's end. A spare some reader holds is left to that reader (its name
// removed) and the save writes a new one. The lease's break signal is set
// to SIGURG, ignored unless the process handles it: a break means that an
// open of the spare came while it was rewritten, which only a reader held
// up between finding the status file and opening it makes.
//
// The saver keeps both files open and locked (flock, exclusive) from one
// save to the next, so that no other saver takes them: another record or
// process saving the same status file finds the spare locked and writes a
// new file '<dir>/.<name>.XXXXXX' (locked until it is renamed) that it
// renames over the status file, as it does where no spare can serve (no
// spare directory can be made, an untrusted file at the spare's name, a
// file system without the exchange). Before each save the saver checks that
// the status file is still the one it put there; when another saver
// replaced it, the one it holds is let go.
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
using fanout2::fileio::SysResult;
using fanout2::fileio::sys_call;
using fanout2::fileio::sys_transfer;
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
struct StatusNow {
    bool regular = false;
    mode_t mode = kNewFileMode;
    dev_t dev = 0;
    ino_t ino = 0;
};

StatusNow look_at(const char* path) noexcept {
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::lstat(path, &st); }).failed() || !S_ISREG(st.st_mode)) return {};
    return {true, static_cast<mode_t>(st.st_mode & 07777), st.st_dev, st.st_ino};
}

// Whether this open file is the only one of its file: then it takes a
// write lease, which is given back with end_lease. False when another
// process has the file open, or where the file system lends no leases.
bool lease_alone(int fd) noexcept {
    // Set anew each time: giving a lease back forgets the signal.
    return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

void end_lease(int fd) noexcept { (void)::fcntl(fd, F_SETLEASE, F_UNLCK); }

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

// The spares' directory, made when missing: usable only when it is a
// directory of this user that nobody else may enter.
bool private_dir(const char* dir) noexcept {
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir, kSpareDirMode) != 0 || ::lstat(dir, &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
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

SysResult<int> rename_over(const char* from, const char* to) noexcept {
    return sys_call(SystemCall::kRename, [&] { return ::rename(from, to); });
}

bool exchange(const char* a, const char* b) noexcept {
    return !sys_call(SystemCall::kRename, [&] { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); })
                .failed();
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

// Writes the content to a new file beside the status file and renames it
// over the status file. The file handle is made first and names the status
// file, so that an exhaustion (which ends the process) never leaves a file
// behind and a failed write or close names the file being saved.
void save_through_temporary(const char* path, const StatusSaver::Names& names, const StatusNow& now, const uint8_t* bytes,
                            uint32_t length) {
    auto* handle = static_cast<FileHandle*>(mg_calloc(1, sizeof(FileHandle)));
    handle->fd = -1;
    OwnedFile file(handle);
    handle->path = mg_strdup(path);
    std::string name = names.temporary;
    handle->fd = ::mkstemp(name.data());
    if (handle->fd == -1) raise_catalog(kCreateFailed, path, static_cast<int32_t>(errno));
    Unpublished written(name);
    // Held until the file is closed: a leftover whose lock is free has no
    // live writer (remove_abandoned).
    (void)::flock(handle->fd, LOCK_EX);
    (void)::fchmod(handle->fd, now.mode);
    file_write(handle, bytes, static_cast<int32_t>(length));
    // Renamed before it is closed: the named moment is as short as can be.
    if (const auto renamed = rename_over(written.path(), path); renamed.failed()) {
        written.remove();  // before the raise, which allocates
        raise_catalog(kCreateFailed, path, static_cast<int32_t>(renamed.error));
    }
    written.dismiss();
    file.close();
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
}

const StatusSaver::Names& StatusSaver::names_of(const char* path) {
    if (names_.status != path) names_ = Names(path);
    return names_;
}

void StatusSaver::save(const char* path, const uint8_t* bytes, uint32_t length) {
    const Names& names = names_of(path);
    // A forked child has the parent's descriptors, and with them its locks:
    // they are not the child's to write.
    if (owner_ != ::getpid()) close_all();
    const StatusNow now = look_at(path);
    if (status_.fd >= 0 && !(now.regular && now.dev == status_.dev && now.ino == status_.ino)) drop(status_);
    if ((spare_.fd >= 0 || take_spare(names.spare.c_str(), names.spare_dir.c_str())) && renew_spare_if_read(names) &&
        write_spare(path, names.spare.c_str(), bytes, length, now.mode)) {
        spare_.shown = true;
        if (now.regular && exchange(names.spare.c_str(), path)) {
            // The old status file is the spare now, if it was this saver's;
            // another's is taken with the checks of take_spare next time.
            std::swap(status_, spare_);
            return;
        }
        // Nothing to exchange with, or no exchange on this file system.
        if (!rename_over(names.spare.c_str(), path).failed()) {
            drop(status_);
            status_ = std::exchange(spare_, Held{});
            return;
        }
        drop_spare(names.spare.c_str());
    }
    save_through_temporary(path, names, now, bytes, length);
}

// Opens the spare, or makes it, for this saver alone: locked, a regular
// file of this user with no other name, and still the file at its name once
// locked (another saver may have exchanged it meanwhile). False when it is
// another saver's (locked) or cannot be trusted; an untrusted one (a link,
// a directory, another user's file, one with a second name) is removed
// where it can be, so that a later save makes its own.
bool StatusSaver::take_spare(const char* spare, const char* spare_dir) noexcept {
    if (*spare == '\0' || !private_dir(spare_dir)) return false;
    FileDescriptor fd = FileDescriptor::open(spare, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    const bool made = !fd.valid() && errno == ENOENT;
    if (made) fd = FileDescriptor::open(spare, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (!fd.valid()) {
        if (errno != ENOENT && errno != EEXIST) (void)::unlink(spare);
        return false;
    }
    if (!try_lock(fd.get())) return false;
    struct stat mine {}, named {};
    if (::fstat(fd.get(), &mine) != 0 || ::lstat(spare, &named) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino)
        return false;
    if (!S_ISREG(mine.st_mode) || mine.st_nlink != 1 || mine.st_uid != ::geteuid()) {
        (void)::unlink(spare);
        return false;
    }
    if (owner_ != ::getpid()) owner_ = ::getpid();
    // One this saver makes has never been shown; one it finds may have been.
    spare_ = Held{fd.release(), mine.st_dev, mine.st_ino, mine.st_size, static_cast<mode_t>(mine.st_mode & 07777),
                  !made};
    return true;
}

// Leaves a spare that a reader may hold open (it was the status file) to
// that reader and makes a new one; false when none can be made. A spare
// nobody else holds stays leased for its rewrite (write_spare ends it).
bool StatusSaver::renew_spare_if_read(const Names& names) noexcept {
    if (!spare_.shown || lease_alone(spare_.fd)) return true;
    drop_spare(names.spare.c_str());
    if (take_spare(names.spare.c_str(), names.spare_dir.c_str()) && !spare_.shown) return true;
    drop(spare_);  // another saver put one there meanwhile: not to be written unleased
    return false;
}

// Rewrites the spare with the content and the status file's permission
// bits. A failed write raises message 21 naming the status file (the spare
// is given up first: a half-written one is no use); false, with the spare
// given up, when its bits cannot be set.
bool StatusSaver::write_spare(const char* path, const char* spare, const uint8_t* bytes, uint32_t length,
                              mode_t mode) {
    if (spare_.mode != mode) {
        if (::fchmod(spare_.fd, mode) != 0) {
            drop_spare(spare);
            return false;
        }
        spare_.mode = mode;
    }
    const int fd = spare_.fd;
    const bool written = write_at_start(fd, bytes, length) &&
                         (spare_.size <= static_cast<off_t>(length) ||
                          !sys_call(SystemCall::kTruncate, [&] { return ::ftruncate(fd, static_cast<off_t>(length)); })
                               .failed());
    if (spare_.shown) end_lease(fd);
    if (!written) {
        drop_spare(spare);
        raise_catalog(kWriteFailed, path, static_cast<int32_t>(length));
    }
    spare_.size = static_cast<off_t>(length);
    return true;
}

void StatusSaver::drop(Held& held) noexcept {
    if (held.fd >= 0) (void)::close(held.fd);
    held = Held{};
}

// Removes the spare this saver holds (while it is still the file at its
// name) and closes it.
void StatusSaver::drop_spare(const char* spare) noexcept {
    struct stat st {};
    if (spare_.fd >= 0 && ::lstat(spare, &st) == 0 && st.st_dev == spare_.dev && st.st_ino == spare_.ino)
        (void)::unlink(spare);
    drop(spare_);
}

void StatusSaver::close_all() noexcept {
    drop(status_);
    drop(spare_);
    owner_ = 0;
}

void StatusSaver::release(const char* path) noexcept {
    const Names names(path);  // not kept: the record goes, or its file is renamed
    if (names.spare.empty()) {
        close_all();
        return;
    }
    if (owner_ == ::getpid() && spare_.fd >= 0)
        drop_spare(names.spare.c_str());
    else
        remove_unless_locked(AT_FDCWD, names.spare.c_str());
    close_all();
    (void)::rmdir(names.spare_dir.c_str());  // once no status file has a spare
}

void StatusSaver::remove_abandoned(const char* path) noexcept {
    const Names names(path);
    if (!names.spare.empty()) {
        remove_unless_locked(AT_FDCWD, names.spare.c_str());
        (void)::rmdir(names.spare_dir.c_str());
    }
    const std::string prefix = "." + names.name + ".";
    DIR* listing = ::opendir(names.dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* e = ::readdir(listing)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && std::strlen(e->d_name) == prefix.size() + 6)
            remove_unless_locked(::dirfd(listing), e->d_name);
    }
    ::closedir(listing);
}

}  // namespace fanout2::stream
