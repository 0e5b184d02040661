// Closing a stream: records the close in a mobile stream's status file,
// releases the cursor, gives back the depot entries the stream holds, and
// frees the record with everything it owns. Every step runs even when an
// earlier one raises; the first raise passes on once all is released.
#include <fanout2/depot.h>
#include <fanout2/mstat.h>
#include <fanout2/stream.h>
#include <fanout2/util.h>
#include <uko/channel.h>
#include <uko/generic.h>

#include "errors/raise.hpp"
#include "stream/endpoint_depot.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kInvalidType = 30;

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;
using fanout2::raise_catalog;

extern "C" {

FANOUT2_API void net_stream_close(NetStream* s) {
    if (s == nullptr) return;
    const int32_t type = s->type;
    const Closes closes = traits_of(type).closes;
    if (closes == Closes::refuse) raise_catalog(kInvalidType, type);

    FirstFailure failure;
    if (closes == Closes::channel_handle) {
        iom_close(s->source);
        s->source = nullptr;
    }
    if (s->mobile) {
        failure.run([&] { mobile_ep_update_closed(s); });
        mstat_free(s->mstat);
        s->mstat = nullptr;
    }
    if (is_file_backed(type)) failure.run([&] { release_cursor(s); });
    release_depot(*s);
    release_handed_blocks(s);
    failure.run([&] { release_file(s->out_file); });
    s->fill = 0;
    mg_free(s->write_buffer);
    release_toc(s);
    int64_length_delete(s->total_len);
    int64_length_delete(s->done_len);
    mg_free(s->ep_dir);
    free_stream(s);
    failure.rethrow();
    if (closes == Closes::release_refuse) raise_catalog(kInvalidType, type);
}

}  // extern "C"
