// Logger: the depot's trace and error lines, handed to the runtime's LogMsg.
#include <fanout2/depot.h>
#include <uko/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

FANOUT2_API void Logger(int32_t level, const char* format, ...) noexcept {
    constexpr std::size_t kLineCapacity = 1024;
    // A line nobody writes or captures is not formatted.
    if (format == nullptr || uko_log_wanted(level) == 0) return;
    // Formats that leave less than 50 bytes of the line for their arguments
    // are dropped.
    if (std::strlen(format) + 50 > kLineCapacity) return;

    char line[kLineCapacity] = {};
    std::va_list args;
    va_start(args, format);
    // A longer line is cut to 1023 bytes and its NUL.
    (void)std::vsnprintf(line, sizeof line, format, args);
    va_end(args);

    // The finished text is the argument of a single conversion, so a percent
    // sign in an identifier or a path is logged as it is.
    LogMsg(level, 0, 0, -1, "%1$s", line);
}

}  // extern "C"
