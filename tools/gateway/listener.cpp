// Listening for endpoints.
#include "listener.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "log.hpp"

namespace fanout2::gateway {

using namespace uko::wire;

namespace {

bool loopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// "host:port" ("[host]:port" for IPv6) of an IP socket address; "" for
// any other.
std::string numeric_address(const sockaddr_storage& ss, socklen_t len) {
    char host[64] = "";
    char port[16] = "";
    if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    const bool v6 = ss.ss_family == AF_INET6;
    std::string text;
    // An IPv6 address has colons of its own; the brackets keep the port apart, as in [::1]:8080.
    if (v6) text += '[';
    text += host;
    if (v6) text += ']';
    text += ':';
    text += port;
    return text;
}

}  // namespace

std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    std::string a = numeric_address(ss, len);
    return a.empty() ? a : " from " + a;
}

Listener::Listener(const std::string& text, bool allow_remote) {
    Address a = parse_address(text);
    if (a.unix_socket) {
        sockaddr_un sa{};
        if (!unix_address(a.path, sa)) throw Failure{"socket path too long: " + a.path};
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link counts as "not a socket" and is
        // neither followed nor removed.
        if (::lstat(a.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) throw Failure{a.path + " exists and is not a socket"};
            std::string why;
            // The file alone does not tell a running gateway from one that is gone, but a
            // connection does. The file of a dead one must go before the bind, which fails on a
            // path that exists.
            if (connect_to(a, 1000, why).valid()) throw Failure{"a gateway already listens on " + a.path};
            ::unlink(a.path.c_str());  // a stale socket of a gateway that is gone
        }
        sock_ = Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock_.valid() || ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw Failure{"cannot bind " + a.path + ": " + std::strerror(errno)};
        // Stays empty for a TCP listener, which tells the destructor that there is no file to
        // remove.
        path_ = a.path;
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* list = nullptr;
        if (int r = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list); r != 0)
            throw Failure{text + ": " + ::gai_strerror(r)};
        // Frees the list on each way out of this branch, the throws included.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
        // Endpoints are not authenticated: the gateway listens on
        // loopback only unless told that the network is a closed one.
        if (!allow_remote && !loopback(list->ai_addr))
            throw Failure{text + " is not a loopback address (--allow-remote allows it)"};
        // Made from the first entry of the list, the same one the loopback check looked at; later
        // entries are not tried.
        sock_ = Socket(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
        int one = 1;
        // Lets a restarted gateway bind its port while connections of the last one are still in
        // TIME_WAIT.
        if (sock_.valid()) ::setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (!sock_.valid() || ::bind(sock_.get(), list->ai_addr, list->ai_addrlen) != 0)
            throw Failure{"cannot bind " + text + ": " + std::strerror(errno)};
    }
    // Hundreds of endpoints may connect at one instant (a gateway
    // restarted): the system's largest backlog keeps their SYNs.
    if (::listen(sock_.get(), SOMAXCONN) != 0) throw Failure{"cannot listen: " + std::string(std::strerror(errno))};
    address_ = text;
    if (!a.unix_socket) {
        // Asks the system for the bound address, since the text may hold port 0 or a host name. If
        // that fails, the text as given stays.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            if (std::string bound = numeric_address(ss, len); !bound.empty()) address_ = bound;
    }
}

Listener::~Listener() {
    sock_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace fanout2::gateway
