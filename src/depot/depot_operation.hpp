// The scope of one depot operation: the lines every operation writes the
// same way (entry, exit, invalid parameter, lock failures), built from the
// operation's name, so that an operation's body holds only what differs.
#pragma once

#include <fanout2/depot.h>

#include "depot/depot_lock.hpp"

#if defined(__GNUC__)
#define FANOUT2_DEPOT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define FANOUT2_DEPOT_PRINTF(f, a)
#endif

namespace fanout2::depot {

// Made on the operation's way in ("<name> entry", level 3). Its failure
// lines read "<name> exit.  <text>" at level 0; its way out, "<name> exit"
// at level 3, is written by exit(), since a failed operation writes its own
// line instead. `name` is a text of the library's (no conversions in it).
class Operation {
public:
    explicit Operation(const char* name) noexcept : name_(name) { Logger(3, "%s entry\n", name_); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() = default;

    const char* name() const noexcept { return name_; }

    // "<name> exit.  Invalid parameter"; the record of a NULL argument.
    PalError invalid() const noexcept;
    // "<name> exit.  <format>" at level 0.
    void fail(const char* format, ...) const noexcept FANOUT2_DEPOT_PRINTF(2, 3);
    // "<name> <format>" at `level` (a note the operation survives).
    void note(int32_t level, const char* format, ...) const noexcept FANOUT2_DEPOT_PRINTF(3, 4);
    // "<name> exit" at level 3; the result passes through.
    template <class T>
    T exit(T result) const noexcept {
        exit();
        return result;
    }
    void exit() const noexcept { Logger(3, "%s exit\n", name_); }

    // Takes a lock. A failed wait is logged "<name> exit.  Error %d(%d)
    // obtaining lock"; a failed release, "<name> error %d releasing lock".
    [[nodiscard]] LockGuard lock(PalSemaphore** semaphore) const noexcept;
    // As lock(), for the operations that touch only this process's memory
    // and go on after a wait that timed out: that one is logged "<timeout>
    // continue. Ignore WAIT_TIMEOUT" at level 1 instead.
    [[nodiscard]] LockGuard lock_or_go_on(PalSemaphore** semaphore, const char* timeout) const noexcept;
    // The body (returning a PalError) under the lock, then the exit line:
    // the whole of an operation that does one thing under one lock. A
    // failed wait ends it with the wait's record and its line.
    template <class Body>
    PalError locked(PalSemaphore** semaphore, Body&& body) const noexcept {
        LockGuard guard = lock(semaphore);
        if (!guard.held()) return guard.wait_result();
        const PalError result = body();
        (void)guard.release();
        return exit(result);
    }
    // Takes a lock without a line for a failed wait (the caller writes its
    // own); a failed release names the operation and `what`.
    [[nodiscard]] LockGuard take(PalSemaphore** semaphore, const char* what = "lock") const noexcept {
        return LockGuard::take(semaphore, name_, what);
    }

private:
    const char* name_;
};

}  // namespace fanout2::depot
