// Building PalError records inside the platform layer. Not exported: the
// depot keeps its own copy of PalErrorCreate.
#pragma once

#include <fanout2/pal_error.h>

#include <cerrno>
#include <cstdint>

namespace fanout2::pal {

// A record holding the three values in this order.
constexpr PalError PalErrorCreate(int32_t code, int32_t nativeError, int32_t location) noexcept {
    return PalError{code, nativeError, location};
}

constexpr PalError success() noexcept { return PalErrorCreate(PAL_SUCCESS, 0, 0); }

// A failure of the layer itself (no platform call involved).
constexpr PalError failure(int32_t code, int32_t location) noexcept { return PalErrorCreate(code, 0, location); }

// The one place where a failed platform call becomes a record: PAL_SYSTEM_ERROR
// with errno as the native error. Call it right after the failing call.
PalError system_error(int32_t location) noexcept;

// A failed semaphore call: PAL_WAIT_TIMEOUT with errno as the native error.
PalError semaphore_error(int32_t location) noexcept;

// As system_error with an errno value saved earlier (or a value returned
// directly, as the reentrant lookups do).
constexpr PalError system_error_from(int err, int32_t location) noexcept {
    return PalErrorCreate(PAL_SYSTEM_ERROR, err, location);
}

}  // namespace fanout2::pal
