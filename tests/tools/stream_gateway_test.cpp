// Streams against a real fanout2-gateway process: cancel and pause asked
// for by the gateway's signals in the middle of a stream, found by the
// poll of a stream served from local files and by the read of a network
// stream; a receive through the C++ interface followed by an upload, which
// share one connection; uploads with blocks in flight, a failure among them,
// and an upload left without its end.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <string>

#include <fanout2/fanout2.hpp>
#include <uko/channel.h>

#include "../stream/local_sources_support.hpp"
#include "../stream/stream_support.hpp"
#include "gateway_process.hpp"

namespace fanout2_test {
namespace {

using fanout2::test::GatewayProcess;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class StreamControl : public StreamTest {
protected:
    void SetUp() override {
        std::filesystem::create_directory(files_.file("dist"));
        write_bytes(files_.file("dist/one"), data);
    }
    void TearDown() override { uko_channel_install(nullptr, nullptr); }

    void start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--dir", files_.file("dist"), "--block-size", "16k"});
        gw = std::make_unique<GatewayProcess>(FANOUT2_GATEWAY, files_.str(), args);
        ::setenv("UKO_GATEWAY", gw->address().c_str(), 1);
        uko_channel_install(nullptr, nullptr);
    }
    // Sends the signal and waits until the gateway has sent its block (once
    // per signal and gateway).
    void ask(int sig) {
        ASSERT_EQ(::kill(gw->pid(), sig), 0);
        const std::string what = sig == SIGUSR1 ? "cancel block (SIGUSR1)" : "pause block (SIGUSR2)";
        ASSERT_TRUE(gw->log_shows("session 1: sent a " + what));
    }
    // Reads the next result; data goes to `got`, a control block's tag to `tag`.
    int32_t read(NetStream* s, std::string& got, uint8_t& tag) {
        void* block = nullptr;
        int32_t n = net_stream_read(s, &block);
        if (n > 0) got.append(static_cast<const char*>(block), static_cast<std::size_t>(n));
        if (n < 0 && block != nullptr) tag = static_cast<const uint8_t*>(block)[0];
        if (block != nullptr) net_stream_free_buffer(s, block);
        return n;
    }

    CleanSettings clean;
    ScopedEnv timeout{"UKO_GATEWAY_TIMEOUT", "5000"};
    ScopedEnv gateway{"UKO_GATEWAY", std::nullopt};
    const std::string data = random_bytes(10 * 16384 + 77, 1);
    std::unique_ptr<GatewayProcess> gw;
};

// A stream served from the CD polls the gateway before every block: a pause
// and a cancel the gateway sends between two blocks are the next results,
// and the data around them is whole.
TEST_F(StreamControl, PollOfACdStreamFindsPauseAndCancelMidStream) {
    start();
    write_bytes(files_.file("one.dat"), data);
    Key key = Key::of(STREAM_LOCAL_CD, 0, "D1");
    StreamPtr s(net_stream_open(key.get()));
    ASSERT_TRUE(s);
    TocPtr toc = make_toc({{"one", "1", static_cast<int32_t>(data.size()), 0}});
    properties_put_string_dup(&toc->_buffer[0], SEGMENT_DAT_FILE_KEY, files_.file("one.dat").c_str());
    net_stream_save_modified_toc(s.get(), toc.get());

    std::string got;
    uint8_t tag = 0;
    ASSERT_EQ(read(s.get(), got, tag), 16384);  // its poll connected
    ASSERT_TRUE(gw->log_shows("session 1: endpoint connected"));
    ASSERT_EQ(read(s.get(), got, tag), 16384);
    ask(SIGUSR2);
    EXPECT_EQ(read(s.get(), got, tag), NET_STREAM_PAUSED);
    EXPECT_EQ(tag, UKO_BLOCK_TAG_PAUSE);
    EXPECT_EQ(read(s.get(), got, tag), 16384);  // nothing of the file was skipped
    ask(SIGUSR1);
    EXPECT_EQ(read(s.get(), got, tag), NET_STREAM_CANCELLED);
    EXPECT_EQ(tag, UKO_BLOCK_TAG_CANCEL);
    int32_t n;
    while ((n = read(s.get(), got, tag)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == data);
    EXPECT_NO_THROW(net_stream_close(s.release()));
}

// A network stream receives the cancel or pause in the gateway's stream:
// its read returns it after the data that came before it.
TEST_F(StreamControl, NetworkReadEndsWithASignalledCancelOrPause) {
    for (auto [sig, result] : {std::pair{SIGUSR1, NET_STREAM_CANCELLED}, std::pair{SIGUSR2, NET_STREAM_PAUSED}}) {
        SCOPED_TRACE(sig);
        start({"--rate", "200k"});
        Key key = Key::of(STREAM_NETWORK, 0, "D1");
        StreamPtr s(net_stream_open(key.get()));
        ASSERT_TRUE(s);
        TocPtr toc = make_toc({{"one", "1", static_cast<int32_t>(data.size()), 0}});
        net_stream_save_modified_toc(s.get(), toc.get());
        std::string got;
        uint8_t tag = 0;
        ASSERT_GT(read(s.get(), got, tag), 0);
        ask(sig);
        int32_t n;
        while ((n = read(s.get(), got, tag)) > 0) {
        }
        EXPECT_EQ(n, result);
        EXPECT_EQ(tag, -result);
        EXPECT_LT(got.size(), data.size());
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
        EXPECT_NO_THROW(net_stream_close(s.release()));
        EXPECT_EQ(gw->stop(), 0);
    }
}

// The natural loop of the C++ interface reads the stream to its end, so the
// upload that follows goes out on the same connection: the gateway sees one
// session, receives every octet and stores the upload, and refuses no
// frame.
TEST_F(StreamControl, AReceiveAndTheUploadAfterItShareOneConnection) {
    std::filesystem::create_directory(files_.file("uploads"));
    write_bytes(files_.file("dist/two"), "second segment");
    start({"--uploads", files_.file("uploads")});
    fanout2::TableOfContents toc;
    toc.add("one", "1", static_cast<int64_t>(data.size()));
    toc.add("two", "1", 14);
    std::string got;
    fanout2::Stream stream(fanout2::OwnedStreamKey::network("D1"));
    stream.hand_over(toc);
    for (auto& [segment, blocks] : stream.segments())
        for (const fanout2::Block& block : blocks) got.append(block.data(), block.size());
    EXPECT_EQ(got, data + "second segment");
    stream.write_begin();
    stream.write(std::string_view("result"));
    stream.write_end();
    stream.close();
    ASSERT_TRUE(gw->log_shows("session 1: upload stored: " + files_.file("uploads/session-1-upload-1")));
    EXPECT_EQ(gw->stop(), 0);
    const std::string log = gw->log();
    EXPECT_EQ(log.find("session 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
}

// Uploads with the gateway's window (8 blocks by default) of 16 KiB
// blocks: stored byte for byte. A block the gateway fails, with others
// behind it in flight, ends that upload with the failure and nothing else:
// the next upload goes on the same connection. An upload that a stream
// leaves without its end, blocks in flight, leaves no answer behind for the
// next one, which goes out on a new connection.
TEST_F(StreamControl, UploadsWithBlocksInFlight) {
    std::filesystem::create_directory(files_.file("uploads"));
    start({"--uploads", files_.file("uploads"), "--upload-block", "16k", "--fail-upload-after", "50000",
           "--fault-sessions", "1"});
    const std::string result = random_bytes(300000, 2);
    write_bytes(files_.file("result"), result);
    const auto stored = [&](const std::string& name) { return read_bytes(files_.file("uploads/" + name)); };
    Key key = Key::of(STREAM_NETWORK, 0, "D1");
    {
        StreamPtr s(net_stream_open(key.get()));
        EXPECT_EQ(net_stream_send_file(s.get(), files_.file("result").c_str(), 0), -261);
        ASSERT_TRUE(gw->log_shows("session 1: upload failed after 49152 octets, as asked"));
        EXPECT_EQ(net_stream_send_file(s.get(), files_.file("result").c_str(), 0), 0);
        ASSERT_TRUE(gw->log_shows("session 1: upload stored"));
        EXPECT_TRUE(stored("session-1-upload-1") == result);

        ASSERT_EQ(net_stream_write_begin(s.get()), 0);
        EXPECT_EQ(net_stream_write(s.get(), result.data(), 100000), 100000);
    }
    StreamPtr s(net_stream_open(key.get()));
    EXPECT_EQ(net_stream_send_file(s.get(), files_.file("result").c_str(), 1000), 0);
    ASSERT_TRUE(gw->log_shows("session 2: upload stored"));
    EXPECT_TRUE(stored("session-2-upload-1") == result.substr(1000));
    EXPECT_TRUE(gw->log_shows("session 1: the endpoint closed")) << gw->log();
    EXPECT_EQ(gw->log().find("malformed"), std::string::npos) << gw->log();
}

}  // namespace
}  // namespace fanout2_test
