// The runtime's type codes and its repository of them.
#include <uko/adr.h>
#include <uko/types.h>

extern "C" {

// Builds constant descriptions of the data types the runtime handles and gathers them into a
// repository searched by name. Each typecode gives a kind, a size and perhaps a marshal routine,
// and compound types also point to a parameter array that leads to the typecodes of their members
// or elements. Following those pointers from the exception record reaches its message entries and,
// through them, plain strings and longs. The tables refer to each other by address and hold no
// mutable state, so no call is needed to set them up.
const uint32_t _any_bound_zero = 0;

namespace {

const void* const kObjectParams[] = {"Object", "Object", nullptr};
// A sequence is described by two words, the element typecode and the address of its bound. The
// bound goes in as a pointer because the array holds only addresses, so the sequences here share
// one zero.
const void* const kOctetListParams[] = {&TC_octet, &_any_bound_zero, nullptr};
const void* const kStringListParams[] = {&TC_string, &_any_bound_zero, nullptr};
// A struct lists its own name, then a name and typecode pair for each member in order. Four
// members give 1 + 4 * 2 = 9 words, the count in this type's typecode; change both together.
const void* const kMessageEntryParams[] = {
    "QRV_Types::MessageEntry", "catalog", &TC_string, "text", &TC_string, "key", &TC_long, "args", &TC_any, nullptr};
const void* const kXOpenMessageParams[] = {&TC_QRV_Types_MessageEntry, &_any_bound_zero, nullptr};
const void* const kMsgContextParams[] = {&TC_any, &_any_bound_zero, nullptr};
// Seven members give 1 + 7 * 2 = 15 counted words. The string after the last pair lies beyond that
// count, just before the closing null.
const void* const kErrorMsgParams[] = {"SysAdminException::ExErrorMsg",
                                       "type_name",
                                       &TC_string,
                                       "catalog",
                                       &TC_string,
                                       "key",
                                       &TC_long,
                                       "default_msg",
                                       &TC_string,
                                       "time_stamp",
                                       &TC_long,
                                       "msg_context",
                                       &TC__sequence_any_MsgContext,
                                       "emsg",
                                       &TC_QRV_Types_XOpenMessage,
                                       "Exception:UserException:SysAdminException::ExException:ExErrorMsg",
                                       nullptr};

}  // namespace

// name, flag, kind, 32-bit size, marshal routine, parameter words, parameters
const struct uko_typecode TC_string = {"string", 0, tk_string, 4, adr_v_string, 0, nullptr};
const struct uko_typecode TC_any = {"any", 0, tk_any, 8, adr_v_any, 0, nullptr};
const struct uko_typecode TC_Object = {"Object", 0, tk_objref, 4, adr_v_Object, 1, kObjectParams};
const struct uko_typecode TC_short = {"short", 0, tk_short, 2, nullptr, 0, nullptr};
const struct uko_typecode TC_long = {"long", 0, tk_long, 4, adr_v_long, 0, nullptr};
const struct uko_typecode TC_ulong = {"unsigned long", 0, tk_ulong, 4, nullptr, 0, nullptr};
const struct uko_typecode TC_boolean = {"boolean", 0, tk_boolean, 1, nullptr, 0, nullptr};
const struct uko_typecode TC_octet = {"octet", 0, tk_octet, 1, nullptr, 0, nullptr};
const struct uko_typecode TC_QRV_Types_OctetList = {"QRV_Types::OctetList", 1, tk_sequence, 12, adr_v_dummy, 2,
                                                    kOctetListParams};
const struct uko_typecode TC_QRV_Types_StringList = {"QRV_Types::StringList", 1, tk_sequence, 12, adr_v_dummy, 2,
                                                     kStringListParams};
// The size is that of the 32-bit layout, not sizeof on the host: three 4-byte members (two strings
// and a long) and an 8-byte any make 20.
const struct uko_typecode TC_QRV_Types_MessageEntry = {"QRV_Types::MessageEntry", 1, tk_struct, 20, nullptr, 9,
                                                       kMessageEntryParams};
const struct uko_typecode TC_QRV_Types_XOpenMessage = {"QRV_Types::XOpenMessage", 1, tk_sequence, 12, adr_v_dummy, 2,
                                                       kXOpenMessageParams};
const struct uko_typecode TC__sequence_any_MsgContext = {"_sequence_any_MsgContext", 1, tk_sequence, 12, adr_v_dummy, 2,
                                                         kMsgContextParams};
// Five 4-byte members and two sequences of 12 bytes each make 5 * 4 + 2 * 12 = 44, again in the
// 32-bit layout.
const struct uko_typecode TC_SysAdminException_ExErrorMsg = {
    "SysAdminException::ExErrorMsg", 1, tk_struct, 44, nullptr, 15, kErrorMsgParams};

namespace {

// Each key repeats the name inside the typecode it points to, so a new type needs an entry here as
// well as its definition. The pair with a null typecode closes the table and must stay last.
const uko_type_pair kStypesLookup[] = {{"string", &TC_string},
                                       {"any", &TC_any},
                                       {"Object", &TC_Object},
                                       {"short", &TC_short},
                                       {"long", &TC_long},
                                       {"unsigned long", &TC_ulong},
                                       {"boolean", &TC_boolean},
                                       {"octet", &TC_octet},
                                       {"QRV_Types::OctetList", &TC_QRV_Types_OctetList},
                                       {"QRV_Types::StringList", &TC_QRV_Types_StringList},
                                       {"QRV_Types::MessageEntry", &TC_QRV_Types_MessageEntry},
                                       {"QRV_Types::XOpenMessage", &TC_QRV_Types_XOpenMessage},
                                       {"_sequence_any_MsgContext", &TC__sequence_any_MsgContext},
                                       {"SysAdminException::ExErrorMsg", &TC_SysAdminException_ExErrorMsg},
                                       {"", nullptr}};
const uko_type_pair kEmptyLookup[] = {{"", nullptr}};
const uko_type_repository* const kNoIncludes[] = {nullptr};

}  // namespace

const uko_type_repository stypes_type_repository = {kStypesLookup, kNoIncludes};
// A repository with no types and no includes still points to real tables that hold just their end
// marks, so a walk over it needs no null test for either table.
const uko_type_repository type_repository_null = {kEmptyLookup, kNoIncludes};

}  // extern "C"
