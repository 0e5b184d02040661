// Multibyte classification of text bytes in the current code set: every
// byte a character (the default), or Shift JIS double-byte characters.
#include <uko/text.h>

#include <strings.h>

#include <cstdlib>

namespace {

int current = -1;  // not yet read from UKO_CODESET

int current_codeset() {
    if (current < 0) {
        const char* name = std::getenv("UKO_CODESET");
        current = (name != nullptr && (::strcasecmp(name, "sjis") == 0 || ::strcasecmp(name, "shift_jis") == 0))
                      ? UKO_CODESET_SJIS
                      : UKO_CODESET_SINGLE;
    }
    return current;
}

constexpr bool sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
constexpr bool sjis_trail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

}  // namespace

extern "C" {

UKO_API int nls_mbsbtype(int codeset, const char* text, int offset) {
    if (text == nullptr || offset < 0) return UKO_MBS_INVALID;
    int set = codeset == 0 ? current_codeset() : codeset;
    // Walk from the start, never past the terminating NUL.
    for (int i = 0;; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\0') return UKO_MBS_INVALID;
        if (set != UKO_CODESET_SJIS || !sjis_lead(c)) {
            if (i == offset) return UKO_MBS_SINGLE;
            continue;
        }
        auto next = static_cast<unsigned char>(text[i + 1]);
        if (!sjis_trail(next)) {
            if (i == offset) return UKO_MBS_INVALID;
            continue;
        }
        if (i == offset) return UKO_MBS_LEAD;
        if (i + 1 == offset) return UKO_MBS_TRAIL;
        ++i;
    }
}

UKO_API void uko_nls_set_codeset(int codeset) {
    current = codeset == UKO_CODESET_SJIS ? UKO_CODESET_SJIS : UKO_CODESET_SINGLE;
}

}  // extern "C"
