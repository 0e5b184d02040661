// Distribution status files: '<work dir>/mstat/<id>.<ext>', a property list
// in the file form without length prefix. A save rewrites the status file's
// spare in place and exchanges the two, so that a reader never sees a file
// being written and a process that dies mid-save leaves the last whole one;
// where that cannot be done, a new file is written and renamed over the
// status file (docs/stream.md, "Status files").
#include <fanout2/mstat.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include <fanout2/fileio.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/log.h>

#include "fileio/path_limit.hpp"
#include "records/bounded_load.hpp"
#include "stream/status_save.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr const char* kStatusDirName = "mstat";
// The most a status file may hold: far more than the stream side's values,
// and room for what other methods add (a table of 100 000 segments encodes
// to about 25 MiB). A larger file is damaged.
constexpr int64_t kStatusFileLimit = int64_t{64} << 20;

// The record behind an Mstat: callers see only its first member, so an
// Mstat must come from mstat_new. The saver keeps the status file's spare
// open from one save to the next.
struct MstatRecord {
    Mstat mstat;
    StatusSaver saver;
};
static_assert(std::is_standard_layout_v<MstatRecord>);

StatusSaver& saver_of(Mstat* m) { return reinterpret_cast<MstatRecord*>(m)->saver; }

// The status file's path, formed on first need; false when it cannot be.
bool ensure_file_name(Mstat* m) {
    if (m->file_name == nullptr) m->file_name = find_dist_fname(m->status_dir, m->dist_id, m->ext);
    return m->file_name != nullptr;
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API Mstat* mstat_new(const char* dist_id, int16_t kind) {
    if (!names_a_file(dist_id)) return nullptr;
    MgPtr<char> dir = work_subdir(kStatusDirName);
    if (!dir) return nullptr;
    auto* record = new (mg_calloc(1, sizeof(MstatRecord))) MstatRecord{};
    Mstat* m = &record->mstat;
    m->status_dir = dir.release();
    m->dist_id = mg_strdup(dist_id);
    std::memcpy(m->ext, kind == 0 ? "fos" : "ads", 4);
    m->file_name = nullptr;
    m->props = properties_new();
    // A status file name that cannot be formed is raised by the first save.
    try {
        const MgPtr<char> file(find_dist_fname(m->status_dir, m->dist_id, m->ext));
        if (file) StatusSaver::remove_abandoned(file.get());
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
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    // Encoded before any file is touched.
    properties_encode(TC_QRV_Fanout2_Properties, m->props, &raw, &length);
    const MgPtr<uint8_t> bytes(raw);
    saver_of(m).save(m->file_name, bytes.get(), length);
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
    saver_of(m).release(m->file_name);  // the running file's spare is no use to the finished one
    (void)std::rename(m->file_name, done.get());
    std::strcpy(m->file_name, done.get());
    std::memcpy(m->ext, ext, 4);
}

FANOUT2_API void mstat_free(Mstat* m) {
    if (m == nullptr) return;
    if (m->file_name != nullptr) saver_of(m).release(m->file_name);
    pathname_delete(m->file_name);
    pathname_delete(m->status_dir);
    mg_free(m->dist_id);
    properties_delete(m->props);
    mg_free(m->props);
    auto* record = reinterpret_cast<MstatRecord*>(m);
    record->~MstatRecord();
    mg_free(record);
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
        fanout2::fileio::raise_path_too_long(fanout2::fileio::append_too_long_text(path.get(), std::string(".") + ext));
    path.get()[used] = '.';
    std::memcpy(path.get() + used + 1, ext, added);  // with its NUL
    return path.release();
}

}  // extern "C"
