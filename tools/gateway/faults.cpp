// When the faults asked for fire.
#include "faults.hpp"

#include <atomic>

namespace fanout2::gateway {

namespace {
// Octets inverted so far for --corrupt, in all sessions (--corrupt-times).
std::atomic<uint64_t> corruptions{0};
}  // namespace

std::optional<uint64_t> Faults::next_point(uint64_t sent) const {
    // The smallest point not below `sent`: with a cancel after 100, a pause after 50 and 60 octets
    // sent, it is 100.
    std::optional<uint64_t> n;
    if (!on_) return n;
    for (auto f : {opt_.cancel_after, opt_.pause_after, opt_.drop_after})
        if (f && *f >= sent && !(n && *n <= *f)) n = f;
    return n;
}

Faults::Due Faults::due(uint64_t sent) {
    if (!on_) return Due::nothing;
    // `sent` never falls back below a passed point, so the flag is what keeps a fault from firing
    // again.
    const auto fires = [sent](const std::optional<uint64_t>& after, bool& done) {
        if (!after || done || sent < *after) return false;
        done = true;
        return true;
    };
    if (fires(opt_.drop_after, dropped_)) return Due::drop;
    if (fires(opt_.cancel_after, cancelled_)) return Due::cancel;
    if (fires(opt_.pause_after, paused_)) return Due::pause;
    return Due::nothing;
}

bool Faults::corrupt(const std::string& id, uint64_t at, uint64_t n, uint8_t* data) const {
    if (!on_ || id != opt_.corrupt_id) return false;
    // Subtracting after the first test avoids an overflow of at + n. Octet 10 in a block of 4 from
    // 8 gives 2, the index inverted.
    if (opt_.corrupt_at < at || opt_.corrupt_at - at >= n) return false;
    // Counted only for blocks that hold the octet; K = 2 lets the old values 0 and 1 through.
    if (opt_.corrupt_times && corruptions.fetch_add(1) >= *opt_.corrupt_times) return false;
    data[opt_.corrupt_at - at] ^= 0xff;
    return true;
}

bool Faults::upload_fails(uint64_t octets, uint64_t n) {
    if (!on_ || !opt_.fail_upload_after || upload_failed_ || octets + n <= *opt_.fail_upload_after) return false;
    upload_failed_ = true;
    return true;
}

}  // namespace fanout2::gateway
