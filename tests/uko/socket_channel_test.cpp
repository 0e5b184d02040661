// The socket channel against a scripted peer that breaks the protocol
// (scripted_peer.hpp): a thread on a Unix socket in a temporary directory
// that sends a welcome (or not) and then the case's octets. Every case ends
// in a negative count, within the timeout, with one log line; nothing leaks
// (neither memory nor a descriptor).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using fanout2::test::operator+;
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
    block_of_max[0] = 1;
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
        EXPECT_EQ(ep_fanout_recv(&block, nullptr), wire::kErrClosed);
        EXPECT_EQ(ep_fanout_poll(&block), wire::kErrClosed);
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
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), wire::kErrConnect);
    EXPECT_EQ(ecp_get_ipc_handle(), nullptr);
    EXPECT_TRUE(log.contains("cannot connect"));

    ::setenv("UKO_GATEWAY", ("/" + std::string(200, 'x')).c_str(), 1);
    uko_channel_install(nullptr, nullptr);
    log.clear();
    EXPECT_EQ(ep_session_id(), -1);
    EXPECT_TRUE(log.contains("the socket path is too long"));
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
    EXPECT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), wire::kErrTimeout);  // the peer is silent
    EXPECT_EQ(ack.status, wire::kErrTimeout);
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
    ScriptedPeer peer(path, welcome() + frame(wire::kBlock, 1, {3}) + ack(4096) + ack(0), true);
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
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], 3);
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
