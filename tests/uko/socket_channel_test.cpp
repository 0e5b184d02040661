// The socket channel against a scripted peer that breaks the protocol
// (scripted_peer.hpp): a thread on a Unix socket in a temporary directory
// that sends a welcome (or not) and then the case's octets. Every case ends
// in a negative count, within the timeout, with one log line; nothing leaks
// (neither memory nor a descriptor).
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <uko/channel.h>
#include <uko/memory.h>

#include "log_capture.hpp"
#include "scripted_peer.hpp"
#include "temp_dir.hpp"
#include "uko/gateway_wire.hpp"

namespace {

namespace wire = uko::wire;
using fanout2::test::BrokenPeer;
using fanout2::test::frame;
using fanout2::test::ScriptedPeer;
using fanout2::test::welcome;
using fanout2::test::operator+;  // NOLINT(misc-unused-using-decls): used, on std::vector operands
using fanout2_test::LogCapture;
using fanout2_test::TempDir;

class SocketChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("UKO_GATEWAY", path.c_str(), 1);
        ::setenv("UKO_GATEWAY_TIMEOUT", "300", 1);
        ::setenv("UKO_GATEWAY_RETRY", "0", 1);  // one attempt: each case is that attempt's failure
        uko_channel_install(nullptr, nullptr);
    }
    void TearDown() override {
        uko_channel_install(nullptr, nullptr);
        ::unsetenv("UKO_GATEWAY");
        ::unsetenv("UKO_GATEWAY_TIMEOUT");
        ::unsetenv("UKO_GATEWAY_RETRY");
    }
    TempDir dir;
    std::string path = dir.file("gw.sock");
};

TEST_F(SocketChannel, BrokenPeersGiveANegativeCount) {
    std::vector<uint8_t> block_of_max(wire::kMaxPayload, 9);
    block_of_max[0] = UKO_BLOCK_TAG_DATA;
    for (const BrokenPeer& c : fanout2::test::broken_peers()) {
        SCOPED_TRACE(c.name);
        uko_channel_install(nullptr, nullptr);
        const int descriptors = fanout2::test::open_descriptors();
        auto peer = std::make_unique<ScriptedPeer>(path, c.script, c.hold);
        LogCapture log;
        uint8_t octets[] = {1, 2, 3};
        QRV_Types_OctetList toc{3, 3, octets};
        void* block = reinterpret_cast<void*>(1);
        EXPECT_EQ(ep_fanout_recv(&block, &toc), c.first);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains("uko: gateway channel " + path + ": ", 0));
        // The connection is gone: a stream without its table cannot go on,
        // and nothing waits.
        EXPECT_EQ(ep_fanout_recv(&block, nullptr), UKO_CHANNEL_ECLOSED);
        EXPECT_EQ(ep_fanout_poll(&block), UKO_CHANNEL_ECLOSED);
        EXPECT_EQ(block, nullptr);
        peer.reset();
        EXPECT_EQ(fanout2::test::open_descriptors(), descriptors);
    }
    // The largest frame the protocol allows is taken.
    uko_channel_install(nullptr, nullptr);
    ScriptedPeer peer(path, welcome() + frame(wire::kBlock, wire::kMaxPayload, block_of_max) + frame(wire::kEnd, 0),
                      true);
    void* block = nullptr;
    ASSERT_EQ(ep_fanout_recv(&block, nullptr), static_cast<int32_t>(wire::kMaxPayload));
    EXPECT_EQ(static_cast<uint8_t*>(block)[wire::kMaxPayload - 1], 9);
    mg_free(block);
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), 0);
}

TEST_F(SocketChannel, NoGatewayAtTheAddress) {
    LogCapture log;
    void* block = nullptr;
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), UKO_CHANNEL_ECONNECT);
    EXPECT_EQ(ecp_get_ipc_handle(), nullptr);
    EXPECT_TRUE(log.contains("cannot connect"));

    ::setenv("UKO_GATEWAY", ("/" + std::string(200, 'x')).c_str(), 1);
    uko_channel_install(nullptr, nullptr);
    log.clear();
    EXPECT_EQ(ep_session_id(), -1);
    EXPECT_TRUE(log.contains("the socket path is too long"));
}

// A request or an upload while a stream's frames still arrive goes out on a
// new connection: the frames in flight belong to the old stream. Once the
// stream has ended (its finish, or a control block) the same connection
// carries the next one. The first connection is session 5, the second 6.
TEST_F(SocketChannel, ANewRequestOrUploadNeverSharesAConnectionWithAStreamStillArriving) {
    auto data = [](char c) { return frame(wire::kBlock, 2, {UKO_BLOCK_TAG_DATA, static_cast<uint8_t>(c)}); };
    const auto finish = frame(wire::kFinish, 0);
    const auto cancel = frame(wire::kBlock, 1, {UKO_BLOCK_TAG_CANCEL});
    struct Case {
        const char* what;
        std::vector<uint8_t> first;  // what the first connection sends
        int reads;                   // receives without a table after the first one
        bool upload;                 // then an upload rather than a new request
        int32_t session;             // the session that carries it
    };
    const Case cases[] = {
        {"a request while streaming", welcome(5) + data('a') + data('b'), 0, false, 6},
        {"an upload while streaming", welcome(5) + data('a') + data('b'), 0, true, 6},
        {"a request after the finish", welcome(5) + data('a') + finish + data('c') + finish, 1, false, 5},
        {"a request after a cancel", welcome(5) + data('a') + cancel + data('c') + finish, 1, false, 5},
        {"an upload after the finish", welcome(5) + data('a') + finish, 1, true, 5},
    };
    uint8_t octets[] = {1, 2, 3};
    QRV_Types_OctetList toc{3, 3, octets};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uko_channel_install(nullptr, nullptr);
        ScriptedPeer peer(path, std::vector<std::vector<uint8_t>>{c.first, welcome(6) + data('c') + finish});
        void* block = nullptr;
        ASSERT_EQ(ep_fanout_recv(&block, &toc), 2);
        EXPECT_EQ(static_cast<uint8_t*>(block)[1], 'a');
        mg_free(block);
        for (int i = 0; i < c.reads; ++i) {
            EXPECT_GE(ep_fanout_recv(&block, nullptr), 0);
            mg_free(block);
        }
        if (c.upload) {
            EXPECT_NE(ecp_get_ipc_handle(), nullptr);
        } else {
            ASSERT_EQ(ep_fanout_recv(&block, &toc), 2);
            EXPECT_EQ(static_cast<uint8_t*>(block)[1], 'c') << "a frame of the old stream";
            mg_free(block);
        }
        EXPECT_EQ(ep_session_id(), c.session);
    }
}

// A gateway whose connection the test writes to itself, frame by frame: a
// thread accepts one endpoint, sends the welcome and hands the socket over.
class HandedPeer {
public:
    explicit HandedPeer(const std::string& path) : path_(path) {
        sockaddr_un sa{};
        EXPECT_TRUE(wire::unix_address(path, sa));
        listener_ = wire::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        thread_ = std::thread([this] {
            wire::Socket s(::accept(listener_.get(), nullptr, nullptr));
            const std::vector<uint8_t> hello = welcome();
            (void)wire::write_all(s.get(), hello.data(), hello.size(), 5000);
            connection_.set_value(std::move(s));
        });
    }
    ~HandedPeer() {
        thread_.join();
        ::unlink(path_.c_str());
    }
    HandedPeer(const HandedPeer&) = delete;
    HandedPeer& operator=(const HandedPeer&) = delete;

    // The connection, once the endpoint has connected.
    wire::Socket take() { return connection_.get_future().get(); }

private:
    std::string path_;
    wire::Socket listener_;
    std::promise<wire::Socket> connection_;
    std::thread thread_;
};

// What the endpoint has not read yet of what `s` sent (0 once all is read).
int unread(const wire::Socket& s) {
    int n = -1;
    EXPECT_EQ(::ioctl(s.get(), SIOCOUTQ, &n), 0);
    return n;
}

// Polls keep the frames they read for the next receives, and stop reading
// once they keep 4 MiB, counting each frame with its header: with frames of
// 65536 octets the 64th reaches it, and the 65th waits in the socket until
// the receives have taken the others, in order. Each frame is sent alone,
// so whether a poll read it is known exactly.
TEST_F(SocketChannel, PollsKeepFramesUpToTheirBudgetAndThenReadNoFurther) {
    constexpr uint32_t kPayload = 65536 - wire::kHeaderSize;
    constexpr int kBudget = 4 << 20;
    auto data_frame = [](int index) {
        std::vector<uint8_t> payload(kPayload, 0);
        payload[0] = UKO_BLOCK_TAG_DATA;
        payload[1] = static_cast<uint8_t>(index);
        return frame(wire::kBlock, kPayload, payload);
    };
    auto send_frame = [](const wire::Socket& s, const std::vector<uint8_t>& f) {
        ASSERT_EQ(wire::write_all(s.get(), f.data(), f.size(), 5000), wire::Io::ok);
    };
    HandedPeer peer(path);
    void* block = nullptr;
    ASSERT_EQ(ep_fanout_poll(&block), 0);  // connects: the welcome, nothing waiting
    const wire::Socket s = peer.take();
    ASSERT_EQ(unread(s), 0);

    int kept = 0;
    for (; kept < 80; ++kept) {
        send_frame(s, data_frame(kept));
        ASSERT_EQ(ep_fanout_poll(&block), 0);
        if (unread(s) != 0) break;  // the poll left it in the socket
    }
    EXPECT_GE(kept * 65536, kBudget);
    EXPECT_LT((kept - 1) * 65536, kBudget);
    EXPECT_EQ(ep_fanout_poll(&block), 0) << "a full budget reads nothing";
    EXPECT_NE(unread(s), 0);

    // Nothing kept is lost: every frame comes, in order, then the cancel
    // sent after them.
    send_frame(s, frame(wire::kBlock, 1, {UKO_BLOCK_TAG_CANCEL}));
    for (int i = 0; i <= kept; ++i) {
        ASSERT_EQ(ep_fanout_recv(&block, nullptr), static_cast<int32_t>(kPayload));
        EXPECT_EQ(static_cast<uint8_t*>(block)[1], static_cast<uint8_t>(i));
        mg_free(block);
    }
    ASSERT_EQ(ep_fanout_recv(&block, nullptr), 1);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], UKO_BLOCK_TAG_CANCEL);
    mg_free(block);
}

TEST_F(SocketChannel, UploadCallsCheckTheirHandleAndMessage) {
    ScriptedPeer peer(path, welcome(), true);
    void* h = ecp_get_ipc_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ep_session_id(), 5);
    uko_methstat st{};
    int other = 0;
    EXPECT_EQ(send_methstat(&other, UKO_MSG_UPLOAD_BEGIN, &st), -1);  // not this channel's handle
    EXPECT_EQ(send_methstat(h, 11, &st), -1);
    EXPECT_EQ(net_send_protected(h, "x", 1, UKO_MSG_UPLOAD_END, 5), -1);  // 23 carries nothing
    std::vector<char> big(wire::kMaxPayload);
    EXPECT_EQ(net_send_protected(h, big.data(), static_cast<int32_t>(big.size()), UKO_MSG_DATA, 5), -1);
    uko_ack ack{};
    EXPECT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), UKO_CHANNEL_ETIMEOUT);  // the peer is silent
    EXPECT_EQ(ack.status, UKO_CHANNEL_ETIMEOUT);
}

}  // namespace

namespace {

// A pause the gateway sent while the endpoint waits for an acknowledgement
// (an operator's pause between a stream and its upload): the upload goes
// on, and the next poll finds the pause.
TEST_F(SocketChannel, AControlBlockInAnUploadIsKeptForThePoll) {
    auto ack = [](uint32_t status) {
        std::vector<uint8_t> p(8);
        wire::put32(p.data() + 4, status);
        return frame(wire::kAck, 8, p);
    };
    ScriptedPeer peer(path, welcome() + frame(wire::kBlock, 1, {UKO_BLOCK_TAG_PAUSE}) + ack(4096) + ack(0), true);
    void* h = ecp_get_ipc_handle();
    ASSERT_NE(h, nullptr);
    uko_methstat st{};
    uko_ack reply{};
    ASSERT_EQ(send_methstat(h, UKO_MSG_UPLOAD_BEGIN, &st), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &reply), 0);
    EXPECT_EQ(reply.status, 4096);
    ASSERT_EQ(net_send_protected(h, "result", 6, UKO_MSG_DATA, ep_session_id()), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &reply), 0);
    EXPECT_EQ(reply.status, 0);
    void* block = nullptr;
    ASSERT_EQ(ep_fanout_poll(&block), 1);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], UKO_BLOCK_TAG_PAUSE);
    mg_free(block);
    EXPECT_EQ(ep_fanout_poll(&block), 0);
    EXPECT_EQ(block, nullptr);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// The waits announced by the lines of attempts that failed and were tried
// again ("...; trying again in N ms"), in order.
std::vector<long> retry_waits(const LogCapture& log) {
    std::vector<long> waits;
    const std::string mark = "; trying again in ";
    for (const auto& [level, text] : log.lines()) {
        std::size_t at = text.find(mark);
        if (at == std::string::npos) continue;
        EXPECT_EQ(level, 1) << text;
        waits.push_back(std::stol(text.substr(at + mark.size())));
    }
    return waits;
}

// A stream that starts while its gateway is not there yet waits for it:
// attempts spaced by waits that grow from about 100 ms, each one drawn
// between half its bound and the whole.
TEST_F(SocketChannel, AStreamWaitsForAGatewayThatComesLater) {
    ::setenv("UKO_GATEWAY_RETRY", "5000", 1);
    uko_channel_install(nullptr, nullptr);
    std::unique_ptr<ScriptedPeer> peer;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        peer = std::make_unique<ScriptedPeer>(path, welcome() + frame(wire::kFinish, 0), true);
    });
    LogCapture log;
    void* block = nullptr;
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), 0);  // the finish of the stream
    later.join();
    EXPECT_FALSE(log.contains("", 0));  // no failure told: it connected
    std::vector<long> waits = retry_waits(log);
    ASSERT_GE(waits.size(), 3u);
    long bound = 100;
    for (long w : waits) {
        EXPECT_GE(w, bound / 2);
        EXPECT_LE(w, bound);
        bound = std::min(2 * bound, 5000L);
    }
}

// The bound is kept: no attempt starts after it, and the last failure is
// told at level 0. Calls that start nothing (a poll) try once.
TEST_F(SocketChannel, ConnectingGivesUpAfterTheRetrySetting) {
    ::setenv("UKO_GATEWAY_RETRY", "600", 1);
    uko_channel_install(nullptr, nullptr);
    LogCapture log;
    void* block = nullptr;
    auto start = Clock::now();
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), wire::kErrConnect);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_GE(retry_waits(log).size(), 2u);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().first, 0);
    EXPECT_NE(log.lines().back().second.find("cannot connect"), std::string::npos);

    log.clear();
    start = Clock::now();
    EXPECT_EQ(ep_fanout_poll(&block), wire::kErrConnect);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(retry_waits(log).empty());
}

// A gateway that answers, but with a refusal or with something else than
// the protocol, is not asked again.
TEST_F(SocketChannel, AnAnsweringGatewayIsNotTriedAgain) {
    ::setenv("UKO_GATEWAY_RETRY", "5000", 1);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> answers = {
        {"a fail frame for the hello", frame(wire::kFail, 4, {0xff, 0xff, 0xfe, 0xfa})},
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}},
        {"another protocol version", frame(wire::kWelcome, 8, {0, 0, 0, 9, 0, 0, 0, 1})},
    };
    for (const auto& [name, script] : answers) {
        SCOPED_TRACE(name);
        uko_channel_install(nullptr, nullptr);
        ScriptedPeer peer(path, script, true);
        LogCapture log;
        void* block = nullptr;
        auto start = Clock::now();
        EXPECT_LT(ep_fanout_recv(&block, nullptr), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(retry_waits(log).empty());
    }
}

}  // namespace
