// The one seam of the system calls of the platform layer and the file
// helpers. Every call goes through sys_call (made again while a signal
// interrupts it before it did anything) or sys_call_once (never made again:
// close), which hand back the result together with the error number of a
// failure, taken at once before anything else can overwrite it.
//
// Test hook, in the manner of the allocation seam (alloc_fault.hpp):
// fail_system_call(call, n, error) makes the n-th call of that kind from now
// fail with `error` as if the system had answered so (the call is not made);
// cut_system_call(call, n, bytes) makes the n-th one transfer at most
// `bytes` (a write or read cut short, as a full disk or a file size limit
// cuts it); kill_at_system_call(call, n) ends the process with SIGKILL
// right before the n-th one (a crash at a chosen step, for tests that look
// at what a killed process leaves); stop_at_system_call(call, n) stops it
// (SIGSTOP) there, and the call is made once it is continued (a process
// held at a chosen step while another looks at what it holds). Up to kFaultSlots faults are armed at
// once, each counting the calls of its kind from the moment it was armed. An injected EINTR is
// retried like a real one. Exported for the test programs, declared in no
// public header; the library starts no threads.
#pragma once

#include <fanout2/fanout2_export.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

namespace fanout2::pal {

enum class SystemCall : int {
    kOpen,
    kClose,
    kRead,
    kWrite,
    kSeek,
    kStat,      // stat, lstat, fstat
    kTruncate,  // ftruncate
    kSync,      // fdatasync
    kFlock,
    kRename,      // rename, renameat2, link
    kRemove,      // remove, unlink
    kDirectory,   // mkdir, rmdir, chdir
    kChangeMode,  // chmod, chown, utimensat
    kAccess,
    kCache,         // a cache's own calls (the depot's lookup index, cache_file.hpp)
    kSemaphore,     // semop
    kSemaphoreSet,  // semget, semctl
};

inline constexpr int kFaultSlots = 4;

// n >= 1: the n-th call of `call` from now fails with `error`, once. False
// when every slot is armed already.
FANOUT2_API bool fail_system_call(SystemCall call, int n, int error) noexcept;
// n >= 1: the n-th call of `call` from now transfers at most `bytes`, once.
FANOUT2_API bool cut_system_call(SystemCall call, int n, std::size_t bytes) noexcept;
// n >= 1: the process is killed (SIGKILL) instead of making the n-th call
// of `call` from now.
FANOUT2_API bool kill_at_system_call(SystemCall call, int n) noexcept;
// n >= 1: the process stops (SIGSTOP) right before the n-th call of `call`
// from now, which it makes once continued.
FANOUT2_API bool stop_at_system_call(SystemCall call, int n) noexcept;
// Disarms every armed fault.
FANOUT2_API void clear_system_call_faults() noexcept;
// True while a fault is armed and has not fired yet.
FANOUT2_API bool system_call_fault_pending() noexcept;

// Arms one failure for a scope and disarms every fault on the way out.
class SystemCallFault {
public:
    SystemCallFault(SystemCall call, int n, int error) noexcept { (void)fail_system_call(call, n, error); }
    ~SystemCallFault() { clear_system_call_faults(); }
    SystemCallFault(const SystemCallFault&) = delete;
    SystemCallFault& operator=(const SystemCallFault&) = delete;
    // True once every armed fault has fired.
    bool fired() const noexcept { return !system_call_fault_pending(); }
};

// Inside the library: counts one call of `call`. True when it is to fail:
// `error` holds the error number. Otherwise `limit` is lowered to the cut of
// a fault that fires now (left alone when none does).
bool system_call_fault(SystemCall call, int& error, std::size_t& limit) noexcept;

template <class T>
struct SysResult {
    T value;    // what the call returned
    int error;  // errno when the call failed (value -1), else 0

    bool failed() const noexcept { return value == T(-1); }
};

namespace detail {
// One try of `call(limit)`: an armed fault answers instead of the system.
template <class Call>
auto attempt(SystemCall which, std::size_t limit, Call& call) noexcept {
    using T = std::invoke_result_t<Call&, std::size_t>;
    int injected = 0;
    if (system_call_fault(which, injected, limit)) {
        errno = injected;
        return T(-1);
    }
    return call(limit);
}
template <class Call>
auto ignoring_count(Call& call) noexcept {
    return [&call](std::size_t) { return call(); };
}
}  // namespace detail

// A call that transfers up to `count` bytes: `call(n)` transfers at most n.
template <class Call>
[[nodiscard]] auto sys_transfer(SystemCall which, std::size_t count, Call call) noexcept {
    using T = std::invoke_result_t<Call&, std::size_t>;
    for (;;) {
        T value = detail::attempt(which, count, call);
        if (value != T(-1)) return SysResult<T>{value, 0};
        if (errno != EINTR) return SysResult<T>{value, errno};
    }
}

template <class Call>
[[nodiscard]] auto sys_call(SystemCall which, Call call) noexcept {
    return sys_transfer(which, 0, detail::ignoring_count(call));
}

// Not made again when interrupted: close(2) releases the descriptor on
// Linux even when it reports EINTR, and a second close could hit a
// descriptor that another open has been given meanwhile.
template <class Call>
[[nodiscard]] auto sys_call_once(SystemCall which, Call call) noexcept {
    auto counted = detail::ignoring_count(call);
    const auto value = detail::attempt(which, 0, counted);
    using T = std::remove_const_t<decltype(value)>;
    return SysResult<T>{value, value == T(-1) ? errno : 0};
}

}  // namespace fanout2::pal
