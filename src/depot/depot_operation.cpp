// The lines every depot operation writes the same way.
#include "depot/depot_operation.hpp"

#include <uko/log.h>

#include <cstdarg>
#include <cstdio>

#include "depot/depot_internal.hpp"

namespace fanout2::depot {
namespace {

// "<name><separator><text>": the text is formatted first, then the whole
// line goes through Logger as the argument of a conversion, so that
// nothing in it is expanded a second time.
void log_named(int32_t level, const char* name, const char* separator, const char* format, std::va_list args) noexcept {
    if (uko_log_wanted(level) == 0) return;
    char text[1024];
    (void)std::vsnprintf(text, sizeof text, format, args);
    Logger(level, "%s%s%s", name, separator, text);
}

}  // namespace

PalError Operation::invalid() const noexcept {
    Logger(0, "%s exit.  Invalid parameter\n", name_);
    return invalid_argument();
}

void Operation::fail(const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    log_named(0, name_, " exit.  ", format, args);
    va_end(args);
}

void Operation::note(int32_t level, const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    log_named(level, name_, " ", format, args);
    va_end(args);
}

LockGuard Operation::lock(PalSemaphore** semaphore) const noexcept {
    LockGuard guard = LockGuard::take(semaphore, name_);
    if (!guard.held()) fail("Error %d(%d) obtaining lock\n", guard.wait_result().code, guard.wait_result().nativeError);
    return guard;
}

LockGuard Operation::lock_or_go_on(PalSemaphore** semaphore, const char* timeout) const noexcept {
    LockGuard guard = LockGuard::take(semaphore, name_);
    if (guard.timed_out()) Logger(1, "%s continue. Ignore WAIT_TIMEOUT\n", timeout);
    else if (!guard.held())
        fail("Error %d(%d) obtaining lock\n", guard.wait_result().code, guard.wait_result().nativeError);
    return guard;
}

}  // namespace fanout2::depot
