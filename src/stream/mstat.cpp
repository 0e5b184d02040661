// Distribution status files: '<work dir>/mstat/<id>.<ext>', a property list
// in the file form without length prefix. A save writes a temporary file in
// the status directory and renames it over the status file, so a reader
// never sees a torn file and a process that dies mid-save leaves the last
// whole one.
#include <fanout2/mstat.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <utility>
#include <string>

#include <fanout2/fileio.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <uko/generic.h>
#include <uko/exception.hpp>
#include <uko/log.h>

#include "errors/raise.hpp"
#include "fileio/path_limit.hpp"
#include "records/bounded_load.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kCreateFailed = 12;
constexpr const char* kStatusDirName = "mstat";
// The most a status file may hold: far more than the stream side's values,
// and room for what other methods add (a table of 100 000 segments encodes
// to about 25 MiB). A larger file is damaged.
constexpr int64_t kStatusFileLimit = int64_t{64} << 20;

// The status file's path, formed on first need; false when it cannot be.
bool ensure_file_name(Mstat* m) {
    if (m->file_name == nullptr) m->file_name = find_dist_fname(m->status_dir, m->dist_id, m->ext);
    return m->file_name != nullptr;
}

// Removes a temporary file unless dismissed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { remove(); }
    void set(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    void dismiss() { path_.clear(); }
    void remove() {
        if (!path_.empty()) (void)::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// Gives the unnamed file `fd` a name: `name` with its last six characters
// (the template's "XXXXXX") replaced by letters no file uses. False (with
// errno) when the system lets no name be given to an unnamed file.
bool name_unnamed_file(int fd, char* name) noexcept {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char* const suffix = name + std::strlen(name) - 6;
    std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) * UINT64_C(0x9E3779B97F4A7C15) ^
                         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed ^= static_cast<std::uint64_t>(std::clock()) +
                static_cast<std::uint64_t>(attempt) * UINT64_C(0x2545F4914F6CDD1D);
        std::uint64_t bits = seed = seed * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
        for (int i = 0; i < 6; ++i, bits /= 62) suffix[i] = kLetters[bits % 62];
        if (::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) continue;
        if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Writes `list` to a new file in the directory of `path` and renames it
// over `path`. The file has no name while it is written (where the file
// system makes unnamed files), so a process killed meanwhile leaves
// nothing; it is named ".<name>.XXXXXX" only for the rename, and elsewhere
// made under that name. An existing file keeps its permission bits; a new
// one gets 0600. Every runtime allocation is made before a file exists, so
// that an exhaustion (which ends the process) never leaves one behind.
void save_atomically(const Properties* list, const char* path) {
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_Properties, list, &raw, &length);  // before any file is touched
    MgPtr<uint8_t> bytes(raw);

    const char* name = pathname_get_name(path);
    const std::string dir = name == path ? std::string(".") : std::string(path, static_cast<std::size_t>(name - path));
    std::string temp(path, static_cast<std::size_t>(name - path));
    temp += ".";
    temp += name;
    temp += ".XXXXXX";
    std::string name_buffer = temp;  // mkstemp and the naming of an unnamed file fill in the letters
    auto* handle = static_cast<FileHandle*>(mg_calloc(1, sizeof(FileHandle)));
    handle->fd = -1;
    OwnedFile file(handle);
    // The file helpers name the handle's path in their messages: a failed
    // write or close tells the status file, not the name written under.
    handle->path = mg_strdup(path);
    struct stat old {};
    const bool replacing = ::stat(path, &old) == 0;
    TemporaryFile guard;

    bool unnamed = false;
#ifdef O_TMPFILE
    handle->fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed = handle->fd != -1;
#endif
    for (;;) {
        if (!unnamed) {
            name_buffer.assign(temp);
            handle->fd = ::mkstemp(name_buffer.data());
            if (handle->fd == -1) raise_catalog(kCreateFailed, path, static_cast<int32_t>(errno));
            guard.set(name_buffer);
        }
        // Held until the file is closed: a leftover whose lock is free has
        // no live writer (remove_abandoned_saves).
        (void)::flock(handle->fd, LOCK_EX);
        if (replacing) (void)::fchmod(handle->fd, old.st_mode & 07777);
        file_write(file.get(), bytes.get(), static_cast<int32_t>(length));
        if (!unnamed) break;
        if (name_unnamed_file(handle->fd, name_buffer.data())) {
            guard.set(name_buffer);
            break;
        }
        // No name can be given to it here: written again under a name.
        (void)::close(std::exchange(handle->fd, -1));
        unnamed = false;
    }
    // Renamed before it is closed: the named moment is as short as can be.
    if (::rename(guard.path().c_str(), path) != 0) {
        const auto error = static_cast<int32_t>(errno);
        guard.remove();  // before the raise, which allocates
        raise_catalog(kCreateFailed, path, error);
    }
    guard.dismiss();
    file.close();
}

// Removes what saves of the status file `path` killed between naming their
// file and the rename left: ".<name>.XXXXXX" files whose lock nobody holds.
void remove_abandoned_saves(const char* path) noexcept {
    const char* name = pathname_get_name(path);
    const std::string dir = name == path ? std::string(".") : std::string(path, static_cast<std::size_t>(name - path));
    const std::string prefix = std::string(".") + name + ".";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* e = ::readdir(listing)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 || std::strlen(e->d_name) != prefix.size() + 6)
            continue;
        const int fd = ::openat(::dirfd(listing), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd == -1) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)::unlinkat(::dirfd(listing), e->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API Mstat* mstat_new(const char* dist_id, int16_t kind) {
    if (!names_a_file(dist_id)) return nullptr;
    MgPtr<char> dir = work_subdir(kStatusDirName);
    if (!dir) return nullptr;
    auto* m = static_cast<Mstat*>(mg_calloc(1, sizeof(Mstat)));
    m->status_dir = dir.release();
    m->dist_id = mg_strdup(dist_id);
    std::memcpy(m->ext, kind == 0 ? "fos" : "ads", 4);
    m->file_name = nullptr;
    m->props = properties_new();
    // A status file name that cannot be formed is raised by the first save.
    try {
        const MgPtr<char> file(find_dist_fname(m->status_dir, m->dist_id, m->ext));
        if (file) remove_abandoned_saves(file.get());
    } catch (const uko::Exception&) {
    }
    return m;
}

FANOUT2_API int32_t mstat_load(Mstat* m) {
    if (m == nullptr || !ensure_file_name(m)) return -1;
    // Loaded into a fresh list first: the record's values stay as they
    // were when the file cannot be read.
    Properties loaded{};
    fanout2::records::load_bounded(&loaded, m->file_name, fanout2::records::FileForm::without_len, kStatusFileLimit);
    properties_delete(m->props);
    *m->props = loaded;
    return 0;
}

FANOUT2_API int32_t mstat_save(Mstat* m) {
    if (m == nullptr || !ensure_file_name(m)) return -1;
    if (properties_get(m->props, "msid", &TC_string, 0) == nullptr)
        properties_put_string_dup(m->props, "msid", m->dist_id);
    save_atomically(m->props, m->file_name);
    return 0;
}

FANOUT2_API void mstat_done(Mstat* m) {
    if (m == nullptr || !ensure_file_name(m)) return;
    MgPtr<char> done(pathname_clone(m->file_name));
    char* dot = std::strrchr(done.get(), '.');
    if (dot == nullptr || std::strcmp(dot + 1, m->ext) != 0) {
        LogMsg(1, 0, 0, -1, "Error: Invalid pathname %1$s", done.get());
        return;
    }
    char* ext = dot + 1;
    if (std::strcmp(ext, "ads") == 0) std::memcpy(ext, "adf", 3);
    if (std::strcmp(ext, "fos") == 0) std::memcpy(ext, "fof", 3);
    (void)std::rename(m->file_name, done.get());
    std::strcpy(m->file_name, done.get());
    std::memcpy(m->ext, ext, 4);
}

FANOUT2_API void mstat_free(Mstat* m) {
    if (m == nullptr) return;
    pathname_delete(m->file_name);
    pathname_delete(m->status_dir);
    mg_free(m->dist_id);
    properties_delete(m->props);
    mg_free(m->props);
    mg_free(m);
}

FANOUT2_API Properties* mstat_get_properties(Mstat* m) { return m != nullptr ? m->props : nullptr; }

FANOUT2_API Pathname distid_get_filename(const char* dist_id) {
    if (!names_a_file(dist_id)) return nullptr;
    return pathname_clone(dist_id);
}

FANOUT2_API Pathname distid_get_next_filename(const char*, const char*) { return nullptr; }

FANOUT2_API Pathname find_dist_fname(const char* dir, const char* dist_id, const char* ext) {
    if (dir == nullptr || ext == nullptr) return nullptr;
    MgPtr<char> stem(distid_get_filename(dist_id));
    if (!stem) return nullptr;
    MgPtr<char> path(pathname_clone(dir));
    pathname_append(path.get(), stem.get());
    const std::size_t used = std::strlen(path.get());
    const std::size_t added = 1 + std::strlen(ext);
    if (used + added >= fanout2::fileio::kPathCapacity)
        fanout2::fileio::raise_path_too_long(
            fanout2::fileio::append_too_long_text(path.get(), std::string(".") + ext));
    path.get()[used] = '.';
    std::memcpy(path.get() + used + 1, ext, added);  // with its NUL
    return path.release();
}

}  // extern "C"
