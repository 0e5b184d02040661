// The C++ stream: blocks as a range that gives its elements back, the ends
// of a segment's range (end, pause, cancel, channel failure), the upload,
// and a throw out of a read loop over the endpoint depot, which must leave
// no lock held, no entry marked in use and nothing allocated.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>
#include <uko/channel.h>

#include "depot_fixture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::Block;
using fanout2::ChannelError;
using fanout2::OwnedStreamKey;
using fanout2::Stream;
using fanout2::TableOfContents;
using fanout2_test::ScopedEnv;

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string text_of(const Block& block) { return std::string(block.data(), block.size()); }

// The blocks of the next segment, joined.
std::string read_segment(Stream& stream) {
    std::string data;
    for (const Block& block : stream.blocks()) data += text_of(block);
    return data;
}

OwnedStreamKey network_key() { return OwnedStreamKey::network("D1"); }

// An in-process gateway channel that hands out a script of receive results
// (a tag and data, 0 for the end, a negative count for a failure) and
// records the upload messages.
struct ScriptChannel {
    struct Step {
        int32_t tag;  // 1 data, 2 cancel, 3 pause; 0 the end; < 0 a failure
        std::string data;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    int32_t ack = 16384;
    std::vector<int32_t> sent;

    static ScriptChannel& of(void* self) { return *static_cast<ScriptChannel*>(self); }
    static int32_t recv(void* self, void** block, const QRV_Types_OctetList*) {
        ScriptChannel& c = of(self);
        if (c.next == c.steps.size()) return 0;
        const Step& step = c.steps[c.next++];
        if (step.tag <= 0) return step.tag;
        auto* bytes = static_cast<uint8_t*>(mg_malloc(step.data.size() + 1));
        bytes[0] = static_cast<uint8_t>(step.tag);
        std::memcpy(bytes + 1, step.data.data(), step.data.size());
        *block = bytes;
        return static_cast<int32_t>(step.data.size() + 1);
    }
    static int32_t poll(void*, void**) { return 0; }
    static void* handle(void* self) { return self; }
    static int32_t session(void*) { return 1; }
    static int32_t methstat(void* self, void*, int32_t type, const uko_methstat*) {
        of(self).sent.push_back(type);
        return 0;
    }
    static int32_t reply(void* self, void*, int32_t, uko_ack* record) {
        record->status = of(self).ack;
        return 0;
    }
    static int32_t send(void* self, void*, const void*, int32_t, int32_t type, int32_t) {
        of(self).sent.push_back(type);
        return 0;
    }
    static void close(void*, void*) {}

    ScriptChannel() {
        static const uko_channel_ops ops{recv, poll, handle, session, methstat, reply, send, close};
        uko_channel_install(&ops, this);
    }
    ~ScriptChannel() { uko_channel_install(nullptr, nullptr); }
    ScriptChannel(const ScriptChannel&) = delete;
    ScriptChannel& operator=(const ScriptChannel&) = delete;
};

class CxxStream : public ::testing::Test {
protected:
    CxxStream() : work_dir("UKO_WORK_DIR", work.str()) {}
    fanout2_test::DepotWorkDir work;
    ScopedEnv work_dir;
};

TEST_F(CxxStream, FileStreamReadsEachSegmentThatNeedsData) {
    const std::string first(40000, 'a'), second = "second", third = "third";
    write_file("first", first);
    write_file("second", second);
    write_file("third", third);
    TableOfContents toc;
    for (const auto& [name, data] : {std::pair{"first", &first}, {"second", &second}, {"third", &third}}) {
        auto segment = toc.add(name, "1");
        segment.properties().put(SEGMENT_DATA_PATH_KEY, work.file(name));
        segment.properties().put(SEGMENT_SIZE_KEY, static_cast<int32_t>(data->size()));
    }
    toc[1].properties().put(SEGMENT_OFFSET_KEY, static_cast<int32_t>(second.size()));  // received already
    const auto key = OwnedStreamKey::files("D1", {work.file("first"), work.file("second"), work.file("third")});
    EXPECT_EQ(key.type(), STREAM_FILES);

    Stream stream(key);
    stream.hand_over(toc);
    EXPECT_EQ(read_segment(stream), first);
    // A block kept out of the range gives itself back when it goes.
    std::optional<Block> kept;
    for (Block& block : stream.blocks()) kept = std::move(block);
    ASSERT_TRUE(kept);
    EXPECT_EQ(text_of(*kept), third);
    kept.reset();
    EXPECT_EQ(stream.interruption(), Stream::Interruption::none);
    EXPECT_EQ(read_segment(stream), "");  // the end of the stream
    EXPECT_EQ(stream.read().result(), 0);
    stream.close();
    EXPECT_FALSE(stream);

    EXPECT_THROW(OwnedStreamKey::files("D1", {"/a,b"}), std::invalid_argument);
    // A network key: type, mobile marker, the text and its NUL inside the key.
    const auto mobile = OwnedStreamKey::network("D1", true);
    EXPECT_EQ(std::vector<uint8_t>(mobile.octets().begin(), mobile.octets().end()),
              (std::vector<uint8_t>{STREAM_NETWORK, 0, 1, 'D', '1', 0}));
    EXPECT_EQ(is_mobile_ep(mobile.get()), 1);
    EXPECT_EQ(is_mobile_ep(network_key().get()), 0);
    EXPECT_THROW(OwnedStreamKey::network(std::string("D\0", 2)), std::invalid_argument);
    EXPECT_THROW(Stream(OwnedStreamKey::from_octets(std::vector<uint8_t>{5, 0, 2, 0})), std::invalid_argument);
}

// A segment's range ends at its end, or at a pause or cancel (reading on
// resumes); a channel failure throws, after the block went back.
TEST_F(CxxStream, NetworkRangesEndAtPausesAndThrowOnFailures) {
    ScriptChannel channel;
    channel.steps = {{1, "ab"}, {1, "cd"}, {0, ""}, {1, "e"}, {3, ""}, {1, "f"}, {0, ""}, {2, ""}, {-5, ""}};
    Stream stream(network_key());
    stream.hand_over(TableOfContents());
    EXPECT_EQ(read_segment(stream), "abcd");
    EXPECT_EQ(stream.interruption(), Stream::Interruption::none);
    EXPECT_EQ(read_segment(stream), "e");
    EXPECT_EQ(stream.interruption(), Stream::Interruption::paused);
    EXPECT_EQ(read_segment(stream), "f");
    EXPECT_EQ(stream.interruption(), Stream::Interruption::none);
    EXPECT_EQ(read_segment(stream), "");
    EXPECT_EQ(stream.interruption(), Stream::Interruption::cancelled);
    try {
        (void)read_segment(stream);
        FAIL() << "no error";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.result(), -5);
    }
}

TEST_F(CxxStream, UploadsInBlocksAndThrowsOnARefusal) {
    ScriptChannel channel;
    Stream stream(network_key());
    stream.write_begin();
    const std::string data(40000, 'r');
    stream.write(data.data(), data.size());
    stream.write_end();
    EXPECT_EQ(channel.sent, (std::vector<int32_t>{UKO_MSG_UPLOAD_BEGIN, UKO_MSG_DATA, UKO_MSG_DATA, UKO_MSG_DATA,
                                                  UKO_MSG_UPLOAD_END}));
    try {
        stream.send_file(work.file("nothing"));
        FAIL() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 11) << e.what();
    }
    channel.ack = -7;
    write_file("result", "payload");
    try {
        stream.send_file(work.file("result"));
        FAIL() << "no error";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.result(), -7);
    }
}

// A network stream whose segments all lie in the endpoint depot reads them
// from there, holding them in use. An exception out of the read loop closes
// the stream: the entries are given back (one registration each), no depot
// lock stays held, and the sanitizer build sees nothing leak.
TEST_F(CxxStream, AThrowOutOfADepotReadLoopGivesEverythingBack) {
    fs::create_directory("depot");
    write_file("uko.cfg", "depot_dir=" + work.file("depot") + "\n");
    ScopedEnv config("UKO_CONFIG_FILE", work.file("uko.cfg"));
    TableOfContents toc;
    {
        fanout2::DepotHandle depot("depot");
        for (const char* id : {"s1", "s2"}) {
            ASSERT_TRUE(depot.add(id, "1"));
            const std::string data(50000, id[1]);
            fanout2::DataFile file = depot.open_write(id, "1");
            file.write(data.data(), data.size());
            file.close();
            depot.complete(id, "1", 0);
            depot.complete(id, "1", 0);
            toc.add(id, "1").properties().put(SEGMENT_SIZE_KEY, 50000);
        }
    }
    int blocks = 0;
    try {
        Stream stream(network_key());
        stream.hand_over(toc);
        ASSERT_EQ(stream.type(), STREAM_LOCAL_DEPOT);
        fanout2::DepotHandle observer("depot");
        EXPECT_TRUE(observer.find("s1", "1")->in_use());
        for (const Block& block : stream.blocks()) {
            EXPECT_EQ(block.size(), NET_STREAM_BLOCK_SIZE);
            if (++blocks == 2) throw std::runtime_error("stop");
        }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(blocks, 2);
    for (const char* name : fanout2_test::DepotWorkDir::kLockFiles) {
        if (fs::exists(name)) {
            EXPECT_EQ(fanout2_test::DepotWorkDir::semaphore_value(name), 1) << name;
        }
    }
    fanout2::DepotHandle depot("depot");
    for (const char* id : {"s1", "s2"}) {
        const auto entry = depot.find(id, "1");
        ASSERT_TRUE(entry) << id;
        EXPECT_TRUE(entry->complete()) << id;
        EXPECT_EQ(entry->reference_count, 1) << id;
    }
}

// A type-3 stream reads nothing; the C close raises message 30 for it after
// releasing it, so close() reports it and the destructor only logs it.
TEST_F(CxxStream, ANoReadStreamClosesWithoutLeaking) {
    {
        Stream quiet(OwnedStreamKey::from_octets(std::vector<uint8_t>{3, 0, 2, 0}));
        EXPECT_EQ(read_segment(quiet), "");
    }
    Stream stream(OwnedStreamKey::from_octets(std::vector<uint8_t>{3, 0, 2, 0}));
    try {
        stream.close();
        FAIL() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 30);
    }
    EXPECT_FALSE(stream);
}

}  // namespace
