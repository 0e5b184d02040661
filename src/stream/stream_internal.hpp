// What the stream files share: the record behind a NetStream (the blocks
// handed out and not given back, the size of the write buffer, the blocks
// of an upload in flight), ownership
// of file handles and of blocks on their way to the caller, the test for an
// identifier that names a file, and the work directory's subdirectories.
#pragma once

#include <cassert>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fanout2/fileio.h>
#include <fanout2/stream.h>
#include <uko/memory.h>
#include <uko/memory.hpp>

#include "fileio/owned_file.hpp"
#include "stream/stream_types.hpp"

namespace fanout2::stream {

using uko::MgPtr;

// What close does with a block handed out and not given back: a data block
// is released; a block handed out with a negative result (a control block)
// is the caller's, who may also free it with mg_free, so close leaves it.
enum class AtClose : uint8_t { release, leave };

// A block handed to the caller: the pointer it got and the allocation it
// came from (one octet lower for a network data block).
struct HandedBlock {
    void* block;
    void* allocation;
    AtClose at_close;
};

// Every NetStream is the first member of one of these, made by new_stream
// and freed by free_stream; callers only ever see the NetStream. Plain data,
// so that a zero-filled allocation is a valid empty record.
struct StreamRecord {
    NetStream stream;
    HandedBlock* blocks;  // blocks handed out and not given back (mg_*)
    uint32_t block_count;
    uint32_t block_room;
    int32_t write_capacity;  // octets of write_buffer
    int32_t upload_window;   // blocks of an upload the gateway takes ahead of their acknowledgements
    int32_t in_flight;       // blocks sent and not acknowledged yet
};
static_assert(std::is_standard_layout_v<StreamRecord> && std::is_trivial_v<StreamRecord>);

inline StreamRecord& record_of(NetStream* stream) { return *reinterpret_cast<StreamRecord*>(stream); }

// A new zero-filled stream record.
NetStream* new_stream();
// Frees the record itself (the fields must already be released).
void free_stream(NetStream* stream) noexcept;

// Records a block handed to the caller; net_stream_free_buffer releases it
// from its allocation, and so does close when `at_close` says so. A record
// of the same pointer or allocation is dropped first: that block was freed
// by its caller (mg_free) and the allocator gave its memory out again.
void hand_out(NetStream* stream, void* block, void* allocation, AtClose at_close);
// Releases every data block still out and forgets the control blocks (close).
void release_handed_blocks(NetStream* stream) noexcept;

// A block from mg_* on its way to the caller: freed unless handed out.
class PendingBlock {
public:
    PendingBlock() = default;
    explicit PendingBlock(void* allocation) noexcept : allocation_(allocation) {}
    PendingBlock(PendingBlock&& other) noexcept : allocation_(std::exchange(other.allocation_, nullptr)) {}
    PendingBlock& operator=(PendingBlock&& other) noexcept {
        if (this != &other) {
            mg_free(allocation_);
            allocation_ = std::exchange(other.allocation_, nullptr);
        }
        return *this;
    }
    PendingBlock(const PendingBlock&) = delete;
    PendingBlock& operator=(const PendingBlock&) = delete;
    ~PendingBlock() { mg_free(allocation_); }

    uint8_t* get() const noexcept { return static_cast<uint8_t*>(allocation_); }
    void** address() noexcept { return &allocation_; }
    void reset() noexcept { mg_free(std::exchange(allocation_, nullptr)); }
    // Hands `block` (inside the allocation) to the caller through *out.
    void hand_to(NetStream* stream, void* block, void** out, AtClose at_close) {
        assert(allocation_ != nullptr);
        hand_out(stream, block, allocation_, at_close);
        allocation_ = nullptr;
        *out = block;
    }

private:
    void* allocation_ = nullptr;
};

// File handles are owned through fileio's OwnedFile and release_file.
using fanout2::fileio::OwnedFile;
using fanout2::fileio::release_file;

// Runs steps that must all run (releasing a stream); the first raise is
// kept and passed on by rethrow(), after the last step.
class FirstFailure {
public:
    template <class Step>
    void run(Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }
    void rethrow() {
        if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    std::exception_ptr first_;
};

// Releases the stream's file cursor (closing a file it still holds) when it
// has one; `source` and `dist_name`, which points into the cursor's text,
// are NULL afterwards. A raise of the file's close passes on after all is
// freed.
void release_cursor(NetStream* stream);

// Counts a read of `payload` octets into a mobile stream's progress (a
// negative read result stores "err"): saves "c_len" when more than 10240
// are pending or the total is reached. mobile_ep_update_progress takes a
// block's count with its tag octet; a file-backed read counts its payload
// here directly.
void count_progress(NetStream* stream, int32_t payload);

// Releases the stream's own copy of the table of contents when it has one;
// `toc` is NULL afterwards.
void release_toc(NetStream* stream);

// The layout of a key: octet 0 the stream type, octet 2 the endpoint
// marker (kMobileMarker on a mobile endpoint), a NUL-ended text from
// octet 3.
inline constexpr uint32_t kKeyMarkerOctet = 2;
inline constexpr uint32_t kKeyTextOffset = 3;
inline constexpr uint8_t kMobileMarker = 1;

// The text of a usable key (from octet 3 up to its NUL), copied: nothing
// when the key is NULL, shorter than 3 octets, or has no NUL before its
// length.
std::optional<std::string> key_text(const StreamKey* key);

// A distribution identifier that names a file in a directory: not NULL,
// not empty, not "." or "..", no "/".
bool names_a_file(const char* id) noexcept;

// The endpoint work directory (else the temporary directory), normalised,
// with `name` appended, created with mode 0775 when missing. NULL when
// neither directory is known. A path too long for a Pathname raises the
// file helpers' over-long path message (140).
MgPtr<char> work_subdir(const char* name);

}  // namespace fanout2::stream
