// Reading through the in-process channel: the table of contents with the
// first receive only, data and control blocks, the ends, negative counts,
// polled cancel and pause, progress kept while reading, and every block
// given back with net_stream_free_buffer, a data block left to close, or a
// control block freed by its caller (the sanitizer build reports an invalid
// or double free, or a leak).
#include <fanout2/property_files.h>
#include <fanout2/stream.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fileio/raises.hpp"
#include "script_channel.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

using fanout2::test::ScriptChannel;

// Scripts what the channel will deliver, then calls net_stream_read and compares the count, the
// block and the side effects. Network streams receive their blocks from the channel; file-backed
// streams read the files of their list, and the two remote-directory types poll the channel for a
// cancel or pause first. A positive result is data, a negative one a control block or an error,
// and 0 the end or an empty block. Streams opened with marker 1 also keep a status file, D1.fos.
// The channel is a fixture member, so it outlives the streams that the tests hold as locals.
class ReadTest : public StreamTest {
protected:
    StreamPtr open(uint8_t type, uint8_t marker = 2, const std::string& text = "D1") {
        // The key ends with this call while the stream lives on, so a stream must not depend on
        // the key's octets after open.
        Key key = Key::of(type, marker, text);
        StreamPtr s(net_stream_open(key.get()));
        EXPECT_NE(s, nullptr);
        return s;
    }
    // Gives a file-backed stream the cursor the hand-over makes.
    static void attach_files(NetStream* s, const std::string& list) {
        // The stream frees the cursor and its text at close, so both come from mg_* allocations.
        // Only text owns the string; next is a position within it. A STREAM_FILES stream already
        // has a cursor from open, and overwriting that one would leak it.
        auto* cursor = static_cast<FileListCursor*>(mg_calloc(1, sizeof(FileListCursor)));
        cursor->text = mg_strdup(list.c_str());
        cursor->next = cursor->text;
        s->source = cursor;
    }

    ScriptChannel channel_;
};

TEST_F(ReadTest, TableOfContentsGoesWithTheFirstReceiveOnly) {
    StreamPtr s = open(STREAM_NETWORK);
    give_toc(s.get(), {{.id = "a", .size = 7, .offset = 2}, {.id = "b", .version = "3", .size = 1}});
    channel_.push_data("abc");
    channel_.push_data("defg");
    channel_.push_end();
    void* block = nullptr;
    ASSERT_EQ(net_stream_read(s.get(), &block), 3);
    EXPECT_EQ(std::string(static_cast<char*>(block), 3), "abc");
    net_stream_free_buffer(s.get(), block);
    ASSERT_EQ(net_stream_read(s.get(), &block), 4);
    EXPECT_EQ(std::string(static_cast<char*>(block), 4), "defg");
    net_stream_free_buffer(s.get(), block);
    // A non-null value beforehand, so that the null found after the read must have been written by
    // it.
    block = &block;
    EXPECT_EQ(net_stream_read(s.get(), &block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(s->started, 1);

    // Three receives, the one that found the end included, and only the first carried the table.
    ASSERT_EQ(channel_.recv_tocs.size(), 3u);
    ASSERT_TRUE(channel_.recv_tocs[0].has_value());
    EXPECT_FALSE(channel_.recv_tocs[1].has_value());
    EXPECT_FALSE(channel_.recv_tocs[2].has_value());
    const std::vector<uint8_t>& octets = *channel_.recv_tocs[0];
    PropertiesList decoded{};
    // Decoding the octets and comparing the lists checks the content that was sent, not merely
    // that something was.
    properties_decode(TC_QRV_Fanout2_PropertiesList, octets.data(), static_cast<uint32_t>(octets.size()), &decoded);
    Environment env{};
    EXPECT_EQ(uko_generic_equal(TC_QRV_Fanout2_PropertiesList, &env, &decoded, s->toc), 1);
    // decoded itself is on the stack; this releases what the decoding allocated for it.
    properties_list_delete(&decoded);
}

TEST_F(ReadTest, StreamWithoutTableSendsNoneAndMakesNoCounters) {
    StreamPtr s = open(STREAM_NETWORK, 1);
    channel_.push_data("x");
    void* block = nullptr;
    ASSERT_EQ(net_stream_read(s.get(), &block), 1);
    net_stream_free_buffer(s.get(), block);
    ASSERT_EQ(channel_.recv_tocs.size(), 1u);
    EXPECT_FALSE(channel_.recv_tocs[0].has_value());
    // Even a mobile stream has nothing to count towards without a table, so no counters are made.
    EXPECT_EQ(s->total_len, nullptr);
}

// What each kind of network block gives, and that each is released from
// its own allocation by net_stream_free_buffer.
TEST_F(ReadTest, BlocksOfEveryKind) {
    struct Case {
        const char* what;
        uint8_t tag;
        std::string payload;
        int32_t result;
    };
    // A data block returns its payload length and any other tag its negated value, so tag 7 gives
    // -7. Negating tag 0 still gives 0, so such a block looks like an empty one and is not handed
    // out.
    const Case cases[] = {
        {"data", UKO_BLOCK_TAG_DATA, std::string(4096, 'd'), 4096},
        {"cancel", UKO_BLOCK_TAG_CANCEL, "", NET_STREAM_CANCELLED},
        {"pause", UKO_BLOCK_TAG_PAUSE, "", NET_STREAM_PAUSED},
        {"another tag", 7, "xyz", -7},
        {"data without payload", UKO_BLOCK_TAG_DATA, "", 0},
        {"tag 0, which no negative result can name", 0, "x", 0},
    };
    StreamPtr s = open(STREAM_NETWORK);
    // All blocks are queued first and read from one stream in the same order, so a control block
    // or a result of 0 must not stop the reads that follow.
    for (const Case& c : cases) channel_.push_block(c.tag, c.payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* block = &block;
        ASSERT_EQ(net_stream_read(s.get(), &block), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(static_cast<char*>(block), c.payload.size()), c.payload);
        } else if (c.result < 0) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(static_cast<uint8_t*>(block)[0], c.tag) << "handed out as received";
        } else {
            EXPECT_EQ(block, nullptr);
        }
        // The last two cases pass a null block here, which must be accepted.
        net_stream_free_buffer(s.get(), block);
    }
}

TEST_F(ReadTest, DataBlocksNotGivenBackAreReleasedByClose) {
    write_file(files_.file("x"), "file data");
    StreamPtr net = open(STREAM_NETWORK);
    StreamPtr files = open(STREAM_FILES, 2, "D1," + files_.file("x"));
    give_toc(files.get(), {{.id = "x", .size = 9, .data_path = files_.file("x")}});
    channel_.push_data("kept");
    channel_.push_data("given back");
    void* blocks[3] = {};
    EXPECT_EQ(net_stream_read(net.get(), &blocks[0]), 4);
    EXPECT_EQ(net_stream_read(net.get(), &blocks[1]), 10);
    EXPECT_EQ(net_stream_read(files.get(), &blocks[2]), 9);
    // The second block goes back while the first is still out, so blocks may be returned in any
    // order and close must release only what remains.
    net_stream_free_buffer(net.get(), blocks[1]);
    net_stream_close(net.release());
    net_stream_close(files.release());
}

// A block handed out with a negative result is the caller's: close never
// frees it, whether the caller gave it back with net_stream_free_buffer,
// freed it with mg_free (the channel's blocks are mg_* allocations, and a
// control block is not advanced past its tag) or keeps it past the close.
TEST_F(ReadTest, ControlBlocksBelongToTheCaller) {
    write_file(files_.file("x"), "file data");
    for (const char* release : {"mg_free", "net_stream_free_buffer", "after close"}) {
        SCOPED_TRACE(release);
        StreamPtr net = open(STREAM_NETWORK);
        StreamPtr polled = open(STREAM_LOCAL_REMOTE_DIRS_CD);
        give_toc(polled.get(), {{.id = "x", .size = 9, .data_path = files_.file("x")}});
        attach_files(polled.get(), files_.file("x"));
        // Received blocks and polled ones are scripted separately: the network stream takes the
        // three pushed blocks, the remote-directory stream the two polls.
        channel_.push_block(UKO_BLOCK_TAG_CANCEL);
        channel_.push_block(UKO_BLOCK_TAG_PAUSE);
        channel_.push_block(7, "xyz");
        channel_.push_poll(UKO_BLOCK_TAG_CANCEL);
        channel_.push_poll(UKO_BLOCK_TAG_PAUSE);
        std::vector<std::pair<NetStream*, void*>> handed;
        for (auto [stream, result] : {std::pair{net.get(), NET_STREAM_CANCELLED},
                                      {net.get(), NET_STREAM_PAUSED},
                                      {net.get(), -7},
                                      {polled.get(), NET_STREAM_CANCELLED},
                                      {polled.get(), NET_STREAM_PAUSED}}) {
            void* block = nullptr;
            ASSERT_EQ(net_stream_read(stream, &block), result);
            ASSERT_NE(block, nullptr);
            handed.emplace_back(stream, block);
        }
        // A std::string, so that the comparisons below compare the text and not the pointers.
        const std::string r = release;
        // With "after close" neither condition holds, and the blocks stay out until both streams
        // are gone.
        for (auto [stream, block] : handed) {
            if (r == "mg_free") mg_free(block);
            if (r == "net_stream_free_buffer") net_stream_free_buffer(stream, block);
        }
        net_stream_close(net.release());
        net_stream_close(polled.release());
        if (r == "after close") {
            for (auto [stream, block] : handed) {
                // Reading the tag is itself the check: had close freed the block, the sanitizer
                // build would report this access.
                EXPECT_NE(static_cast<uint8_t*>(block)[0], 0) << "still the caller's block";
                mg_free(block);
            }
        }
    }
}

TEST_F(ReadTest, NegativeCountIsReturnedWithoutABlock) {
    StreamPtr s = open(STREAM_NETWORK, 1);
    give_toc(s.get(), {{.id = "a", .size = 100}});
    channel_.push_data(std::string(99, 'a'));
    // A bare count from the channel, with no block behind it, is passed on unchanged and marks the
    // status file with err.
    channel_.push_count(-5);
    void* block = nullptr;
    ASSERT_EQ(net_stream_read(s.get(), &block), 99);
    net_stream_free_buffer(s.get(), block);
    block = &block;
    EXPECT_EQ(net_stream_read(s.get(), &block), -5);
    EXPECT_EQ(block, nullptr);
    StatusFile f(status_path("D1.fos"));
    EXPECT_EQ(f.flag("err"), true);
    EXPECT_FALSE(f.text("c_len")) << "99 pending octets are neither above the threshold nor the total";
}

TEST_F(ReadTest, ProgressIsKeptWhileReading) {
    StreamPtr s = open(STREAM_NETWORK, 1);
    give_toc(s.get(), {{.id = "a", .size = 50000}});
    for (int i = 0; i < 12; ++i) channel_.push_data(std::string(1000, 'p'));
    channel_.push_block(UKO_BLOCK_TAG_PAUSE);
    const std::string file = status_path("D1.fos");
    void* block = nullptr;
    // Ten reads bring the count to 10000 of 50000, which is not yet enough for a save.
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(net_stream_read(s.get(), &block), 1000);
        net_stream_free_buffer(s.get(), block);
    }
    EXPECT_FALSE(exists(file));
    ASSERT_EQ(net_stream_read(s.get(), &block), 1000);
    net_stream_free_buffer(s.get(), block);
    // The eleventh read passes the threshold, so the status file appears now, with both counts.
    EXPECT_EQ(StatusFile(file).text("c_len"), "11000\n");
    EXPECT_EQ(StatusFile(file).text("t_len"), "50000\n");
    ASSERT_EQ(net_stream_read(s.get(), &block), 1000);
    net_stream_free_buffer(s.get(), block);
    ASSERT_EQ(net_stream_read(s.get(), &block), NET_STREAM_PAUSED);
    net_stream_free_buffer(s.get(), block);
    EXPECT_EQ(StatusFile(file).flag("paused"), true);
    // The twelfth block leaves only 1000 octets pending, too few for another save. The pause is
    // recorded, but c_len stays at the last saved 11000.
    EXPECT_EQ(StatusFile(file).text("c_len"), "11000\n");
}

TEST_F(ReadTest, BlockIsReleasedWhenTheProgressSaveRaises) {
    StreamPtr s = open(STREAM_NETWORK, 1);
    give_toc(s.get(), {{.id = "a", .size = 10}});
    // Ten octets are the whole table, so this small block already causes a save, and the pause
    // after it causes another.
    channel_.push_data(std::string(10, 'p'));
    channel_.push_block(UKO_BLOCK_TAG_PAUSE);
    std::filesystem::create_directories(status_path("D1.fos"));  // every save fails
    void* block = &block;
    // The raise leaves the caller no block to give back, so the read has to release it and clear
    // the pointer before the error gets out.
    EXPECT_TRUE(raises([&] { net_stream_read(s.get(), &block); }, {12, {status_path("D1.fos"), "21"}}));
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(raises([&] { net_stream_read(s.get(), &block); }, {12, {status_path("D1.fos"), "21"}}));
    EXPECT_EQ(block, nullptr);
    std::filesystem::remove(status_path("D1.fos"));  // so that close can record itself
}

TEST_F(ReadTest, NoReadStreamEndsAtOnce) {
    StreamPtr s = open(STREAM_NETWORK_NOREAD);
    give_toc(s.get(), {{.id = "a", .size = 10}});
    channel_.push_data("never");
    for (int i = 0; i < 2; ++i) {
        void* block = &block;
        EXPECT_EQ(net_stream_read(s.get(), &block), 0);
        EXPECT_EQ(block, nullptr);
    }
    // An empty list shows that the queued data was never asked for, not just that it was held
    // back.
    EXPECT_TRUE(channel_.recv_tocs.empty());
}

TEST_F(ReadTest, PolledCancelAndPauseComeBeforeTheFiles) {
    write_file(files_.file("x"), "file data");
    StreamPtr s = open(STREAM_LOCAL_REMOTE_DIRS, 1);
    give_toc(s.get(), {{.id = "x", .size = 9, .data_path = files_.file("x")}});
    attach_files(s.get(), files_.file("x"));
    channel_.push_poll(UKO_BLOCK_TAG_CANCEL);
    channel_.push_poll(UKO_BLOCK_TAG_PAUSE);
    channel_.push_poll(9);  // neither: released, and the read goes on
    LogCapture log;
    void* block = nullptr;
    EXPECT_EQ(net_stream_read(s.get(), &block), NET_STREAM_CANCELLED);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], UKO_BLOCK_TAG_CANCEL);
    net_stream_free_buffer(s.get(), block);
    // The cancel came before any file was touched: the stream has not started and the cursor still
    // stands at the beginning of its list.
    EXPECT_EQ(s->started, 0);
    EXPECT_EQ(static_cast<FileListCursor*>(s->source)->next, static_cast<FileListCursor*>(s->source)->text);
    // Taken after the first read, which made the counters; the next read must find and keep this
    // same allocation.
    const Int64Length* counters = s->total_len;
    EXPECT_EQ(net_stream_read(s.get(), &block), NET_STREAM_PAUSED);
    EXPECT_EQ(s->total_len, counters) << "the counters are made once";
    mg_free(block);  // a control block is the caller's
    // This read takes the poll with tag 9, drops it and goes on to the file, returning its 9
    // octets in the same call.
    EXPECT_EQ(net_stream_read(s.get(), &block), 9);
    EXPECT_EQ(std::string(static_cast<char*>(block), 9), "file data");
    net_stream_free_buffer(s.get(), block);
    EXPECT_EQ(log.lines(),
              (Lines{{1, "from_file distribution has been canceled"}, {1, "from_file distribution has been paused"}}));
    // Reading 9 of 9 octets has saved the status file by now, and the earlier pause must not
    // appear in it.
    EXPECT_FALSE(StatusFile(status_path("D1.fos")).flag("paused").value_or(false)) << "a polled pause is only logged";
}

TEST_F(ReadTest, FileStreamsWithoutPollReadAndKeepProgress) {
    write_file(files_.file("x"), std::string(12000, 'x'));
    for (uint8_t type : {STREAM_FILES, STREAM_LOCAL_EP_DIR, STREAM_LOCAL_DEPOT}) {
        SCOPED_TRACE(static_cast<int>(type));
        StreamPtr s = type == STREAM_FILES ? open(type, 1, "D1," + files_.file("x")) : open(type, 1);
        // STREAM_FILES got its cursor at open from the path in its key; the other two types need
        // one attached.
        if (type != STREAM_FILES) attach_files(s.get(), files_.file("x"));
        give_toc(s.get(), {{.id = "x", .size = 12000, .data_path = files_.file("x")}});
        void* block = nullptr;
        // 12000 octets fit into one block of 16384, and being the whole table they are saved at
        // once.
        ASSERT_EQ(net_stream_read(s.get(), &block), 12000);
        net_stream_free_buffer(s.get(), block);
        EXPECT_EQ(StatusFile(status_path("D1.fos")).text("c_len"), "12000\n");
        EXPECT_EQ(net_stream_read(s.get(), &block), 0);
        // The end is stable: asking again gives 0 once more.
        EXPECT_EQ(net_stream_read(s.get(), &block), 0);
    }
    // None of these three types asks the channel for a cancel or pause, even though their streams
    // are mobile.
    EXPECT_EQ(channel_.polls, 0);
}

TEST_F(ReadTest, ChannelStreamGivesItsHandleBackAtClose) {
    StreamPtr s = open(STREAM_NETWORK);
    // Retyped before the handle goes into source, because close goes by the type it finds when
    // deciding how to give the source back.
    s->type = STREAM_CHANNEL;
    s->source = channel_.handle();
    void* block = &block;
    // This type cannot be read through net_stream_read, yet the block pointer is still cleared.
    EXPECT_EQ(net_stream_read(s.get(), &block), -1);
    EXPECT_EQ(block, nullptr);
    net_stream_close(s.release());
    EXPECT_EQ(channel_.closes, 1);
    // The handle returned must be the very one the channel gave out, and closed once only.
    EXPECT_EQ(channel_.foreign_handles, 0);
}

TEST_F(ReadTest, UnreadableStreamsAndArguments) {
    StreamPtr s = open(STREAM_NETWORK);
    // With no place to put a block the read is refused before the channel is involved; with no
    // stream, the block pointer is still cleared.
    EXPECT_EQ(net_stream_read(s.get(), nullptr), -1);
    void* block = &block;
    EXPECT_EQ(net_stream_read(nullptr, &block), -1);
    EXPECT_EQ(block, nullptr);
    free_toc_octets(nullptr);
}

}  // namespace
}  // namespace fanout2_test
