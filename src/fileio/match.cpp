// Wildcard matching of byte strings, aware of double-byte code sets for the
// backslash. Every read is at or before the terminating NUL of its string:
// a byte is looked at only after the one before it was seen not to be NUL.
#include <fanout2/match.h>

#include <climits>
#include <cstddef>

#include <uko/text.h>

namespace {

enum : int { kMatch = 0, kNoMatch = 1, kMalformed = -2 };

class Matcher {
public:
    explicit Matcher(const char* pattern) noexcept : pattern_(pattern), boundary_(pattern) {}

    // The rest after a "*" is tried from each later string position; when
    // it fits from none of them, no earlier "*" can do better (every other
    // pattern element takes exactly one byte, so an earlier "*" taking more
    // only starts this one further on). So only the innermost "*" reached
    // is ever resumed, and matching needs no recursion and at most
    // pattern length x string length steps.
    int run(const char* p, const char* s) noexcept {
        const char* star_rest = nullptr;      // pattern after the innermost "*"
        const char* star_from = nullptr;      // string position the rest was tried at
        const char* star_boundary = nullptr;  // a character boundary before star_rest
        for (;;) {
            int result = kMatch;
            while (result == kMatch && *s != '\0' && *p != '\0') {
                switch (*p) {
                case '*':
                    // "**x" tries exactly what "*x" does; only a "*" that
                    // ends the pattern differs ("**" needs a byte).
                    while (p[1] == '*' && p[2] != '\0') ++p;
                    if (p[1] == '\0') return kMatch;
                    star_rest = p + 1;
                    star_from = s;
                    star_boundary = boundary_;
                    ++p;
                    break;
                case '?':
                    ++p;
                    ++s;
                    break;
                case '[':
                    result = bracket(p, *s);
                    if (result == kMatch) ++s;
                    break;
                case '\\':
                    // The second byte of a double-byte character is itself;
                    // otherwise the backslash escapes the next byte, and a
                    // trailing one stands for itself.
                    if (!is_trail_byte(p) && p[1] != '\0') ++p;
                    [[fallthrough]];
                default:
                    if (*p != *s) {
                        result = kNoMatch;
                    } else {
                        ++p;
                        ++s;
                    }
                    break;
                }
            }
            if (result == kMatch) {
                if (*s == '\0' && (*p == '\0' || (p[0] == '*' && p[1] == '\0'))) return kMatch;
                result = kNoMatch;
            }
            // Behind a "*" any failure (a malformed bracket included) moves
            // the rest one byte on; the empty rest of the string is not tried.
            if (star_rest == nullptr) return result;
            ++star_from;
            if (*star_from == '\0') return kNoMatch;
            p = star_rest;
            s = star_from;
            boundary_ = star_boundary;
        }
    }

private:
    // p stands on "["; on a match it is left after the expression.
    int bracket(const char*& p, char c) noexcept {
        const auto byte = static_cast<unsigned char>(c);
        bool found = false;
        bool negate = false;
        ++p;
        if (*p == '\0') return kMalformed;
        if (*p == '^') {
            negate = true;
            ++p;
            if (*p == '\0') return kMalformed;
        }
        while (*p != '\0' && *p != ']') {
            if (*p == '\\' && p[1] == ']' && is_single_byte(p)) ++p;
            if (p[1] == '-') {
                if (p[2] == '\0') return kMalformed;
                const auto low = static_cast<unsigned char>(p[0]);
                const auto high = static_cast<unsigned char>(p[2]);
                if (low <= byte && byte <= high) found = true;
                p += 3;
            } else {
                if (*p == c) found = true;
                ++p;
            }
        }
        if (found == negate) return kNoMatch;
        if (*p == ']') ++p;
        return kMatch;
    }

    // The kind of the byte at `at` in the current code set. nls_mbsbtype
    // scans from the text it is given; it is given the text from the last
    // character boundary known before `at` rather than from the start of
    // the pattern. The answer is the same (a scan from a character boundary
    // parses what follows as the scan from the start does), and the scans
    // for all backslashes of one pass over the pattern add up to its length
    // instead of growing with its square.
    int kind(const char* at) noexcept {
        if (at - pattern_ > INT_MAX) return UKO_MBS_SINGLE;
        if (at < boundary_) boundary_ = pattern_;
        const int k = nls_mbsbtype(0, boundary_, static_cast<int>(at - boundary_));
        if (k == UKO_MBS_SINGLE || k == UKO_MBS_TRAIL) boundary_ = at + 1;
        if (k == UKO_MBS_LEAD) boundary_ = at + 2;
        return k;
    }
    bool is_trail_byte(const char* at) noexcept { return kind(at) == UKO_MBS_TRAIL; }
    bool is_single_byte(const char* at) noexcept { return kind(at) == UKO_MBS_SINGLE; }

    const char* pattern_;   // start of the whole pattern
    const char* boundary_;  // a character boundary at or before every byte still to be asked about
};

}  // namespace

extern "C" FANOUT2_API int match(const char* pattern, const char* string) {
    if (pattern == nullptr || string == nullptr) return -1;
    return Matcher(pattern).run(pattern, string);
}
