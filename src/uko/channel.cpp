// The gateway channel calls: one dispatcher over the installed channel (an
// implementation installed through uko_channel_install) or, without one,
// the socket channel of the UKO_GATEWAY setting. The dispatcher enforces
// the rules of uko/channel.h for every implementation: argument checks,
// *block NULL on entry and on every result of 0 or less (a block left there
// is freed), the record's status set on a failed recv_struct, and no C++
// exception out of a C entry point.
#include <uko/channel.h>
#include <uko/memory.h>

#include <cstdlib>
#include <string>

#include "channel.hpp"
#include "log_sink.hpp"

namespace uko {

namespace {

// An implementation installed as a table of C functions.
class OpsChannel final : public Channel {
public:
    OpsChannel(const uko_channel_ops& ops, void* self) : ops_(ops), self_(self) {}

    int32_t recv(void** block, const QRV_Types_OctetList* toc) override {
        return ops_.recv ? ops_.recv(self_, block, toc) : missing("recv");
    }
    int32_t poll(void** block) override { return ops_.poll ? ops_.poll(self_, block) : missing("poll"); }
    void* ipc_handle() override {
        if (ops_.ipc_handle) return ops_.ipc_handle(self_);
        missing("ipc_handle");
        return nullptr;
    }
    int32_t session_id() override { return ops_.session_id ? ops_.session_id(self_) : missing("session_id"); }
    int32_t send_methstat(void* handle, int32_t type, const uko_methstat& record) override {
        return ops_.send_methstat ? ops_.send_methstat(self_, handle, type, &record) : missing("send_methstat");
    }
    int32_t recv_struct(void* handle, int32_t type, uko_ack& record) override {
        return ops_.recv_struct ? ops_.recv_struct(self_, handle, type, &record) : missing("recv_struct");
    }
    int32_t send(void* handle, const void* data, int32_t length, int32_t type, int32_t session) override {
        return ops_.send ? ops_.send(self_, handle, data, length, type, session) : missing("send");
    }
    void close(void* handle) override {
        if (ops_.close) ops_.close(self_, handle);
    }

private:
    static int32_t missing(const char* what) {
        log::line(0, std::string("uko: gateway channel: the installed channel has no ") + what);
        return -1;
    }

    uko_channel_ops ops_;
    void* self_;
};

struct State {
    std::unique_ptr<Channel> installed;
    std::unique_ptr<Channel> gateway;
    // A poll found no channel and said so: the polls after it (a stream
    // polls before every block) say it no more.
    bool poll_told = false;
};

State& state() {
    static State s;
    return s;
}

void complain(const char* call, const char* why) noexcept {
    try {
        log::line(0, std::string("uko: ") + call + ": " + why);
    } catch (...) {
        log::emergency(0, "uko: gateway channel call failed");
    }
}

// The channel the calls go to, or NULL after one log line (none when
// `quiet`).
Channel* current(const char* call, bool quiet = false) noexcept {
    State& s = state();
    if (s.installed) return s.installed.get();
    if (s.gateway) return s.gateway.get();
    const char* address = std::getenv("UKO_GATEWAY");
    if (address == nullptr || *address == '\0') {
        if (!quiet) complain(call, "no gateway channel (no channel installed and UKO_GATEWAY is not set)");
        return nullptr;
    }
    try {
        s.gateway = open_socket_channel(address);
    } catch (...) {
        s.gateway.reset();
    }
    if (!s.gateway && !quiet) complain(call, "no gateway channel");
    return s.gateway.get();
}

// Runs one implementation call; an exception becomes `failed` and a line.
template <typename F, typename R>
R guarded(const char* call, R failed, F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        complain(call, e.what());
    } catch (...) {
        complain(call, "the channel failed");
    }
    return failed;
}

// Frees a block left with a result that hands none over.
void drop_block(void** block) noexcept {
    mg_free(*block);
    *block = nullptr;
}

}  // namespace

}  // namespace uko

extern "C" {

UKO_API int32_t ep_fanout_recv(void** block, const QRV_Types_OctetList* toc) {
    if (block == nullptr) {
        uko::complain("ep_fanout_recv", "NULL block address");
        return -1;
    }
    *block = nullptr;
    if (toc != nullptr && toc->_length > 0 && toc->_buffer == nullptr) {
        uko::complain("ep_fanout_recv", "table of contents without octets");
        return -1;
    }
    uko::Channel* c = uko::current("ep_fanout_recv");
    if (c == nullptr) return -1;
    int32_t r = uko::guarded("ep_fanout_recv", int32_t{-1}, [&] { return c->recv(block, toc); });
    if (r > 0 && *block == nullptr) {
        uko::complain("ep_fanout_recv", "the channel placed no block");
        return -1;
    }
    if (r <= 0) uko::drop_block(block);
    return r;
}

UKO_API int32_t ep_fanout_poll(void** block) {
    if (block == nullptr) {
        uko::complain("ep_fanout_poll", "NULL block address");
        return -1;
    }
    *block = nullptr;
    uko::State& s = uko::state();
    uko::Channel* c = uko::current("ep_fanout_poll", s.poll_told);
    s.poll_told = c == nullptr;
    if (c == nullptr) return -1;
    int32_t r = uko::guarded("ep_fanout_poll", int32_t{-1}, [&] { return c->poll(block); });
    if (r <= 0) uko::drop_block(block);
    return (r > 0 && *block == nullptr) ? 0 : r;
}

UKO_API void* ecp_get_ipc_handle(void) {
    uko::Channel* c = uko::current("ecp_get_ipc_handle");
    if (c == nullptr) return nullptr;
    return uko::guarded("ecp_get_ipc_handle", static_cast<void*>(nullptr), [&] { return c->ipc_handle(); });
}

UKO_API int32_t ep_session_id(void) {
    uko::Channel* c = uko::current("ep_session_id");
    if (c == nullptr) return -1;
    return uko::guarded("ep_session_id", int32_t{-1}, [&] { return c->session_id(); });
}

UKO_API int32_t send_methstat(void* handle, int32_t type, const uko_methstat* record) {
    if (record == nullptr) {
        uko::complain("send_methstat", "NULL record");
        return -1;
    }
    uko::Channel* c = uko::current("send_methstat");
    if (c == nullptr) return -1;
    return uko::guarded("send_methstat", int32_t{-1}, [&] { return c->send_methstat(handle, type, *record); });
}

UKO_API int32_t recv_struct(void* handle, int32_t type, uko_ack* record) {
    if (record == nullptr) {
        uko::complain("recv_struct", "NULL record");
        return -1;
    }
    uko::Channel* c = uko::current("recv_struct");
    int32_t r = c == nullptr
                    ? -1
                    : uko::guarded("recv_struct", int32_t{-1}, [&] { return c->recv_struct(handle, type, *record); });
    if (r < 0) record->status = r;
    return r;
}

UKO_API int32_t net_send_protected(void* handle, const void* data, int32_t length, int32_t type, int32_t session) {
    if (length < 0 || (length > 0 && data == nullptr)) {
        uko::complain("net_send_protected", "bad data or length");
        return -1;
    }
    uko::Channel* c = uko::current("net_send_protected");
    if (c == nullptr) return -1;
    return uko::guarded("net_send_protected", int32_t{-1},
                        [&] { return c->send(handle, data, length, type, session); });
}

UKO_API void iom_close(void* handle) {
    if (handle == nullptr) return;
    uko::Channel* c = uko::current("iom_close");
    if (c == nullptr) return;
    uko::guarded("iom_close", 0, [&] {
        c->close(handle);
        return 0;
    });
}

UKO_API const char* uko_channel_strerror(int32_t code) {
    switch (code) {
    case UKO_CHANNEL_ECONNECT: return "cannot connect to the gateway, or the handshake failed";
    case UKO_CHANNEL_ECLOSED: return "the gateway closed the connection, or it was lost before";
    case UKO_CHANNEL_ETIMEOUT: return "the gateway sent nothing, or took nothing, for the timeout";
    case UKO_CHANNEL_EFRAME: return "the gateway sent a frame of an unknown type or with a length its type forbids";
    case UKO_CHANNEL_EPROTOCOL: return "the gateway sent a frame of a type not expected at this point";
    case UKO_CHANNEL_EIO: return "a system call of the channel failed";
    case UKO_CHANNEL_EREFUSED: return "the gateway refused the request";
    case -1: return "the call was refused without reaching the gateway (see the log)";
    default: return code < 0 ? "the gateway failed with a status of its own" : "no failure";
    }
}

UKO_API void uko_channel_install(const uko_channel_ops* ops, void* self) {
    uko::State& s = uko::state();
    try {
        s.installed = ops ? std::make_unique<uko::OpsChannel>(*ops, self) : nullptr;
    } catch (...) {
        s.installed.reset();
        uko::complain("uko_channel_install", "out of memory");
    }
    // Back to (or away from) the setting: a socket channel opened before is
    // closed, and the setting is read again when next needed.
    s.gateway.reset();
    s.poll_told = false;
}

}  // extern "C"
