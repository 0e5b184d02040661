// Reading a stream: network blocks from the gateway channel (a tag octet,
// then the data), the files of the file-backed types, and the polled
// cancel and pause of the types served from a CD or listed directories.
// Every block is handed to the caller in the allocation it was received or
// read into; until then it is owned here, so a later step that raises
// still releases it.
#include <fanout2/property_files.h>
#include <fanout2/stream.h>
#include <uko/channel.h>
#include <uko/generic.h>
#include <uko/log.h>

#include "stream/file_stream.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kFailure = -1;
// A control block's result is minus its tag, whether received or polled.
// (Two names of one value compared: the point, not a redundancy.)
// NOLINTNEXTLINE(misc-redundant-expression)
static_assert(NET_STREAM_CANCELLED == -UKO_BLOCK_TAG_CANCEL && NET_STREAM_PAUSED == -UKO_BLOCK_TAG_PAUSE);

struct OctetsRelease {
    void operator()(QRV_Types_OctetList* octets) const noexcept { free_toc_octets(octets); }
};
using TocOctets = std::unique_ptr<QRV_Types_OctetList, OctetsRelease>;

// The stream's table of contents encoded for the first receive.
TocOctets encode_toc(const PropertiesList* toc) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_PropertiesList, toc, &bytes, &length);
    TocOctets octets(static_cast<QRV_Types_OctetList*>(mg_calloc(1, sizeof(QRV_Types_OctetList))));
    octets->_maximum = length;
    octets->_length = length;
    octets->_buffer = bytes;
    return octets;
}

// A cancel or pause waiting on the channel: its result (NET_STREAM_*),
// with the control block handed to the caller, or 0 when the read goes on.
// A polled block of another kind is released.
int32_t polled_control(NetStream* s, void** out) {
    PendingBlock control;
    if (ep_fanout_poll(control.address()) == 0 || control.get() == nullptr) return 0;
    const uint8_t tag = control.get()[0];
    if (tag != UKO_BLOCK_TAG_CANCEL && tag != UKO_BLOCK_TAG_PAUSE) return 0;
    const bool cancelled = tag == UKO_BLOCK_TAG_CANCEL;
    LogQ(cancelled ? "from_file distribution has been canceled" : "from_file distribution has been paused");
    control.hand_to(s, control.get(), out, AtClose::leave);
    return cancelled ? NET_STREAM_CANCELLED : NET_STREAM_PAUSED;
}

int32_t read_files(NetStream* s, void** out) {
    if (traits_of(s->type).polls) {
        if (const int32_t control = polled_control(s, out)) return control;
    }
    s->started = 1;
    PendingBlock block;
    const int32_t count = read_file_block(s, block);
    if (s->mobile) count_progress(s, count);
    if (count > 0) block.hand_to(s, block.get(), out, AtClose::release);
    return count;
}

int32_t read_network(NetStream* s, const QRV_Types_OctetList* toc, void** out) {
    PendingBlock block;
    int32_t count = ep_fanout_recv(block.address(), toc);
    s->started = 1;
    if (count > 0 && block.get() == nullptr) count = kFailure;  // a count without its block
    if (s->mobile) mobile_ep_update_progress(s, count);
    if (count <= 0) return count;  // the end, or a failure: no tag is taken
    const uint8_t tag = block.get()[0];
    if (tag == UKO_BLOCK_TAG_DATA) {
        if (count == 1) return 0;  // no payload: the block goes back at once
        block.hand_to(s, block.get() + 1, out, AtClose::release);
        return count - 1;
    }
    if (tag == 0) return 0;  // -0 is the end's result, which hands out no block
    if (tag == UKO_BLOCK_TAG_PAUSE && s->mobile) mobile_ep_update_paused(s);
    block.hand_to(s, block.get(), out, AtClose::leave);
    return -static_cast<int32_t>(tag);
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API int32_t net_stream_read(NetStream* s, void** block) {
    if (block == nullptr) return kFailure;
    *block = nullptr;
    if (s == nullptr) return kFailure;

    const StreamTraits& traits = traits_of(s->type);
    if (traits.reads == Reads::refused) return kFailure;

    TocOctets toc;
    if (s->started == 0 && s->toc != nullptr) {
        if (traits.tagged) toc = encode_toc(s->toc);
        if (s->mobile) mobile_ep_init_progress(s);
    }
    switch (traits.reads) {
    case Reads::at_end: return 0;
    case Reads::channel: return read_network(s, toc.get(), block);
    case Reads::files: return read_files(s, block);
    case Reads::refused: break;
    }
    return kFailure;
}

FANOUT2_API void free_toc_octets(QRV_Types_OctetList* octets) {
    if (octets == nullptr) return;
    qrv_free_generic(octets, &TC_QRV_Types_OctetList);
    mg_free(octets);
}

}  // extern "C"
