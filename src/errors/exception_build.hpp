// Building the service's exception records: the message entry made from a
// positional format and its arguments, the message list, and the record that
// vaMThrow and vaMThrowChild raise. Exported with C linkage (declared
// here, not in a public header) so that tests can drive each step on its own.
//
// Every block comes from mg_*; an entry, a list or a record owns everything
// it points to.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <fanout2/fanout2_export.h>
#include <uko/types.h>

namespace fanout2 {

// Message text of an entry whose format could not be used; its one argument
// is the offending format.
inline constexpr char kIllegalFormatText[] = "Format has illegal types (%1$s)";
// Default text of a raised record: render member 7 (emsg) as a message.
inline constexpr char kRecordDefaultMsg[] = "%7$M";
// Text argument replaced by the system's message for errno.
inline constexpr char kErrnoArgument[] = "$errno";

}  // namespace fanout2

FANOUT2_BEGIN_DECLS

// A new message entry: catalog (copied, or NULL), the format as message text,
// the key, and one argument text per conversion of the format, taken from
// `arguments` in the order the conversions appear (the position digits are
// not interpreted). Only "%n$s" and "%n$d/o/u/x/X" are accepted; integers are
// stored in their unsigned decimal form. Any other conversion makes the entry
// the illegal-format message carrying the whole format; no argument is read
// for a conversion that is not accepted. The caller frees the entry block
// (its contents belong to whoever takes the entry over).
FANOUT2_API QRV_Types_MessageEntry* make_msg_ent(const char* catalog, int32_t key,
                                                 const char* format, va_list arguments);

// Appends the entry made from the arguments to `list` (a new, zero-filled
// list record when NULL) and returns the list.
FANOUT2_API QRV_Types_XOpenMessage* vAddMsg(QRV_Types_XOpenMessage* list, const char* catalog,
                                            int32_t key, const char* format, va_list arguments);

// A new zero-filled record of `size` bytes (at least the seven common
// members) of type `type_name`, stamped with the current time, whose emsg
// takes over the list's maximum, length and buffer. The list record itself
// stays the caller's. Ends the process when the texts cannot be copied.
FANOUT2_API ExException* msg_to_ExErrorDerived(const QRV_Types_XOpenMessage* list,
                                               const char* type_name, uint32_t size);

// The record of `size` bytes with one message entry made from the arguments.
FANOUT2_API ExException* vMakeExErrorDerived(const char* type_name, uint32_t size,
                                             const char* catalog, int32_t key,
                                             const char* format, va_list arguments);

FANOUT2_END_DECLS
