// The socket channel: the gateway channel over a Unix or TCP socket, in the
// framed protocol of gateway_wire.hpp (docs/channel.md). One connection per
// process, opened by the first call that needs the gateway; a call that
// starts a stream or an upload tries again, with growing and jittered
// waits, while the gateway cannot be reached (UKO_GATEWAY_RETRY). Every
// failure of the connection writes one line, closes the socket and comes
// back as a negative count or status; nothing waits longer than the timeout
// for an octet, and no frame above the protocol's maximum is ever allocated.
#include <uko/memory.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "channel.hpp"
#include "gateway_wire.hpp"
#include "log_sink.hpp"

namespace uko {

namespace {

using namespace wire;

struct MgFree {
    void operator()(uint8_t* p) const noexcept { mg_free(p); }
};
using MgBlock = std::unique_ptr<uint8_t, MgFree>;

struct Frame {
    uint32_t type = 0;
    uint32_t length = 0;
    MgBlock payload;  // NULL when length is 0; the block goes to the caller as it is
};

// What poll may keep for later receives, at most: it reads no further.
constexpr std::size_t kQueueBudget = 4u << 20;

// The frames poll read that were not control blocks, for later receives,
// with the octets they take (header included).
class FrameQueue {
public:
    bool empty() const noexcept { return frames_.empty(); }
    std::size_t octets() const noexcept { return octets_; }
    void push(Frame f) {
        octets_ += f.length + kHeaderSize;
        frames_.push_back(std::move(f));
    }
    Frame pop() {
        Frame f = std::move(frames_.front());
        frames_.pop_front();
        octets_ -= f.length + kHeaderSize;
        return f;
    }
    void clear() noexcept {
        frames_.clear();
        octets_ = 0;
    }

private:
    std::deque<Frame> frames_;
    std::size_t octets_ = 0;
};

// Control blocks an upload may keep for the next polls, at most.
constexpr std::size_t kMaxKeptControls = 16;

// A cancel or pause block.
bool control_block(const Frame& f) noexcept {
    return f.type == kBlock &&
           (f.payload.get()[0] == UKO_BLOCK_TAG_CANCEL || f.payload.get()[0] == UKO_BLOCK_TAG_PAUSE);
}

// A setting in milliseconds from `least` to one hour; its default when
// unset, empty or out of range.
int ms_setting(const char* name, int fallback, long least) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < least || v > 3600L * 1000) return fallback;
    return static_cast<int>(v);
}

// How long connecting goes on trying, from the first attempt (0: once).
constexpr int kDefaultRetryMs = 30000;
// The waits between attempts: the first at most 100 ms, each next one at
// most twice the last and never above 5 s; each is drawn between half of
// its bound and the whole, so that endpoints that lost their gateway at one
// instant come back spread out.
constexpr int kFirstRetryWaitMs = 100;
constexpr int kLongestRetryWaitMs = 5000;

// The waits of one round of attempts.
class Backoff {
public:
    explicit Backoff(int limit_ms) : limit_(limit_ms) {}
    // The wait before the next attempt, or none when that attempt would
    // begin after the limit.
    std::optional<std::chrono::milliseconds> next() {
        using namespace std::chrono;
        auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start_);
        std::uniform_int_distribution<int> draw(bound_ / 2, bound_);
        milliseconds wait(draw(random()));
        bound_ = std::min(2 * bound_, kLongestRetryWaitMs);
        if (elapsed + wait > milliseconds(limit_)) return std::nullopt;
        return wait;
    }

private:
    // One generator a process, seeded from the system: endpoints started
    // together draw different waits.
    static std::minstd_rand& random() {
        static std::minstd_rand generator = [] {
            std::seed_seq seed{static_cast<unsigned>(::getpid()),
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                               static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count())};
            return std::minstd_rand(seed);
        }();
        return generator;
    }
    int limit_;
    int bound_ = kFirstRetryWaitMs;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string type_name(uint32_t type) {
    switch (type) {
    case kHello: return "hello";
    case kWelcome: return "welcome";
    case kRequest: return "request";
    case kBlock: return "block";
    case kEnd: return "end";
    case kFinish: return "finish";
    case kFail: return "fail";
    case kUploadBegin: return "message 20";
    case kAck: return "message 21";
    case kData: return "message 11";
    case kUploadEnd: return "message 23";
    default: return "type " + std::to_string(type);
    }
}

class SocketChannel final : public Channel {
public:
    SocketChannel(std::string text, Address address, int timeout_ms, int retry_ms)
        : text_(std::move(text)), address_(std::move(address)), timeout_ms_(timeout_ms), retry_ms_(retry_ms) {}

    int32_t recv(void** block, const QRV_Types_OctetList* toc) override {
        if (toc != nullptr) {
            if (toc->_length > kMaxPayload - 4) return refuse("the table of contents is too large to send");
            // A new stream: frames of one left unfinished are not its own,
            // nor the acknowledgements of an upload left unfinished.
            if (sock_.valid() && (stream_ == Stream::streaming || unanswered_ > 0)) close_connection();
            drop_kept();
            if (int32_t r = connect_if_needed(true, true); r < 0) return r;
            if (int32_t r = request(toc); r < 0) return r;
        } else if (queue_.empty()) {
            if (!sock_.valid() && lost_) return fail(kErrClosed, "the connection was lost; the stream cannot go on");
            if (stream_ == Stream::finished) return 0;
            if (!sock_.valid() || stream_ == Stream::none) {
                if (int32_t r = connect_if_needed(false, true); r < 0) return r;
                if (int32_t r = request(nullptr); r < 0) return r;
            }
        }
        Frame f;
        if (int32_t r = next_frame(f); r < 0) return r;
        switch (f.type) {
        case kBlock:
            // A control block ends the request: nothing more comes for it.
            if (control_block(f)) stream_ = Stream::none;
            *block = f.payload.release();
            return static_cast<int32_t>(f.length);
        case kEnd: return 0;
        case kFinish: stream_ = Stream::finished; return 0;
        case kFail: return failed_by_gateway(f);
        default: return unexpected(f, "a receive");
        }
    }

    // A stream polls before every block it reads: a run of failing polls
    // writes the line of the first one only.
    int32_t poll(void** block) override {
        quiet_ = poll_failing_;
        int32_t r = poll_frames(block);
        quiet_ = false;
        poll_failing_ = r < 0;
        return r;
    }

    // An upload on a connection that still carries a stream would find that
    // stream's frames where it waits for its acknowledgements (a gateway
    // reads nothing while it sends): such a stream is left, as for a new
    // request, and the upload goes out on a new connection.
    void* ipc_handle() override {
        if (sock_.valid() && stream_ == Stream::streaming) {
            close_connection();
            drop_kept();
        }
        return connect_if_needed(true, true) < 0 ? nullptr : this;
    }

    int32_t session_id() override {
        if (!sock_.valid()) {
            if (lost_) return fail(kErrClosed, "the connection was lost");
            if (int32_t r = connect_if_needed(false, false); r < 0) return r;
        }
        return session_;
    }

    int32_t send_methstat(void* handle, int32_t type, const uko_methstat& record) override {
        if (int32_t r = check_upload(handle); r < 0) return r;
        if (type != kUploadBegin) return refuse("send_methstat: message " + std::to_string(type) + " is not sent");
        // An upload left without its end may still have acknowledgements
        // to come: they would be read as the answers of this one. It goes
        // out on a new connection (the control blocks kept for the next
        // polls stay).
        if (unanswered_ > 0) {
            close_connection();
            queue_.clear();
            if (int32_t r = connect_if_needed(true, true); r < 0) return r;
        }
        uint8_t body[28];
        for (std::size_t i = 0; i < 7; ++i) put32(body + 4 * i, static_cast<uint32_t>(record.words[i]));
        return sent_for_answer(send_with_session(kUploadBegin, session_, body, sizeof body));
    }

    int32_t recv_struct(void* handle, int32_t type, uko_ack& record) override {
        if (int32_t r = check_upload(handle); r < 0) return r;
        if (type != kAck) return refuse("recv_struct: message " + std::to_string(type) + " is not received");
        Frame f;
        // A cancel or pause sent before the answer has no place in an
        // upload: it is kept for the next polls.
        for (;;) {
            if (int32_t r = next_frame(f); r < 0) return r;
            if (!control_block(f) || controls_.size() >= kMaxKeptControls) break;
            controls_.push_back(std::move(f.payload));
        }
        if (f.type == kFail) return failed_by_gateway(f);
        if (f.type != kAck) return unexpected(f, "an acknowledgement");
        if (unanswered_ > 0) --unanswered_;
        record.word0 = static_cast<int32_t>(get32(f.payload.get()));
        record.status = static_cast<int32_t>(get32(f.payload.get() + 4));
        return 0;
    }

    int32_t send(void* handle, const void* data, int32_t length, int32_t type, int32_t session) override {
        if (int32_t r = check_upload(handle); r < 0) return r;
        if (type == kData) {
            if (static_cast<uint32_t>(length) > kMaxPayload - 4) return refuse("message 11 too large");
        } else if (type == kUploadEnd) {
            if (length != 0) return refuse("message 23 carries no octets");
        } else {
            return refuse("net_send_protected: message " + std::to_string(type) + " is not sent");
        }
        const int32_t r = send_with_session(static_cast<uint32_t>(type), session, data, static_cast<uint32_t>(length));
        return type == kData ? sent_for_answer(r) : r;
    }

    void close(void* handle) override {
        if (handle != this) {
            refuse("iom_close: not a handle of this channel");
            return;
        }
        close_connection();
        lost_ = false;
        drop_kept();
    }

private:
    enum class Stream { none, streaming, finished };

    int32_t poll_frames(void** block) {
        if (!controls_.empty()) {
            *block = controls_.front().release();
            controls_.pop_front();
            return 1;
        }
        if (!sock_.valid()) {
            if (lost_) return fail(kErrClosed, "the connection was lost");
            if (int32_t r = connect_if_needed(false, false); r < 0) return r;
        }
        while (queue_.octets() < kQueueBudget && readable_now(sock_.get())) {
            Frame f;
            if (int32_t r = read_frame(f); r < 0) return r;
            if (control_block(f)) {
                // It ends the request as a received one does: the frames
                // kept before it are the last of that request.
                if (stream_ == Stream::streaming) stream_ = Stream::none;
                *block = f.payload.release();
                return 1;
            }
            queue_.push(std::move(f));
        }
        return 0;
    }

    void log_line(std::string_view what) {
        failure_ = what;
        if (!quiet_) log::line(0, "uko: gateway channel " + text_ + ": " + failure_);
    }
    // A failure of the call that leaves the connection as it is.
    int32_t refuse(std::string_view what) {
        log_line(what);
        return -1;
    }
    // A failure of the connection: one line, the socket closed.
    int32_t fail(int32_t status, std::string_view what) {
        log_line(what);
        if (sock_.valid()) {
            close_connection();
            lost_ = true;
        }
        return status;
    }
    int32_t failed_by_gateway(const Frame& f) {
        int32_t status = static_cast<int32_t>(get32(f.payload.get()));
        if (status >= 0) return fail(kErrProtocol, "the gateway failed with a status that is not negative");
        return fail(status, "the gateway failed the session with status " + std::to_string(status));
    }
    int32_t unexpected(const Frame& f, std::string_view during) {
        return fail(kErrProtocol, type_name(f.type) + " frame during " + std::string(during));
    }

    void close_connection() noexcept {
        sock_.reset();
        session_ = -1;
        stream_ = Stream::none;
        unanswered_ = 0;
    }

    // Forgets what was read and kept for later: the frames poll kept for
    // receives and the control blocks an upload kept for polls.
    void drop_kept() noexcept {
        queue_.clear();
        controls_.clear();
    }

    // A message 20 or 11 that went out is answered by one message 21.
    int32_t sent_for_answer(int32_t result) noexcept {
        if (result == 0) ++unanswered_;
        return result;
    }

    int32_t check_upload(void* handle) {
        if (handle != this) return refuse("not a handle of this channel");
        if (!sock_.valid()) return fail(kErrClosed, "no connection for the upload");
        return 0;
    }

    // Opens the connection when there is none (a lost one only when
    // `reopen`). A call that starts something (`retry`) tries again while
    // the gateway cannot be reached or closes before its welcome, with
    // growing waits, until UKO_GATEWAY_RETRY has passed: one line at level
    // 1 for each attempt that failed, and the usual line at level 0 for the
    // last. A gateway that answers with a refusal or speaks something else
    // is not tried again.
    int32_t connect_if_needed(bool reopen, bool retry) {
        if (sock_.valid()) return 0;
        if (lost_ && !reopen) return fail(kErrClosed, "the connection was lost");
        Backoff backoff(retry ? retry_ms_ : 0);
        const bool quiet = quiet_;
        for (;;) {
            lost_ = false;
            quiet_ = true;
            bool again = false;
            int32_t r = open_connection(again);
            quiet_ = quiet;
            if (r == 0) return 0;
            auto wait = again ? backoff.next() : std::nullopt;
            if (!wait) {
                if (!quiet_) log::line(0, "uko: gateway channel " + text_ + ": " + failure_);
                return r;
            }
            if (!quiet_)
                log::line(1, "uko: gateway channel " + text_ + ": " + failure_ + "; trying again in " +
                                 std::to_string(wait->count()) + " ms");
            std::this_thread::sleep_for(*wait);
        }
    }

    // One attempt: connect, hello, welcome. `again`: the failure is one
    // that a later attempt may not meet (no gateway yet, a gateway that
    // closed or did not answer in time).
    int32_t open_connection(bool& again) {
        std::string why;
        Socket s = connect_to(address_, timeout_ms_, why);
        if (!s.valid()) {
            again = true;
            return fail(kErrConnect, "cannot connect: " + why);
        }
        sock_ = std::move(s);
        uint8_t version[4];
        put32(version, kVersion);
        // A gateway may answer and close before the hello goes out: what it
        // sent still decides (the welcome, then perhaps a fail frame), as
        // when the close is seen later.
        if (Io io = write_frame(sock_.get(), kHello, version, 4, nullptr, 0, timeout_ms_);
            io != Io::ok && io != Io::closed) {
            again = io == Io::timeout;
            return io_failure(io, "sending hello");
        }
        Frame f;
        if (int32_t r = read_frame(f); r < 0) {
            again = r == kErrClosed || r == kErrTimeout;
            return r == kErrClosed ? kErrConnect : r;
        }
        if (f.type == kFail) return failed_by_gateway(f);
        if (f.type != kWelcome) return unexpected(f, "the handshake");
        if (get32(f.payload.get()) != kVersion) return fail(kErrConnect, "the gateway speaks another protocol version");
        session_ = static_cast<int32_t>(get32(f.payload.get() + 4));
        stream_ = Stream::none;
        return 0;
    }

    int32_t request(const QRV_Types_OctetList* toc) {
        uint8_t flag[4];
        put32(flag, toc != nullptr ? 1 : 0);
        const void* body = toc != nullptr ? toc->_buffer : nullptr;
        uint32_t n = toc != nullptr ? toc->_length : 0;
        if (Io io = write_frame(sock_.get(), kRequest, flag, 4, body, n, timeout_ms_); io != Io::ok)
            return write_failure(io, "sending the receive request");
        stream_ = Stream::streaming;
        return 0;
    }

    int32_t send_with_session(uint32_t type, int32_t session, const void* body, uint32_t n) {
        uint8_t word[4];
        put32(word, static_cast<uint32_t>(session));
        if (Io io = write_frame(sock_.get(), type, word, 4, body, n, timeout_ms_); io != Io::ok)
            return write_failure(io, "sending " + type_name(type));
        return 0;
    }

    // A gateway that refused the session may have said why before it
    // closed: a fail frame waiting to be read gives its status.
    int32_t write_failure(Io io, std::string_view during) {
        if (io == Io::closed && readable_now(sock_.get())) {
            Frame f;
            if (read_frame(f) == 0 && f.type == kFail) return failed_by_gateway(f);
        }
        return sock_.valid() ? io_failure(io, during) : kErrClosed;
    }

    int32_t io_failure(Io io, std::string_view during) {
        switch (io) {
        case Io::closed: return fail(kErrClosed, "the gateway closed the connection while " + std::string(during));
        case Io::timeout:
            return fail(kErrTimeout,
                        "no progress for " + std::to_string(timeout_ms_) + " ms while " + std::string(during));
        default: break;
        }
        return fail(kErrIo, std::string(during) + ": " + std::strerror(errno));
    }

    int32_t next_frame(Frame& f) {
        if (!queue_.empty()) {
            f = queue_.pop();
            return 0;
        }
        if (!sock_.valid()) return fail(kErrClosed, "the connection was lost");
        return read_frame(f);
    }

    // Reads one frame; its payload goes straight into its own allocation.
    int32_t read_frame(Frame& f) {
        uint8_t header[kHeaderSize];
        if (Io io = read_exact(sock_.get(), header, sizeof header, timeout_ms_); io != Io::ok)
            return io_failure(io, "waiting for a frame");
        f.type = get32(header);
        f.length = get32(header + 4);
        if (!header_ok(f.type, f.length))
            return fail(kErrFrame, "refused a frame of " + type_name(f.type) + " with " + std::to_string(f.length) +
                                       " octets (at most " + std::to_string(kMaxPayload) + ")");
        if (f.length > 0) {
            f.payload.reset(static_cast<uint8_t*>(mg_malloc(f.length)));
            if (Io io = read_exact(sock_.get(), f.payload.get(), f.length, timeout_ms_); io != Io::ok)
                return io_failure(io, "reading a frame of " + std::to_string(f.length) + " octets");
        }
        return 0;
    }

    std::string text_;
    Address address_;
    int timeout_ms_;
    int retry_ms_;
    Socket sock_;
    bool lost_ = false;  // the last connection failed (not closed by iom_close)
    int32_t session_ = -1;
    Stream stream_ = Stream::none;
    uint32_t unanswered_ = 0;  // messages 20 and 11 sent whose 21 has not been read
    FrameQueue queue_;
    std::deque<MgBlock> controls_;  // control blocks an upload read, for the next polls
    bool poll_failing_ = false;     // the last poll failed
    bool quiet_ = false;            // its failure was told: this poll's is not
    std::string failure_;           // what the last failure said
};

}  // namespace

std::unique_ptr<Channel> open_socket_channel(std::string_view text) {
    Address address = parse_address(text);
    if (address.unix_socket) {
        sockaddr_un sa{};
        if (!unix_address(address.path, sa)) {
            log::line(0, "uko: gateway channel " + std::string(text) + ": the socket path is too long");
            return nullptr;
        }
    }
    return std::make_unique<SocketChannel>(std::string(text), std::move(address),
                                           ms_setting("UKO_GATEWAY_TIMEOUT", kDefaultTimeoutMs, 1),
                                           ms_setting("UKO_GATEWAY_RETRY", kDefaultRetryMs, 0));
}

}  // namespace uko
