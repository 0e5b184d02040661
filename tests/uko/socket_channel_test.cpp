// The socket channel against a scripted peer that breaks the protocol: a
// thread on a Unix socket in a temporary directory that sends a welcome (or
// not) and then the case's octets. Every case ends in a negative count,
// within the timeout, with one log line; nothing leaks.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <uko/channel.h>
#include <uko/memory.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "uko/gateway_wire.hpp"

namespace {

namespace wire = uko::wire;
using fanout2_test::LogCapture;
using fanout2_test::TempDir;

std::vector<uint8_t> frame(uint32_t type, uint32_t length, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> f(8 + payload.size());
    wire::put32(f.data(), type);
    wire::put32(f.data() + 4, length);
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}
std::vector<uint8_t> welcome() {
    std::vector<uint8_t> p(8);
    wire::put32(p.data(), wire::kVersion);
    wire::put32(p.data() + 4, 5);
    return frame(wire::kWelcome, 8, p);
}
std::vector<uint8_t> operator+(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out(a.size() + b.size());
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return out;
}

// Accepts one endpoint, sends `script`, then closes or (hold) keeps the
// connection open and silent until the object ends.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::vector<uint8_t> script, bool hold) {
        sockaddr_un sa{};
        EXPECT_TRUE(wire::unix_address(path, sa));
        listener_ = wire::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        EXPECT_EQ(::pipe(release_), 0);
        thread_ = std::thread([this, script = std::move(script), hold] {
            wire::Socket s(::accept(listener_.get(), nullptr, nullptr));
            if (!s.valid()) return;
            (void)wire::write_all(s.get(), script.data(), script.size(), 5000);
            if (hold) {
                char c;
                [[maybe_unused]] ssize_t r = ::read(release_[0], &c, 1);
            }
        });
    }
    ~ScriptedPeer() {
        char c = 1;
        [[maybe_unused]] ssize_t r = ::write(release_[1], &c, 1);
        thread_.join();
        ::close(release_[0]);
        ::close(release_[1]);
    }

private:
    wire::Socket listener_;
    int release_[2] = {-1, -1};
    std::thread thread_;
};

class SocketChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("UKO_GATEWAY", path.c_str(), 1);
        ::setenv("UKO_GATEWAY_TIMEOUT", "300", 1);
        uko_channel_install(nullptr, nullptr);
    }
    void TearDown() override {
        uko_channel_install(nullptr, nullptr);
        ::unsetenv("UKO_GATEWAY");
        ::unsetenv("UKO_GATEWAY_TIMEOUT");
    }
    TempDir dir;
    std::string path = dir.file("gw.sock");
};

TEST_F(SocketChannel, BrokenPeersGiveANegativeCount) {
    std::vector<uint8_t> block_of_max(wire::kMaxPayload, 9);
    block_of_max[0] = 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> script;
        bool hold;
        int32_t first;  // result of the first receive
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, true, wire::kErrTimeout},
        {"closed before the welcome", {}, false, wire::kErrConnect},
        {"garbage instead of the welcome", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, true, wire::kErrFrame},
        {"a frame above the maximum", welcome() + frame(wire::kBlock, wire::kMaxPayload + 1), true, wire::kErrFrame},
        {"a length word of 4 GiB", welcome() + frame(wire::kBlock, 0xffffffffu), true, wire::kErrFrame},
        {"a block without its tag", welcome() + frame(wire::kBlock, 0), true, wire::kErrFrame},
        {"an unknown frame type", welcome() + frame(99, 0), true, wire::kErrFrame},
        {"a truncated frame, then the close", welcome() + frame(wire::kBlock, 100, {1, 2, 3}), false, wire::kErrClosed},
        {"a truncated frame, then silence", welcome() + frame(wire::kBlock, 100, {1, 2, 3}), true, wire::kErrTimeout},
        {"an acknowledgement instead of a block", welcome() + frame(wire::kAck, 8, std::vector<uint8_t>(8)), true,
         wire::kErrProtocol},
        {"a fail frame with a positive status", welcome() + frame(wire::kFail, 4, {0, 0, 0, 5}), true, wire::kErrProtocol},
        {"a fail frame", welcome() + frame(wire::kFail, 4, {0xff, 0xff, 0xfe, 0xfa}), false, -262},
        {"the peer closes after the welcome", welcome(), false, wire::kErrClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        uko_channel_install(nullptr, nullptr);
        ScriptedPeer peer(path, c.script, c.hold);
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
    }
    // The largest frame the protocol allows is taken.
    ::unlink(path.c_str());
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
