// The framed protocol between an endpoint and its gateway (docs/channel.md):
// frame types and limits, the big-endian words, the socket owner, reads and
// writes that give up after a stall, and the two address forms. Shared by
// libuko's socket channel and the gateway simulator (tools/), so that both
// ends read one definition.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <uko/channel.h>

namespace uko::wire {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 8;  // type word, length word
// The largest payload of any frame: a block of 1 MiB and one word.
constexpr uint32_t kMaxPayload = (1u << 20) + 4;
constexpr int kDefaultTimeoutMs = 30000;

enum Type : uint32_t {
    kHello = 1,         // e->g: version
    kWelcome = 2,       // g->e: version, session
    kRequest = 3,       // e->g: flag (1: a table follows), table of contents octets
    kBlock = 4,         // g->e: one block, tag octet first
    kEnd = 5,           // g->e: the end of one segment
    kFinish = 6,        // g->e: the end of the stream
    kFail = 7,          // g->e: a negative status; the gateway closes after it
    kUploadBegin = 20,  // e->g: session, seven record words
    kAck = 21,          // g->e: word0, status
    kData = 11,         // e->g: session, result octets
    kUploadEnd = 23,    // e->g: session
};

// Results of the channel when the connection fails (uko/channel.h).
constexpr int32_t kErrConnect = UKO_CHANNEL_ECONNECT;
constexpr int32_t kErrClosed = UKO_CHANNEL_ECLOSED;
constexpr int32_t kErrTimeout = UKO_CHANNEL_ETIMEOUT;
constexpr int32_t kErrFrame = UKO_CHANNEL_EFRAME;
constexpr int32_t kErrProtocol = UKO_CHANNEL_EPROTOCOL;
constexpr int32_t kErrIo = UKO_CHANNEL_EIO;
constexpr int32_t kErrRefused = UKO_CHANNEL_EREFUSED;  // sent by a gateway in a fail frame

inline void put32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The exact payload length a frame type must have, or nullopt when it
// varies (then `min_length` bounds it from below).
inline std::optional<uint32_t> fixed_length(uint32_t type) noexcept {
    switch (type) {
    case kHello: return 4;
    case kWelcome: return 8;
    case kEnd:
    case kFinish: return 0;
    case kFail: return 4;
    case kAck: return 8;
    case kUploadBegin: return 4 + 28;
    case kUploadEnd: return 4;
    default: return std::nullopt;
    }
}
inline uint32_t min_length(uint32_t type) noexcept {
    switch (type) {
    case kRequest: return 4;
    case kBlock: return 1;
    case kData: return 4;
    default: return 0;
    }
}
inline bool known_type(uint32_t type) noexcept {
    switch (type) {
    case kHello:
    case kWelcome:
    case kRequest:
    case kBlock:
    case kEnd:
    case kFinish:
    case kFail:
    case kUploadBegin:
    case kAck:
    case kData:
    case kUploadEnd: return true;
    default: return false;
    }
}
// Whether a header is acceptable: a known type, the length its type allows,
// never above kMaxPayload.
inline bool header_ok(uint32_t type, uint32_t length) noexcept {
    if (!known_type(type) || length > kMaxPayload) return false;
    if (auto f = fixed_length(type)) return length == *f;
    return length >= min_length(type);
}

// The one owner of a socket descriptor.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What an I/O step came to; errno is mapped here and only here.
enum class Io { ok, closed, timeout, error };

inline Io io_from_errno(int e) noexcept {
    switch (e) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN: return Io::closed;
    case ETIMEDOUT: return Io::timeout;
    default: return Io::error;
    }
}

inline int32_t status_of(Io io) noexcept {
    switch (io) {
    case Io::ok: return 0;
    case Io::closed: return kErrClosed;
    case Io::timeout: return kErrTimeout;
    case Io::error: break;
    }
    return kErrIo;
}

// Waits until `fd` is ready for `events`, at most `timeout_ms` (-1: no
// limit). ok when ready, timeout when the time ran out.
inline Io wait_for(int fd, short events, int timeout_ms) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r > 0) return Io::ok;
        if (r == 0) return Io::timeout;
        if (errno != EINTR) return io_from_errno(errno);
    }
}

// Whether an octet (or the peer's close) can be read at once.
inline bool readable_now(int fd) noexcept {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Reads exactly `n` octets; gives up when no octet came for `timeout_ms`.
// A close before the last octet is `closed`.
inline Io read_exact(int fd, void* buffer, std::size_t n, int timeout_ms) noexcept {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r == 0) {
            return Io::closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Io w = wait_for(fd, POLLIN, timeout_ms); w != Io::ok) return w;
        } else if (errno != EINTR) {
            return io_from_errno(errno);
        }
    }
    return Io::ok;
}

// Writes every octet of `parts` (no SIGPIPE), in as few system calls as
// the socket allows: one when it takes them all. Gives up when the peer
// took nothing for `timeout_ms`. The iovecs are used up on the way.
inline Io write_parts(int fd, iovec* parts, int count, int timeout_ms) noexcept {
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
    while (count > 0) {
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            auto done = static_cast<std::size_t>(r);
            while (count > 0 && done >= parts->iov_len) {
                done -= parts->iov_len;
                ++parts, --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
                parts->iov_len -= done;
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Io w = wait_for(fd, POLLOUT, timeout_ms); w != Io::ok) return w;
        } else if (errno != EINTR) {
            return io_from_errno(errno);
        }
    }
    return Io::ok;
}

// Writes all `n` octets (no SIGPIPE); gives up when the peer took nothing
// for `timeout_ms`.
inline Io write_all(int fd, const void* buffer, std::size_t n, int timeout_ms) noexcept {
    iovec part{const_cast<void*>(buffer), n};
    return write_parts(fd, &part, 1, timeout_ms);
}

// Writes one frame: header, then the payload in two parts (up to two words
// and the rest), with one system call when the socket takes it all. The
// payload is sent from where it lies: nothing is copied.
inline Io write_frame(int fd, uint32_t type, const void* head, uint32_t head_length, const void* body,
                      uint32_t body_length, int timeout_ms) noexcept {
    uint8_t header[kHeaderSize + 8];
    if (head_length > 8) return Io::error;
    put32(header, type);
    put32(header + 4, head_length + body_length);
    if (head_length > 0) std::memcpy(header + kHeaderSize, head, head_length);
    iovec parts[2] = {{header, kHeaderSize + head_length}, {const_cast<void*>(body), body_length}};
    return write_parts(fd, parts, body_length > 0 ? 2 : 1, timeout_ms);
}

// An address of the UKO_GATEWAY form: a Unix socket path, or host:port.
struct Address {
    bool unix_socket = true;
    std::string path;  // Unix socket
    std::string host;  // TCP
    std::string port;
};

// host:port (a name or an IPv4 address, or [IPv6]) when the text ends in
// ":digits" and holds no "/"; a Unix socket path otherwise.
inline Address parse_address(std::string_view text) {
    Address a;
    std::size_t colon = text.rfind(':');
    bool tcp = text.find('/') == std::string_view::npos && colon != std::string_view::npos && colon > 0 &&
               colon + 1 < text.size() &&
               text.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
    if (!tcp) {
        a.path = std::string(text);
        return a;
    }
    a.unix_socket = false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    a.host = std::string(host);
    a.port = std::string(text.substr(colon + 1));
    return a;
}

// Fills a Unix socket address; false when the path does not fit.
inline bool unix_address(const std::string& path, sockaddr_un& sa) noexcept {
    if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to `address`, waiting at most `timeout_ms`. On failure the
// socket is invalid and `why` says what failed.
inline Socket connect_to(const Address& address, int timeout_ms, std::string& why) {
    auto finish = [&](Socket s, const sockaddr* sa, socklen_t len) -> Socket {
        if (::connect(s.get(), sa, len) == 0) return s;
        if (errno != EINPROGRESS && errno != EAGAIN) {
            why = std::strerror(errno);
            return Socket();
        }
        if (wait_for(s.get(), POLLOUT, timeout_ms) != Io::ok) {
            why = "connecting timed out";
            return Socket();
        }
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            why = std::strerror(err ? err : errno);
            return Socket();
        }
        return s;
    };
    if (address.unix_socket) {
        sockaddr_un sa{};
        if (!unix_address(address.path, sa)) {
            why = "the socket path is empty or too long";
            return Socket();
        }
        Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s.valid()) {
            why = std::strerror(errno);
            return s;
        }
        return finish(std::move(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    if (int r = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list); r != 0) {
        why = ::gai_strerror(r);
        return Socket();
    }
    Socket result;
    for (addrinfo* ai = list; ai != nullptr && !result.valid(); ai = ai->ai_next) {
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!s.valid()) {
            why = std::strerror(errno);
            continue;
        }
        result = finish(std::move(s), ai->ai_addr, ai->ai_addrlen);
    }
    ::freeaddrinfo(list);
    if (result.valid()) {
        int one = 1;
        ::setsockopt(result.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return result;
}

}  // namespace uko::wire
