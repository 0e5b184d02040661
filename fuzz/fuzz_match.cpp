// match(pattern, string) in both code sets. The input is split into two
// exactly sized NUL-terminated heap strings, so any read past either
// terminator is caught; the result is compared with a plain reference
// matcher that follows the documented rules step by step.
//
// Input: byte 0 picks the code set (bit 0) and the split point (the rest);
// the remaining bytes are the pattern followed by the string.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fanout2/match.h>
#include <uko/text.h>

namespace {

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeBlock>;

// Exactly n + 1 bytes: the first n of `data` up to an inner NUL, then NUL.
Text heap_text(const uint8_t* data, std::size_t n) {
    Text t(static_cast<char*>(std::malloc(n + 1)));
    if (n) std::memcpy(t.get(), data, n);
    t.get()[n] = '\0';
    return t;
}

// Reference: the rules as written, with indices into the two strings. The
// result of a call depends only on where it starts in both, so results are
// remembered to keep the stars' retries cheap.
struct Reference {
    const char* pat;
    const char* str;
    std::size_t str_len;
    std::vector<signed char> memo;

    Reference(const char* p, const char* s)
        : pat(p), str(s), str_len(std::strlen(s)), memo((std::strlen(p) + 1) * (str_len + 1), 99) {}

    int kind(std::size_t i) const { return nls_mbsbtype(0, pat, static_cast<int>(i)); }

    int run(std::size_t p, const char* s) {
        signed char& slot = memo[p * (str_len + 1) + static_cast<std::size_t>(s - str)];
        if (slot == 99) slot = static_cast<signed char>(step(p, s));
        return slot;
    }

    int step(std::size_t p, const char* s) {
        std::size_t si = 0;
        while (s[si] != '\0' && pat[p] != '\0') {
            char c = pat[p];
            if (c == '*') {
                if (pat[p + 1] == '\0') return 0;
                for (std::size_t t = si; s[t] != '\0'; ++t)
                    if (run(p + 1, s + t) == 0) return 0;
                return 1;
            }
            if (c == '?') {
                ++p;
                ++si;
                continue;
            }
            if (c == '[') {
                bool found = false, negate = false;
                ++p;
                if (pat[p] == '\0') return -2;
                if (pat[p] == '^') {
                    negate = true;
                    ++p;
                    if (pat[p] == '\0') return -2;
                }
                auto b = static_cast<unsigned char>(s[si]);
                while (pat[p] != '\0' && pat[p] != ']') {
                    if (pat[p] == '\\' && kind(p) == UKO_MBS_SINGLE && pat[p + 1] == ']') ++p;
                    if (pat[p + 1] == '-') {
                        if (pat[p + 2] == '\0') return -2;
                        auto lo = static_cast<unsigned char>(pat[p]);
                        auto hi = static_cast<unsigned char>(pat[p + 2]);
                        if (lo <= b && b <= hi) found = true;
                        p += 3;
                    } else {
                        if (static_cast<unsigned char>(pat[p]) == b) found = true;
                        ++p;
                    }
                }
                if (found == negate) return 1;
                if (pat[p] == ']') ++p;
                ++si;
                continue;
            }
            if (c == '\\') {
                if (kind(p) == UKO_MBS_TRAIL) {
                    if (c != s[si]) return 1;
                    ++p;
                    ++si;
                    continue;
                }
                if (pat[p + 1] != '\0') ++p;
            }
            if (pat[p] != s[si]) return 1;
            ++p;
            ++si;
        }
        if (s[si] != '\0') return 1;
        return pat[p] == '\0' || (pat[p] == '*' && pat[p + 1] == '\0') ? 0 : 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1024) return 0;
    const int codeset = (data[0] & 1) ? UKO_CODESET_SJIS : UKO_CODESET_SINGLE;
    const uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    const std::size_t cut = n ? (data[0] >> 1) % (n + 1) : 0;

    // Exactly sized: each string ends at its own terminator, even when the
    // input holds a NUL earlier (the block is then longer than the text,
    // so also check the tight copy below).
    Text pattern = heap_text(rest, cut);
    Text string = heap_text(rest + cut, n - cut);
    Text tight_pattern = heap_text(reinterpret_cast<const uint8_t*>(pattern.get()), std::strlen(pattern.get()));
    Text tight_string = heap_text(reinterpret_cast<const uint8_t*>(string.get()), std::strlen(string.get()));

    uko_nls_set_codeset(codeset);
    int got = match(tight_pattern.get(), tight_string.get());
    int want = Reference(tight_pattern.get(), tight_string.get()).run(0, tight_string.get());
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
    if (got != want) {
        std::fprintf(stderr, "fuzz_match: match gave %d, the rules give %d (code set %d)\n", got, want, codeset);
        std::abort();
    }
    if (got < -2 || got > 1 || got == -1) std::abort();
    return 0;
}
