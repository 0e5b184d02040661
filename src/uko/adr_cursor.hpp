// Bounds-checked access to an ADR buffer: big-endian words and padded byte
// runs, appended when encoding and taken from the remaining input when
// decoding. Every failure is recorded once in the buffer's error word; after
// that, every call fails.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <uko/adr.h>

namespace uko::adr {

// An ADR buffer owned by the code that made it (adr_free_buf when it ends).
struct BufferFree {
    void operator()(adr_buf* b) const { adr_free_buf(b); }
};
using BufferPtr = std::unique_ptr<adr_buf, BufferFree>;

inline bool failed(const adr_buf* b) { return b->error != ADR_OK; }

// Records `code` unless an earlier error is already held; returns false.
inline bool fail(adr_buf* b, int32_t code) {
    if (b->error == ADR_OK) b->error = code;
    return false;
}

inline bool decoding(const adr_buf* b) { return b->direction == ADR_DECODE; }
inline uint32_t remaining(const adr_buf* b) { return b->count - b->pos; }
inline uint32_t padding(uint32_t n) { return (4 - n % 4) % 4; }

bool put_word(adr_buf* b, uint32_t w);
// The bytes followed by zero padding to a 4-byte boundary.
bool put_bytes(adr_buf* b, std::span<const uint8_t> bytes);

// ADR_E_TRUNCATED when fewer than 4 bytes remain.
bool get_word(adr_buf* b, uint32_t& w);
// `n` bytes and their padding; the caller has checked n <= remaining()
// (ADR_E_TRUNCATED for missing padding, ADR_E_PADDING for non-zero padding).
bool get_bytes(adr_buf* b, uint32_t n, std::span<const uint8_t>& out);

// Nesting: enter fails with ADR_E_DEPTH beyond ADR_MAX_DEPTH.
bool enter(adr_buf* b);
void leave(adr_buf* b);

}  // namespace uko::adr
