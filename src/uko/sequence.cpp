// Sequence records (maximum, length, buffer): append, remove, release.
#include <uko/generic.h>
#include <uko/memory.h>

#include <cstdlib>
#include <cstring>

#include "log_sink.hpp"

extern "C" {

// size must be the same for every call on one sequence, since the record does not store it.
// Elements are copied byte for byte, so what their pointers refer to is shared with the source.
UKO_API void seq_add(void* seq, const void* element, uint32_t size) {
    auto* s = static_cast<uko_sequence*>(seq);
    if (s == nullptr || element == nullptr || size == 0) return;
    if (s->_length >= s->_maximum || s->_buffer == nullptr) {
        // Geometric growth keeps a run of appends linear.
        uint64_t grown = s->_maximum < 4 ? 4 : static_cast<uint64_t>(s->_maximum) * 2;
        if (grown > UINT32_MAX) grown = UINT32_MAX;
        // Even the capped capacity has no room for one more when _length is already UINT32_MAX.
        if (grown <= s->_length) {
            uko::log::emergency(0, "uko: sequence too long to grow");
            std::abort();
        }
        s->_buffer = mg_realloc(s->_buffer, static_cast<std::size_t>(grown) * size);
        s->_maximum = static_cast<uint32_t>(grown);
    }
    std::memcpy(static_cast<uint8_t*>(s->_buffer) + static_cast<std::size_t>(s->_length) * size, element, size);
    ++s->_length;
}

UKO_API void* seq_remove(void* seq, uint32_t index, uint32_t size) {
    auto* s = static_cast<uko_sequence*>(seq);
    if (s == nullptr || s->_buffer == nullptr || index >= s->_length || size == 0) return nullptr;
    auto* base = static_cast<uint8_t*>(s->_buffer);
    void* copy = mg_malloc(size);
    std::memcpy(copy, base + static_cast<std::size_t>(index) * size, size);
    // The ranges overlap, hence memmove. Removing index 1 of 4 moves two elements; removing the
    // last moves none.
    std::memmove(base + static_cast<std::size_t>(index) * size, base + static_cast<std::size_t>(index + 1) * size,
                 static_cast<std::size_t>(s->_length - index - 1) * size);
    --s->_length;
    return copy;
}

// Frees neither the record nor anything its elements point to. The record can be filled again: the
// next seq_add sees a NULL buffer and allocates room for four.
UKO_API void seq_free_buffer(void* seq) {
    auto* s = static_cast<uko_sequence*>(seq);
    if (s == nullptr) return;
    mg_free(s->_buffer);
    s->_buffer = nullptr;
    s->_maximum = s->_length = 0;
}

}  // extern "C"
