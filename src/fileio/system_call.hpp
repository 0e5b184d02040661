// The one place where the file helpers read errno: every system call goes
// through sys_call, which retries a call interrupted by a signal before it
// did anything and hands back the result together with the error number of
// a failure, taken at once before anything else can overwrite it.
#pragma once

#include <cerrno>
#include <type_traits>

namespace fanout2::fileio {

template <class T>
struct SysResult {
    T value;    // what the call returned
    int error;  // errno when the call failed (value -1), else 0

    bool failed() const noexcept { return value == T(-1); }
};

template <class Call>
[[nodiscard]] auto sys_call(Call call) noexcept {
    using T = std::invoke_result_t<Call>;
    for (;;) {
        T value = call();
        if (value != T(-1)) return SysResult<T>{value, 0};
        if (errno != EINTR) return SysResult<T>{value, errno};
    }
}

// close(2) is not retried: on Linux the descriptor is released even when
// close reports EINTR, and a second close could hit a descriptor that another
// open has been given meanwhile.
template <class Call>
[[nodiscard]] auto sys_call_once(Call call) noexcept {
    using T = std::invoke_result_t<Call>;
    T value = call();
    return SysResult<T>{value, value == T(-1) ? errno : 0};
}

}  // namespace fanout2::fileio
