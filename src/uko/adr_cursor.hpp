// Bounds-checked access to an ADR buffer: big-endian words and padded byte
// runs, appended when encoding and taken from the remaining input when
// decoding. Every failure is recorded once in the buffer's error word; after
// that, every call fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <uko/adr.h>

#include "bytes.hpp"

namespace uko::adr {

using namespace uko::bytes;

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

// Room for `more` bytes after the encoded ones; grows the buffer when it
// lacks them (ADR_E_RANGE past 4 GiB).
bool grow(adr_buf* b, uint32_t more);
inline bool reserve(adr_buf* b, uint32_t more) { return b->capacity - b->count >= more || grow(b, more); }

// The word and byte primitives are inline: every value goes through them.
inline bool put_word(adr_buf* b, uint32_t w) {
    if (failed(b) || !reserve(b, 4)) return false;
    store_word(b->bytes + b->count, w);
    b->count += 4;
    return true;
}

// A counted run: the length word, the bytes, zero padding to a 4-byte
// boundary, reserved at once. The padding is written first, as a zero
// word that the bytes then partly cover.
inline bool put_counted(adr_buf* b, const void* bytes, uint32_t n) {
    if (failed(b)) return false;
    if (n > UINT32_MAX - 7) return fail(b, ADR_E_RANGE);
    const uint32_t padded = (n + 3) & ~3u;
    if (!reserve(b, 4 + padded)) return false;
    uint8_t* p = b->bytes + b->count;
    store_word(p, n);
    if (padded != 0) store_word(p + padded, 0);
    copy_bytes(p + 4, static_cast<const uint8_t*>(bytes), n);
    b->count += 4 + padded;
    return true;
}

// ADR_E_TRUNCATED when fewer than 4 bytes remain.
inline bool get_word(adr_buf* b, uint32_t& w) {
    if (failed(b)) return false;
    if (remaining(b) < 4) return fail(b, ADR_E_TRUNCATED);
    w = load_word(b->bytes + b->pos);
    b->pos += 4;
    return true;
}

// `n` bytes and their padding (ADR_E_LENGTH when n passes the input,
// ADR_E_TRUNCATED for missing padding, ADR_E_PADDING for non-zero padding).
inline bool get_bytes(adr_buf* b, uint32_t n, std::span<const uint8_t>& out) {
    if (failed(b)) return false;
    if (n > remaining(b)) return fail(b, ADR_E_LENGTH);
    const uint32_t pad = padding(n);
    if (remaining(b) - n < pad) return fail(b, ADR_E_TRUNCATED);
    const uint8_t* p = b->bytes + b->pos;
    // The padding is the low `pad` bytes of the run's last word.
    if (pad != 0 && (load_word(p + n + pad - 4) & ((1u << (8 * pad)) - 1)) != 0) return fail(b, ADR_E_PADDING);
    out = std::span<const uint8_t>(p, n);
    b->pos += n + pad;
    return true;
}

// Nesting: enter fails with ADR_E_DEPTH beyond ADR_MAX_DEPTH.
inline bool enter(adr_buf* b) {
    if (failed(b)) return false;
    if (b->depth >= ADR_MAX_DEPTH) return fail(b, ADR_E_DEPTH);
    ++b->depth;
    return true;
}
inline void leave(adr_buf* b) {
    if (b->depth > 0) --b->depth;
}

}  // namespace uko::adr
