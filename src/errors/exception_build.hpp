// Building the service's exception records: the texts the steps use. The
// steps themselves (make_msg_ent, vAddMsg, msg_to_ExErrorDerived,
// vMakeExErrorDerived) are declared in fanout2/catalog.h.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <fanout2/catalog.h>

namespace fanout2 {

// Message text of an entry whose format could not be used; its one argument
// is the offending format.
inline constexpr char kIllegalFormatText[] = "Format has illegal types (%1$s)";
// Default text of a raised record: render member 7 (emsg) as a message.
inline constexpr char kRecordDefaultMsg[] = "%7$M";
// Text argument replaced by the system's message for errno.
inline constexpr char kErrnoArgument[] = "$errno";

}  // namespace fanout2
