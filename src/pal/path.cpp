// Path forms: classification, localization and splitting of byte-string
// paths in "/", backslash, drive and network forms.
#include <fanout2/pal_path.h>
#include <fanout2/pal_string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr char kBackslash = '\\';

bool is_absolute(std::string_view p) noexcept {
    return p.empty() || p.front() == '/' || p.starts_with("\\\\") || p.find(":\\") != std::string_view::npos;
}

bool is_native(std::string_view p) noexcept { return !is_absolute(p) || p.starts_with('/'); }

// Length of the span of p before the first c (all of p when there is none).
size_t span(std::string_view p, char c) noexcept { return std::min(p.size(), p.find(c)); }

// Length of the prefix, or npos for a relative path.
size_t prefix_length(std::string_view p) noexcept {
    if (p.empty()) return 0;  // "/"-form rule with nothing after the first character
    if (p.front() == '/') return 1 + span(p.substr(1), '/');
    if (p.starts_with("\\\\")) return 2 + span(p.substr(2), kBackslash);
    if (p.find(":\\") != std::string_view::npos) return p.find(kBackslash);
    return std::string_view::npos;
}

// Position of the later of the last "/" and the last backslash among the
// first len bytes of s, or npos.
size_t last_separator(const char* s, size_t len) noexcept { return std::string_view(s, len).find_last_of("/\\"); }

}  // namespace

extern "C" {

FANOUT2_API int32_t PalPathIsPathAbsolute(const char* path) noexcept {
    return path != nullptr && is_absolute(path) ? 1 : 0;
}

FANOUT2_API int32_t PalPathIsPrefixNative(const char* path) noexcept {
    return path == nullptr || is_native(path) ? 1 : 0;
}

FANOUT2_API char* PalPathLocalize(char* path) noexcept {
    if (path == nullptr || !is_native(path)) return nullptr;
    for (char* c = path; *c != '\0'; ++c)
        if (*c == kBackslash) *c = '/';
    return path;
}

FANOUT2_API char* PalPathGetPrefix(char* out, const char* path, uint32_t size) noexcept {
    if (out == nullptr || path == nullptr || size == 0) return nullptr;
    const size_t n = prefix_length(path);
    if (n == std::string_view::npos) return nullptr;
    const size_t copied = std::min<size_t>(n, size - 1);
    std::memcpy(out, path, copied);
    out[copied] = '\0';
    return out;
}

FANOUT2_API char* PalPathMakeAbsolute(char* out, const char* path, uint32_t size) noexcept {
    if (out == nullptr || size == 0) return nullptr;
    if (path == nullptr) {
        out[0] = '\0';
        return nullptr;
    }
    if (is_absolute(path)) return PalStringNCpy(out, path, size);
    if (::getcwd(out, size) == nullptr) {
        out[0] = '\0';
        return nullptr;
    }
    // Each append is bounded by the room left, so that text and terminator
    // stay within size bytes.
    size_t len = std::strlen(out);
    if (len + 1 < size) {
        out[len++] = '/';
        out[len] = '\0';
    }
    std::strncat(out, path, size - len - 1);
    return out;
}

FANOUT2_API char* PalPathGetName(char* out, const char* path, uint32_t size) noexcept {
    if (out == nullptr) return nullptr;
    const size_t len = path == nullptr ? 0 : std::strlen(path);
    const size_t sep = path == nullptr ? std::string_view::npos : last_separator(path, len);
    if (sep == std::string_view::npos) return PalStringNCpy(out, "Failure", size);
    return PalStringNCpy(out, path + sep + 1, size);
}

FANOUT2_API char* PalPathGetParent(char* out, const char* path, uint32_t size) noexcept {
    if (out == nullptr) return nullptr;
    PalStringNCpy(out, path, size);
    // The copy is not terminated when the path filled the buffer: look only
    // at the bytes inside it.
    const size_t sep = last_separator(out, strnlen(out, size));
    if (sep != std::string_view::npos) out[sep] = '\0';
    return out;
}

}  // extern "C"
