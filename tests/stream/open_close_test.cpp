// Opening and closing streams: the keys that make no stream, keys read only
// within their octets and never written, what each type is given at open,
// and what close releases and gives back on every path.
#include <fanout2/depot.h>
#include <fanout2/stream.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../fileio/raises.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

using OpenTest = StreamTest;

// Opens streams from hand-built keys with net_stream_open, looks at the record that comes back,
// and closes it with net_stream_close. A key is one type octet, one further octet, a marker and
// then a NUL-ended text, and the type and marker decide which fields are filled. Where close
// itself is under test the stream is a raw pointer, because a raise may or may not have released
// it. The depot cases put entries into a stream through a second depot handle and read the TOC
// files afterwards to see what close did.
TEST_F(OpenTest, UnusableKeysMakeNoStream) {
    EXPECT_EQ(net_stream_open(nullptr), nullptr);
    for (uint8_t type : std::initializer_list<uint8_t>{0, 1, 5, 11, 255}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(net_stream_open(Key::of(type, 2, "D1").get()), nullptr);
        // Type 5 opens nothing, yet its key with the marker is a mobile one.
        EXPECT_EQ(is_mobile_ep(Key::of(type, 1, "D1").get()), type == 5 ? 1 : 0);
    }
    const std::vector<std::vector<uint8_t>> keys = {
        {},                        // no octets
        {2},                       // shorter than 3 octets
        {2, 0},                    //
        {2, 0, 1},                 // no text
        {2, 0, 1, 'D', '1'},       // a text without its NUL
        {4, 0, 2, 'D', ',', 'x'},  //
    };
    for (const auto& octets : keys) {
        SCOPED_TRACE(octets.size());
        Key key(octets);
        EXPECT_EQ(net_stream_open(key.get()), nullptr);
        // The marker in octets[2] answers for these keys even where no stream can be opened: {2,
        // 0, 1} gives 1, the type 4 key with marker 2 gives 0, and keys too short to hold a marker
        // give 0.
        EXPECT_EQ(is_mobile_ep(key.get()), octets.size() >= 3 ? 1 - (octets[0] == 4) : 0);
    }
    // A length of 8 with no buffer behind it: the length alone must not lead to a read.
    StreamKey null_buffer{0, 8, nullptr};
    EXPECT_EQ(net_stream_open(&null_buffer), nullptr);
    EXPECT_EQ(stream_key_get_data(&null_buffer), nullptr);
}

// A key in a read-only page: open must neither write into it nor fail.
TEST_F(OpenTest, KeyIsOnlyRead) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* area =
        ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const char text[] = "D1,/var/segments,more";
    auto* octets = static_cast<uint8_t*>(area);
    // Octet 1 is left alone because an anonymous mapping starts out zeroed.
    octets[0] = STREAM_NETWORK;
    octets[2] = 1;
    std::memcpy(octets + 3, text, sizeof text);
    // From here a write into the key ends the process with a memory fault, so even a write that is
    // later undone would show.
    ASSERT_EQ(::mprotect(area, static_cast<std::size_t>(page), PROT_READ), 0);
    // The length counts the three leading octets and the text with its NUL, 3 + 22 = 25, not the
    // whole page.
    StreamKey key{0, static_cast<uint32_t>(3 + sizeof text), octets};

    StreamPtr s(net_stream_open(&key));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, STREAM_NETWORK);
    EXPECT_EQ(s->mobile, 1);
    // Only the first comma separates; the second one stays part of the directory.
    EXPECT_STREQ(s->ep_dir, "/var/segments,more");
    ASSERT_NE(s->mstat, nullptr);
    EXPECT_STREQ(s->mstat->dist_id, "D1");
    EXPECT_STREQ(reinterpret_cast<const char*>(octets + 3), text);

    // The same octets become a type 4 key while the first stream is still open, so the page is
    // writable just for this one change.
    ASSERT_EQ(::mprotect(area, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE), 0);
    octets[0] = STREAM_FILES;
    ASSERT_EQ(::mprotect(area, static_cast<std::size_t>(page), PROT_READ), 0);
    StreamPtr f(net_stream_open(&key));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->dist_name, "D1");
    EXPECT_STREQ(f->mstat->dist_id, "D1");
    EXPECT_STREQ(reinterpret_cast<const char*>(octets + 3), text);
    // Both streams go while the page is still mapped. Left to the end of the scope, they would be
    // released after munmap.
    f.reset();
    s.reset();
    ::munmap(area, static_cast<std::size_t>(page));
}

TEST_F(OpenTest, EachTypeGetsItsRecord) {
    // The last three fields are what open must produce; a null ep_dir means the stream holds none,
    // which differs from an empty one.
    struct Case {
        uint8_t type;
        uint8_t marker;
        const char* text;
        int32_t block_size;
        int32_t mobile;
        const char* ep_dir;
    };
    // Neighbouring rows differ in what matters: "D1,/dir" on a network key with marker 2 leaves
    // ep_dir null, while STREAM_LOCAL_EP_DIR keeps it with the same marker. "D1" has no comma and
    // gives null, "D1," has one and gives "". The no-read type is not mobile even with marker 1.
    const Case cases[] = {
        {STREAM_NETWORK, 1, "D1", 16384, 1, nullptr},
        {STREAM_NETWORK, 2, "D1,/dir", 16384, 0, nullptr},
        {STREAM_NETWORK_NOREAD, 1, "D1,/dir", 0, 0, nullptr},
        {STREAM_FILES, 2, "D1,/a/x", 16384, 0, nullptr},
        {STREAM_LOCAL_CD, 1, "D1,/dir", 16384, 1, "/dir"},
        {STREAM_LOCAL_REMOTE_DIRS, 2, "D1,/dir", 16384, 0, nullptr},
        {STREAM_LOCAL_REMOTE_DIRS_CD, 1, "D1", 16384, 1, nullptr},
        {STREAM_LOCAL_EP_DIR, 2, "D1,/dir", 16384, 0, "/dir"},  // the directory, mobile or not
        {STREAM_LOCAL_EP_DIR, 2, "D1", 16384, 0, nullptr},
        {STREAM_LOCAL_DEPOT, 1, "D1,", 16384, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        Key key = Key::of(c.type, c.marker, c.text);
        StreamPtr s(net_stream_open(key.get()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type, c.type);
        EXPECT_EQ(s->block_size, c.block_size);
        EXPECT_EQ(s->mobile, c.mobile);
        // The status record exists exactly when the stream is mobile.
        EXPECT_EQ(s->mstat != nullptr, c.mobile == 1);
        if (c.ep_dir == nullptr) EXPECT_EQ(s->ep_dir, nullptr);
        else EXPECT_STREQ(s->ep_dir, c.ep_dir);
        EXPECT_EQ(s->started, 0);
        EXPECT_EQ(s->toc, nullptr);
        EXPECT_EQ(s->depot, nullptr);
        EXPECT_EQ(s->depot_entries._length, 0u);
        // A STREAM_FILES key names its files itself, so its source is made at open; the other
        // types here start without one.
        EXPECT_EQ(s->source != nullptr, c.type == STREAM_FILES);
        // Compared with a freshly built key, which shows that open changed no octet of the one it
        // was given.
        EXPECT_EQ(key.octets(), Key::of(c.type, c.marker, c.text).octets());
    }
}

TEST_F(OpenTest, KeyData) {
    Key files = Key::of(STREAM_FILES, 2, "D1,/a/x");
    Key net = Key::of(STREAM_NETWORK, 1, "D1");
    EXPECT_STREQ(stream_key_get_data(const_cast<StreamKey*>(files.get())), "D1,/a/x");
    // For this type the data starts at the marker, octet 2, whereas a STREAM_FILES key gives the
    // text after it, from octet 3.
    EXPECT_EQ(stream_key_get_data(const_cast<StreamKey*>(net.get())), reinterpret_cast<char*>(net.get()->_buffer + 2));
    // The data ends inside the key, or there is none.
    for (const std::vector<uint8_t>& octets : std::vector<std::vector<uint8_t>>{{STREAM_FILES, 0, 2},
                                                                                {STREAM_FILES, 0, 2, 'D', '1'},
                                                                                {STREAM_NETWORK, 0, 1, 'D'}}) {
        Key cut(octets);
        EXPECT_EQ(stream_key_get_data(const_cast<StreamKey*>(cut.get())), nullptr) << octets.size();
    }
    // The zero marker doubles as the NUL that ends the data, so this is an empty string inside the
    // key and not null.
    Key marker_only(std::vector<uint8_t>{STREAM_NETWORK, 0, 0});
    EXPECT_EQ(stream_key_get_data(const_cast<StreamKey*>(marker_only.get())),
              reinterpret_cast<char*>(marker_only.get()->_buffer + 2));
    stream_key_delete(nullptr);
}

TEST_F(OpenTest, NoReadStreamIsReleasedThenRaisesAtClose) {
    Key key = Key::of(STREAM_NETWORK_NOREAD, 2, "D1");
    NetStream* s = net_stream_open(key.get());
    ASSERT_NE(s, nullptr);
    give_toc(s, {{.id = "a", .size = 5}});
    // The raise carries the type, 3, and comes after the release, so s is dangling from here on
    // and must not be closed again.
    EXPECT_TRUE(raises([&] { net_stream_close(s); }, {30, {"3"}}));  // and no leak
    net_stream_close(nullptr);
}

TEST_F(OpenTest, InvalidTypeIsRefusedAndTheStreamKept) {
    Key key = Key::of(STREAM_NETWORK, 2, "D1");
    NetStream* s = net_stream_open(key.get());
    s->type = 5;
    // Unlike the no-read case, the type is refused before anything is released. The stream is
    // still whole, so putting its type back lets the second close succeed.
    EXPECT_TRUE(raises([&] { net_stream_close(s); }, {30, {"5"}}));
    s->type = STREAM_NETWORK;
    net_stream_close(s);
}

TEST_F(OpenTest, CloseReleasesEverythingWhenTheCloseRecordCannotBeSaved) {
    Key key = Key::of(STREAM_FILES, 1, "D1," + files_.file("x"));
    write_file(files_.file("x"), std::string(20000, 'x'));
    NetStream* s = net_stream_open(key.get());
    ASSERT_EQ(s->mobile, 1);
    give_toc(s, {{.id = "x", .size = 20000, .data_path = files_.file("x")}});
    void* block = nullptr;
    // One read takes 16384 of the 20000 octets, leaving 3616, which is why the file is still open
    // when close runs.
    ASSERT_EQ(file_stream_read(s, &block), 16384);  // not given back; the file stays open
    // Allocated with mg_malloc because the stream takes the buffer over and close has to free it.
    s->write_buffer = static_cast<uint8_t*>(mg_malloc(16));
    s->out_file = file_open(files_.file("x").c_str(), 0);
    mobile_ep_init_progress(s);
    // A directory where the status file should be: the close record fails.
    std::filesystem::create_directories(status_path("D1.fos"));
    // The raise must not cut the release short: the unreturned block, the write buffer and both
    // open files have no other owner, and s is not closed again.
    EXPECT_TRUE(raises([&] { net_stream_close(s); }, {12, {status_path("D1.fos"), "21"}}));
}

// Depot entries a stream holds, given back at close.
class DepotCloseTest : public DepotTest {
protected:
    // work_ belongs to the base fixture, so it already exists when its path is read here.
    DepotCloseTest() : work_env_("UKO_WORK_DIR", work_.str()) {}

    // A stream of `type` holding the entries of `ids`, marked in use through
    // its own depot handle, as the endpoint depot lookup leaves them.
    NetStream* holding(uint8_t type, std::initializer_list<const char*> ids) {
        // Opened as a plain network stream and retyped afterwards, so the entries are the only
        // thing the chosen type has to deal with at close.
        NetStream* s = net_stream_open(Key::of(STREAM_NETWORK, 2, "D1").get());
        s->type = type;
        EXPECT_EQ(DepotNew(&s->depot, kDir, 2000).code, PAL_SUCCESS);
        for (const char* id : ids) {
            DepotEntry* e = DepotGetEntry(s->depot, id, "1");
            // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_NE(e, nullptr) << id;
            EXPECT_EQ(DepotEntryChangeState(s->depot, e, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);
            seq_add(&s->depot_entries, &e, sizeof e);  // NOLINT(bugprone-sizeof-expression): a list of pointers
        }
        return s;
    }
    // A complete segment registered `registrations` times through the
    // fixture's handle; returns the paths of its TOC and data files.
    std::pair<std::string, std::string> complete(const char* id, int registrations) {
        std::pair<std::string, std::string> files;
        for (int i = 0; i < registrations; ++i) {
            DepotEntry* e = DepotAddEntry(depot_, id, "1", nullptr, 0);
            EXPECT_NE(e, nullptr);
            if (e == nullptr) return {};
            files = {e->tocPath, e->location};  // the entry object ends with its completion
            // Later rounds only register the same segment again, so the data is written once; two
            // rounds leave a reference count of 2.
            if (i == 0) write_file(e->location, "data of " + std::string(id));
            EXPECT_EQ(DepotCompleteEntry(depot_, e, 0).code, PAL_SUCCESS);
        }
        return files;
    }

    ScopedEnv work_env_;
};

TEST_F(DepotCloseTest, StreamLeftOnTheNetworkSetsItsEntriesBackToComplete) {
    const auto s1 = complete("s1", 1);
    const auto s2 = complete("s2", 2);
    NetStream* s = holding(STREAM_NETWORK, {"s1", "s2"});
    // State 2 must have reached the disk first, or finding state 1 after the close would prove
    // nothing.
    EXPECT_NE(read_file(s1.first).find("<state>2</state>"), std::string::npos);
    net_stream_close(s);
    for (const auto& files : {s1, s2}) {
        SCOPED_TRACE(files.first);
        EXPECT_NE(read_file(files.first).find("<state>1</state>"), std::string::npos);
    }
    // Going back to complete leaves the counts as they were registered, 1 and 2.
    EXPECT_NE(read_file(s1.first).find("<reference_count>1</reference_count>"), std::string::npos);
    EXPECT_NE(read_file(s2.first).find("<reference_count>2</reference_count>"), std::string::npos);
    expect_locks_free();
}

TEST_F(DepotCloseTest, DepotStreamGivesItsRegistrationsBack) {
    const auto s1 = complete("s1", 1);
    const auto s2 = complete("s2", 2);
    NetStream* s = holding(STREAM_LOCAL_DEPOT, {"s1", "s2"});
    net_stream_close(s);
    // Giving back one registration takes s1 from 1 to 0, which removes its TOC and data files, and
    // s2 from 2 to 1, which keeps it.
    EXPECT_FALSE(exists(s1.first));
    EXPECT_FALSE(exists(s1.second));
    EXPECT_NE(read_file(s2.first).find("<reference_count>1</reference_count>"), std::string::npos);
    expect_locks_free();
}

}  // namespace
}  // namespace fanout2_test
