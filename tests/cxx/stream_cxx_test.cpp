// The C++ stream: segments() over network and file streams (order, skipped
// and empty segments, the stream's end, blocks left unread), every way the
// range ends early and the exception it ends with, the keys of every stream
// type, the upload, and a throw out of a read loop over the endpoint depot,
// which must leave no lock held, no entry marked in use and nothing
// allocated.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>
#include <uko/channel.h>

#include "depot_fixture.hpp"
#include "scoped_env.hpp"
#include "script_channel.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::Block;
using fanout2::OwnedStreamKey;
using fanout2::Stream;
using fanout2::TableOfContents;
using fanout2::test::ScriptChannel;
using fanout2_test::ScopedEnv;

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string text_of(const Block& block) { return std::string(block.data(), block.size()); }

// What a segments() iteration gave: "<id>=<data>" per segment, in order.
std::vector<std::string> receive(Stream& stream) {
    std::vector<std::string> got;
    for (auto& [segment, blocks] : stream.segments()) {
        std::string data;
        for (const Block& block : blocks) data += text_of(block);
        got.push_back(std::string(segment.id()) + "=" + data);
    }
    return got;
}

OwnedStreamKey network_key() { return OwnedStreamKey::network("D1"); }

class CxxStream : public ::testing::Test {
protected:
    CxxStream() : work_dir("UKO_WORK_DIR", work.str()) {}
    fanout2_test::DepotWorkDir work;
    ScopedEnv work_dir;
};

// A network stream gives the segments that need data in table order: one
// received already is skipped, an empty one comes without a read, and the
// stream's end is read after the last, so that nothing of the stream is
// left on the channel.
TEST_F(CxxStream, NetworkSegmentsComeInTableOrderAndTheEndIsRead) {
    ScriptChannel channel;
    channel.push_data("ab");
    channel.push_data("cd");
    channel.push_end();
    channel.push_data("tail");
    channel.push_end();
    channel.push_end();  // the stream's end
    TableOfContents toc;
    toc.add("first", "1", 4);
    toc.add("done", "1", 9).properties().put(SEGMENT_OFFSET_KEY, 9);
    toc.add("empty", "1", 0);
    toc.add("resumed", "1", 10).properties().put(SEGMENT_OFFSET_KEY, 6);
    Stream stream(network_key());
    stream.hand_over(toc);

    std::vector<std::size_t> indexes;
    std::vector<std::string> got;
    for (auto& incoming : stream.segments()) {
        indexes.push_back(incoming.index());
        std::string data;
        for (const Block& block : incoming.blocks) data += text_of(block);
        got.push_back(std::string(incoming.segment.id()) + "=" + data);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first=abcd", "empty=", "resumed=tail"}));
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(channel.pending(), 0u);
    EXPECT_EQ(channel.recv_tocs.size(), 6u);  // no read for the empty segment, one for the end
    EXPECT_TRUE(channel.recv_tocs[0].has_value());

    // Once read, the stream is read only once.
    EXPECT_THROW(stream.segments(), fanout2::ArgumentError);
}

// Blocks the caller leaves unread are read past when the iteration moves
// on, so the next segment still gets its own; the blocks of a segment left
// behind cannot be read, and read() does not cut into the range.
TEST_F(CxxStream, BlocksLeftUnreadDoNotShiftTheNextSegment) {
    ScriptChannel channel;
    for (const char* data : {"a1", "a2"}) channel.push_data(data);
    channel.push_end();
    for (const char* data : {"b1", "b2"}) channel.push_data(data);
    channel.push_end();
    channel.push_data("c1");
    channel.push_end();
    channel.push_end();
    TableOfContents toc;
    toc.add("a", "1", 4);
    toc.add("b", "1", 4);
    toc.add("c", "1", 2);
    Stream stream(network_key());
    EXPECT_THROW(stream.segments(), fanout2::ArgumentError);  // no table yet
    stream.hand_over(toc);

    std::vector<std::string> got;
    std::optional<Stream::Blocks> left_behind;
    std::optional<Block> kept;
    for (auto& [segment, blocks] : stream.segments()) {
        EXPECT_THROW(stream.read(), fanout2::ArgumentError);
        if (segment.id() == "a") {
            left_behind = blocks;
            continue;  // none of its blocks read
        }
        for (Block& block : blocks) {
            got.push_back(text_of(block));
            if (segment.id() == "b") break;  // the first block only
            kept = std::move(block);         // a block kept beyond its iteration
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"b1", "c1"}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(text_of(*kept), "c1");
    EXPECT_THROW((void)left_behind->begin(), fanout2::ArgumentError);
    EXPECT_EQ(channel.pending(), 0u);
    EXPECT_EQ(stream.read().result(), 0);  // after the range, read() is the C read again
}

// Every way a range ends early, with the exception it throws: all derive
// from fanout2::Error, with their codes. The stream stays open.
TEST_F(CxxStream, ARangeEndsEarlyWithATypedError) {
    struct Case {
        const char* what;
        std::function<void(ScriptChannel&)> script;
        const std::type_info& type;
        int code;
        const char* says;
    };
    const auto data = [](const char* payload) { return [=](ScriptChannel& c) { c.push_data(payload); }; };
    const std::vector<Case> cases = {
        {"paused in a segment",
         [](ScriptChannel& c) {
             c.push_data("ab");
             c.push_block(3);
         },
         typeid(fanout2::Interrupted), -3, "the distribution was paused"},
        {"cancelled before a block", [](ScriptChannel& c) { c.push_block(2); }, typeid(fanout2::Interrupted), -2,
         "the distribution was cancelled"},
        {"paused at the stream's end",
         [](ScriptChannel& c) {
             c.push_data("abcd");
             c.push_end();
             c.push_block(3);
         },
         typeid(fanout2::Interrupted), -3, "paused"},
        {"a channel failure", [](ScriptChannel& c) { c.push_count(-257); }, typeid(fanout2::ChannelError), -257,
         "net_stream_read: the gateway channel reported -257"},
        {"a segment short of its size",
         [](ScriptChannel& c) {
             c.push_data("ab");
             c.push_end();
         },
         typeid(fanout2::StreamError), ENODATA, "segment s: ended at 2 of 4 octets"},
        {"a segment past its size", data("abcde"), typeid(fanout2::StreamError), EOVERFLOW,
         "segment s: more data than its 4 octets"},
        {"data past the table",
         [](ScriptChannel& c) {
             c.push_data("abcd");
             c.push_end();
             c.push_data("x");
         },
         typeid(fanout2::StreamError), EOVERFLOW, "the stream holds data past its table of contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptChannel channel;
        c.script(channel);
        TableOfContents toc;
        toc.add("s", "1", 4);
        Stream stream(network_key());
        stream.hand_over(toc);
        try {
            (void)receive(stream);
            ADD_FAILURE() << "nothing thrown";
        } catch (const fanout2::Error& e) {
            EXPECT_EQ(typeid(e), c.type);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            if (const auto* interrupted = dynamic_cast<const fanout2::Interrupted*>(&e)) {
                EXPECT_EQ(interrupted->paused(), c.code == -3);
            }
        }
        EXPECT_TRUE(stream);
        EXPECT_EQ(stream.read().result(), 0);  // the range is over; the C read goes on
    }
}

// A file stream reads its key's files in the key's order, each as the
// segment whose "data_path" it is: the range follows that order, so a key
// that lists the files otherwise than the table still gets each segment
// its own data. An empty file is an empty segment. A segment that needs
// data and has no file in the key is refused before anything is read.
TEST_F(CxxStream, AFileStreamFollowsItsKeysOrder) {
    const std::string big(40000, 'b');
    write_file("big", big);
    write_file("small", "small");
    write_file("empty", "");
    TableOfContents toc;
    for (const auto& [name, size] : {std::pair{"small", 5}, {"big", 40000}, {"empty", 0}})
        toc.add(name, "1", size).properties().put(SEGMENT_DATA_PATH_KEY, work.file(name));
    {
        Stream stream(OwnedStreamKey::files("D1", {work.file("big"), work.file("empty"), work.file("small")}));
        stream.hand_over(toc);
        EXPECT_EQ(receive(stream), (std::vector<std::string>{"big=" + big, "empty=", "small=small"}));
    }
    Stream stream(OwnedStreamKey::files("D1", {work.file("big"), work.file("empty")}));
    stream.hand_over(toc);
    try {
        (void)stream.segments();
        FAIL() << "no error";
    } catch (const fanout2::StreamError& e) {
        EXPECT_EQ(e.segment(), "small");
        EXPECT_EQ(e.code(), ENODATA);
    }
}

// The hand-over refuses values no distribution has, a segment without a
// size (which would count as received), and on a mobile stream one without
// an offset (its first read would raise).
TEST_F(CxxStream, TheHandOverRefusesSegmentsThatCannotBeTrue) {
    Stream stream(network_key());
    PropertiesList* list = properties_list_new();
    Properties segment{};
    properties_put_string_dup(&segment, SEGMENT_ID_KEY, "s");
    properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1");
    seq_add(list, &segment, sizeof segment);
    try {
        stream.hand_over(list);
        ADD_FAILURE() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 36);
        EXPECT_EQ(e.code(), 36);
    }
    // A mobile stream counts its progress from every segment's offset.
    properties_put_long_dup(&list->_buffer[0], SEGMENT_SIZE_KEY, 3);
    try {
        Stream(OwnedStreamKey::network("D1", true)).hand_over(list);
        ADD_FAILURE() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 36);
        EXPECT_STREQ(e.arg(0), SEGMENT_OFFSET_KEY);
    }
    for (const auto& [size, offset] : {std::pair{-1, 0}, {10, 11}, {10, -1}}) {
        properties_put_long_dup(&list->_buffer[0], SEGMENT_SIZE_KEY, size);
        properties_put_long_dup(&list->_buffer[0], SEGMENT_OFFSET_KEY, offset);
        EXPECT_THROW(stream.hand_over(list), fanout2::ArgumentError) << size << " " << offset;
    }
    EXPECT_EQ(stream.get()->toc, nullptr);  // nothing handed over
    properties_list_delete(list);
    mg_free(list);
}

// The keys of every stream type: their octets, and the type of the stream
// each opens. A comma where the text is split, and a NUL, are refused.
TEST_F(CxxStream, KeysOfEveryStreamType) {
    using Local = OwnedStreamKey::Local;
    struct Case {
        OwnedStreamKey key;
        std::string octets;
        int32_t opens;
    };
    const auto octets = [](std::initializer_list<int> head, std::string_view text) {
        std::string s;
        for (int octet : head) s.push_back(static_cast<char>(octet));
        s.append(text);
        s.push_back('\0');
        return s;
    };
    Case cases[] = {
        {OwnedStreamKey::network("D1"), octets({2, 0, 2}, "D1"), STREAM_NETWORK},
        {OwnedStreamKey::network("D1", true), octets({2, 0, 1}, "D1"), STREAM_NETWORK},
        {OwnedStreamKey::network("a,b"), octets({2, 0, 2}, "a,b"), STREAM_NETWORK},
        {OwnedStreamKey::no_read("D1"), octets({3, 0, 2}, "D1"), STREAM_NETWORK_NOREAD},
        {OwnedStreamKey::files("D1", {"/x", "/y"}, true), octets({4, 0, 1}, "D1,/x,/y"), STREAM_FILES},
        {OwnedStreamKey::local(Local::cd, "D1"), octets({6, 0, 2}, "D1"), STREAM_LOCAL_CD},
        {OwnedStreamKey::local(Local::remote_dirs, "D1"), octets({7, 0, 2}, "D1"), STREAM_LOCAL_REMOTE_DIRS},
        {OwnedStreamKey::local(Local::remote_dirs_cd, "D1", true), octets({8, 0, 1}, "D1"),
         STREAM_LOCAL_REMOTE_DIRS_CD},
        {OwnedStreamKey::local(Local::depot, "D1"), octets({10, 0, 2}, "D1"), STREAM_LOCAL_DEPOT},
        {OwnedStreamKey::endpoint_directory("D1", "/var/seg"), octets({9, 0, 2}, "D1,/var/seg"), STREAM_LOCAL_EP_DIR},
    };
    for (const Case& c : cases) {
        const auto got = c.key.octets();
        EXPECT_EQ(std::string(got.begin(), got.end()), c.octets);
        EXPECT_EQ(c.key.mobile(), c.octets[2] == 1) << c.octets;
        EXPECT_EQ(Stream(c.key).type(), c.opens) << c.octets;
    }
    EXPECT_EQ(Stream(OwnedStreamKey::endpoint_directory("D1", "/var/seg")).get()->ep_dir, std::string("/var/seg"));

    const std::function<void()> refused[] = {
        [] { (void)OwnedStreamKey::network("D1,x", true); },
        [] { (void)OwnedStreamKey::network(std::string("D\0", 2)); },
        [] { (void)OwnedStreamKey::files("D1", {"/a,b"}); },
        [] { (void)OwnedStreamKey::files("D,1", {"/a"}); },
        [] { (void)OwnedStreamKey::local(Local::cd, "D1,x", true); },
        [] { (void)OwnedStreamKey::endpoint_directory("D1", "/a,b"); },
        [] {
            (void)Stream(OwnedStreamKey::from_octets(std::vector<uint8_t>{5, 0, 2, 0}));
        },
    };
    for (const auto& build : refused) {
        try {
            build();
            ADD_FAILURE() << "not refused";
        } catch (const fanout2::ArgumentError& e) {
            EXPECT_EQ(e.code(), EINVAL);
        }
    }
}

TEST_F(CxxStream, UploadsInBlocksAndThrowsOnARefusal) {
    ScriptChannel channel;
    Stream stream(network_key());
    stream.write_begin();
    const std::string data(40000, 'r');
    stream.write(data);
    stream.write_end();
    std::vector<int32_t> types;
    for (const auto& sent : channel.sent) types.push_back(sent.type);
    EXPECT_EQ(types, (std::vector<int32_t>{UKO_MSG_UPLOAD_BEGIN, UKO_MSG_DATA, UKO_MSG_DATA, UKO_MSG_DATA,
                                           UKO_MSG_UPLOAD_END}));
    try {
        stream.send_file(work.file("nothing"));
        FAIL() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 11) << e.what();
    }
    channel.push_ack(-7);
    write_file("result", "payload");
    try {
        stream.send_file(work.file("result"));
        FAIL() << "no error";
    } catch (const fanout2::ChannelError& e) {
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
            toc.add(id, "1", 50000);
        }
    }
    int blocks = 0;
    try {
        Stream stream(network_key());
        stream.hand_over(toc);
        ASSERT_EQ(stream.type(), STREAM_LOCAL_DEPOT);
        fanout2::DepotHandle observer("depot");
        EXPECT_TRUE(observer.find("s1", "1")->in_use());
        for (auto& [segment, segment_blocks] : stream.segments()) {
            for (const Block& block : segment_blocks) {
                EXPECT_EQ(block.size(), NET_STREAM_BLOCK_SIZE);
                if (++blocks == 2) throw std::runtime_error("stop");
            }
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

// A type-3 stream reads nothing: a segment that needs data ends short. The
// C close raises message 30 for it after releasing it, so close() reports
// it and the destructor only logs it.
TEST_F(CxxStream, ANoReadStreamDeliversNothingAndClosesWithoutLeaking) {
    TableOfContents toc;
    toc.add("s", "1", 3);
    {
        Stream quiet(OwnedStreamKey::no_read("D1"));
        quiet.hand_over(toc);
        EXPECT_THROW((void)receive(quiet), fanout2::StreamError);
    }
    Stream stream(OwnedStreamKey::no_read("D1"));
    try {
        stream.close();
        FAIL() << "no error";
    } catch (const fanout2::CatalogError& e) {
        EXPECT_EQ(e.key(), 30);
    }
    EXPECT_FALSE(stream);
}

}  // namespace
