// The file helpers own descriptors with the platform layer's FileDescriptor
// (one owner type for a descriptor in the whole library); opening goes
// through sys_call so that errno is read in one place and an interrupted
// open is retried.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include "pal/file_descriptor.hpp"
#include "pal/system_call.hpp"

namespace fanout2::fileio {

using fanout2::pal::FileDescriptor;
using fanout2::pal::sys_call;
using fanout2::pal::sys_call_once;
using fanout2::pal::sys_transfer;
using fanout2::pal::SysResult;
using fanout2::pal::SystemCall;

// open(2) with an explicit mode; on failure the result is not valid() and
// `error` holds the error number.
[[nodiscard]] inline FileDescriptor open_descriptor(const char* path, int flags, mode_t mode, int& error) noexcept {
    auto r = sys_call(SystemCall::kOpen, [&] { return ::open(path, flags, mode); });
    error = r.error;
    return FileDescriptor(r.failed() ? -1 : r.value);
}

}  // namespace fanout2::fileio
