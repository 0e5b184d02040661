// Positional formats ("%1$s", "%2$d", "%%") shared by raising, environments
// and LogMsg: scanning a format, reading its variable arguments as texts, and
// rendering a format with text arguments put in.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uko::fmt {

enum class ArgKind : uint8_t { Text, Integer };

struct Conversion {
    uint32_t position;  // the number before "$" (1-based); 0 when absent
    ArgKind kind;
    char letter;
};

struct Scan {
    bool legal = true;                    // false: a conversion that is not %N$[diouxXs]
    std::vector<Conversion> conversions;  // in order of appearance
};

// Every conversion of `format`, in order of appearance ("%%" is not one).
Scan scan(std::string_view format);

// Reads the variable arguments the scanned conversions name and converts
// each to a text (integers: decimal of the unsigned 32-bit value; a NULL
// text: "(null)"). Result index N-1 holds the value of %N$.
// When positions 1..max are all named with one kind each, arguments are read
// in position order (the order callers pass them). Otherwise (a gap, or one
// position named with a text and an integer kind) they are read in order of
// appearance, one per conversion. Nothing is read for an illegal format.
std::vector<std::string> collect(const Scan& scan, std::va_list args);

// The format with "%%" made "%" and each "%N$c" replaced by args[N-1]
// (integer conversions print the stored decimal as d/i signed, u unsigned,
// o octal, x/X hexadecimal). Conversions that name no argument, and stray
// "%" signs, are copied unchanged.
std::string render(std::string_view format, std::span<const std::string> args);
std::string render(std::string_view format, std::span<const char* const> args);

}  // namespace uko::fmt
