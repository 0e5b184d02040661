// Files planted where the stream side reads ("remote.dir", description
// files, local copies, status files): a FIFO or a directory is refused
// without waiting for a writer, and a file larger than its kind's limit is
// refused as damaged before any of it is read (sparse files of 1 GiB here),
// while the limits leave room for real files. Each case runs in a child
// that an alarm ends, so a read that waits fails the test instead of
// hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/stream.h>

#include "local_sources_support.hpp"
#include "process.hpp"

namespace fanout2_test {
namespace {

constexpr int kOpenFailed = 11;
constexpr int kReadFailed = 19;
constexpr int kRemoteDirMissing = 170;
constexpr int kDecodeFailed = 35;
constexpr int kPathTooLong = 140;
// The error number a file over its limit is refused with.
const std::string kTooBig = std::to_string(EFBIG);
constexpr off_t kGiB = off_t{1} << 30;
// The limits docs/stream.md gives.
constexpr off_t kDescriptionLimit = off_t{1} << 20;
constexpr off_t kRemoteDirLimit = off_t{1} << 20;
constexpr off_t kStatusLimit = off_t{64} << 20;

// A file of `size` bytes that holds no data (a hole), with `head` first.
void sparse_file(const std::string& path, off_t size, const std::string& head = {}) {
    write_bytes(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

void fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// What `call` raised in a child that may take at most ten seconds: the
// catalog key, 0 when nothing was raised, 128 + SIGALRM when the alarm
// ended it (a read that waited for a writer). With `args`, the child ends
// with 255 unless the raise carried them (an empty text matches any).
int raised_in_child(const std::function<void()>& call, const std::vector<std::string>& args = {}) {
    const pid_t child = spawn([&] {
        ::alarm(10);
        const Raised r = raised_by(call);
        if (r.key < 0) return 0;
        for (std::size_t i = 0; i < args.size(); ++i)
            if (i >= r.args.size() || (!args[i].empty() && r.args[i] != args[i])) return 255;
        return r.key;
    });
    return exit_status(child);
}

struct MstatFree {
    void operator()(Mstat* m) const { mstat_free(m); }
};
using MstatPtr = std::unique_ptr<Mstat, MstatFree>;

// Loads the status file of D1.
void load_status() {
    MstatPtr m(mstat_new("D1", 0));
    if (m != nullptr) (void)mstat_load(m.get());
}

// Searches `directory` for a segment A.
void search(const std::string& directory) {
    Table table = make_table({{"A"}});
    TocView toc(toc_from_properties(table.get()));
    (void)net_stream_search_endpoint_depot(toc.get(), directory.c_str(), nullptr);
}

class PlantedFilesTest : public StreamTest {
protected:
    PlantedFilesTest() {
        fanout_init();  // description and status files hold nested lists
        make_dirs(datdir_);
        make_dirs(seg_);
    }
    const std::string datdir_ = files_.file("dat");
    const std::string seg_ = files_.file("seg");
    const std::string remote_dir_ = datdir_ + "/remote.dir";
    CleanSettings settings_;
    ScopedEnv datdir_setting_{"UKO_DATDIR", datdir_};
};

// A stream of `type` handed a table of one segment A of 5 octets, and the
// same table's size asked of one.
void hand_over(int32_t type) {
    const Key key = Key::of(static_cast<uint8_t>(type), 2, "D1");
    StreamPtr stream(net_stream_open(key.get()));
    Table table = make_table({{"A", "1", 5}});
    net_stream_save_modified_toc(stream.get(), table.get());
}

void get_size(int32_t type) {
    HandStream stream(type);
    Table table = make_table({{"A", "1", 5}});
    net_stream_get_size(stream.get(), table.get());
}

TEST_F(PlantedFilesTest, ARemoteDirListThatIsNoRegularFileIsMissing) {
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"type-7 hand-over", [] { hand_over(STREAM_LOCAL_REMOTE_DIRS); }},
        {"type-8 hand-over", [] { hand_over(STREAM_LOCAL_REMOTE_DIRS_CD); }},
        {"type-7 get_size", [] { get_size(STREAM_LOCAL_REMOTE_DIRS); }},
        {"type-8 get_size", [] { get_size(STREAM_LOCAL_REMOTE_DIRS_CD); }},
    };
    for (const char* kind : {"fifo", "directory"}) {
        if (std::string(kind) == "fifo") fifo(remote_dir_);
        else make_dirs(remote_dir_);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ", " + c.what);
            EXPECT_EQ(raised_in_child(c.call, {remote_dir_}), kRemoteDirMissing);
        }
        ::remove(remote_dir_.c_str());
    }
}

TEST_F(PlantedFilesTest, ALocalCopyOrStatusFileThatIsAFifoIsNotOpened) {
    const std::string copy = seg_ + "/a.dat";
    fifo(copy);
    // A type-4 key names its files, as a "dat_file" value, which the
    // hand-over takes unexamined, names a local copy.
    const auto read_copy = [&] {
        const Key key = Key::of(STREAM_FILES, 2, "D1," + copy);
        StreamPtr stream(net_stream_open(key.get()));
        give_toc(stream.get(), {{.id = "A", .size = 5, .data_path = copy}});
        void* block = nullptr;
        (void)net_stream_read(stream.get(), &block);
    };
    EXPECT_EQ(raised_in_child(read_copy, {copy}), kOpenFailed);

    make_dirs(work_.file("mstat"));
    fifo(status_path("D1.fos"));
    EXPECT_EQ(raised_in_child(load_status, {status_path("D1.fos")}), kOpenFailed);
}

TEST_F(PlantedFilesTest, AFileLargerThanItsLimitIsDamagedAndNotRead) {
    make_dirs(work_.file("mstat"));
    // An improved file whose length word claims all that follows it.
    auto improved_head = [](off_t size) {
        const auto length = static_cast<uint32_t>(size - 8);
        return std::string{0,
                           0,
                           0,
                           1,
                           static_cast<char>(length >> 24),
                           static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8),
                           static_cast<char>(length)};
    };
    const std::string toc = seg_ + "/a.toc", itc = seg_ + "/a.itc", status = status_path("D1.fos");
    const auto remote = [] { get_size(STREAM_LOCAL_REMOTE_DIRS); };
    const auto in_seg = [&] { search(seg_); };
    // At its limit a file is read: these hold no list (35), or a line
    // longer than a path name (140).
    struct Case {
        const char* what;
        std::string path;
        off_t size;
        std::string head;
        std::function<void()> call;
        int expected;
    };
    const Case cases[] = {
        {"remote.dir of 1 GiB", remote_dir_, kGiB, "", remote, kReadFailed},
        {"remote.dir one byte over", remote_dir_, kRemoteDirLimit + 1, "/\n", remote, kReadFailed},
        {"remote.dir at its limit", remote_dir_, kRemoteDirLimit, "#\n", remote, kPathTooLong},
        {".toc of 1 GiB", toc, kGiB, "", in_seg, kReadFailed},
        {".toc one byte over", toc, kDescriptionLimit + 1, "", in_seg, kReadFailed},
        {".toc at its limit", toc, kDescriptionLimit, "", in_seg, kDecodeFailed},
        {".itc claiming 1 GiB", itc, kGiB + 8, improved_head(kGiB + 8), in_seg, kReadFailed},
        {".itc at its limit", itc, kDescriptionLimit, improved_head(kDescriptionLimit), in_seg, kDecodeFailed},
        {"status file of 1 GiB", status, kGiB, "", load_status, kReadFailed},
        {"status file at its limit", status, kStatusLimit, "", load_status, kDecodeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sparse_file(c.path, c.size, c.head);
        // Refused: the path, the size (up to INT32_MAX) and EFBIG.
        const std::string shown = std::to_string(std::min<off_t>(c.size, INT32_MAX));
        EXPECT_EQ(raised_in_child(c.call, c.expected == kReadFailed ? std::vector<std::string>{c.path, shown, kTooBig}
                                                                    : std::vector<std::string>{}),
                  c.expected);
        ::unlink(c.path.c_str());
    }
}

// The limits leave room for what real files hold: a status file into which
// a method put a table of 100 000 segments (about 25 MiB) still loads.
TEST_F(PlantedFilesTest, AStatusFileHoldingALargeTableStillLoads) {
    constexpr uint32_t kSegments = 100000;
    ListPtr status(properties_new());
    properties_put_string_dup(status.get(), "msid", "D1");
    PropertiesList* table = properties_list_new();
    for (uint32_t i = 0; i < kSegments; ++i) {
        const std::string id = "segment-" + std::to_string(i);
        Properties segment{};
        properties_put_string_dup(&segment, SEGMENT_ID_KEY, id.c_str());
        properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1.0");
        properties_put_long_dup(&segment, SEGMENT_SIZE_KEY, 123456);
        properties_put_long_dup(&segment, SEGMENT_OFFSET_KEY, 0);
        properties_put_string_dup(&segment, SEGMENT_LOCATION_KEY, ("/var/spool/dist/D1/" + id + ".dat").c_str());
        seq_add(table, &segment, sizeof segment);
    }
    properties_put_properties_list(status.get(), "toc", table);  // the list takes it over
    make_dirs(work_.file("mstat"));
    properties_save_without_len(status.get(), status_path("D1.fos").c_str());

    MstatPtr m(mstat_new("D1", 0));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mstat_load(m.get()), 0);
    const PropertiesList* loaded = properties_get_properties_list(mstat_get_properties(m.get()), "toc");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->_length, kSegments);
}

}  // namespace
}  // namespace fanout2_test
