// Directories: listing the entries whose names fit a wildcard pattern,
// creating a directory and asking whether a path is one.
#include <fanout2/directory.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <fanout2/match.h>
#include <fanout2/pathname.h>
#include <uko/memory.h>

#include <uko/memory.hpp>
#include "errors/raise.hpp"
#include "fileio/dir_stream.hpp"
#include "fileio/file_descriptor.hpp"
#include "fileio/path_limit.hpp"

namespace fanout2::fileio {

namespace {

constexpr int32_t kCreateDirNullKey = 9;
constexpr int32_t kCreateDirFailedKey = 10;
// Access for the owner alone; the process umask can take bits away but not add any.
constexpr mode_t kDirectoryMode = 0700;

// An entry name always fits the enumerator's name buffer.
static_assert(sizeof(dirent::d_name) <= kPathCapacity);

bool is_dot_or_dot_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

}  // namespace fanout2::fileio

using namespace fanout2::fileio;

extern "C" {

FANOUT2_API DirHandle* dir_new(const char* path) {
    uko::MgPtr<char> copy(pathname_clone(path));
    auto* handle = static_cast<DirHandle*>(mg_calloc(1, sizeof(DirHandle)));
    handle->path = copy.release();
    return handle;
}

FANOUT2_API void dir_delete(DirHandle* handle) {
    if (handle == nullptr) return;
    pathname_delete(handle->path);
    mg_free(handle);
}

// The text stays the handle's property and is valid until dir_delete.
FANOUT2_API char* dir_get_pathname(const DirHandle* handle) { return handle != nullptr ? handle->path : nullptr; }

FANOUT2_API DirEntryEnum* dir_entries(const DirHandle* handle, const char* pattern) {
    return dir_entry_enum_new(handle, pattern);
}

FANOUT2_API DirEntryEnum* dir_entry_enum_new(const DirHandle* handle, const char* pattern) {
    if (handle == nullptr || handle->path == nullptr) return nullptr;
    // Opened before anything is allocated, so a directory that cannot be opened leaves nothing to
    // free.
    DirStream stream = DirStream::open(handle->path);
    if (!stream.valid()) return nullptr;
    auto* entries = static_cast<DirEntryEnum*>(mg_calloc(1, sizeof(DirEntryEnum)));
    // From here the enumerator owns the stream, and dir_entry_enum_delete closes it. The
    // enumerator keeps no reference to the handle, which may be deleted while the listing goes on.
    entries->dir = stream.release();
    entries->pattern = mg_strdup(pattern);
    entries->name = static_cast<char*>(mg_calloc(1, kPathCapacity));
    return entries;
}

// Moves the listing forward as well as testing it: each call that returns 1 has consumed an entry
// and stored its name. Call it once before each dir_entry_enum_next_element; two calls in a row
// skip a name.
FANOUT2_API int32_t dir_entry_enum_has_more_elements(DirEntryEnum* entries) {
    if (entries == nullptr || entries->dir == nullptr) return 0;
    // A read error ends the listing like the end of the stream does.
    while (const dirent* entry = ::readdir(entries->dir)) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        // match reports a fit with 0, so any other result passes over the entry.
        if (match(entries->pattern, entry->d_name) != 0) continue;
        // Copied because a later readdir may overwrite the entry. The static_assert above
        // guarantees that the name fits.
        std::strcpy(entries->name, entry->d_name);
        return 1;
    }
    // The name buffer is not cleared at the end, so it still holds the last match.
    return 0;
}

// Does not advance: it returns the same buffer until the next successful has_more_elements call
// overwrites it. Before the first one the name is empty. The enumerator keeps ownership, so a
// caller who needs the name longer must copy it.
FANOUT2_API char* dir_entry_enum_next_element(const DirEntryEnum* entries) {
    return entries != nullptr ? entries->name : nullptr;
}

FANOUT2_API void dir_entry_enum_delete(DirEntryEnum* entries) {
    if (entries == nullptr) return;
    if (entries->dir != nullptr) ::closedir(entries->dir);
    mg_free(entries->pattern);
    mg_free(entries->name);
    mg_free(entries);
}

FANOUT2_API void dir_create_directory(const char* path) {
    if (path == nullptr) fanout2::raise_catalog(kCreateDirNullKey);
    // mkdir makes only the last path component, so a missing parent raises the message, and so
    // does a path that already exists.
    if (sys_call(SystemCall::kDirectory, [path] { return ::mkdir(path, kDirectoryMode); }).failed())
        fanout2::raise_catalog(kCreateDirFailedKey, path);
}

FANOUT2_API int32_t dir_is_directory(const char* path) {
    uko::MgPtr<char> copy(pathname_clone(path));
    // Edits the private copy in place, so the caller's text is unchanged.
    pathname_remove_separator(copy.get());
    struct stat st {};
    // A path that cannot be examined, such as a missing one, counts as no directory and raises
    // nothing. stat follows symbolic links, so a link to a directory gives 1.
    if (sys_call(SystemCall::kStat, [&] { return ::stat(copy.get(), &st); }).failed()) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // extern "C"
