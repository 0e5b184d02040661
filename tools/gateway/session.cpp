// A session's connection: the handshake, reading the endpoint's frames and
// sending the gateway's, and the control blocks that signals ask for.
#include "session.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "listener.hpp"
#include "log.hpp"

namespace fanout2::gateway {

using namespace uko::wire;

void Session::run() {
    serve_frames();
    upload_.reset();
    ::shutdown(fd_, SHUT_RDWR);  // the endpoint sees the end now, not when the thread is reaped
    // Every session's counts, however it ended: what went out again after
    // a lost connection shows in the sum over an endpoint's sessions.
    logf("session %d: closed; %llu data octets sent, %llu upload octets received", id_,
         static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(uploaded_));
}

// The session's frames until the endpoint closes or the session ends.
void Session::serve_frames() {
    try {
        handshake();
        Incoming in;  // one buffer for every frame of the session
        for (;;) {
            if (!read_frame(in)) {
                if (stopping()) throw SessionEnd{"stopped"};
                if (upload_) logf("session %d: the endpoint closed during an upload; it is dropped", id_);
                logf("session %d: the endpoint closed the connection", id_);
                return;
            }
            switch (in.type) {
            case kRequest: serve(in); break;
            case kUploadBegin: upload_begin(in); break;
            case kData: upload_data(in); break;
            case kUploadEnd: upload_end(in); break;
            default: malformed("a " + std::to_string(in.type) + " frame is not sent by endpoints");
            }
        }
    } catch (const SessionEnd& e) {
        if (!e.why.empty()) logf("session %d: %s", id_, e.why.c_str());
    } catch (const std::exception& e) {
        logf("session %d: %s; connection closed", id_, e.what());
    }
}

void Session::malformed(const std::string& why) {
    throw SessionEnd{"malformed frame refused: " + why + "; connection closed"};
}

void Session::io_end(Io io, const char* during) {
    if (stopping()) throw SessionEnd{"stopped"};
    throw SessionEnd{std::string(io == Io::timeout ? "no progress" : "connection lost") + " while " + during +
                     "; connection closed"};
}

// Reads one frame from the endpoint; false at a clean close before a frame.
// Mid-frame stalls and malformed headers end the session.
bool Session::read_frame(Incoming& in) {
    uint8_t header[kHeaderSize];
    std::size_t got = 0;
    // The header may be there already (an upload's blocks come one after
    // another); else wait for its first octet as long as the idle limit
    // allows, sending meanwhile the control blocks that signals ask for.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.idle_timeout_s);
    for (;;) {
        ssize_t r = ::recv(fd_, header, sizeof header, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (io_from_errno(errno) == Io::closed) return false;
            io_end(io_from_errno(errno), "reading a frame header");
        }
        while (wait_for(fd_, POLLIN, kControlCheckMs) == Io::timeout) {
            if (stopping()) throw SessionEnd{"stopped"};
            send_requested_control();
            if (std::chrono::steady_clock::now() >= limit)
                throw SessionEnd{"idle for " + std::to_string(opt_.idle_timeout_s) + " s; connection closed"};
        }
    }
    if (got < sizeof header) {
        if (Io io = read_exact(fd_, header + got, sizeof header - got, opt_.timeout_ms); io != Io::ok) {
            if (io == Io::closed) malformed("truncated header");
            io_end(io, "reading a frame header");
        }
    }
    in.type = get32(header);
    uint32_t length = get32(header + 4);
    if (!header_ok(in.type, length))
        malformed("type " + std::to_string(in.type) + " with " + std::to_string(length) + " octets");
    in.payload.resize(length);
    if (length > 0) {
        if (Io io = read_exact(fd_, in.payload.data(), length, opt_.timeout_ms); io != Io::ok) {
            if (io == Io::closed) malformed("truncated frame (" + std::to_string(length) + " octets announced)");
            io_end(io, "reading a frame");
        }
    }
    return true;
}

void Session::send(uint32_t type, const void* head, uint32_t hn, const void* body, uint32_t bn, const char* what) {
    if (Io io = write_frame(fd_, type, head, hn, body, bn, opt_.timeout_ms); io != Io::ok) {
        if (io == Io::closed) throw SessionEnd{std::string("the endpoint closed early (while sending ") + what + ")"};
        io_end(io, what);
    }
}

void Session::send_word(uint32_t type, int32_t w, const char* what) {
    uint8_t b[4];
    put32(b, static_cast<uint32_t>(w));
    send(type, b, 4, nullptr, 0, what);
}

void Session::send_ack(int32_t status, int32_t word0) {
    uint8_t b[8];
    put32(b, static_cast<uint32_t>(word0));
    put32(b + 4, static_cast<uint32_t>(status));
    send(kAck, b, 8, nullptr, 0, "an acknowledgement");
}

void Session::send_control(uint8_t tag) { send(kBlock, &tag, 1, nullptr, 0, "a control block"); }

const char* Session::block_name(uint8_t tag) { return tag == UKO_BLOCK_TAG_CANCEL ? "cancel" : "pause"; }

void Session::refuse(const std::string& why) {
    logf("session %d: request refused: %s", id_, why.c_str());
    send_word(kFail, kErrRefused, "a fail frame");
    throw SessionEnd{"connection closed after the refusal"};
}

void Session::handshake() {
    Incoming in;
    if (!read_frame(in)) throw SessionEnd{"the endpoint closed before its hello"};
    if (in.type != kHello) malformed("expected hello first");
    if (get32(in.payload.data()) != kVersion) {
        send_word(kFail, kErrProtocol, "a fail frame");
        throw SessionEnd{"protocol version " + std::to_string(get32(in.payload.data())) + " refused"};
    }
    uint8_t w[8];
    put32(w, kVersion);
    put32(w + 4, static_cast<uint32_t>(id_));
    send(kWelcome, w, 8, nullptr, 0, "the welcome");
    welcomed_ = true;
    logf("session %d: endpoint connected%s", id_, peer_text(fd_).c_str());
    if (const uint8_t tag = faults_.control_on_connect(); tag != 0) {
        send_control(tag);
        logf("session %d: sent a %s block", id_, block_name(tag));
    }
}

void Session::check_session(const Incoming& in) {
    int32_t s = static_cast<int32_t>(get32(in.payload.data()));
    if (s != id_) malformed("session " + std::to_string(s) + " is not this connection's");
}

// Whether a signal asked for a control block this session has not sent.
bool Session::control_requested() const {
    return cancel_requests() != cancels_seen_ || pause_requests() != pauses_seen_;
}

// Sends the control block a signal asked for, once the session has its
// welcome and is not in an upload (which has no place for one); true when
// one went out. In a stream it ends the request.
bool Session::send_requested_control() {
    if (!welcomed_ || upload_ || !control_requested()) return false;
    uint8_t tag = UKO_BLOCK_TAG_PAUSE;
    if (uint32_t n = cancel_requests(); n != cancels_seen_) {
        cancels_seen_ = n;
        tag = UKO_BLOCK_TAG_CANCEL;
    } else {
        pauses_seen_ = pause_requests();
    }
    send_control(tag);
    logf("session %d: sent a %s block (%s) after %llu data octets", id_, block_name(tag),
         tag == UKO_BLOCK_TAG_CANCEL ? "SIGUSR1" : "SIGUSR2", static_cast<unsigned long long>(sent_));
    return true;
}

}  // namespace fanout2::gateway
