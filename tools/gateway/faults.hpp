// The faults asked for on the command line, as one session meets them: a
// control block after the welcome, a cancel, a pause or a dropped
// connection after so many data octets, an octet sent with its bits
// inverted, an upload refused or failed. Each fires at most once a session
// (the inverted octet every time it is sent, up to --corrupt-times over all
// sessions), and none outside the first --fault-sessions sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.hpp"

namespace fanout2::gateway {

class Faults {
public:
    Faults(const Options& o, int session) : opt_(o), on_(!o.fault_sessions || session <= *o.fault_sessions) {}

    // The control block to send right after the welcome; 0 for none.
    uint8_t control_on_connect() const { return on_ ? opt_.control_on_connect : 0; }

    // The next fault point at or after `sent` data octets, if any: the
    // block in flight ends there, so that the fault comes after exactly
    // that many octets.
    std::optional<uint64_t> next_point(uint64_t sent) const;

    enum class Due { nothing, drop, cancel, pause };
    // The fault due after `sent` data octets (a drop before a cancel before
    // a pause); each is due once.
    Due due(uint64_t sent);

    // Inverts the bits of the octet --corrupt names when it lies in the `n`
    // data octets at `data`, which are segment `id`'s from `at`; true when
    // it did.
    bool corrupt(const std::string& id, uint64_t at, uint64_t n, uint8_t* data) const;

    // The status to refuse an upload with (message 20), if asked.
    std::optional<int32_t> upload_refusal() const { return on_ ? opt_.refuse_upload : std::optional<int32_t>{}; }
    // Whether the block that takes an upload from `octets` to `octets + n`
    // fails, as --fail-upload-after asks: once a session.
    bool upload_fails(uint64_t octets, uint64_t n);

private:
    const Options& opt_;
    bool on_;
    bool cancelled_ = false, paused_ = false, dropped_ = false, upload_failed_ = false;
};

}  // namespace fanout2::gateway
