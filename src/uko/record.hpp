// Building the runtime's own exception records ("SysAdminException::ExErrorMsg").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <uko/types.h>

namespace uko {

inline constexpr const char* kErrorMsgType = "SysAdminException::ExErrorMsg";
inline constexpr const char* kIllegalFormatText = "Format has illegal types (%1$s)";

// A heap record of the runtime's type: `catalog`, `key` and `default_msg`
// set from the arguments (texts copied; NULL stays NULL), the time stamp now,
// no message context, and one message entry (catalog, `entry_text`, key,
// `args` as a QRV_Types::StringList of heap texts).
ExException* make_record(const char* catalog, int32_t key, const char* default_text, const char* entry_text,
                         const std::vector<std::string>& args);

// A record for a failure that is not one of ours (any other C++ exception).
ExException* make_foreign_record(std::string_view what);

}  // namespace uko
