// Streams over a gateway that breaks the protocol (scripted_peer.hpp): a
// network stream's read gives the channel's negative count within the
// timeout and the stream still closes; a stream served from local files
// polls such a gateway before every block and reads on. Neither leaves
// memory or a descriptor behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <uko/channel.h>

#include "local_sources_support.hpp"
#include "scripted_peer.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

using fanout2::test::BrokenPeer;
using fanout2::test::open_descriptors;
using fanout2::test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

class StreamOverABrokenGateway : public StreamTest {
protected:
    void TearDown() override { uko_channel_install(nullptr, nullptr); }

    CleanSettings clean;
    std::string socket = files_.file("gw.sock");
    ScopedEnv gateway{"UKO_GATEWAY", socket};
    ScopedEnv timeout{"UKO_GATEWAY_TIMEOUT", "300"};
    ScopedEnv once{"UKO_GATEWAY_RETRY", "0"};  // each case is one attempt's failure
};

TEST_F(StreamOverABrokenGateway, NetworkReadFailsInTimeAndTheStreamCloses) {
    for (const BrokenPeer& c : fanout2::test::broken_peers()) {
        SCOPED_TRACE(c.name);
        uko_channel_install(nullptr, nullptr);
        std::filesystem::remove(status_path("D1.fos"));
        const int descriptors = open_descriptors();
        {
            ScriptedPeer peer(socket, c.script, c.hold);
            Key key = Key::of(STREAM_NETWORK, 1, "D1");
            StreamPtr s(net_stream_open(key.get()));
            ASSERT_TRUE(s);
            TocPtr toc = make_toc({{"one", "1", 1000, 0}});
            net_stream_save_modified_toc(s.get(), toc.get());
            void* block = reinterpret_cast<void*>(1);
            const auto start = Clock::now();
            EXPECT_EQ(net_stream_read(s.get(), &block), c.first);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // bounded by the timeout, not a hang
            EXPECT_EQ(block, nullptr);
            // The connection is gone; the stream cannot go on without its table.
            EXPECT_EQ(net_stream_read(s.get(), &block), UKO_CHANNEL_ECLOSED);
            EXPECT_EQ(block, nullptr);
            EXPECT_NO_THROW(net_stream_close(s.release()));
            StatusFile status(status_path("D1.fos"));
            EXPECT_EQ(status.flag("err"), true);
            EXPECT_EQ(status.flag("close"), true);
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST_F(StreamOverABrokenGateway, FileReadsGoOnAndTheFailureIsToldOnce) {
    const std::string data(5 * 16384 + 100, 'd');
    write_bytes(files_.file("one.dat"), data);
    for (const BrokenPeer& c : fanout2::test::broken_peers()) {
        SCOPED_TRACE(c.name);
        uko_channel_install(nullptr, nullptr);
        const int descriptors = open_descriptors();
        {
            ScriptedPeer peer(socket, c.script, c.hold);
            LogCapture log;
            Key key = Key::of(STREAM_LOCAL_CD, 0, "D1");
            StreamPtr s(net_stream_open(key.get()));
            ASSERT_TRUE(s);
            TocPtr toc = make_toc({{"one", "1", static_cast<int32_t>(data.size()), 0}});
            properties_put_string_dup(&toc->_buffer[0], SEGMENT_DAT_FILE_KEY, files_.file("one.dat").c_str());
            net_stream_save_modified_toc(s.get(), toc.get());
            std::string got;
            void* block = nullptr;
            for (int32_t n; (n = net_stream_read(s.get(), &block)) > 0;) {
                got.append(static_cast<const char*>(block), static_cast<std::size_t>(n));
                net_stream_free_buffer(s.get(), block);
            }
            EXPECT_TRUE(got == data);
            int lines = 0;
            for (const auto& [level, text] : log.lines()) lines += text.find("uko: gateway channel") == 0;
            EXPECT_LE(lines, 1);  // none when the poll only kept the frame for a receive
            EXPECT_NO_THROW(net_stream_close(s.release()));
        }
        uko_channel_install(nullptr, nullptr);  // a connection still open is the channel's, closed here
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

}  // namespace
}  // namespace fanout2_test
