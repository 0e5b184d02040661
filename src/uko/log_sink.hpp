// The runtime's one log sink, for use inside libuko.
#pragma once

#include <string_view>

namespace uko::log {

// Writes one finished line (never expanded again) at `level`: to the capture
// hook always, to the sink when the level passes the filter.
void line(int level, std::string_view text) noexcept;

// For the allocator's last word: formats into a fixed buffer, allocates
// nothing.
void emergency(int level, const char* text) noexcept;

}  // namespace uko::log
