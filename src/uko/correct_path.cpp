// CorrectPath: a path in local form.
#include <uko/memory.h>
#include <uko/text.h>

#include <cstring>

extern "C" {

UKO_API char* CorrectPath(const char* path, int) {
    if (path == nullptr) return nullptr;
    std::size_t n = std::strlen(path);
    auto* out = static_cast<char*>(mg_malloc(n + 1));
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = path[i];
        // A backslash that is the second byte of a double-byte character is
        // part of that character, not a separator.
        if (c == '\\' && nls_mbsbtype(0, path, static_cast<int>(i)) != UKO_MBS_TRAIL) c = '/';
        if (c == '/' && o > 0 && out[o - 1] == '/') continue;
        out[o++] = c;
    }
    if (o > 1 && out[o - 1] == '/') --o;
    out[o] = '\0';
    return out;
}

}  // extern "C"
