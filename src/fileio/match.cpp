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
    explicit Matcher(const char* pattern) noexcept : pattern_(pattern) {}

    int run(const char* p, const char* s) const noexcept {
        while (*s != '\0' && *p != '\0') {
            switch (*p) {
            case '*':
                if (p[1] == '\0') return kMatch;
                // The empty rest is not tried; failures of any kind below
                // count as no match.
                for (const char* t = s; *t != '\0'; ++t) {
                    if (run(p + 1, t) == kMatch) return kMatch;
                    if (exhausted_) return kNoMatch;
                }
                // No place fits the rest after this "*". The text between an
                // enclosing "*" and this one has no "*", so it spans a fixed
                // number of bytes: any later place the enclosing "*" tries
                // would reach this one further on, where every place has
                // failed already. Every enclosing "*" can stop, which keeps
                // the work bounded by the pattern length times the string
                // length instead of growing with the power of the "*" count.
                exhausted_ = true;
                return kNoMatch;
            case '?':
                ++p;
                ++s;
                break;
            case '[': {
                const int result = bracket(p, *s);
                if (result != kMatch) return result;
                ++s;
                break;
            }
            case '\\':
                // The second byte of a double-byte character is itself;
                // otherwise the backslash escapes the next byte, and a
                // trailing one stands for itself.
                if (!is_trail_byte(p) && p[1] != '\0') ++p;
                [[fallthrough]];
            default:
                if (*p != *s) return kNoMatch;
                ++p;
                ++s;
                break;
            }
        }
        return *s == '\0' && (*p == '\0' || (p[0] == '*' && p[1] == '\0')) ? kMatch : kNoMatch;
    }

private:
    // p stands on "["; on a match it is left after the expression.
    int bracket(const char*& p, char c) const noexcept {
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

    int kind(const char* at) const noexcept {
        const std::ptrdiff_t offset = at - pattern_;
        return offset <= INT_MAX ? nls_mbsbtype(0, pattern_, static_cast<int>(offset))
                                 : UKO_MBS_SINGLE;
    }
    bool is_trail_byte(const char* at) const noexcept { return kind(at) == UKO_MBS_TRAIL; }
    bool is_single_byte(const char* at) const noexcept { return kind(at) == UKO_MBS_SINGLE; }

    const char* pattern_;  // start of the whole pattern, for the code set scan
    // Set when a "*" found no place for the rest of the pattern: the whole
    // match has failed.
    mutable bool exhausted_ = false;
};

}  // namespace

extern "C" FANOUT2_API int match(const char* pattern, const char* string) {
    if (pattern == nullptr || string == nullptr) return -1;
    return Matcher(pattern).run(pattern, string);
}
