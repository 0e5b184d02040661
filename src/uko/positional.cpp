// Positional format scanning, argument collection and rendering.
#include "positional.hpp"

#include <charconv>
#include <cstdio>

namespace uko::fmt {

namespace {

constexpr bool is_integer_letter(char c) {
    return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}

// Parses the conversion starting at format[i] == '%' (not "%%"). On success
// returns the index after it and fills `out`; returns npos when it is not a
// positional conversion of a known letter.
std::size_t parse_conversion(std::string_view format, std::size_t i, Conversion& out) {
    std::size_t j = i + 1;
    uint64_t position = 0;
    std::size_t digits = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        // Accumulation stops once the value reaches 100000, so it never exceeds 999999 and the
        // later cast to uint32_t loses nothing. Further digits are still consumed and counted:
        // 1234567 is stored as 123456.
        if (position < 100000) position = position * 10 + static_cast<uint64_t>(format[j] - '0');
        ++j;
        ++digits;
    }
    if (digits == 0 || j >= format.size() || format[j] != '$') return std::string_view::npos;
    ++j;
    if (j >= format.size()) return std::string_view::npos;
    char letter = format[j];
    if (letter == 's') {
        out.kind = ArgKind::Text;
    } else if (is_integer_letter(letter)) {
        out.kind = ArgKind::Integer;
    } else {
        return std::string_view::npos;
    }
    // A written zero gets this far: "%0$s" succeeds with position 0, so callers must check for it
    // before using position - 1 as an index.
    out.position = static_cast<uint32_t>(position);
    out.letter = letter;
    return j + 1;
}

std::string integer_text(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    return buf;
}

// Takes the list by reference so that each call moves the caller's list on by one argument. An
// integer is stored as its unsigned value, so -1 becomes "4294967295"; format_integer turns it
// back for d and i.
std::string read_one(ArgKind kind, std::va_list& args) {
    if (kind == ArgKind::Integer) return integer_text(static_cast<uint32_t>(va_arg(args, int32_t)));
    const char* text = va_arg(args, const char*);
    return text ? std::string(text) : std::string("(null)");
}

// The stored decimal text as the conversion letter prints it; the text
// itself when it is not a decimal 32-bit number.
std::string format_integer(std::string_view text, char letter) {
    uint32_t value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign for an unsigned value and may stop early, so "-5", "12ab" and
    // "4294967296" all come back as they are.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::string(text);
    char buf[24];
    switch (letter) {
    case 'd':
    case 'i': std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(value)); break;
    case 'o': std::snprintf(buf, sizeof buf, "%o", value); break;
    case 'x': std::snprintf(buf, sizeof buf, "%x", value); break;
    case 'X': std::snprintf(buf, sizeof buf, "%X", value); break;
    default: std::snprintf(buf, sizeof buf, "%u", value); break;
    }
    return buf;
}

// Copies the literal run before each '%', then the replacement. Inserted arguments are not scanned
// again, so a '%' inside one is plain text: "%2$s=%1$x%%" with {"255", "a%"} gives "a%=ff%".
template <class Text>
std::string render_impl(std::string_view format, std::span<const Text> args) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        if (pct + 1 < format.size() && format[pct + 1] == '%') {
            out.push_back('%');
            i = pct + 2;
            continue;
        }
        Conversion c{};
        std::size_t next = parse_conversion(format, pct, c);
        if (next == std::string_view::npos || c.position == 0 || c.position > args.size()) {
            // Not a conversion we can fill: keep it as written.
            std::size_t end = next == std::string_view::npos ? pct + 1 : next;
            // With one argument, "%2$s" is copied whole, while "%d" gives up only its '%' and the
            // 'd' follows with the next literal run.
            out.append(format.substr(pct, end - pct));
            i = end;
            continue;
        }
        std::string_view arg = args[c.position - 1] ? std::string_view(args[c.position - 1]) : "(null)";
        if (c.kind == ArgKind::Integer) {
            out.append(format_integer(arg, c.letter));
        } else {
            out.append(arg);
        }
        i = next;
    }
    return out;
}

}  // namespace

// Stops at the first '%' that starts no positional conversion, where render copies it and goes on.
// Conversions found before it stay in the result, but collect reads nothing once legal is false.
Scan scan(std::string_view format) {
    Scan result;
    std::size_t i = 0;
    while ((i = format.find('%', i)) != std::string_view::npos) {
        if (i + 1 < format.size() && format[i + 1] == '%') {
            i += 2;
            continue;
        }
        Conversion c{};
        std::size_t next = parse_conversion(format, i, c);
        if (next == std::string_view::npos) {
            result.legal = false;
            return result;
        }
        result.conversions.push_back(c);
        i = next;
    }
    return result;
}

std::vector<std::string> collect(const Scan& scan, std::va_list args) {
    std::vector<std::string> out;
    if (!scan.legal || scan.conversions.empty()) return out;

    // Position order needs every position 1..max named, each with one kind.
    uint32_t max = 0;
    bool by_position = true;
    for (const auto& c : scan.conversions) {
        max = c.position > max ? c.position : max;
        by_position = by_position && c.position != 0;
    }
    // n conversions name at most n positions, so a larger maximum means a gap: "%1$s %3$s" has
    // maximum 3 with two conversions. The test also keeps a huge position from sizing kinds.
    by_position = by_position && max <= scan.conversions.size();
    std::vector<int> kinds;
    if (by_position) {
        kinds.assign(max, -1);
        for (const auto& c : scan.conversions) {
            int k = static_cast<int>(c.kind);
            int& slot = kinds[c.position - 1];
            if (slot != -1 && slot != k) by_position = false;
            slot = k;
        }
        // A gap can remain when a position repeats: "%1$s %1$s %3$s" passes the size test with the
        // slot of position 2 still -1.
        for (int k : kinds) by_position = by_position && k != -1;
    }

    std::va_list ap;
    // A va_list parameter may be an array type decayed to a pointer, which would not bind to
    // read_one's reference; the local copy does.
    va_copy(ap, args);
    if (by_position) {
        // "%2$s %1$d" reads the integer first, then the text; a position named twice is read once.
        for (int k : kinds) out.push_back(read_one(static_cast<ArgKind>(k), ap));
    } else {
        for (const auto& c : scan.conversions) out.push_back(read_one(c.kind, ap));
    }
    va_end(ap);
    return out;
}

std::string render(std::string_view format, std::span<const std::string> args) {
    std::vector<const char*> ptrs;
    ptrs.reserve(args.size());
    // The pointers borrow from args, which outlives the call below; a text holding a NUL ends
    // there.
    for (const auto& a : args) ptrs.push_back(a.c_str());
    return render_impl<const char*>(format, std::span<const char* const>(ptrs));
}

std::string render(std::string_view format, std::span<const char* const> args) {
    return render_impl<const char*>(format, args);
}

}  // namespace uko::fmt
