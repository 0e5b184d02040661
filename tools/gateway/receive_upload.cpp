// Receiving uploads: message 20 answered with the block size and the window
// (or a refusal), every message 11 stored and acknowledged with a message
// 21, message 23 storing the upload under its name.
#include <memory>
#include <utility>

#include "log.hpp"
#include "session.hpp"

namespace fanout2::gateway {

using namespace uko::wire;

void Session::upload_begin(const Incoming& in) {
    check_session(in);
    if (upload_) {
        logf("session %d: a new upload begins before the last ended; the last is dropped", id_);
        upload_.reset();
    }
    if (const auto refusal = faults_.upload_refusal()) {
        send_ack(*refusal);
        logf("session %d: upload refused with status %d", id_, *refusal);
        return;
    }
    failed_upload_.reset();
    upload_ = std::make_unique<Upload>(opt_.uploads, id_);
    if (!upload_->error().empty()) {
        logf("session %d: upload refused: %s", id_, upload_->error().c_str());
        upload_.reset();
        send_ack(kErrRefused);
        return;
    }
    // The first word is the window: how many blocks may come before their
    // acknowledgements.
    send_ack(opt_.upload_block, opt_.upload_window);
    logf("session %d: upload begins (block size %d, window %d)", id_, opt_.upload_block, opt_.upload_window);
}

void Session::upload_data(const Incoming& in) {
    check_session(in);
    // Blocks that were in flight when one failed are answered with that
    // failure too, until message 23 ends the upload.
    if (!upload_ && failed_upload_) return send_ack(*failed_upload_);
    if (!upload_) malformed("message 11 outside an upload");
    if (in.payload.size() - 4 > static_cast<std::size_t>(opt_.upload_block))
        malformed("message 11 of " + std::to_string(in.payload.size() - 4) + " octets, above the block size");
    const std::size_t n = in.payload.size() - 4;
    uploaded_ += n;
    if (faults_.upload_fails(upload_->octets(), n)) {
        logf("session %d: upload failed after %llu octets, as asked", id_,
             static_cast<unsigned long long>(upload_->octets()));
        return fail_upload();
    }
    if (!upload_->write(in.payload.data() + 4, n)) {
        logf("session %d: upload failed: %s", id_, upload_->error().c_str());
        return fail_upload();
    }
    send_ack(0);
}

// Drops the upload and fails its block; the blocks still in flight fail
// with it.
void Session::fail_upload() {
    upload_.reset();
    failed_upload_ = kErrIo;
    send_ack(kErrIo);
}

void Session::upload_end(const Incoming& in) {
    check_session(in);
    failed_upload_.reset();
    if (!upload_) return;  // the end after a refusal or a failed block
    std::unique_ptr<Upload> u = std::move(upload_);
    if (opt_.uploads.empty()) {
        logf("session %d: upload of %llu octets received (not stored)", id_,
             static_cast<unsigned long long>(u->octets()));
        return;
    }
    std::string path = u->finish();
    if (path.empty())
        logf("session %d: upload of %llu octets could not be stored: %s", id_,
             static_cast<unsigned long long>(u->octets()), u->error().c_str());
    else
        logf("session %d: upload stored: %s (%llu octets)", id_, path.c_str(),
             static_cast<unsigned long long>(u->octets()));
}

}  // namespace fanout2::gateway
