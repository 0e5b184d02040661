// Pathname: a zero-filled 1024-byte path buffer and the helpers that join,
// split and tidy paths with "/" as the separator.
#include <fanout2/pathname.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <uko/memory.h>

#include <uko/memory.hpp>
#include "errors/raise.hpp"
#include "fileio/path_limit.hpp"

namespace fanout2::fileio {

namespace {

constexpr int32_t kCloneNullKey = 32;
constexpr int32_t kAppendNullKey = 33;
// The 1023 is kPathCapacity less the terminating NUL, written out as text, so it has to change
// together with the capacity.
constexpr char kLimitSentence[] = "A path name holds at most 1023 bytes.";

// Length of a path that the caller hands in as a Pathname; a buffer with no
// NUL in its 1024 bytes is shown by those bytes only.
std::string_view pathname_view(const char* pathname) { return {pathname, ::strnlen(pathname, kPathCapacity)}; }

}  // namespace

std::string clone_too_long_text(std::string_view source) {
    return "Cannot clone the path name " + std::string(source) + ". " + kLimitSentence + "\n";
}

std::string append_too_long_text(std::string_view pathname, std::string_view component) {
    return "Cannot append " + std::string(component) + " to the path name " + std::string(pathname) + ". " +
           kLimitSentence + "\n";
}

std::string separator_too_long_text(std::string_view pathname) {
    return "Cannot append a separator to the path name " + std::string(pathname) + ". " + kLimitSentence + "\n";
}

// Callers rely on this not returning: the code after their length check writes to the buffer
// without testing again.
void raise_path_too_long(const std::string& text) { raise_catalog(kPathTooLongKey, text.c_str()); }

}  // namespace fanout2::fileio

using namespace fanout2::fileio;

extern "C" {

FANOUT2_API int32_t pathname_max_length(void) { return static_cast<int32_t>(kPathCapacity); }

FANOUT2_API int32_t pathname_max_component_length(void) { return static_cast<int32_t>(kPathCapacity); }

FANOUT2_API Pathname pathname_new(void) { return static_cast<char*>(mg_calloc(1, kPathCapacity)); }

FANOUT2_API Pathname pathname_clone(const char* source) {
    if (source == nullptr) fanout2::raise_catalog(kCloneNullKey);
    std::size_t length = std::strlen(source);
    // A source of 1023 bytes still passes, and with its NUL fills the 1024-byte block exactly;
    // 1024 bytes are refused.
    if (length >= kPathCapacity) raise_path_too_long(clone_too_long_text(source));
    char* copy = pathname_new();
    std::memcpy(copy, source, length + 1);
    return copy;
}

FANOUT2_API Pathname pathname_clone_and_append(const char* source, const char* component) {
    // The holder keeps the clone until release(), so it is not leaked when the append raises for a
    // NULL component or a path that grows too long.
    uko::MgPtr<char> copy(pathname_clone(source));
    pathname_append(copy.get(), component);
    return copy.release();
}

FANOUT2_API void pathname_delete(Pathname pathname) { mg_free(pathname); }

FANOUT2_API Pathname pathname_append(Pathname pathname, const char* component) {
    if (pathname == nullptr || component == nullptr) fanout2::raise_catalog(kAppendNullKey);
    std::string_view path = pathname_view(pathname);
    // An empty path gets a separator too, so appending "x" to "" gives "/x".
    bool separator = path.empty() || path.back() != '/';
    std::size_t added = std::strlen(component);
    // The sum leaves out the NUL, hence >=: 1000 bytes without a final "/" take a component of 22
    // (1000 + 1 + 22 = 1023), but not of 23. A buffer without a NUL counts as 1024 and is refused
    // here, before anything is written.
    if (path.size() + (separator ? 1 : 0) + added >= kPathCapacity)
        raise_path_too_long(append_too_long_text(path, component));
    // The component may lie inside the pathname (its own name, say): move it
    // into place before the separator overwrites the pathname's NUL.
    char* end = pathname + path.size();
    const std::size_t at = separator ? 1 : 0;
    std::memmove(end + at, component, added);
    if (separator) *end = '/';
    end[at + added] = '\0';
    return pathname;
}

FANOUT2_API void pathname_append_separator(Pathname pathname) {
    if (pathname == nullptr) return;
    std::string_view path = pathname_view(pathname);
    // Tested before the limit, so a full path of 1023 bytes that already ends in "/" is accepted
    // unchanged.
    if (!path.empty() && path.back() == '/') return;
    if (path.size() + 1 >= kPathCapacity) raise_path_too_long(separator_too_long_text(path));
    pathname[path.size()] = '/';
    pathname[path.size() + 1] = '\0';
}

FANOUT2_API void pathname_remove_separator(Pathname pathname) {
    if (pathname == nullptr) return;
    // Stopping at one byte keeps the root: "/a//" becomes "/a", while "//" becomes "/" and not the
    // empty path.
    std::size_t n = std::strlen(pathname);
    while (n > 1 && pathname[n - 1] == '/') pathname[--n] = '\0';
}

FANOUT2_API char* pathname_get_name(const char* path) {
    if (path == nullptr) return nullptr;
    // A backslash counts only when the path has no "/" at all: "d\f" gives "f", but "a/b\c" gives
    // "b\c". The result points into the caller's string, so it must not be freed, and it is empty
    // when the path ends in the separator.
    const char* cut = std::strrchr(path, '/');
    if (cut == nullptr) cut = std::strrchr(path, '\\');
    return const_cast<char*>(cut == nullptr ? path : cut + 1);
}

FANOUT2_API char* pathname_build_filename(const char* first, const char* second, const char* third) {
    if (first == nullptr || second == nullptr || third == nullptr) return nullptr;
    // Plain joining, with no separator put in and no 1023-byte limit: "a", "b" and ".c" need 1 + 1
    // + 2 + 1 = 5 bytes. The caller owns the block.
    std::size_t size = std::strlen(first) + std::strlen(second) + std::strlen(third) + 1;
    auto* text = static_cast<char*>(mg_malloc(size));
    std::snprintf(text, size, "%s%s%s", first, second, third);
    return text;
}

}  // extern "C"
