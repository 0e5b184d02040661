// The listening socket, and the addresses of sockets as the log shows them.
#pragma once

#include <string>

#include "uko/gateway_wire.hpp"

namespace fanout2::gateway {

// " from host:port" for a TCP peer, "" for a Unix one: which endpoint a
// session served, for the log.
std::string peer_text(int fd);

// The listening socket; a Unix socket file it made is removed with it.
// Endpoints are not authenticated: a host:port must be on loopback unless
// `allow_remote`. Raises Failure.
class Listener {
public:
    Listener(const std::string& text, bool allow_remote);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The address served, with the port the system chose for port 0.
    const std::string& address() const { return address_; }
    int get() const { return sock_.get(); }

private:
    uko::wire::Socket sock_;
    std::string path_;
    std::string address_;
};

}  // namespace fanout2::gateway
