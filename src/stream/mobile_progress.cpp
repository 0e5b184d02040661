// Mobile endpoint progress: the status values of a mobile stream's status
// record ("msid", "err", "close", "paused", "t_len", "c_len", "err_msg" and
// the caller's keys) and when each is written.
#include <cstdint>
#include <utility>

#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <fanout2/util.h>
#include <uko/log.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

// Unreported payload octets above this are written back.
constexpr int32_t kWriteBackThreshold = 10240;

// The save failure lines differ only in the run of blanks before the
// identifier: 18 (errors, status and caller values), 21 (progress), 14
// (close and pause).
constexpr char kCannotSaveError[] = "fanout: Couldn't write progress file for distribution                  %s\n";
constexpr char kCannotSaveProgress[] = "fanout: Couldn't write progress file for distribution                     %s\n";
constexpr char kCannotSaveState[] = "fanout: Couldn't write progress file for distribution              %s\n";
constexpr std::size_t kLineBase = sizeof("fanout: Couldn't write progress file for distribution%s\n");
static_assert(sizeof(kCannotSaveError) == kLineBase + 18);
static_assert(sizeof(kCannotSaveProgress) == kLineBase + 21);
static_assert(sizeof(kCannotSaveState) == kLineBase + 14);

bool keeps_progress(const NetStream* s) { return s != nullptr && s->mobile && s->mstat != nullptr; }

// Saves the status record; `failure_line` is written when no file name can
// be formed. Errors while writing the file are raised.
void save(NetStream* s, const char* failure_line) {
    if (mstat_save(s->mstat) != 0) LogQ(failure_line, s->mstat->dist_id);
}

void put_flag(NetStream* s, const char* key, uint8_t value) {
    properties_put_boolean_dup(mstat_get_properties(s->mstat), key, value);
}

void put_length(NetStream* s, const char* key, const Int64Length* length) {
    MgPtr<char> text(int64_length_to_string(length));
    properties_put_string_dup(mstat_get_properties(s->mstat), key, text.get());
}

// Makes the counters from the segments' sizes and checkpoint offsets,
// once per stream: true when they were made by this call.
bool make_counters(NetStream* s) {
    if (s->total_len != nullptr) return false;
    MgPtr<Int64Length> total(int64_length_new());
    MgPtr<Int64Length> done(int64_length_new());
    if (s->toc != nullptr) {
        for (uint32_t i = 0; i < s->toc->_length; ++i) {
            const Properties* segment = &s->toc->_buffer[i];
            int64_length_add(total.get(), properties_get_long(segment, SEGMENT_SIZE_KEY));
            int64_length_add(done.get(), properties_get_long(segment, SEGMENT_OFFSET_KEY));
        }
    }
    s->total_len = total.release();
    s->done_len = done.release();
    s->pending = 0;
    return true;
}

}  // namespace

void count_progress(NetStream* s, int32_t payload) {
    if (!keeps_progress(s)) return;
    if (payload < 0) {
        put_flag(s, "err", 1);
        save(s, kCannotSaveError);
        return;
    }
    if (s->total_len == nullptr) return;
    s->pending += payload;
    MgPtr<Int64Length> reached(int64_length_clone(s->done_len));
    int64_length_add(reached.get(), s->pending);
    if (s->pending <= kWriteBackThreshold && !int64_length_equal(reached.get(), s->total_len)) return;
    int64_length_add(s->done_len, s->pending);
    s->pending = 0;
    put_length(s, "c_len", s->done_len);
    save(s, kCannotSaveProgress);
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API void mobile_ep_create_progress(NetStream* s, const char* dist_id) {
    if (s == nullptr) return;
    // The old record goes first, so that a raise of mstat_new (a path too
    // long) leaves the stream without one rather than with a freed one.
    mstat_free(std::exchange(s->mstat, nullptr));
    s->mstat = mstat_new(dist_id, 0);
    if (s->mstat == nullptr) {
        LogQ("fanout: No status record can be made for distribution %s; its progress is not kept.\n",
             dist_id != nullptr ? dist_id : "(null)");
        return;
    }
    Properties* props = mstat_get_properties(s->mstat);
    properties_put_string_dup(props, "msid", dist_id);
    properties_put_boolean_dup(props, "err", 0);
    properties_put_boolean_dup(props, "close", 0);
    properties_put_boolean_dup(props, "paused", 0);
}

FANOUT2_API void mobile_ep_init_progress(NetStream* s) {
    if (!keeps_progress(s) || !make_counters(s)) return;
    put_length(s, "t_len", s->total_len);
}

FANOUT2_API void mobile_ep_create_progress_done(NetStream* s) {
    if (!keeps_progress(s)) return;
    make_counters(s);
    put_length(s, "c_len", s->total_len);
    put_length(s, "t_len", s->total_len);
    (void)mstat_save(s->mstat);
}

FANOUT2_API void mobile_ep_update_progress(NetStream* s, int32_t count) {
    // A block's count, its tag octet included; 0 is the end (no block).
    if (count != 0) count_progress(s, count < 0 ? count : count - 1);
}

FANOUT2_API void mobile_ep_update_closed(NetStream* s) {
    if (!keeps_progress(s)) return;
    put_flag(s, "close", 1);
    save(s, kCannotSaveState);
}

FANOUT2_API void mobile_ep_update_paused(NetStream* s) {
    if (!keeps_progress(s)) return;
    put_flag(s, "paused", 1);
    save(s, kCannotSaveState);
}

FANOUT2_API void mobile_ep_update_status(NetStream* s, const char* message) {
    if (!keeps_progress(s) || message == nullptr) return;
    put_flag(s, "err", 1);
    properties_put_string_dup(mstat_get_properties(s->mstat), "err_msg", message);
    save(s, kCannotSaveError);
}

FANOUT2_API void mobile_ep_update_mstat(NetStream* s, const char* key, const char* value) {
    if (!keeps_progress(s) || key == nullptr || value == nullptr) return;
    properties_put_string_dup(mstat_get_properties(s->mstat), key, value);
    save(s, kCannotSaveError);
    LogQ("fanout: update mstat key=%s, value=%s\n", key, value);
}

FANOUT2_API void net_stream_set_status(NetStream* s, const char* message) {
    if (s != nullptr && s->mobile) mobile_ep_update_status(s, message);
}

FANOUT2_API void net_stream_update_mstat(NetStream* s, const char* key, const char* value) {
    if (s != nullptr && s->mobile) mobile_ep_update_mstat(s, key, value);
}

}  // extern "C"
