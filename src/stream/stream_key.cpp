// Stream keys (octet 0 the stream type, octet 2 the mobile marker, a text
// from octet 3) and the release of the blocks a read hands out.
#include <cstring>

#include <fanout2/stream.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {
constexpr uint32_t kTextOffset = 3;
constexpr uint8_t kMobileMarker = 1;
}  // namespace

std::optional<std::string> key_text(const StreamKey* key) {
    if (key == nullptr || key->_buffer == nullptr || key->_length < kTextOffset) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(key->_buffer + kTextOffset);
    const void* end = std::memchr(text, '\0', key->_length - kTextOffset);
    if (end == nullptr) return std::nullopt;
    return std::string(text, static_cast<const char*>(end));
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API void net_stream_free_buffer(NetStream* stream, void* block) {
    if (stream == nullptr || block == nullptr) return;
    StreamRecord& r = record_of(stream);
    for (uint32_t i = r.block_count; i-- > 0;) {
        if (r.blocks[i].block != block) continue;
        mg_free(r.blocks[i].allocation);
        r.blocks[i] = r.blocks[--r.block_count];
        return;
    }
    // A block this stream did not hand out: the allocation rule of its type.
    if (is_file_backed(stream->type))
        mg_free(block);
    else
        mg_free(static_cast<uint8_t*>(block) - 1);
}

FANOUT2_API char* stream_key_get_data(StreamKey* key) {
    if (key == nullptr || key->_buffer == nullptr || key->_length < kTextOffset) return nullptr;
    const uint32_t at = key->_buffer[0] == STREAM_FILES ? 3 : 2;
    // The data is read as a text: it must end inside the key. (A key of
    // three octets has no octet 3; a text without its NUL runs out of it.)
    if (at >= key->_length || std::memchr(key->_buffer + at, '\0', key->_length - at) == nullptr) return nullptr;
    return reinterpret_cast<char*>(key->_buffer + at);
}

FANOUT2_API void stream_key_delete(StreamKey* key) {
    if (key == nullptr) return;
    mg_free(key->_buffer);
    mg_free(key);
}

FANOUT2_API int32_t is_mobile_ep(const StreamKey* key) {
    if (key == nullptr || key->_buffer == nullptr || key->_length < kTextOffset) return 0;
    const uint8_t type = key->_buffer[0];
    const bool typed = type == STREAM_NETWORK || (type >= STREAM_FILES && type <= STREAM_LOCAL_DEPOT);
    return typed && key->_buffer[2] == kMobileMarker ? 1 : 0;
}

}  // extern "C"
