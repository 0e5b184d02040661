// ADR buffers: creation, release, and the bounds-checked word and byte
// primitives every marshaller goes through.
#include "adr_cursor.hpp"

#include <cstring>

#include <uko/memory.h>

namespace uko::adr {

namespace {

bool reserve(adr_buf* b, uint32_t more) {
    uint64_t need = static_cast<uint64_t>(b->count) + more;
    if (need > UINT32_MAX) return fail(b, ADR_E_RANGE);
    if (need <= b->capacity) return true;
    uint64_t cap = b->capacity ? b->capacity : 64;
    while (cap < need) cap *= 2;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    b->bytes = static_cast<uint8_t*>(mg_realloc(b->bytes, static_cast<std::size_t>(cap)));
    b->capacity = static_cast<uint32_t>(cap);
    return true;
}

}  // namespace

bool put_word(adr_buf* b, uint32_t w) {
    if (failed(b) || !reserve(b, 4)) return false;
    uint8_t* p = b->bytes + b->count;
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
    b->count += 4;
    return true;
}

bool put_bytes(adr_buf* b, std::span<const uint8_t> bytes) {
    if (failed(b)) return false;
    if (bytes.size() > UINT32_MAX - 3) return fail(b, ADR_E_RANGE);
    auto n = static_cast<uint32_t>(bytes.size());
    uint32_t pad = padding(n);
    if (!reserve(b, n + pad)) return false;
    if (n) std::memcpy(b->bytes + b->count, bytes.data(), n);
    std::memset(b->bytes + b->count + n, 0, pad);
    b->count += n + pad;
    return true;
}

bool get_word(adr_buf* b, uint32_t& w) {
    if (failed(b)) return false;
    if (remaining(b) < 4) return fail(b, ADR_E_TRUNCATED);
    const uint8_t* p = b->bytes + b->pos;
    w = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
        (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    b->pos += 4;
    return true;
}

bool get_bytes(adr_buf* b, uint32_t n, std::span<const uint8_t>& out) {
    if (failed(b)) return false;
    if (n > remaining(b)) return fail(b, ADR_E_LENGTH);
    uint32_t pad = padding(n);
    if (remaining(b) - n < pad) return fail(b, ADR_E_TRUNCATED);
    const uint8_t* p = b->bytes + b->pos;
    for (uint32_t i = 0; i < pad; ++i)
        if (p[n + i] != 0) return fail(b, ADR_E_PADDING);
    out = std::span<const uint8_t>(p, n);
    b->pos += n + pad;
    return true;
}

bool enter(adr_buf* b) {
    if (failed(b)) return false;
    if (b->depth >= ADR_MAX_DEPTH) return fail(b, ADR_E_DEPTH);
    ++b->depth;
    return true;
}

void leave(adr_buf* b) {
    if (b->depth > 0) --b->depth;
}

}  // namespace uko::adr

extern "C" {

UKO_API adr_buf* adr_init_encode_buffer(void) {
    auto* b = static_cast<adr_buf*>(mg_calloc(1, sizeof(adr_buf)));
    b->direction = ADR_ENCODE;
    return b;
}

UKO_API adr_buf* adr_init_decode_buffer(const void* bytes, uint32_t length) {
    auto* b = static_cast<adr_buf*>(mg_calloc(1, sizeof(adr_buf)));
    b->direction = ADR_DECODE;
    // The input stays the caller's; it is only read.
    b->bytes = static_cast<uint8_t*>(const_cast<void*>(bytes));
    b->count = length;
    if (bytes == nullptr && length != 0) {
        b->count = 0;
        b->error = ADR_E_NULL;
    }
    return b;
}

UKO_API void adr_free_buf(adr_buf* buf) {
    if (buf == nullptr) return;
    if (buf->direction == ADR_ENCODE) mg_free(buf->bytes);
    mg_free(buf);
}

}  // extern "C"
