// An in-process gateway channel for tests: it hands out a script of blocks,
// answers polls and upload replies from queues, and records what the
// endpoint did. The constructor installs it (uko_channel_install), the
// destructor goes back to no installed channel. Blocks it hands out are
// new mg_malloc allocations owned by the receiver.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <uko/channel.h>

namespace fanout2::test {

struct ScriptChannel {
    ScriptChannel();
    ~ScriptChannel();
    ScriptChannel(const ScriptChannel&) = delete;
    ScriptChannel& operator=(const ScriptChannel&) = delete;

    // Script of receives, in order; after the last one recv returns 0.
    void push_data(std::string_view payload);                     // data tag + payload: count 1 + size
    void push_block(uint8_t tag, std::string_view payload = {});  // any tag: count 1 + size
    void push_count(int32_t count);  // recv returns this (negative) count and places no block
    void push_end();                 // recv returns 0
    // Control blocks waiting for ep_fanout_poll, in order (poll returns 1).
    void push_poll(uint8_t tag);
    void push_poll(uint8_t tag, std::string_view payload);
    // Reply statuses for recv_struct (message 21), in order. With the queue
    // empty the reply to 20 is 16384 and to anything else 0.
    void push_ack(int32_t status);
    // The first word of the reply to 20: the window of an upload (0, as
    // gateways that know no window send it, takes one block at a time).
    int32_t window = 0;
    // Receives and polls still waiting.
    std::size_t pending() const { return script_.size() + polls_.size(); }

    // Records.
    std::vector<std::optional<std::vector<uint8_t>>> recv_tocs;  // per recv: toc octets, or nullopt for NULL
    struct Sent {
        int32_t type;
        std::vector<uint8_t> data;
        int32_t length;
        int32_t session;  // send_methstat: the channel's session
    };
    std::vector<Sent> sent;                  // send_methstat (20, the 28-octet record), net_send_protected (11, 23)
    std::vector<int32_t> recv_struct_types;  // the type each recv_struct waited for
    std::vector<int32_t> order;              // upload calls in order: the type of each message sent, 21 for each wait
    int polls = 0;
    int closes = 0;
    int foreign_handles = 0;  // upload calls or closes with a handle this channel did not give out
    int32_t session = 77;     // session id handed out

    // The handle ecp_get_ipc_handle gives.
    void* handle() { return this; }

private:
    struct Step {
        int32_t count;                // > 0: a block of `octets`; otherwise the result itself
        std::vector<uint8_t> octets;  // tag first
    };
    static Step block_step(uint8_t tag, std::string_view payload);
    int32_t hand_out(std::deque<Step>& queue, void** block);
    void check(void* h);

    static int32_t do_recv(void* self, void** block, const QRV_Types_OctetList* toc);
    static int32_t do_poll(void* self, void** block);
    static void* do_ipc_handle(void* self);
    static int32_t do_session_id(void* self);
    static int32_t do_send_methstat(void* self, void* handle, int32_t type, const uko_methstat* record);
    static int32_t do_recv_struct(void* self, void* handle, int32_t type, uko_ack* record);
    static int32_t do_send(void* self, void* handle, const void* data, int32_t length, int32_t type, int32_t session);
    static void do_close(void* self, void* handle);

    std::deque<Step> script_;
    std::deque<Step> polls_;
    std::deque<int32_t> acks_;
    int32_t last_sent_type_ = 0;
};

}  // namespace fanout2::test
