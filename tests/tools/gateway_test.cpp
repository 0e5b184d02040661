// The socket channel against a real fanout2-gateway process, each test
// over every transport: a Unix socket in a temporary directory, TCP on
// the IPv4 loopback and, where the machine has one, on the IPv6 loopback.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <uko/channel.h>
#include <uko/memory.h>

#include "file_bytes.hpp"
#include "gateway_process.hpp"
#include "scripted_peer.hpp"
#include "temp_dir.hpp"
#include "toc_octets.hpp"
#include "uko/gateway_wire.hpp"

namespace {

using fanout2::test::frame;
using fanout2::test::GatewayProcess;
using fanout2::test::operator+;  // NOLINT(misc-unused-using-decls): used, on std::vector operands
using fanout2::test::octet_list;
using fanout2::test::toc_octets;
using fanout2::test::wait_until;
using fanout2_test::read_file;
using fanout2_test::TempDir;
namespace wire = uko::wire;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// What one receive of a stream gave: the data of each segment in order, and
// the result that ended the reading (0 after the stream's end).
struct Received {
    std::vector<std::string> segments;
    std::string partial;  // data of a segment the stream broke off in
    int32_t last = 0;
    uint8_t control = 0;  // tag of a control block that ended it
};

// Receives `expected` segments and the end of the stream.
Received receive(std::size_t expected, std::vector<uint8_t>* toc) {
    Received r;
    QRV_Types_OctetList list{};
    if (toc) list = octet_list(*toc);
    const QRV_Types_OctetList* first = toc ? &list : nullptr;
    while (r.segments.size() <= expected) {
        void* block = nullptr;
        int32_t n = ep_fanout_recv(&block, first);
        first = nullptr;
        if (n < 0) {
            r.last = n;
            return r;
        }
        if (n == 0) {
            if (r.segments.size() == expected) return r;  // the end of the stream
            r.segments.push_back(std::move(r.partial));
            r.partial.clear();
            continue;
        }
        const auto* b = static_cast<const uint8_t*>(block);
        if (b[0] != UKO_BLOCK_TAG_DATA) {
            r.control = b[0];
            r.last = -b[0];
            mg_free(block);
            return r;
        }
        r.partial.append(reinterpret_cast<const char*>(b + 1), static_cast<std::size_t>(n - 1));
        mg_free(block);
    }
    return r;
}

// Whether this machine can listen on the IPv6 loopback.
bool ipv6_loopback() {
    wire::Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    return s.valid() && ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// The parameter: the transport's name.
class Gateway : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "tcp6" && !ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
        std::filesystem::create_directory(dist());
        std::filesystem::create_directory(uploads());
        data = {random_bytes(300000, 1), "", random_bytes(70001, 2)};
        names = {"alpha", "empty", "gamma"};
        for (std::size_t i = 0; i < data.size(); ++i)
            std::ofstream(dist() + "/" + names[i], std::ios::binary) << data[i];
        ::setenv("UKO_GATEWAY_TIMEOUT", "5000", 1);
    }
    void TearDown() override {
        uko_channel_install(nullptr, nullptr);
        ::unsetenv("UKO_GATEWAY");
    }
    bool unix_socket() const { return GetParam() == "unix"; }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--dir", dist(), "--uploads", uploads(), "--block-size", "16k"});
        const std::string listen = GetParam() == "tcp4" ? "127.0.0.1:0" : GetParam() == "tcp6" ? "[::1]:0" : "";
        gw = std::make_unique<GatewayProcess>(FANOUT2_GATEWAY, tmp.str(), args, listen);
        if (!unix_socket()) {
            EXPECT_EQ(gw->address().rfind(GetParam() == "tcp4" ? "127.0.0.1:" : "[::1]:", 0), 0u);
        }
        ::setenv("UKO_GATEWAY", gw->address().c_str(), 1);
        uko_channel_install(nullptr, nullptr);  // the channel reads the setting again
    }
    std::vector<uint8_t> table(int32_t alpha_offset = 0) {
        return toc_octets({{names[0], alpha_offset, static_cast<int32_t>(data[0].size())},
                           {names[1], 0, 0},
                           {names[2], 0, static_cast<int32_t>(data[2].size())}});
    }
    std::string dist() const { return tmp.file("dist"); }
    std::string uploads() const { return tmp.file("uploads"); }

    TempDir tmp;
    std::vector<std::string> data, names;
    std::unique_ptr<GatewayProcess> gw;
};

TEST_P(Gateway, SendsTheTableByteForByteAndSkipsCompleteSegments) {
    start();
    auto toc = table();
    Received r = receive(2, &toc);  // "empty" is complete at 0 of 0
    ASSERT_EQ(r.last, 0);
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_TRUE(r.segments[0] == data[0]);
    EXPECT_TRUE(r.segments[1] == data[2]);
    void* block = nullptr;
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), 0);  // after the end: still the end
    EXPECT_TRUE(gw->log_shows("segment empty complete at the endpoint (0 octets), skipped"));

    // Without a table, the whole distribution by name (the empty file skipped).
    uko_channel_install(nullptr, nullptr);
    Received all = receive(2, nullptr);
    ASSERT_EQ(all.last, 0);
    EXPECT_TRUE(all.segments.at(0) == data[0] && all.segments.at(1) == data[2]);
    EXPECT_EQ(gw->stop(), 0);
    if (unix_socket()) {
        EXPECT_FALSE(std::filesystem::exists(gw->socket()));  // removed at the end
    }
}

TEST_P(Gateway, ResumesFromTheCheckpointAfterADroppedConnection) {
    start({"--drop-after", "100000", "--fault-sessions", "1"});
    auto toc = table();
    Received first = receive(2, &toc);
    EXPECT_EQ(first.last, UKO_CHANNEL_ECLOSED);
    ASSERT_EQ(first.partial.size(), 100000u);  // everything sent before the drop arrives
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), UKO_CHANNEL_ECLOSED);  // no table: the stream cannot go on
    EXPECT_EQ(block, nullptr);

    auto resume = table(static_cast<int32_t>(first.partial.size()));
    Received rest = receive(2, &resume);
    ASSERT_EQ(rest.last, 0);
    EXPECT_TRUE(first.partial + rest.segments.at(0) == data[0]);  // nothing lost, nothing twice
    EXPECT_TRUE(rest.segments.at(1) == data[2]);
    EXPECT_TRUE(gw->log_shows("session 1: dropped the connection after 100000 data octets"));
    EXPECT_TRUE(gw->log_shows("session 2: sent segment alpha from 100000 to 300000 (200000 octets)"));
    // The counts of every session, and what each request asked for: an
    // endpoint's sessions add up to what it lacked, nothing twice.
    EXPECT_TRUE(gw->log_shows("session 1: receive request, table of 3 segments (" + std::to_string(toc.size()) +
                              " octets), 370001 octets to send"));
    EXPECT_TRUE(gw->log_shows("session 1: closed; 100000 data octets sent, 0 upload octets received"));
    EXPECT_TRUE(gw->log_shows("session 2: receive request, table of 3 segments (" + std::to_string(resume.size()) +
                              " octets), 270001 octets to send"));
    uko_channel_install(nullptr, nullptr);  // the endpoint closes: the session's counts are told
    EXPECT_TRUE(gw->log_shows("session 2: closed; 270001 data octets sent, 0 upload octets received"));
    const std::string peer = unix_socket()          ? "session 1: endpoint connected\n"
                             : GetParam() == "tcp4" ? "session 1: endpoint connected from 127.0.0.1:"
                                                    : "session 1: endpoint connected from [::1]:";
    EXPECT_TRUE(gw->log_shows(peer));
}

// The table it saves names every file with its size and checksum, and the
// --corrupt fault flips one octet of one segment, as often as asked.
TEST_P(Gateway, SavesItsTableWithChecksumsAndFlipsAnOctetOnRequest) {
    if (!unix_socket()) GTEST_SKIP() << "the transport does not matter here";
    const std::string saved = tmp.file("dist.itc");
    start({"--save-toc", saved, "--segment-version", "7", "--corrupt", "gamma@70000", "--corrupt-times", "1"});
    fanout_init();
    Properties file{};
    properties_load_improved(&file, saved.c_str());
    const PropertiesList* listed = properties_get_properties_list(&file, JOB_TOC_KEY);
    ASSERT_EQ(listed->_length, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const Properties* p = &listed->_buffer[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(std::string(properties_get_string(p, SEGMENT_ID_KEY)), names[i]);  // by name
        EXPECT_EQ(std::string(properties_get_string(p, SEGMENT_VERSION_KEY)), "7");
        EXPECT_EQ(properties_get_long(p, SEGMENT_SIZE_KEY), static_cast<int32_t>(data[i].size()));
        const QRV_Types_OctetList* checksum = properties_get_OctetList(p, SEGMENT_CHECKSUM_KEY);
        uint8_t digest[FANOUT2_CHECKSUM_SIZE];
        ASSERT_EQ(fanout2_checksum_file((dist() + "/" + names[i]).c_str(), digest).code, PAL_SUCCESS);
        EXPECT_EQ(fanout2_checksum_check(checksum, digest), FANOUT2_CHECKSUM_MATCH);
    }
    properties_delete(&file);

    auto toc = table();
    Received first = receive(2, &toc);
    ASSERT_EQ(first.last, 0);
    EXPECT_TRUE(first.segments.at(0) == data[0]);
    std::string flipped = data[2];
    flipped[70000] = static_cast<char>(flipped[70000] ^ 0xff);
    EXPECT_TRUE(first.segments.at(1) == flipped);
    EXPECT_TRUE(gw->log_shows("session 1: sent octet 70000 of segment gamma with its bits inverted"));
    uko_channel_install(nullptr, nullptr);
    Received second = receive(2, &toc);  // once only
    ASSERT_EQ(second.last, 0);
    EXPECT_TRUE(second.segments.at(1) == data[2]);
}

TEST_P(Gateway, CancelAndPauseEndTheStreamWithTheirBlock) {
    for (auto [option, tag] :
         {std::pair{"--cancel-after", UKO_BLOCK_TAG_CANCEL}, std::pair{"--pause-after", UKO_BLOCK_TAG_PAUSE}}) {
        SCOPED_TRACE(option);
        start({option, "40000"});
        auto toc = table();
        Received r = receive(2, &toc);
        EXPECT_EQ(r.control, tag);
        EXPECT_EQ(r.partial.size(), 40000u);
        EXPECT_TRUE(data[0].compare(0, 40000, r.partial) == 0);
        // The control block ended the request; a new request on the same
        // session, from the checkpoint, is served.
        auto rest = table(40000);
        Received again = receive(2, &rest);
        EXPECT_EQ(again.last, 0);
        EXPECT_TRUE(r.partial + again.segments.at(0) == data[0]);
        EXPECT_TRUE(gw->log_shows("session 1: sent segment alpha from 40000 to 300000"));
        EXPECT_EQ(gw->stop(), 0);
        gw.reset();
    }
}

TEST_P(Gateway, PollFindsAControlBlockWithoutBlocking) {
    start({"--control-on-connect", "pause"});
    void* block = nullptr;
    int32_t r = 0;
    ASSERT_TRUE(wait_until([&] { return (r = ep_fanout_poll(&block)) != 0; }));
    ASSERT_EQ(r, 1);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], 3);
    mg_free(block);
    EXPECT_EQ(ep_fanout_poll(&block), 0);  // nothing more waiting: returns at once
    EXPECT_EQ(block, nullptr);
}

// A pause that a poll finds in the middle of a stream ends the request as a
// received one does: the data that came before it is still received, and
// the resume goes out on the same session at once (no wait for frames that
// never come, no new connection).
TEST_P(Gateway, PollFindsAPauseMidStreamAndKeepsTheDataBeforeIt) {
    start({"--pause-after", "40000"});
    auto toc = table();
    QRV_Types_OctetList list = octet_list(toc);
    void* block = nullptr;
    int32_t n = ep_fanout_recv(&block, &list);
    ASSERT_GT(n, 1);
    std::string got(static_cast<char*>(block) + 1, static_cast<std::size_t>(n - 1));
    mg_free(block);
    ASSERT_TRUE(gw->log_shows("session 1: sent a pause block after 40000 data octets"));
    int32_t r = 0;
    ASSERT_TRUE(wait_until([&] { return (r = ep_fanout_poll(&block)) != 0; }));
    ASSERT_EQ(r, 1);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], 3);
    mg_free(block);
    while (got.size() < 40000) {
        ASSERT_GT(n = ep_fanout_recv(&block, nullptr), 1);
        EXPECT_EQ(static_cast<uint8_t*>(block)[0], 1);
        got.append(static_cast<char*>(block) + 1, static_cast<std::size_t>(n - 1));
        mg_free(block);
    }
    EXPECT_TRUE(data[0].compare(0, got.size(), got) == 0);
    auto rest = table(static_cast<int32_t>(got.size()));
    Received again = receive(2, &rest);
    ASSERT_EQ(again.last, 0);
    EXPECT_TRUE(got + again.segments.at(0) == data[0]);
    EXPECT_TRUE(gw->log_shows("session 1: sent segment alpha from 40000 to 300000"));
    EXPECT_EQ(gw->log().find("session 2"), std::string::npos);
}

TEST_P(Gateway, StoresAnUploadByteForByteAndRefusesOnRequest) {
    start({"--upload-block", "1000"});
    void* h = ecp_get_ipc_handle();
    ASSERT_NE(h, nullptr);
    int32_t session = ep_session_id();
    EXPECT_EQ(session, 1);
    uko_methstat st{};
    uko_ack ack{};
    ASSERT_EQ(send_methstat(h, UKO_MSG_UPLOAD_BEGIN, &st), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    ASSERT_EQ(ack.status, 1000);
    std::string result = random_bytes(2500, 3);
    for (std::size_t at = 0; at < result.size(); at += 1000) {
        std::size_t n = std::min<std::size_t>(1000, result.size() - at);
        ASSERT_EQ(net_send_protected(h, result.data() + at, static_cast<int32_t>(n), UKO_MSG_DATA, session), 0);
        ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
        EXPECT_EQ(ack.status, 0);
    }
    ASSERT_EQ(net_send_protected(h, nullptr, 0, UKO_MSG_UPLOAD_END, session), 0);
    std::string stored = uploads() + "/session-1-upload-1";
    ASSERT_TRUE(gw->log_shows("upload stored: " + stored + " (2500 octets)"));
    EXPECT_TRUE(read_file(stored) == result);
    iom_close(h);
    EXPECT_EQ(gw->stop(), 0);

    start({"--refuse-upload", "-7"});
    h = ecp_get_ipc_handle();
    ASSERT_EQ(send_methstat(h, UKO_MSG_UPLOAD_BEGIN, &st), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    EXPECT_EQ(ack.status, -7);
    EXPECT_EQ(net_send_protected(h, nullptr, 0, UKO_MSG_UPLOAD_END, ep_session_id()), 0);
    EXPECT_TRUE(gw->log_shows("session 1: upload refused with status -7"));
}

// An upload while a stream is still arriving leaves that stream: it goes
// out on a new connection (a new session) and is stored.
TEST_P(Gateway, AnUploadInTheMiddleOfAStreamGoesOnANewConnection) {
    start({"--rate", "1m"});
    auto toc = table();
    QRV_Types_OctetList list = octet_list(toc);
    void* block = nullptr;
    ASSERT_GT(ep_fanout_recv(&block, &list), 0);
    mg_free(block);
    void* h = ecp_get_ipc_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ep_session_id(), 2);
    uko_methstat st{};
    uko_ack ack{};
    ASSERT_EQ(send_methstat(h, UKO_MSG_UPLOAD_BEGIN, &st), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    EXPECT_GT(ack.status, 0);
    ASSERT_EQ(net_send_protected(h, "result", 6, UKO_MSG_DATA, 2), 0);
    ASSERT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    EXPECT_EQ(ack.status, 0);
    ASSERT_EQ(net_send_protected(h, nullptr, 0, UKO_MSG_UPLOAD_END, 2), 0);
    ASSERT_TRUE(gw->log_shows("session 2: upload stored: " + uploads() + "/session-2-upload-1 (6 octets)"));
    EXPECT_TRUE(gw->log_shows("session 1: the endpoint closed early"));
}

TEST_P(Gateway, RefusesABadRequestAndKeepsServing) {
    start();
    std::vector<uint8_t> garbage = {0, 0, 0, 9, 1, 2, 3};  // a table that does not decode
    Received bad = receive(2, &garbage);
    EXPECT_EQ(bad.last, UKO_CHANNEL_EREFUSED);
    EXPECT_TRUE(gw->log_shows("session 1: request refused: malformed table of contents"));

    auto missing = toc_octets({{"../etc/passwd", 0, 10}});
    EXPECT_EQ(receive(1, &missing).last, UKO_CHANNEL_EREFUSED);
    EXPECT_TRUE(gw->log_shows("does not name a file of the distribution"));

    auto toc = table();
    Received good = receive(2, &toc);  // the next endpoint is served
    EXPECT_EQ(good.last, 0);
    EXPECT_TRUE(good.segments.at(0) == data[0]);
}

// Connects as a raw endpoint, sends `octets` and, when `half_close`, ends
// its side for writing; what the gateway sent until it closed.
std::string raw_session(const std::string& address, const std::vector<uint8_t>& octets, bool half_close) {
    std::string why;
    wire::Socket s = wire::connect_to(wire::parse_address(address), 5000, why);
    EXPECT_TRUE(s.valid()) << why;
    EXPECT_EQ(wire::write_all(s.get(), octets.data(), octets.size(), 5000), wire::Io::ok);
    if (half_close) ::shutdown(s.get(), SHUT_WR);
    std::string got;
    char buffer[4096];
    for (;;) {
        if (wire::wait_for(s.get(), POLLIN, 10000) != wire::Io::ok) {
            ADD_FAILURE() << "the gateway kept the connection open";
            break;
        }
        ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::vector<uint8_t> word(uint32_t w) {
    std::vector<uint8_t> p(4);
    wire::put32(p.data(), w);
    return p;
}

// Endpoints that break the protocol: the gateway refuses each frame with a
// line, closes that connection only (within its timeout for a stalled one)
// and goes on serving the endpoint streaming meanwhile and the next one.
TEST_P(Gateway, RefusesMalformedFramesAndKeepsServing) {
    start({"--timeout", "300", "--rate", "1m", "--fault-sessions", "0"});
    auto gateway_descriptors = [&] {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(gw->pid()) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    const int idle = gateway_descriptors();
    // An endpoint receiving all along, in another process.
    pid_t streaming = ::fork();
    ASSERT_GE(streaming, 0);
    if (streaming == 0) {
        uko_channel_install(nullptr, nullptr);
        auto toc = table();
        Received r = receive(2, &toc);
        ::_exit(r.last == 0 && r.segments.size() == 2 && r.segments[0] == data[0] ? 0 : 1);
    }
    ASSERT_TRUE(gw->log_shows("receive request, table of 3 segments"));
    const auto hello = frame(wire::kHello, 4, word(wire::kVersion));
    const auto upload_begin = [](uint32_t session) {
        return frame(wire::kUploadBegin, 32, word(session) + std::vector<uint8_t>(28));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> octets;
        bool half_close;
        const char* logged;
        bool own_session = false;  // octets 20 to 23 become the connection's session
    };
    const std::vector<Case> cases = {
        {"garbage",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
         true,
         "malformed frame refused: type 1195725856 with 790644820 octets; connection closed"},
        {"a frame before the hello", frame(wire::kRequest, 4, word(0)), true,
         "malformed frame refused: expected hello first; connection closed"},
        {"a frame above the maximum", hello + frame(wire::kRequest, wire::kMaxPayload + 1), true,
         "malformed frame refused: type 3 with 1048581 octets; connection closed"},
        {"a length of 4 GiB", hello + frame(wire::kData, 0xffffffffu), true,
         "malformed frame refused: type 11 with 4294967295 octets; connection closed"},
        {"a request without its flag", hello + frame(wire::kRequest, 2, {0, 0}), true,
         "malformed frame refused: type 3 with 2 octets; connection closed"},
        {"a truncated frame, then the close", hello + frame(wire::kRequest, 100, {0, 0, 0, 1}), true,
         "malformed frame refused: truncated frame (100 octets announced); connection closed"},
        {"a truncated header, then the close", hello + std::vector<uint8_t>{0, 0, 0}, true,
         "malformed frame refused: truncated header; connection closed"},
        {"a truncated frame, then silence", hello + frame(wire::kRequest, 100, {0, 0, 0, 1}), false,
         "no progress while reading a frame; connection closed"},
        {"another protocol version", frame(wire::kHello, 4, word(7)), false, "protocol version 7 refused"},
        {"a request flag of 2", hello + frame(wire::kRequest, 4, word(2)), true,
         "malformed frame refused: request flag 2; connection closed"},
        {"a frame only gateways send", hello + frame(wire::kBlock, 1, {1}), true,
         "malformed frame refused: a 4 frame is not sent by endpoints; connection closed"},
        {"message 11 outside an upload", hello + frame(wire::kData, 5, word(0) + std::vector<uint8_t>{7}), true,
         "malformed frame refused: message 11 outside an upload; connection closed", true},
        {"an upload of another session", hello + upload_begin(999), true,
         "malformed frame refused: session 999 is not this connection's; connection closed"},
    };
    uint32_t session = 1;  // the streaming endpoint's
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ++session;
        if (c.own_session) wire::put32(c.octets.data() + 20, session);
        std::string answer = raw_session(gw->address(), c.octets, c.half_close);
        EXPECT_TRUE(gw->log_shows(c.logged)) << gw->log();
        if (std::string(c.name) == "another protocol version") {
            // The refusal says why: a fail frame with -260.
            auto fail = frame(wire::kFail, 4, word(static_cast<uint32_t>(UKO_CHANNEL_EPROTOCOL)));
            EXPECT_TRUE(answer == std::string(fail.begin(), fail.end()));
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(streaming, &status, 0), streaming);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Every refused connection was closed: the gateway holds no more than it
    // held idle (the first count may have caught a descriptor it was about
    // to close, so fewer is fine; more is a connection left open).
    EXPECT_TRUE(wait_until([&] { return gateway_descriptors() <= idle; })) << gateway_descriptors() << " " << idle;
    auto toc = table();
    Received next = receive(2, &toc);
    EXPECT_EQ(next.last, 0);
    EXPECT_TRUE(next.segments.at(1) == data[2]);
}

TEST_P(Gateway, EndpointThatClosesEarlyIsLoggedAndOthersAreServed) {
    start({"--rate", "2m"});
    auto toc = table();
    QRV_Types_OctetList list = octet_list(toc);
    void* block = nullptr;
    ASSERT_GT(ep_fanout_recv(&block, &list), 0);
    mg_free(block);
    iom_close(ecp_get_ipc_handle());  // closes the connection mid-stream
    EXPECT_TRUE(gw->log_shows("session 1: the endpoint closed early"));
    Received r = receive(2, &toc);
    EXPECT_EQ(r.last, 0);
    EXPECT_TRUE(r.segments.at(1) == data[2]);
}

// Several endpoints (processes) at once, and one after another.
TEST_P(Gateway, ServesSeveralEndpoints) {
    for (bool sequential : {false, true}) {
        SCOPED_TRACE(sequential ? "sequential" : "at once");
        std::vector<std::string> args = {"--sessions", "3"};
        if (sequential) args.push_back("--sequential");
        start(args);
        std::vector<pid_t> children;
        for (int i = 0; i < 3; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                uko_channel_install(nullptr, nullptr);
                auto toc = table();
                Received r = receive(2, &toc);
                ::_exit(r.last == 0 && r.segments.size() == 2 && r.segments[0] == data[0] && r.segments[1] == data[2]
                            ? 0
                            : 1);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // An ended endpoint closes its connection; three sessions end the gateway.
        EXPECT_EQ(gw->wait(), 0);
        EXPECT_NE(gw->log().find("stopped after 3 sessions"), std::string::npos);
        gw.reset();
    }
}

TEST_P(Gateway, StopsCleanlyOnASignalWithEndpointsConnected) {
    for (int sig : {SIGINT, SIGTERM}) {
        start({"--rate", "100k"});
        auto toc = table();
        QRV_Types_OctetList list = octet_list(toc);
        void* block = nullptr;
        ASSERT_GT(ep_fanout_recv(&block, &list), 0);
        mg_free(block);
        int status = gw->stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(gw->log().find("stopped by signal " + std::to_string(sig)), std::string::npos);
        if (unix_socket()) {
            EXPECT_FALSE(std::filesystem::exists(gw->socket()));
        }
        Received rest = receive(2, nullptr);  // the connection is gone: a negative count, no hang
        EXPECT_LT(rest.last, 0);
        gw.reset();
    }
}

}  // namespace

namespace {

// A gateway killed outright: the endpoint gets a negative count, and a new
// gateway takes over (on a Unix socket: the stale socket file).
TEST_P(Gateway, KilledMidStream) {
    start({"--rate", "200k"});
    auto toc = table();
    QRV_Types_OctetList list = octet_list(toc);
    void* block = nullptr;
    ASSERT_GT(ep_fanout_recv(&block, &list), 0);
    mg_free(block);
    int status = gw->stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
    Received rest = receive(2, nullptr);
    EXPECT_EQ(rest.last, UKO_CHANNEL_ECLOSED);
    if (unix_socket()) {
        EXPECT_TRUE(std::filesystem::exists(tmp.file("gw.sock")));
    }
    gw.reset();
    start();
    Received again = receive(2, &toc);
    EXPECT_EQ(again.last, 0);
    EXPECT_TRUE(again.segments.at(0) == data[0]);
}

}  // namespace

namespace {

// The gateway authenticates no one: an address off loopback is refused
// unless the operator says the network is a closed one.
TEST(GatewayListen, AnAddressOffLoopbackNeedsAllowRemote) {
    TempDir tmp;
    std::filesystem::create_directory(tmp.file("dist"));
    GatewayProcess refused(FANOUT2_GATEWAY, tmp.str(), {"--dir", tmp.file("dist")}, "0.0.0.0:0");
    EXPECT_EQ(refused.wait(), 1 << 8);  // exit status 1
    EXPECT_NE(refused.log().find("0.0.0.0:0 is not a loopback address (--allow-remote allows it)"), std::string::npos);

    GatewayProcess open(FANOUT2_GATEWAY, tmp.str(), {"--dir", tmp.file("dist"), "--allow-remote"}, "0.0.0.0:0");
    EXPECT_EQ(open.address().rfind("0.0.0.0:", 0), 0u);
    EXPECT_EQ(open.stop(), 0);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Transports, Gateway, ::testing::Values("unix", "tcp4", "tcp6"),
                         [](const auto& test) { return test.param; });
