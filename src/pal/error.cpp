// Mapping of platform errors (errno) into PalError records: the only place
// where the layer reads errno into a record.
#include "error.hpp"

namespace fanout2::pal {

PalError system_error(int32_t location) noexcept { return system_error_from(errno, location); }

PalError semaphore_error(int32_t location) noexcept { return PalErrorCreate(PAL_WAIT_TIMEOUT, errno, location); }

}  // namespace fanout2::pal
