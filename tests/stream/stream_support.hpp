// Helpers of the stream tests: the work and temporary directories set to
// fresh temporary ones for one test, keys built octet by octet, tables of
// contents, owned streams, and status files read back from disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/generic.h>
#include <uko/memory.h>
#include <uko/memory.hpp>

#include "depot_disk.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace fanout2_test {

// A stream released with net_stream_close when the test ends.
struct StreamClose {
    void operator()(NetStream* s) const {
        try {
            net_stream_close(s);
        } catch (...) {
        }
    }
};
using StreamPtr = std::unique_ptr<NetStream, StreamClose>;

// A key whose buffer is exactly its octets (a read past them is caught by
// the sanitizer build).
class Key {
public:
    explicit Key(std::vector<uint8_t> octets) : octets_(std::move(octets)) {
        key_._maximum = 0;
        key_._length = static_cast<uint32_t>(octets_.size());
        key_._buffer = octets_.empty() ? nullptr : octets_.data();
    }
    // Type, mobile marker and text (NUL added).
    static Key of(uint8_t type, uint8_t marker, const std::string& text) {
        std::vector<uint8_t> o{type, 0, marker};
        o.insert(o.end(), text.begin(), text.end());
        o.push_back(0);
        return Key(std::move(o));
    }
    const StreamKey* get() const { return &key_; }
    const std::vector<uint8_t>& octets() const { return octets_; }

private:
    std::vector<uint8_t> octets_;
    StreamKey key_{};
};

// One segment of a table of contents.
struct Seg {
    std::string id;
    std::string version = "1";
    int32_t size = 0;
    int32_t offset = 0;
    std::optional<std::string> data_path{};
};

struct ListListFree {
    void operator()(PropertiesList* l) const {
        properties_list_delete(l);
        mg_free(l);
    }
};
using TocPtr = std::unique_ptr<PropertiesList, ListListFree>;

inline TocPtr make_toc(std::initializer_list<Seg> segs) {
    TocPtr toc(properties_list_new());
    for (const Seg& s : segs) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, s.id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, s.version.c_str());
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, s.size);
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, s.offset);
        if (s.data_path) properties_put_string_dup(&p, SEGMENT_DATA_PATH_KEY, s.data_path->c_str());
        seq_add(toc.get(), &p, sizeof p);
    }
    return toc;
}

// Gives the stream its own copy of a table, as the hand-over does.
inline void give_toc(NetStream* s, std::initializer_list<Seg> segs) {
    TocPtr toc = make_toc(segs);
    s->toc = properties_list_clone(toc.get());
}

struct ListFree {
    void operator()(Properties* l) const {
        properties_delete(l);
        mg_free(l);
    }
};
using ListPtr = std::unique_ptr<Properties, ListFree>;

// A status file read back from disk.
class StatusFile {
public:
    explicit StatusFile(const std::string& path) : list_(properties_new()) {
        properties_load_without_len(list_.get(), path.c_str());
    }
    std::optional<std::string> text(const char* key) const {
        const char* v = properties_get_string2(list_.get(), key, nullptr);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::optional<bool> flag(const char* key) const {
        if (!properties_find(list_.get(), key)) return std::nullopt;
        return properties_get_boolean(list_.get(), key) != 0;
    }

private:
    ListPtr list_;
};

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fresh work directory and temporary directory for one test.
class StreamTest : public ::testing::Test {
protected:
    StreamTest() : work_env_("UKO_WORK_DIR", work_.str()), tmp_env_("TMPDIR", tmp_.str()) {}

    std::string status_path(const std::string& name) const { return work_.file("mstat/" + name); }

    TempDir work_;
    TempDir tmp_;
    TempDir files_;
    ScopedEnv work_env_;
    ScopedEnv tmp_env_;
};

}  // namespace fanout2_test
