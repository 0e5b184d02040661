// One endpoint's connection, from its hello to its close: the frames it
// sends, the distribution sent for each receive request (with the faults
// asked for), and the uploads it stores. A malformed frame ends only this
// session. Run on a thread of its own; the descriptor stays the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "distribution.hpp"
#include "faults.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "uko/gateway_wire.hpp"
#include "upload.hpp"

namespace fanout2::gateway {

class Session {
public:
    Session(const Options& o, int id, int fd) : opt_(o), id_(id), fd_(fd), faults_(o, id) {}

    // Serves the connection until the endpoint closes it, the session ends
    // early or the gateway stops; then shuts the socket down and logs the
    // session's counts.
    void run();

private:
    struct Incoming {
        uint32_t type = 0;
        std::vector<uint8_t> payload;
    };
    // Why a session ended early.
    struct SessionEnd {
        std::string why;
    };

    // ---- the connection (session.cpp) ----
    void serve_frames();
    [[noreturn]] void malformed(const std::string& why);
    [[noreturn]] void io_end(uko::wire::Io io, const char* during);
    bool read_frame(Incoming& in);
    void send(uint32_t type, const void* head, uint32_t hn, const void* body, uint32_t bn, const char* what);
    void send_word(uint32_t type, int32_t w, const char* what);
    void send_ack(int32_t status, int32_t word0 = 0);
    void send_control(uint8_t tag);
    // "cancel" or "pause", for the log.
    static const char* block_name(uint8_t tag);
    [[noreturn]] void refuse(const std::string& why);
    void handshake();
    void check_session(const Incoming& in);
    bool control_requested() const;
    bool send_requested_control();

    // ---- sending a distribution (send_distribution.cpp) ----
    void serve(const Incoming& in);
    bool fault_due();
    bool send_segment(const Segment& s, int fd);
    void pace();

    // ---- receiving uploads (receive_upload.cpp) ----
    void upload_begin(const Incoming& in);
    void upload_data(const Incoming& in);
    void upload_end(const Incoming& in);
    void fail_upload();

    const Options& opt_;
    int id_;
    int fd_;
    Faults faults_;
    uint64_t sent_ = 0;      // data octets of this session's blocks
    uint64_t uploaded_ = 0;  // result octets of its message 11 frames
    bool welcomed_ = false;
    // The signal counts this session has answered (those before it began
    // are not its own).
    uint32_t cancels_seen_ = cancel_requests();
    uint32_t pauses_seen_ = pause_requests();
    std::optional<std::chrono::steady_clock::time_point> pace_start_;
    std::unique_ptr<Upload> upload_;
    std::optional<int32_t> failed_upload_;  // the status a block of this upload failed with
};

}  // namespace fanout2::gateway
