// Result upload: data written to a stream is cut into blocks of the
// stream's block size; each block goes to the gateway, which acknowledges
// each one (up to the window it announces, blocks go out before the
// acknowledgements of those ahead of them come back), or, for a file
// stream, into a result file named after the distribution in the work
// directory's "fanout" folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fanout2/fileio.h>
#include <fanout2/pathname.h>
#include <fanout2/stream.h>
#include <uko/channel.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kFailure = -1;
constexpr int32_t kLargestBlock = 1 << 20;
// Blocks sent ahead of their acknowledgements, at most, whatever window the
// gateway announces: what a window needs to keep the gateway busy, and no
// more acknowledgements waiting to be read than a socket holds at once.
constexpr int32_t kLargestWindow = 32;
constexpr int32_t kResultMode = 0400;
constexpr const char* kResultDirName = "fanout";

bool uploads_to_gateway(const NetStream* s) { return s->type != STREAM_FILES; }

void send_end(void* handle) { (void)net_send_protected(handle, nullptr, 0, UKO_MSG_UPLOAD_END, ep_session_id()); }

// Waits for the acknowledgement of the oldest block in flight: its status,
// or the failure of the wait.
int32_t next_acknowledgement(NetStream* s, void* handle) {
    uko_ack ack{};
    const int32_t received = recv_struct(handle, UKO_MSG_ACK, &ack);
    --record_of(s).in_flight;
    return received < 0 ? received : ack.status;
}

// Waits for the acknowledgements of every block in flight; the first
// negative status among them, else `status`.
int32_t settle(NetStream* s, void* handle, int32_t status) {
    while (record_of(s).in_flight > 0) {
        const int32_t ack = next_acknowledgement(s, handle);
        if (status >= 0 && ack < 0) status = ack;
    }
    return status;
}

// Sends one block and waits for acknowledgements while the window is full:
// 0, or the first negative status (of the send or of an acknowledgement).
// A send that fails is still paired with its wait, as a block in flight.
int32_t send_block(NetStream* s, void* handle, const uint8_t* data, int32_t length) {
    StreamRecord& r = record_of(s);
    const int32_t sent = net_send_protected(handle, data, length, UKO_MSG_DATA, ep_session_id());
    ++r.in_flight;
    if (sent < 0) {
        (void)next_acknowledgement(s, handle);
        return sent;
    }
    while (r.in_flight >= r.upload_window) {
        const int32_t status = next_acknowledgement(s, handle);
        if (status < 0) return status;
    }
    return 0;
}

// Every begin starts with an empty buffer of the block size agreed.
void prepare_buffer(NetStream* s) {
    StreamRecord& r = record_of(s);
    if (s->write_buffer != nullptr && r.write_capacity != s->block_size) {
        mg_free(s->write_buffer);
        s->write_buffer = nullptr;
    }
    if (s->write_buffer == nullptr) {
        s->write_buffer = static_cast<uint8_t*>(mg_malloc(static_cast<std::size_t>(s->block_size)));
        r.write_capacity = s->block_size;
    }
    s->fill = 0;
}

// Asks the gateway to begin; its reply is the block size (a negative one
// is a refusal). A reply of 0 keeps the default size and one above 1 MiB
// is taken as 1 MiB, so that writing always makes progress.
int32_t begin_with_gateway(NetStream* s) {
    void* handle = ecp_get_ipc_handle();
    // Blocks of an earlier upload without an end are answered first: their
    // acknowledgements come before the reply to this begin.
    (void)settle(s, handle, 0);
    const uko_methstat record{};
    const int32_t sent = send_methstat(handle, UKO_MSG_UPLOAD_BEGIN, &record);
    uko_ack ack{};
    const int32_t received = recv_struct(handle, UKO_MSG_ACK, &ack);
    const int32_t status = sent < 0 ? sent : received < 0 ? received : ack.status;
    if (status < 0) {
        send_end(handle);
        return status;
    }
    s->block_size = status == 0 ? NET_STREAM_BLOCK_SIZE : std::min(status, kLargestBlock);
    // The reply's first word is the window: a gateway that sends 0 (or 1)
    // takes one block at a time, each acknowledged before the next.
    StreamRecord& r = record_of(s);
    r.upload_window = std::clamp(ack.word0, 1, kLargestWindow);
    r.in_flight = 0;
    prepare_buffer(s);
    return 0;
}

// Creates the result file anew: an existing file (or a link planted in its
// place) is removed first, and the new one is made exclusively, without
// following a link, readable by its owner only.
void create_result_file(NetStream* s) {
    MgPtr<char> dir = work_subdir(kResultDirName);
    if (!dir) throw std::runtime_error("no work directory");
    MgPtr<char> path(pathname_clone(dir.get()));
    pathname_append(path.get(), s->dist_name);
    if (::unlink(path.get()) != 0 && errno != ENOENT) throw std::runtime_error("result file not removed");
    release_file(s->out_file);
    s->out_file = file_create(path.get(), O_WRONLY | O_TRUNC | O_EXCL | O_NOFOLLOW, kResultMode);
}

// The buffer is made before the result file: an exhaustion, which ends the
// process, then never leaves an empty result file behind.
int32_t begin_with_file(NetStream* s) {
    s->block_size = NET_STREAM_BLOCK_SIZE;
    if (!names_a_file(s->dist_name)) return kFailure;
    prepare_buffer(s);
    try {
        create_result_file(s);
    } catch (...) {
        return kFailure;
    }
    return 0;
}

// Ends an upload that failed (a refused begin or write, a result file that
// cannot be made): the stream keeps no buffer and no result file, so a
// write or end that follows sends nothing and gives -1.
void drop_upload(NetStream* s) noexcept {
    mg_free(std::exchange(s->write_buffer, nullptr));
    record_of(s).write_capacity = 0;
    s->fill = 0;
    try {
        release_file(s->out_file);
    } catch (...) {
    }
}

// Writes one block to the gateway or the result file, from where it lies;
// the gateway's status (0 for a file).
int32_t flush(NetStream* s, void* handle, const uint8_t* block, int32_t length) {
    if (!uploads_to_gateway(s)) {
        file_write(s->out_file, block, length);
        return 0;
    }
    return send_block(s, handle, block, length);
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API int32_t net_stream_write_begin(NetStream* s) {
    if (s == nullptr) return kFailure;
    const int32_t status = uploads_to_gateway(s) ? begin_with_gateway(s) : begin_with_file(s);
    if (status < 0) drop_upload(s);
    return status;
}

FANOUT2_API int32_t net_stream_write(NetStream* s, const void* data, int32_t length) {
    if (s == nullptr || s->write_buffer == nullptr || length < 0 || (data == nullptr && length > 0)) return kFailure;
    const int32_t capacity = record_of(s).write_capacity;
    void* handle = uploads_to_gateway(s) ? ecp_get_ipc_handle() : nullptr;
    const auto* at = static_cast<const uint8_t*>(data);
    int32_t remaining = length;
    while (remaining > 0) {
        // A whole block of the caller's octets goes from where it lies; the
        // buffer gathers only what makes up a block from several writes.
        const uint8_t* block = at;
        int32_t n = capacity;
        if (s->fill > 0 || remaining < capacity) {
            n = std::min(remaining, capacity - s->fill);
            std::memcpy(s->write_buffer + s->fill, at, static_cast<std::size_t>(n));
            s->fill += n;
            block = s->write_buffer;
        }
        at += n;
        remaining -= n;
        if (block == s->write_buffer && s->fill < capacity) continue;
        const int32_t status = flush(s, handle, block, capacity);
        s->fill = 0;
        if (status < 0) {
            if (handle != nullptr) {
                (void)settle(s, handle, status);
                send_end(handle);
            }
            drop_upload(s);
            return status;
        }
    }
    return length;
}

FANOUT2_API int32_t net_stream_write_end(NetStream* s) {
    if (s == nullptr || s->write_buffer == nullptr) return kFailure;
    const bool gateway = uploads_to_gateway(s);
    void* handle = gateway ? ecp_get_ipc_handle() : nullptr;
    // The buffer and the result file are released on every way out.
    MgPtr<uint8_t> buffer(std::exchange(s->write_buffer, nullptr));
    record_of(s).write_capacity = 0;
    OwnedFile result(gateway ? nullptr : std::exchange(s->out_file, nullptr));
    const int32_t fill = std::exchange(s->fill, 0);
    if (!gateway) {
        if (fill != 0) file_write(result.get(), buffer.get(), fill);
        result.close();
        return 0;
    }
    const int32_t sent = fill != 0 ? send_block(s, handle, buffer.get(), fill) : 0;
    const int32_t status = settle(s, handle, sent);
    send_end(handle);
    return status < 0 ? status : 0;
}

FANOUT2_API int32_t net_stream_send_file(NetStream* s, const char* path, int32_t offset) {
    if (s == nullptr) return kFailure;
    OwnedFile file(file_open(path, O_RDONLY));
    if (offset > 0) (void)file_seek(file.get(), offset);
    int32_t status = net_stream_write_begin(s);
    if (status < 0) return status;
    const int32_t size = record_of(s).write_capacity;
    MgPtr<uint8_t> buffer(static_cast<uint8_t*>(mg_malloc(static_cast<std::size_t>(size))));
    for (;;) {
        const int32_t got = file_read(file.get(), buffer.get(), size);
        if (got == 0) break;
        status = net_stream_write(s, buffer.get(), got);
        if (status < 0) return status;
    }
    status = net_stream_write_end(s);
    return status < 0 ? status : 0;
}

}  // extern "C"
