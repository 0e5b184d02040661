// ADR buffers: creation, release, and the bounds-checked word and byte
// primitives every marshaller goes through.
#include "adr_cursor.hpp"

#include <cstring>

#include <uko/memory.h>

namespace uko::adr {

// The first buffer holds a typical property list whole; then it doubles.
constexpr uint64_t kFirstCapacity = 4096;

bool grow(adr_buf* b, uint32_t more) {
    uint64_t need = static_cast<uint64_t>(b->count) + more;
    if (need > UINT32_MAX) return fail(b, ADR_E_RANGE);
    if (need <= b->capacity) return true;
    uint64_t cap = b->capacity ? b->capacity : kFirstCapacity;
    while (cap < need) cap *= 2;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    b->bytes = static_cast<uint8_t*>(mg_realloc(b->bytes, static_cast<std::size_t>(cap)));
    b->capacity = static_cast<uint32_t>(cap);
    return true;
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
