// Opening a stream: the key's type decides how the record is made and
// whether a status record keeps the distribution's progress. The key is
// only read, within its length; open works on a copy of its text.
#include <memory>
#include <string>

#include <fanout2/stream.h>
#include <fanout2/util.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

// Releases a stream that open could not finish.
struct StreamRelease {
    void operator()(NetStream* stream) const {
        try {
            net_stream_close(stream);
        } catch (...) {
        }
    }
};
using OpeningStream = std::unique_ptr<NetStream, StreamRelease>;

// Creates the status record; the stream keeps progress only when it could
// be made.
void keep_progress(NetStream* stream, const std::string& dist_id) {
    mobile_ep_create_progress(stream, dist_id.c_str());
    stream->mobile = stream->mstat != nullptr ? 1 : 0;
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API NetStream* net_stream_open(const StreamKey* key) {
    const std::optional<std::string> text = key_text(key);
    if (!text) return nullptr;
    const int32_t type = key->_buffer[0];
    const StreamTraits& traits = traits_of(type);
    if (traits.opens == Opens::no_stream) return nullptr;
    const bool mobile = is_mobile_ep(key) != 0;

    OpeningStream stream;
    if (traits.opens == Opens::file_key) {
        stream.reset(file_stream_open(text->c_str()));
        if (mobile) keep_progress(stream.get(), text->substr(0, text->find(',')));
    } else {
        stream.reset(new_stream());
        stream->type = type;  // close dispatches on it should a step below raise
        if (traits.opens == Opens::network) {
            stream->block_size = NET_STREAM_BLOCK_SIZE;
            // The endpoint directory follows the first comma: for mobile
            // keys, and for a type that searches it, which has no other
            // place to look.
            const std::size_t comma = text->find(',');
            if ((mobile || searches(traits, LocalSource::ep_dir)) && comma != std::string::npos)
                stream->ep_dir = mg_strdup(text->c_str() + comma + 1);
            if (mobile) keep_progress(stream.get(), text->substr(0, comma));
        }
    }
    NetStream* s = stream.get();
    s->type = type;
    s->started = 0;
    s->fill = 0;
    s->pending = 0;
    s->write_buffer = nullptr;
    s->toc = nullptr;
    s->total_len = nullptr;
    s->done_len = nullptr;
    s->depot = nullptr;
    seq_init(&s->depot_entries);
    return stream.release();
}

}  // extern "C"
