/*
 * Serves the channel's C callbacks from queues that a test fills, each callback getting its object
 * back from the self pointer. Receives and polls take steps from the front of separate queues
 * through one shared routine. The upload calls record their arguments before they return, and the
 * type of the last message sent decides the default reply to the next wait. An empty queue is no
 * error: it gives a default result.
 */
#include "script_channel.hpp"

#include <cstring>

#include <uko/memory.h>

namespace fanout2::test {

namespace {

constexpr int32_t kDefaultBlockSize = 16384;

ScriptChannel& me(void* self) { return *static_cast<ScriptChannel*>(self); }

}  // namespace

ScriptChannel::ScriptChannel() {
    // The initialisers are positional, so they must keep the field order of uko_channel_ops.
    static const uko_channel_ops ops = {&do_recv,          &do_poll,        &do_ipc_handle, &do_session_id,
                                        &do_send_methstat, &do_recv_struct, &do_send,       &do_close};
    uko_channel_install(&ops, this);
}

ScriptChannel::~ScriptChannel() { uko_channel_install(nullptr, nullptr); }

// The count covers the tag: payload "abc" gives count 4 and four octets. An empty payload still
// gives count 1, so it is not taken for the end, which is 0.
ScriptChannel::Step ScriptChannel::block_step(uint8_t tag, std::string_view payload) {
    Step s{static_cast<int32_t>(1 + payload.size()), {}};
    s.octets.reserve(1 + payload.size());
    s.octets.push_back(tag);
    s.octets.insert(s.octets.end(), payload.begin(), payload.end());
    return s;
}

void ScriptChannel::push_data(std::string_view payload) { script_.push_back(block_step(UKO_BLOCK_TAG_DATA, payload)); }
void ScriptChannel::push_block(uint8_t tag, std::string_view payload) { script_.push_back(block_step(tag, payload)); }
void ScriptChannel::push_count(int32_t count) { script_.push_back(Step{count, {}}); }
void ScriptChannel::push_end() { script_.push_back(Step{0, {}}); }
void ScriptChannel::push_poll(uint8_t tag) { polls_.push_back(block_step(tag, {})); }
void ScriptChannel::push_poll(uint8_t tag, std::string_view payload) { polls_.push_back(block_step(tag, payload)); }
void ScriptChannel::push_ack(int32_t status) { acks_.push_back(status); }

int32_t ScriptChannel::hand_out(std::deque<Step>& queue, void** block) {
    if (queue.empty()) return 0;
    Step s = std::move(queue.front());
    queue.pop_front();
    // Steps from push_count carry no octets, so *block is left untouched for them.
    if (s.count > 0 && !s.octets.empty()) {
        void* b = mg_malloc(s.octets.size());
        std::memcpy(b, s.octets.data(), s.octets.size());
        *block = b;
    }
    return s.count;
}

// A wrong handle is only counted and the call goes on, so a test has to look at foreign_handles
// itself.
void ScriptChannel::check(void* h) {
    if (h != handle()) ++foreign_handles;
}

int32_t ScriptChannel::do_recv(void* self, void** block, const QRV_Types_OctetList* toc) {
    ScriptChannel& c = me(self);
    // A null table is recorded as nullopt, an empty one as an empty vector, so a test can tell
    // them apart.
    if (toc == nullptr) c.recv_tocs.emplace_back(std::nullopt);
    else c.recv_tocs.emplace_back(std::vector<uint8_t>(toc->_buffer, toc->_buffer + toc->_length));
    return c.hand_out(c.script_, block);
}

int32_t ScriptChannel::do_poll(void* self, void** block) {
    ScriptChannel& c = me(self);
    ++c.polls;
    // The comma drops the step's count: poll reports 1 for a block of any size.
    return c.polls_.empty() ? 0 : (c.hand_out(c.polls_, block), 1);
}

void* ScriptChannel::do_ipc_handle(void* self) { return me(self).handle(); }

int32_t ScriptChannel::do_session_id(void* self) { return me(self).session; }

int32_t ScriptChannel::do_send_methstat(void* self, void* handle, int32_t type, const uko_methstat* record) {
    ScriptChannel& c = me(self);
    c.check(handle);
    const auto* p = reinterpret_cast<const uint8_t*>(record->words);
    c.sent.push_back(Sent{type, std::vector<uint8_t>(p, p + sizeof record->words),
                          static_cast<int32_t>(sizeof record->words), c.session});
    c.order.push_back(type);
    c.last_sent_type_ = type;
    return 0;
}

int32_t ScriptChannel::do_recv_struct(void* self, void* handle, int32_t type, uko_ack* record) {
    ScriptChannel& c = me(self);
    c.check(handle);
    c.recv_struct_types.push_back(type);
    c.order.push_back(type);
    // Waiting does not reset last_sent_type_, so a second wait with no send between is answered as
    // the same kind.
    const bool begin = c.last_sent_type_ == UKO_MSG_UPLOAD_BEGIN;
    int32_t status = begin ? kDefaultBlockSize : 0;
    // A queued status replaces either default, but the window still depends on the message type
    // alone.
    if (!c.acks_.empty()) {
        status = c.acks_.front();
        c.acks_.pop_front();
    }
    record->word0 = begin ? c.window : 0;
    record->status = status;
    return 0;
}

int32_t ScriptChannel::do_send(void* self, void* handle, const void* data, int32_t length, int32_t type,
                               int32_t session) {
    ScriptChannel& c = me(self);
    c.check(handle);
    const auto* p = static_cast<const uint8_t*>(data);
    // Null data is recorded as no octets while length keeps the value passed, so the two can
    // differ.
    c.sent.push_back(Sent{type, p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, length, session});
    c.order.push_back(type);
    c.last_sent_type_ = type;
    return 0;
}

void ScriptChannel::do_close(void* self, void* handle) {
    ScriptChannel& c = me(self);
    c.check(handle);
    ++c.closes;
}

}  // namespace fanout2::test
