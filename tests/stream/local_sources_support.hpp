// Helpers of the local-source and hand-over tests: settings set for one
// test, tables of contents, segment description files and data files in
// temporary directories, and an endpoint depot filled through the depot's
// own operations.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/checksum.h>
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <fanout2/util.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

#include "stream_support.hpp"

namespace fanout2_test {

// The settings the local sources read, all unset (none of the real
// endpoint's configuration, and never the real CD) unless a test sets them.
struct CleanSettings {
    ScopedEnv datdir{"UKO_DATDIR", std::nullopt};
    ScopedEnv config{"UKO_CONFIG_FILE", std::nullopt};
    ScopedEnv cdrom{"UKO_CDROM", "/nonexistent-cd-mount-of-the-tests"};
};

// What a call raised: the catalog message's key and argument texts; key -1
// when it raised nothing.
struct Raised {
    int key = -1;
    std::vector<std::string> args{};
    bool operator==(const Raised&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Raised& r) {
    out << "key " << r.key;
    for (const auto& a : r.args) out << " \"" << a << "\"";
    return out;
}
template <class Call>
Raised raised_by(Call&& call) {
    try {
        call();
    } catch (const uko::Exception& e) {
        Raised r{e.key(), {}};
        for (int i = 0; i < e.arg_count(); ++i) r.args.emplace_back(e.arg(i) ? e.arg(i) : "(null)");
        return r;
    }
    return {};
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Open descriptors of this process (to check that nothing is left open).
inline int open_descriptors() {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++count;
    }
    return count;
}

// One segment of a table of contents.
struct SegmentSpec {
    std::string id;
    std::string version = "1";
    int32_t size = 0;
    int32_t offset = 0;
    std::optional<std::string> dat_file{};
    std::optional<std::string> checksum{};  // the octets of "checksum"
};

// The segment checksum of `data`: its SHA-256, 32 octets.
inline std::string sha256_of(const std::string& data) {
    uint8_t digest[FANOUT2_CHECKSUM_SIZE];
    Fanout2Checksum* hash = nullptr;
    EXPECT_EQ(fanout2_checksum_new(&hash).code, PAL_SUCCESS);
    EXPECT_EQ(fanout2_checksum_update(hash, data.data(), data.size()).code, PAL_SUCCESS);
    EXPECT_EQ(fanout2_checksum_final(hash, digest).code, PAL_SUCCESS);
    fanout2_checksum_delete(hash);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

struct TableRelease {
    void operator()(PropertiesList* list) const noexcept {
        properties_list_delete(list);
        mg_free(list);
    }
};
using Table = std::unique_ptr<PropertiesList, TableRelease>;

inline Table make_table(const std::vector<SegmentSpec>& specs) {
    Table table(properties_list_new());
    for (const SegmentSpec& s : specs) {
        Properties segment{};
        properties_put_string_dup(&segment, SEGMENT_ID_KEY, s.id.c_str());
        properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, s.version.c_str());
        properties_put_long_dup(&segment, SEGMENT_SIZE_KEY, s.size);
        properties_put_long_dup(&segment, SEGMENT_OFFSET_KEY, s.offset);
        if (s.dat_file) properties_put_string_dup(&segment, SEGMENT_DAT_FILE_KEY, s.dat_file->c_str());
        if (s.checksum) {
            QRV_Types_OctetList octets{static_cast<uint32_t>(s.checksum->size()),
                                       static_cast<uint32_t>(s.checksum->size()),
                                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(s.checksum->data()))};
            properties_put_OctetList_dup(&segment, SEGMENT_CHECKSUM_KEY, &octets);
        }
        seq_add(table.get(), &segment, sizeof segment);  // the table takes the contents over
    }
    return table;
}

inline Properties* segment_of(PropertiesList* table, uint32_t index) { return &table->_buffer[index]; }

// A text value of a segment, or "" when absent.
inline std::string text_of(PropertiesList* table, uint32_t index, const char* key) {
    const char* v = properties_get_string2(segment_of(table, index), key, nullptr);
    return v ? v : "";
}
inline bool has_key(PropertiesList* table, uint32_t index, const char* key) {
    return properties_find(segment_of(table, index), key) != 0;
}

// A Toc over a table it borrows.
struct TocRelease {
    void operator()(Toc* toc) const noexcept {
        toc_free_buffer(toc);
        mg_free(toc);
    }
};
using TocView = std::unique_ptr<Toc, TocRelease>;

// A file list filled by the searches; its texts are freed with it.
class FileList {
public:
    FileList() = default;
    ~FileList() {
        for (uint32_t i = 0; i < list_._length; ++i) mg_free(list_._buffer[i]);
        seq_free_buffer(&list_);
    }
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;
    QRV_Types_StringList* get() { return &list_; }
    std::vector<std::string> items() const {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < list_._length; ++i) v.emplace_back(list_._buffer[i]);
        return v;
    }

private:
    QRV_Types_StringList list_{};
};

enum class Form { without_length, improved };

inline void save_list(const std::string& path, Form form, Properties* list) {
    if (form == Form::improved) properties_save_improved(list, path.c_str());
    else properties_save_without_len(list, path.c_str());
}

// Writes a description file: a list whose nested "segment" carries the
// identifier, version and (unless nullopt) location.
inline void write_description(const std::string& path, Form form, const std::string& id, const std::string& version,
                              std::optional<std::string> location) {
    Properties described{};
    properties_put_string_dup(&described, SEGMENT_ID_KEY, id.c_str());
    properties_put_string_dup(&described, SEGMENT_VERSION_KEY, version.c_str());
    if (location) properties_put_string_dup(&described, SEGMENT_LOCATION_KEY, location->c_str());
    Properties file{};
    properties_put_properties_dup(&file, "segment", &described);
    properties_delete(&described);
    save_list(path, form, &file);
    properties_delete(&file);
}

// A directory holding a description file and a data file of `size` bytes
// per segment.
inline void put_segment(const std::string& dir, const std::string& name, Form form, const std::string& id,
                        const std::string& version, std::size_t size) {
    make_dirs(dir);
    write_description(dir + "/" + name + (form == Form::improved ? ".itc" : ".toc"), form, id, version,
                      "D:/authoring/" + name + ".dat");
    write_bytes(dir + "/" + name + ".dat", std::string(size, 'x'));
}

// The segments of a depot filled through the depot's operations. The
// filling handle is freed at once; the depot's own lock files lie in the
// working directory (a DepotWorkDir).
struct DepotSegment {
    std::string id;
    std::string version = "1";
    int32_t state = DEPOT_ENTRY_COMPLETE;
    std::size_t size = 0;
};

// Fills `dir` and returns the data file of each segment.
inline std::vector<std::string> fill_depot(const std::string& dir, std::initializer_list<DepotSegment> segments) {
    std::vector<std::string> locations;
    Depot* depot = nullptr;
    EXPECT_EQ(DepotNew(&depot, dir.c_str(), 0).code, PAL_SUCCESS);
    for (const DepotSegment& s : segments) {
        DepotEntry* entry = DepotAddEntry(depot, s.id.c_str(), s.version.c_str(), nullptr, 0);
        EXPECT_NE(entry, nullptr) << s.id;
        if (entry == nullptr) continue;
        locations.emplace_back(entry->location);
        PalFile* file = nullptr;
        EXPECT_EQ(DepotFileOpenForWrite(depot, entry, &file, 1).code, PAL_SUCCESS);
        const std::string data(s.size, static_cast<char>('a' + locations.size() % 26));
        uint32_t written = 0;
        if (!data.empty()) {
            EXPECT_EQ(PalFileWrite(&file, data.data(), static_cast<uint32_t>(data.size()), &written).code, PAL_SUCCESS);
        }
        EXPECT_EQ(PalFileClose(&file).code, PAL_SUCCESS);
        if (s.state == DEPOT_ENTRY_PENDING) continue;
        EXPECT_EQ(DepotCompleteEntry(depot, entry, 0).code, PAL_SUCCESS);
        if (s.state == DEPOT_ENTRY_IN_USE) {
            DepotEntry* again = DepotGetEntry(depot, s.id.c_str(), s.version.c_str());
            EXPECT_NE(again, nullptr);
            if (again) {
                EXPECT_EQ(DepotEntryChangeState(depot, again, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);
            }
        }
    }
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    return locations;
}

// What the depot's files say about a segment now (read through a fresh
// handle): its state and registrations, or state -1 when it has no entry.
struct DepotFacts {
    int32_t state = -1;
    int32_t references = 0;
};
inline DepotFacts depot_facts(const std::string& dir, const std::string& id, const std::string& version = "1") {
    DepotFacts facts;
    Depot* depot = nullptr;
    EXPECT_EQ(DepotNew(&depot, dir.c_str(), 0).code, PAL_SUCCESS);
    if (DepotEntry* e = DepotGetEntry(depot, id.c_str(), version.c_str())) {
        facts.state = e->state;
        facts.references = e->referenceCount;
    }
    (void)DepotFree(depot);
    return facts;
}

// The items of a stream's file cursor, or nullopt when it has none.
inline std::optional<std::string> cursor_text(const NetStream* stream) {
    const auto* cursor = static_cast<const FileListCursor*>(stream->source);
    if (cursor == nullptr) return std::nullopt;
    return std::string(cursor->next != nullptr ? cursor->next : "");
}

}  // namespace fanout2_test

namespace fanout2_test {

// A stream opened from a key that is not mobile, closed when the test
// ends; `ep_dir` stands for the endpoint directory of a mobile key.
class HandStream {
public:
    explicit HandStream(int32_t type, const char* ep_dir = nullptr) {
        const Key key = Key::of(static_cast<uint8_t>(type), 2, "D1");
        stream_.reset(net_stream_open(key.get()));
        EXPECT_NE(stream_, nullptr);
        if (ep_dir != nullptr) stream_->ep_dir = mg_strdup(ep_dir);
    }
    NetStream* get() const { return stream_.get(); }
    NetStream* operator->() const { return stream_.get(); }

private:
    StreamPtr stream_;
};

}  // namespace fanout2_test
