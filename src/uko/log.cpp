// Logging: one sink (UKO_LOG_FILE, else standard error), a level filter
// (UKO_LOG_LEVEL, default 1), a time stamp per line, and a capture hook that
// sees every line whatever the filter.
#include <uko/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "log_sink.hpp"
#include "positional.hpp"

namespace uko::log {

namespace {

// LogQ logs at level 1, so its lines pass the filter unless the environment lowers it.
constexpr int kDefaultLevel = 1;

// The sink lives as long as the process and is trivially destructible on
// purpose: lines logged from static destructors still reach it, and its log
// file descriptor is closed by the process's exit (or by reconfiguring).
struct Sink {
    bool configured = false;
    int fd = STDERR_FILENO;
    // True only for a descriptor that configure opened itself, so that standard error is never
    // closed here.
    bool owns_fd = false;
    int level = kDefaultLevel;
    uko_log_hook hook = nullptr;
    void* hook_context = nullptr;
};

// Gives the sink as it stands, without reading the environment; callers that need the file or the
// level go through configured_sink.
Sink& sink() {
    static Sink s;
    return s;
}

// The whole text must be a decimal number from -1000 to 1000, otherwise the default applies: "3"
// gives 3, while "3x" and "5000" both give 1.
int parse_level(const char* text) {
    if (text == nullptr || *text == '\0') return kDefaultLevel;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < -1000 || v > 1000) return kDefaultLevel;
    return static_cast<int>(v);
}

// Also runs on a sink already in use. The hook and its context are left alone, so a capture
// survives reconfiguring.
void configure(Sink& s) {
    if (s.owns_fd) ::close(s.fd);
    // Standard error is set first, so it remains the sink when no file is named or the file can't
    // be opened.
    s.fd = STDERR_FILENO;
    s.owns_fd = false;
    const char* file = std::getenv("UKO_LOG_FILE");
    if (file != nullptr && *file != '\0') {
        int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            s.fd = fd;
            s.owns_fd = true;
        }
    }
    s.level = parse_level(std::getenv("UKO_LOG_LEVEL"));
    s.configured = true;
}

Sink& configured_sink() {
    Sink& s = sink();
    if (!s.configured) configure(s);
    return s;
}

// "2026-12-22 18:09:20 [1] " into `buf`; returns its length.
std::size_t stamp(char* buf, std::size_t size, int level) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::size_t n = std::strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
    // snprintf returns the length it needed, not what it wrote, so the returned sum is right only
    // if the buffer holds the whole stamp. The usual stamp is 24 characters for a one-digit level.
    int m = std::snprintf(buf + n, size - n, " [%d] ", level);
    return n + (m > 0 ? static_cast<std::size_t>(m) : 0);
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped.
        // Errors other than an interruption drop the rest silently.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A line ends where its text ends; trailing line feeds are dropped so that
// every line gets exactly one.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

void line(int level, std::string_view text) noexcept {
    Sink& s = configured_sink();
    text = trimmed(text);
    try {
        if (s.hook != nullptr) {
            // The hook takes a C string, and a string_view need not end in a NUL.
            std::string copy(text);
            s.hook(level, copy.c_str(), s.hook_context);
        }
        // The filter comes after the hook, which must see lines of every level.
        if (level > s.level) return;
        char head[64];
        std::size_t n = stamp(head, sizeof head, level);
        // Stamp, text and line feed are joined first so that the line normally goes out in a
        // single write.
        std::string out;
        out.reserve(n + text.size() + 1);
        out.append(head, n).append(text).push_back('\n');
        write_all(s.fd, out.data(), out.size());
    } catch (...) {
        emergency(level, "uko: log line dropped (out of memory)");
    }
}

// Skips the level filter and doesn't configure the sink; before the first configuration the text
// goes to standard error.
void emergency(int level, const char* text) noexcept {
    Sink& s = sink();
    if (s.hook != nullptr) s.hook(level, text, s.hook_context);
    char buf[512];
    std::size_t n = stamp(buf, sizeof buf, level);
    int m = std::snprintf(buf + n, sizeof buf - n, "%s\n", text);
    // For a cut text, m is the full length, so only what fitted is counted: with a 24-byte stamp
    // and m of 601, n becomes 24 + 487 = 511, leaving out the final NUL.
    if (m > 0) n += static_cast<std::size_t>(m) < sizeof buf - n ? static_cast<std::size_t>(m) : sizeof buf - n - 1;
    write_all(s.configured ? s.fd : STDERR_FILENO, buf, n);
}

}  // namespace uko::log

extern "C" {

UKO_API void LogQ(const char* format, ...) {
    if (format == nullptr) return;
    try {
        std::va_list ap;
        va_start(ap, format);
        std::va_list ap2;
        // The measuring pass uses up ap, so the second pass needs its own copy.
        va_copy(ap2, ap);
        int n = std::vsnprintf(nullptr, 0, format, ap);
        va_end(ap);
        std::string text;
        if (n > 0) {
            // One byte more than the text, for the NUL that vsnprintf writes; it is cut off again
            // below. For "%d" with 42, n is 2 and the sizes are 3, then 2.
            text.resize(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(text.data(), text.size(), format, ap2);
            text.resize(static_cast<std::size_t>(n));
        }
        va_end(ap2);
        uko::log::line(1, text);
    } catch (...) {
        uko::log::emergency(1, "uko: log line dropped (out of memory)");
    }
}

// The three unnamed integers are accepted and ignored.
UKO_API void LogMsg(int level, int, int, int, const char* format, ...) {
    if (format == nullptr) return;
    try {
        // The format is scanned before the argument list is touched, because collect reads the
        // list by the scan's result.
        auto scan = uko::fmt::scan(format);
        std::va_list ap;
        va_start(ap, format);
        auto args = uko::fmt::collect(scan, ap);
        va_end(ap);
        uko::log::line(level, uko::fmt::render(format, std::span<const std::string>(args)));
    } catch (...) {
        uko::log::emergency(level, "uko: log line dropped (out of memory)");
    }
}

// A null hook turns capturing off.
UKO_API void uko_log_set_capture(uko_log_hook hook, void* context) {
    auto& s = uko::log::sink();
    s.hook = hook;
    s.hook_context = context;
}

UKO_API int uko_log_wanted(int level) {
    const auto& s = uko::log::configured_sink();
    // With a hook set every level is wanted, since the hook is called before the filter.
    return s.hook != nullptr || level <= s.level ? 1 : 0;
}

UKO_API void uko_log_reconfigure(void) { uko::log::configure(uko::log::sink()); }

}  // extern "C"
