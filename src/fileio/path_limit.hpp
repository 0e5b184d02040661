// Refusing a path that does not fit a Pathname buffer. No message of the
// catalog says "too long", so the refusal is message 140 ("%1$s") with one
// text that names the path and the limit; the buffer is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fanout2/pathname.h>

namespace fanout2::fileio {

inline constexpr std::size_t kPathCapacity = PATHNAME_CAPACITY;
inline constexpr int32_t kPathTooLongKey = 140;

// The texts of the refusals (the argument of message 140).
std::string clone_too_long_text(std::string_view source);
std::string append_too_long_text(std::string_view pathname, std::string_view component);
std::string separator_too_long_text(std::string_view pathname);

[[noreturn]] void raise_path_too_long(const std::string& text);

}  // namespace fanout2::fileio
