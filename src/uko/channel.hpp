// The gateway channel inside libuko: the interface that the public channel
// calls (uko/channel.h) dispatch to, and the ways to obtain one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <uko/channel.h>

namespace uko {

// One channel to the gateway. The dispatcher has already checked the
// arguments the public header rules on (a block address is not NULL, a
// record is not NULL, a length is not negative, data is set when the
// length is not 0) and set *block to NULL before recv and poll.
//
// Blocks: recv and poll place a new mg_malloc allocation whose first octet
// is the tag and return its octet count; the caller owns it. A block left
// in place with a result of 0 or less is freed by the dispatcher.
class Channel {
public:
    virtual ~Channel() = default;
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual int32_t recv(void** block, const QRV_Types_OctetList* toc) = 0;
    virtual int32_t poll(void** block) = 0;
    virtual void* ipc_handle() = 0;
    virtual int32_t session_id() = 0;
    virtual int32_t send_methstat(void* handle, int32_t type, const uko_methstat& record) = 0;
    virtual int32_t recv_struct(void* handle, int32_t type, uko_ack& record) = 0;
    virtual int32_t send(void* handle, const void* data, int32_t length, int32_t type, int32_t session) = 0;
    virtual void close(void* handle) = 0;
};

// The socket channel for a UKO_GATEWAY address (a Unix socket path, or
// host:port on loopback), or NULL (with a log line) when the address is
// unusable. Connecting may wait until the first call that needs the peer.
std::unique_ptr<Channel> open_socket_channel(std::string_view text);

}  // namespace uko
