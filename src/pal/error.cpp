// Mapping of platform errors into PalError records.
#include "error.hpp"

namespace fanout2::pal {

PalError system_error(int32_t location) noexcept { return system_error_from(errno, location); }

}  // namespace fanout2::pal
