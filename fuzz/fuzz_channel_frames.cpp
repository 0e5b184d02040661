// The socket channel's frame reader fed arbitrary bytes by a gateway.
//
// A gateway thread of this program listens on a Unix socket in a temporary
// directory (UKO_GATEWAY names it). For each input it answers the first
// connection with the input's bytes, exactly as they are, then closes its
// side; any further connection in the same input gets nothing. The endpoint
// side runs through the public calls: receives (the first with a table of
// contents) and polls, or the upload (message 20, the acknowledgement,
// message 11 and 23), until a call fails or a bound is reached; then the
// channel is reset (uko_channel_install(NULL, NULL) closes its connection).
//
// What counts as a fault: an overread or leak; a receive or poll result
// that breaks the rules of uko/channel.h (a block placed on a result of 0
// or below, none on a positive one, a count above the largest frame); a
// wait for bytes that never come (the gateway always closes, so every call
// must return promptly: run with -timeout=10).
//
// Input: byte 0 picks the calls (bit 0: receive and poll, or the upload);
// the rest is what the gateway sends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <uko/channel.h>
#include <uko/memory.h>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_channel_frames: %s\n", what);
    std::abort();
}

constexpr int32_t kLargestFrame = (1 << 20) + 4;
constexpr int kMaxCalls = 64;

std::string g_dir, g_socket;
std::mutex g_lock;
std::vector<uint8_t> g_feed;  // what the next first connection of an input gets
long g_input = 0;             // the input being run
long g_served = -1;           // the last input whose bytes were sent

void serve(int listener) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::vector<uint8_t> feed;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            if (g_served != g_input) {
                feed = g_feed;
                g_served = g_input;
            }
        }
        for (std::size_t done = 0; done < feed.size();) {
            const ssize_t n = ::send(fd, feed.data() + done, feed.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }
}

void tear_down() {
    ::unlink(g_socket.c_str());
    ::rmdir(g_dir.c_str());
}

void check_block(int32_t r, void* block, const char* call) {
    if (r > 0 && block == nullptr) fault(call);
    if (r <= 0 && block != nullptr) fault(call);
    if (r > kLargestFrame) fault(call);
    if (block != nullptr) {
        (void)static_cast<volatile uint8_t*>(block)[r - 1];  // the whole count is there
        mg_free(block);
    }
}

void receive() {
    uint8_t toc_octets[] = {0, 0, 0, 1, 'T', 'O', 'C', 0};
    QRV_Types_OctetList toc{sizeof toc_octets, sizeof toc_octets, toc_octets};
    for (int i = 0; i < kMaxCalls; ++i) {
        void* block = nullptr;
        const int32_t r = (i % 3 == 2) ? ep_fanout_poll(&block) : ep_fanout_recv(&block, i == 0 ? &toc : nullptr);
        check_block(r, block, i % 3 == 2 ? "a poll broke the block rules" : "a receive broke the block rules");
        if (r < 0) return;
    }
}

void upload() {
    void* handle = ecp_get_ipc_handle();
    if (handle == nullptr) return;
    (void)ep_session_id();
    uko_methstat record{};
    if (send_methstat(handle, UKO_MSG_UPLOAD_BEGIN, &record) < 0) return;
    for (int i = 0; i < kMaxCalls / 2; ++i) {
        uko_ack ack{};
        const int32_t r = recv_struct(handle, UKO_MSG_ACK, &ack);
        if (r < 0) {
            if (ack.status != r) fault("a failed acknowledgement left another status in the record");
            return;
        }
        const char data[] = "result";
        if (net_send_protected(handle, data, sizeof data, UKO_MSG_DATA, ep_session_id()) < 0) return;
    }
    (void)net_send_protected(handle, nullptr, 0, UKO_MSG_UPLOAD_END, ep_session_id());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_channel.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory");
    g_dir = pattern;
    g_socket = g_dir + "/gw";
    std::atexit(tear_down);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (listener < 0 || g_socket.size() >= sizeof sa.sun_path) fault("no socket");
    std::memcpy(sa.sun_path, g_socket.c_str(), g_socket.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 8) != 0)
        fault("cannot listen");
    std::thread(serve, listener).detach();
    ::setenv("UKO_GATEWAY", g_socket.c_str(), 1);
    ::setenv("UKO_GATEWAY_TIMEOUT", "5000", 1);
    // A peer that closes before its welcome is a case to take, not a
    // gateway to wait for: one connection attempt per call.
    ::setenv("UKO_GATEWAY_RETRY", "0", 1);
    ::setenv("UKO_LOG_LEVEL", "-1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_feed.assign(data + 1, data + size);
        ++g_input;
    }
    if (data[0] & 1) upload();
    else receive();
    uko_channel_install(nullptr, nullptr);  // closes the connection; the next call opens a new one
    return 0;
}
