// A gateway that breaks the protocol, for tests of the socket channel and
// of the streams over it: a thread on a Unix socket that accepts one
// endpoint, sends a script of octets and then closes, or keeps the
// connection open and silent until the object ends; or one that sends one
// script to each connection it accepts, in order, and keeps them all open.
// The cases of a peer gone wrong are one table, with the result the first
// receive must give.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "uko/gateway_wire.hpp"

namespace fanout2::test {

namespace wire = uko::wire;

inline std::vector<uint8_t> frame(uint32_t type, uint32_t length, const std::vector<uint8_t>& payload = {}) {
    // Octet by octet: g++ 12 sees bounds faults that are not there in the
    // copies of an empty payload.
    std::vector<uint8_t> f;
    f.reserve(8 + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(type >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(length >> shift));
    for (uint8_t octet : payload) f.push_back(octet);
    return f;
}
inline std::vector<uint8_t> welcome(uint32_t session = 5) {
    std::vector<uint8_t> p(8);
    wire::put32(p.data(), wire::kVersion);
    wire::put32(p.data() + 4, session);
    return frame(wire::kWelcome, 8, p);
}
inline std::vector<uint8_t> operator+(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out;
    out.reserve(a.size() + b.size());
    for (uint8_t octet : a) out.push_back(octet);
    for (uint8_t octet : b) out.push_back(octet);
    return out;
}

class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::vector<uint8_t> script, bool hold) : path_(path) {
        listen();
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
    // One script per connection, in the order the connections come; a
    // connection that never comes is not waited for.
    ScriptedPeer(const std::string& path, std::vector<std::vector<uint8_t>> scripts) : path_(path) {
        listen();
        thread_ = std::thread([this, scripts = std::move(scripts)] {
            std::vector<wire::Socket> held;
            for (const std::vector<uint8_t>& script : scripts) {
                pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {release_[0], POLLIN, 0}};
                if (::poll(ready, 2, -1) <= 0 || (ready[1].revents & POLLIN) != 0) return;
                wire::Socket s(::accept(listener_.get(), nullptr, nullptr));
                if (!s.valid()) return;
                (void)wire::write_all(s.get(), script.data(), script.size(), 5000);
                held.push_back(std::move(s));
            }
            char c;
            [[maybe_unused]] ssize_t r = ::read(release_[0], &c, 1);
        });
    }
    ~ScriptedPeer() {
        char c = 1;
        [[maybe_unused]] ssize_t r = ::write(release_[1], &c, 1);
        thread_.join();
        ::close(release_[0]);
        ::close(release_[1]);
        ::unlink(path_.c_str());
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

private:
    void listen() {
        sockaddr_un sa{};
        EXPECT_TRUE(wire::unix_address(path_, sa));
        listener_ = wire::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        EXPECT_EQ(::pipe(release_), 0);
    }

    std::string path_;
    wire::Socket listener_;
    int release_[2] = {-1, -1};
    std::thread thread_;
};

struct BrokenPeer {
    const char* name;
    std::vector<uint8_t> script;
    bool hold;      // keeps the connection open (and silent) after the script
    int32_t first;  // the result of the first receive
};

inline std::vector<BrokenPeer> broken_peers() {
    return {
        {"nothing at all", {}, true, UKO_CHANNEL_ETIMEOUT},
        {"closed before the welcome", {}, false, UKO_CHANNEL_ECONNECT},
        {"garbage instead of the welcome",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'},
         true,
         UKO_CHANNEL_EFRAME},
        {"a frame above the maximum", welcome() + frame(wire::kBlock, wire::kMaxPayload + 1), true, UKO_CHANNEL_EFRAME},
        {"a length word of 4 GiB", welcome() + frame(wire::kBlock, 0xffffffffu), true, UKO_CHANNEL_EFRAME},
        {"a block without its tag", welcome() + frame(wire::kBlock, 0), true, UKO_CHANNEL_EFRAME},
        {"an unknown frame type", welcome() + frame(99, 0), true, UKO_CHANNEL_EFRAME},
        {"a truncated frame, then the close", welcome() + frame(wire::kBlock, 100, {1, 2, 3}), false,
         UKO_CHANNEL_ECLOSED},
        {"a truncated frame, then silence", welcome() + frame(wire::kBlock, 100, {1, 2, 3}), true,
         UKO_CHANNEL_ETIMEOUT},
        {"a truncated header, then silence", welcome() + std::vector<uint8_t>{0, 0, 0}, true, UKO_CHANNEL_ETIMEOUT},
        {"an acknowledgement instead of a block", welcome() + frame(wire::kAck, 8, std::vector<uint8_t>(8)), true,
         UKO_CHANNEL_EPROTOCOL},
        {"a fail frame with a positive status", welcome() + frame(wire::kFail, 4, {0, 0, 0, 5}), true,
         UKO_CHANNEL_EPROTOCOL},
        {"a fail frame", welcome() + frame(wire::kFail, 4, {0xff, 0xff, 0xfe, 0xfa}), false, UKO_CHANNEL_EREFUSED},
        {"the peer closes after the welcome", welcome(), false, UKO_CHANNEL_ECLOSED},
    };
}

// The descriptors the process has open.
inline int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace fanout2::test
