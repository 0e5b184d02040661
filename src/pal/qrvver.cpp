// Build stamps: constant texts produced by the build (see cmake/BuildStamps.cmake).
#include <fanout2/pal_version.h>

#include "build_stamps.h"

namespace {
constexpr char kLevelStamp[] = FANOUT2_STAMP_LEVEL;
constexpr char kDateStamp[] = FANOUT2_STAMP_DATE;
}  // namespace

extern "C" FANOUT2_API const char* qrvver_get_level_name(void) noexcept { return kLevelStamp; }
extern "C" FANOUT2_API const char* qrvver_get_bld_date(void) noexcept { return kDateStamp; }
