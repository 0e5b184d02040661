// Stream keys: octet 0 the stream type, octet 2 the mobile marker, a text
// from octet 3.
#include <cstring>

#include <fanout2/stream.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

std::optional<std::string> key_text(const StreamKey* key) {
    if (key == nullptr || key->_buffer == nullptr || key->_length < kKeyTextOffset) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(key->_buffer + kKeyTextOffset);
    const void* end = std::memchr(text, '\0', key->_length - kKeyTextOffset);
    if (end == nullptr) return std::nullopt;
    return std::string(text, static_cast<const char*>(end));
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API char* stream_key_get_data(StreamKey* key) {
    if (key == nullptr || key->_buffer == nullptr || key->_length < kKeyTextOffset) return nullptr;
    const uint32_t at = traits_of(key->_buffer[0]).opens == Opens::file_key ? kKeyTextOffset : kKeyMarkerOctet;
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
    if (key == nullptr || key->_buffer == nullptr || key->_length < kKeyTextOffset) return 0;
    return traits_of(key->_buffer[0]).keeps_progress && key->_buffer[kKeyMarkerOctet] == kMobileMarker ? 1 : 0;
}

}  // extern "C"
