// The gateway's log lines.
#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace fanout2::gateway {

namespace {
std::mutex log_mutex;
}  // namespace

void logf(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut, never written past the buffer.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // Taken after the formatting, so that sessions wait for each other only while a line is
    // written and flushed.
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s fanout2-gateway: %s\n", stamp, text);
    std::fflush(stderr);
}

}  // namespace fanout2::gateway
