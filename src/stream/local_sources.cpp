// Local sources: segment copies found through description files in a
// directory (a CD, the directories of "remote.dir", the key's endpoint
// directory), the search over a stream type's sources, and
// net_stream_get_size, which checks that every segment of a distribution
// lies on the endpoint.
#include "stream/local_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fanout2/checksum.h>
#include <fanout2/directory.h>
#include <fanout2/fileio.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <uko/config.h>
#include <uko/generic.h>
#include <uko/log.h>

#include "errors/raise.hpp"
#include "fileio/owned_file.hpp"
#include "fileio/path_limit.hpp"
#include "fileio/regular_file.hpp"
#include "records/bounded_load.hpp"
#include "stream/endpoint_depot.hpp"
#include "stream/stream_types.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kRemoteDirMissingKey = 170;
constexpr int32_t kSegmentMissingKey = 182;
constexpr const char* kRemoteDirName = "remote.dir";
constexpr const char* kDefaultCdMount = "/cdrom";
// The most the stream side reads of a file it finds: a segment description
// describes one segment (the depot's TOC documents have the same bound);
// "remote.dir" lists directories of at most a path name each, over a
// thousand of them at the longest. A larger file is damaged.
constexpr int64_t kDescriptionLimit = int64_t{1} << 20;
constexpr int64_t kRemoteDirLimit = int64_t{1} << 20;
// The nested list of a description file that describes its segment.
constexpr const char* kDescribedSegmentKey = "segment";

// The two forms of description file, in the order they are looked for.
struct DescriptionForm {
    const char* pattern;
    records::FileForm form;
};
constexpr DescriptionForm kDescriptionForms[] = {
    {"*.toc", records::FileForm::without_len},
    {"*.itc", records::FileForm::improved},
};

struct DirHandleRelease {
    void operator()(DirHandle* handle) const noexcept { dir_delete(handle); }
};
struct DirEntryEnumRelease {
    void operator()(DirEntryEnum* entries) const noexcept { dir_entry_enum_delete(entries); }
};
struct PathnameRelease {
    void operator()(char* path) const noexcept { pathname_delete(path); }
};

// A property list on the stack, released with everything it holds.
class LoadedList {
public:
    LoadedList() noexcept { properties_init(&list_); }
    ~LoadedList() { properties_delete(&list_); }
    LoadedList(const LoadedList&) = delete;
    LoadedList& operator=(const LoadedList&) = delete;
    Properties* get() noexcept { return &list_; }

private:
    Properties list_{};
};

// The lines of an open "remote.dir", read in pieces: however long the file
// or a line, no more than one path name's worth of a line is held. At most
// `size` bytes are read (the size checked at the open), so a file that
// grows meanwhile is read no further.
class ListedDirectories {
public:
    ListedDirectories(fileio::OwnedFile&& file, int64_t size) noexcept : file_(std::move(file)), left_(size) {}

    // The next line that is no comment ("#" first), without its newline;
    // false at the end of the file. A comment of any length is skipped; any
    // other line longer than a path name raises the over-long path
    // exception (140): it is refused whole, never taken in pieces.
    bool next(std::string& line) {
        bool whole = true;
        while (read_line(line, whole)) {
            if (!line.empty() && line[0] == '#') continue;
            if (!whole || line.size() >= fileio::kPathCapacity)
                fileio::raise_path_too_long(fileio::clone_too_long_text(whole ? line : line + "..."));
            return true;
        }
        return false;
    }

private:
    // One line, or the rest of the file when no newline ends it, into
    // `line`: at most kPathCapacity bytes of it, `whole` false when more
    // were dropped. False at the end of the file.
    bool read_line(std::string& line, bool& whole) {
        line.clear();
        whole = true;
        bool any = false;
        for (;;) {
            if (at_ == end_ && !fill()) return any;
            any = true;
            const char* begin = buffer_ + at_;
            const std::size_t available = end_ - at_;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
            const std::size_t n = newline != nullptr ? static_cast<std::size_t>(newline - begin) : available;
            const std::size_t room = fileio::kPathCapacity - line.size();
            assert(at_ < end_ && end_ <= sizeof buffer_ && line.size() <= fileio::kPathCapacity);
            line.append(begin, std::min(n, room));
            if (n > room) whole = false;
            at_ += n;
            if (newline != nullptr) {
                ++at_;
                return true;
            }
        }
    }

    // Reads the next piece; false when the file has no more.
    bool fill() {
        at_ = end_ = 0;
        if (left_ <= 0) return false;
        const auto want = static_cast<int32_t>(std::min<int64_t>(left_, sizeof buffer_));
        const int32_t got = file_read(file_.get(), buffer_, want);
        assert(got <= want);
        left_ = got > 0 ? left_ - got : 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        return got > 0;
    }

    fileio::OwnedFile file_;
    int64_t left_;
    char buffer_[4096];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

bool ends_with_separator(std::string_view path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

bool is_directory(const char* path) {
    struct stat st {};
    return stat_ex(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Marks a segment found. A segment counted twice would make found_count
// say the table is complete while one is missing.
void mark_found(Toc& toc, Segment& segment) {
    assert(!segment.found);
    segment.found = 1;
    ++toc.found_count;
}

// Records the segments of `toc` that the description at `description`
// names, when their data file lies in `directory`. Returns how many.
int32_t search_description(Toc& toc, std::string_view directory, const std::string& description,
                           const DescriptionForm& form, QRV_Types_StringList* files) {
    LoadedList loaded;
    records::load_bounded(loaded.get(), description.c_str(), form.form, kDescriptionLimit);
    Properties* described = properties_get_properties(loaded.get(), kDescribedSegmentKey);
    const char* id = properties_get_string(described, SEGMENT_ID_KEY);
    const char* version = properties_get_string(described, SEGMENT_VERSION_KEY);
    int32_t found = 0;
    for (int32_t i = 0; i < toc.count; ++i) {
        Segment& segment = *toc.segments[i];
        if (segment.found || !same_text(segment.id, id) || !same_text(segment.version, version)) continue;
        const char* location = properties_get_string(described, SEGMENT_LOCATION_KEY);
        const char* name = pathname_get_name(location != nullptr ? location : "");
        const std::string data = join_in_directory(directory, name, kDataPathCapacity);
        int32_t size = 0;
        const LocalCopy copy = check_local_copy(data.c_str(), segment, &size);
        if (copy == LocalCopy::usable) {
            record_found(toc, segment, data.c_str(), size, files);
            ++found;
        } else if (copy != LocalCopy::missing) {
            log_unusable_copy(copy, data.c_str(), segment);
        }
    }
    return found;
}

// Whether the file at `path` holds the data whose SHA-256 is `checksum`. It
// is opened as the file reader opens it (regular only, a link followed) and
// read once, whole.
LocalCopy check_content(const char* path, const QRV_Types_OctetList& checksum) {
    fileio::OwnedFile file(fileio::try_open_regular_file(path));
    if (file.get() == nullptr) return LocalCopy::unreadable;
    PalFile record{file.get()->fd};  // read through the platform layer; `file` closes it
    PalFile* handle = &record;
    uint8_t digest[FANOUT2_CHECKSUM_SIZE];
    if (fanout2_checksum_pal_file(&handle, digest).code != PAL_SUCCESS) return LocalCopy::unreadable;
    return fanout2_checksum_check(&checksum, digest) == FANOUT2_CHECKSUM_MATCH ? LocalCopy::usable
                                                                               : LocalCopy::wrong_content;
}

// Searches each directory listed in "remote.dir" of the endpoint data
// directory until every segment is found. Raises 170 when the file cannot be
// opened (or no data directory is set), 140 for a listed directory that does
// not fit a path name.
void search_remote_directories(Toc& toc) {
    const char* datdir = gux_getenv("UKO_DATDIR");
    const bool have_datdir = datdir != nullptr && *datdir != '\0';
    const std::string name = have_datdir ? std::string(datdir) + "/" + kRemoteDirName : std::string(kRemoteDirName);
    // Anything but a regular file (a FIFO, which an open would wait on, a
    // directory) is no list: it is missing.
    FileHandle* file = have_datdir ? fileio::try_open_regular_file(name.c_str()) : nullptr;
    if (file == nullptr) raise_catalog(kRemoteDirMissingKey, name.c_str());
    fileio::OwnedFile owned(file);
    const int64_t size = fileio::size_within(file, kRemoteDirLimit);
    ListedDirectories lines(std::move(owned), size);
    std::string line;
    while (toc.found_count < toc.count && lines.next(line))
        net_stream_search_endpoint_depot(&toc, line.c_str(), nullptr);
}

// The "dat_file" values the caller's table carries are taken as they are,
// without examining the files; an empty one names no file, and one holding
// a comma cannot be an item of the file list.
void take_dat_files(Toc& toc) {
    for (int32_t i = 0; i < toc.count; ++i) {
        Segment& segment = *toc.segments[i];
        if (segment.found) continue;
        const char* path = properties_get_string2(segment.properties, SEGMENT_DAT_FILE_KEY, nullptr);
        if (path == nullptr || *path == '\0') continue;
        if (std::strchr(path, ',') != nullptr) {
            LogQ("fanout: %s is not a usable copy of segment %s^%s.", path, segment.id, segment.version);
            continue;
        }
        properties_put_string_dup(segment.properties, SEGMENT_DATA_PATH_KEY, path);
        mark_found(toc, segment);
    }
}

}  // namespace

std::string join_in_directory(std::string_view directory, std::string_view name, std::size_t capacity) {
    const bool separator = !ends_with_separator(directory);
    if (directory.size() + (separator ? 1 : 0) + name.size() >= capacity) {
        if (capacity == fileio::kPathCapacity)
            fileio::raise_path_too_long(fileio::append_too_long_text(directory, name));
        fileio::raise_path_too_long("Cannot append " + std::string(name) + " to the path name " +
                                    std::string(directory) + ". A path here holds at most " +
                                    std::to_string(capacity - 1) + " bytes.\n");
    }
    std::string joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined.append(directory);
    if (separator) joined.push_back('/');
    joined.append(name);
    assert(joined.size() < capacity);
    return joined;
}

LocalCopy check_local_copy(const char* path, const Segment& segment, int32_t* size) {
    struct stat st {};
    if (stat_ex(path, &st) != 0) return LocalCopy::missing;
    if (!S_ISREG(st.st_mode)) return LocalCopy::not_regular;
    if (std::strchr(path, ',') != nullptr) return LocalCopy::comma_in_path;
    if (st.st_size > INT32_MAX || (segment.size > 0 && st.st_size != segment.size)) return LocalCopy::wrong_size;
    if (fanout2_checksum_is_sha256(segment.checksum) != 0 && fanout2_checksum_verify_copies() != 0) {
        const LocalCopy content = check_content(path, *segment.checksum);
        if (content != LocalCopy::usable) return content;
    }
    *size = static_cast<int32_t>(st.st_size);
    return LocalCopy::usable;
}

void log_unusable_copy(LocalCopy copy, const char* path, const Segment& segment) {
    if (copy == LocalCopy::wrong_content)
        LogQ("fanout: %s does not match the checksum of segment %s^%s.", path, segment.id, segment.version);
    else LogQ("fanout: %s is not a usable copy of segment %s^%s.", path, segment.id, segment.version);
}

void record_found(Toc& toc, Segment& segment, const char* path, int32_t size, QRV_Types_StringList* files) {
    properties_put_string_dup(segment.properties, SEGMENT_DATA_PATH_KEY, path);
    properties_put_string_dup(segment.properties, SEGMENT_DAT_FILE_KEY, path);
    properties_put_long_dup(segment.properties, SEGMENT_SIZE_KEY, size);
    segment.size = size;
    mark_found(toc, segment);
    if (files != nullptr) {
        char* copy = mg_strdup(path);
        seq_add(files, &copy, sizeof copy);
    }
}

int32_t first_missing(const Toc& toc) {
    for (int32_t i = 0; i < toc.count; ++i)
        if (!toc.segments[i]->found) return i;
    return -1;
}

void require_all_found(const Toc& toc) {
    const int32_t missing = first_missing(toc);
    if (missing < 0) return;
    const Segment& segment = *toc.segments[missing];
    raise_catalog(kSegmentMissingKey, segment.id, segment.version);
}

void search_local_sources(NetStream& stream, Toc& toc, LocalSearch search) {
    const StreamTraits& traits = traits_of(stream.type);
    if (search == LocalSearch::hand_over && traits.local_only) take_dat_files(toc);
    for (std::size_t i = 0; i < std::size(traits.sources); ++i) {
        const LocalSource source = traits.sources[i];
        const bool only_while_missing =
            i > 0 || (source == LocalSource::remote_dirs && search == LocalSearch::hand_over);
        if (only_while_missing && toc.found_count >= toc.count) continue;
        switch (source) {
        case LocalSource::none: break;
        case LocalSource::endpoint_depot: search_endpoint_depot(stream, toc, nullptr); break;
        case LocalSource::remote_dirs: search_remote_directories(toc); break;
        case LocalSource::cd: net_stream_search_cd_drives(&toc, nullptr); break;
        case LocalSource::ep_dir:
            // A stream without an endpoint directory finds nothing there.
            if (stream.ep_dir != nullptr) net_stream_search_endpoint_depot(&toc, stream.ep_dir, nullptr);
            break;
        }
    }
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API int32_t net_stream_search_endpoint_depot(Toc* toc, const char* directory, QRV_Types_StringList* files) {
    if (toc == nullptr || directory == nullptr) return 0;
    // The directory as searched: one trailing separator dropped; when that
    // names no directory, the name with a separator ("" becomes "/").
    std::unique_ptr<char, PathnameRelease> searched(pathname_clone(directory));
    const std::size_t length = std::strlen(searched.get());
    if (length > 1 && ends_with_separator(searched.get())) searched.get()[length - 1] = '\0';
    if (!is_directory(searched.get())) {
        pathname_append_separator(searched.get());
        if (!is_directory(searched.get())) return 0;
    }
    const std::string_view dir(searched.get());
    std::unique_ptr<DirHandle, DirHandleRelease> handle(dir_new(searched.get()));
    int32_t found = 0;
    for (const DescriptionForm& form : kDescriptionForms) {
        std::unique_ptr<DirEntryEnum, DirEntryEnumRelease> entries(dir_entries(handle.get(), form.pattern));
        while (dir_entry_enum_has_more_elements(entries.get())) {
            const std::string description =
                join_in_directory(dir, dir_entry_enum_next_element(entries.get()), fanout2::fileio::kPathCapacity);
            // Only a file describes a segment (a directory named "x.toc" does not).
            struct stat st {};
            if (stat_ex(description.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found += search_description(*toc, dir, description, form, files);
        }
    }
    return found;
}

FANOUT2_API int32_t net_stream_search_cd_drives(Toc* toc, QRV_Types_StringList* files) {
    const char* mount = gux_getenv("UKO_CDROM");
    return net_stream_search_endpoint_depot(toc, (mount != nullptr && *mount != '\0') ? mount : kDefaultCdMount, files);
}

FANOUT2_API void net_stream_get_size(NetStream* stream, PropertiesList* list) {
    if (stream == nullptr || list == nullptr) return;
    // The types served from local directories; the others have nothing to
    // check here.
    const StreamTraits& traits = traits_of(stream->type);
    if (!traits.local_only || traits.sources[0] == LocalSource::none) return;
    TocView toc(toc_from_properties(list));
    search_local_sources(*stream, *toc, LocalSearch::size_check);
    require_all_found(*toc);
}

}  // extern "C"
