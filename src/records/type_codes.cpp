// Type code objects of module QRV_Fanout2 and its type repositories.
//
// Each type code is seven words: name, flag, kind, size with 32-bit
// pointers and longs, marshal routine, parameter count, parameter table.
// The exception type codes are generated from the one exception list in
// fanout2/types.h.
#include <fanout2/types.h>
#include <uko/adr.h>

namespace {

constexpr long kStruct = tk_struct;  // also used for the exceptions
constexpr long kSequence = tk_sequence;
constexpr long kObjref = tk_objref;

// These sizes are written out rather than taken with sizeof, so they keep the 32-bit layout
// whatever the pointer width of the build.
constexpr long kSequenceSize32 = 12;
constexpr long kExceptionSize32 = 44;
// The 44 bytes of a plain exception plus 4 for the defer_time long.
constexpr long kDeferredSize32 = 48;

// Must stay a bare literal without parentheses, because the derived tables append their own name
// by literal concatenation. For an exception X the text ends in
// "ExFanOutException:QRV_Fanout2::X".
#define FANOUT2_BASE_INHERITANCE \
    "Exception:UserException:SysAdminException::ExException:ExErrorMsg:QRV_Fanout2::ExFanOutException"

// Type name, then the seven common members as (name, type code). A text
// joined from pieces stands in parentheses, so that it reads as meant.
#define FANOUT2_EXCEPTION_HEAD(name)                                                                         \
    ("QRV_Fanout2::" #name), "type_name", &TC_string, "catalog", &TC_string, "key", &TC_long, "default_msg", \
        &TC_string, "time_stamp", &TC_long, "msg_context", &TC__sequence_any_MsgContext, "emsg",             \
        &TC_QRV_Types_XOpenMessage

// The type name comes first, then a name and a type code for each member. The closing null is not
// part of the parameter count, which is 5 here.
const void* const property_params[] = {"QRV_Fanout2::Property", "key", &TC_string, "value", &TC_any, nullptr};

// A sequence table holds the element's type code and a pointer to its bound, giving a count of 2.
// The addresses may be taken before the type codes are defined below, as their declarations are
// enough.
const void* const properties_params[] = {&TC_QRV_Fanout2_Property, &_any_bound_zero, nullptr};
const void* const properties_list_params[] = {&TC_QRV_Fanout2__sequence_Property_Properties, &_any_bound_zero, nullptr};
const void* const properties_list_list_params[] = {&TC_QRV_Fanout2__sequence_Properties_PropertiesList,
                                                   &_any_bound_zero, nullptr};
const void* const stream_key_params[] = {&TC_octet, &_any_bound_zero, nullptr};

// The type code counts only the first entry; the second text lies past the counted part, as the
// inheritance texts of the exceptions do.
const void* const repeater_params[] = {"QRV_Fanout2::Repeater", "QRV_Fanout2::Repeater", nullptr};

// Written out apart from the derived exceptions because the base text already ends with this name,
// and the macro below would append it a second time.
const void* const ExFanOutException_params[] = {FANOUT2_EXCEPTION_HEAD(ExFanOutException), FANOUT2_BASE_INHERITANCE,
                                                nullptr};

#define FANOUT2_EXCEPTION_PARAMS(name)                                 \
    const void* const name##_params[] = {FANOUT2_EXCEPTION_HEAD(name), \
                                         (FANOUT2_BASE_INHERITANCE ":QRV_Fanout2::" #name), nullptr};
// defer_time must stand before the inheritance text, so that the counted members are contiguous
// and the text follows directly after them.
#define FANOUT2_DEFERRED_PARAMS(name)                                                          \
    const void* const name##_params[] = {FANOUT2_EXCEPTION_HEAD(name), "defer_time", &TC_long, \
                                         (FANOUT2_BASE_INHERITANCE ":QRV_Fanout2::" #name), nullptr};
// The names pasted here, such as X_params, are the ones the type code macros below refer to, so an
// exception needs a table here before its type code can compile.
QRV_FANOUT2_DERIVED_EXCEPTIONS(FANOUT2_EXCEPTION_PARAMS, FANOUT2_DEFERRED_PARAMS)

}  // namespace

extern "C" {

const uko_typecode TC_QRV_Fanout2_Property = {"QRV_Fanout2::Property",    1, kStruct,        12,
                                              adr_v_QRV_Fanout2_Property, 5, property_params};

const uko_typecode TC_QRV_Fanout2__sequence_Property_Properties = {
    "QRV_Fanout2::_sequence_Property_Properties", 1, kSequence, kSequenceSize32, adr_v_dummy, 2, properties_params};
const uko_typecode TC_QRV_Fanout2__sequence_Properties_PropertiesList = {
    "QRV_Fanout2::_sequence_Properties_PropertiesList",
    1,
    kSequence,
    kSequenceSize32,
    adr_v_dummy,
    2,
    properties_list_params};
// Sequences nest through their element entry: this one leads to PropertiesList, then Properties,
// then Property, whose own table names string and any.
const uko_typecode TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList = {
    "QRV_Fanout2::_sequence_PropertiesList_PropertiesListList",
    1,
    kSequence,
    kSequenceSize32,
    adr_v_dummy,
    2,
    properties_list_list_params};
const uko_typecode TC_QRV_Fanout2__sequence_octet_StreamKey = {
    "QRV_Fanout2::_sequence_octet_StreamKey", 1, kSequence, kSequenceSize32, adr_v_dummy, 2, stream_key_params};

const uko_typecode TC_QRV_Fanout2_Repeater = {"QRV_Fanout2::Repeater", 0, kObjref, 4, adr_v_Object, 1, repeater_params};

// The count of 15 is the type name plus seven members at two entries each. The inheritance text is
// the sixteenth entry and stays uncounted, so a new common member means raising this count and the
// one below by 2, and both sizes as well.
#define FANOUT2_EXCEPTION_TYPECODE(name)                                                                      \
    const uko_typecode TC_QRV_Fanout2_##name = {"QRV_Fanout2::" #name,    1,  kStruct,      kExceptionSize32, \
                                                adr_v_QRV_Fanout2_##name, 15, name##_params};
// 17 is the 15 of a plain exception plus the name and type code of defer_time.
#define FANOUT2_DEFERRED_TYPECODE(name)                                                                      \
    const uko_typecode TC_QRV_Fanout2_##name = {"QRV_Fanout2::" #name,    1,  kStruct,      kDeferredSize32, \
                                                adr_v_QRV_Fanout2_##name, 17, name##_params};
// Goes over the full list, which takes in ExFanOutException, whereas the parameter tables above
// were generated from the derived list alone.
QRV_FANOUT2_EXCEPTIONS(FANOUT2_EXCEPTION_TYPECODE, FANOUT2_DEFERRED_TYPECODE)

const TypeCode TC_QRV_Fanout2_Properties = &TC_QRV_Fanout2__sequence_Property_Properties;
// These names are pointers, unlike TC_QRV_Fanout2_Property, which is the object itself: they are
// passed as they stand, the other with an ampersand. Both point at constant addresses, so they are
// set before any code runs.
const TypeCode TC_QRV_Fanout2_PropertiesList = &TC_QRV_Fanout2__sequence_Properties_PropertiesList;
const TypeCode TC_QRV_Fanout2_PropertiesListList = &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList;
const TypeCode TC_QRV_Fanout2_StreamKey = &TC_QRV_Fanout2__sequence_octet_StreamKey;

}  // extern "C"

namespace {

// The trailing comma belongs to the macro, which is why the row after the exception list below
// follows it without a separator.
#define FANOUT2_LOOKUP_PAIR(name) {"QRV_Fanout2::" #name, &TC_QRV_Fanout2_##name},

// Each sequence is entered under its generated name and its plain name, with the same address for
// both, so either lookup yields an identical pointer and same_type can settle the match without
// TypeCode_equal. The row with a null type code ends the table and must stay last.
const uko_type_pair fanout2_lookup[] = {
    {"QRV_Fanout2::Property", &TC_QRV_Fanout2_Property},
    {"QRV_Fanout2::_sequence_Property_Properties", &TC_QRV_Fanout2__sequence_Property_Properties},
    {"QRV_Fanout2::Properties", &TC_QRV_Fanout2__sequence_Property_Properties},
    {"QRV_Fanout2::_sequence_Properties_PropertiesList", &TC_QRV_Fanout2__sequence_Properties_PropertiesList},
    {"QRV_Fanout2::PropertiesList", &TC_QRV_Fanout2__sequence_Properties_PropertiesList},
    {"QRV_Fanout2::_sequence_PropertiesList_PropertiesListList",
     &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList},
    {"QRV_Fanout2::PropertiesListList", &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList},
    QRV_FANOUT2_EXCEPTIONS(FANOUT2_LOOKUP_PAIR, FANOUT2_LOOKUP_PAIR){"QRV_Fanout2::_sequence_octet_StreamKey",
                                                                     &TC_QRV_Fanout2__sequence_octet_StreamKey},
    {"QRV_Fanout2::StreamKey", &TC_QRV_Fanout2__sequence_octet_StreamKey},
    {"QRV_Fanout2::Repeater", &TC_QRV_Fanout2_Repeater},
    {"", nullptr},
};
// Ten rows are written by hand and the exception list supplies 23, giving 33 plus the end row.
// Adding an exception to the list in the header stops the build here until the number is raised.
static_assert(sizeof fanout2_lookup / sizeof fanout2_lookup[0] == 33 + 1);

const uko_type_repository* const fanout2_includes[] = {&stypes_type_repository, nullptr};

// Holds nothing but the end row, so a search of this repository finds no type, and its include
// list is empty too.
const uko_type_pair imp_lookup[] = {{"", nullptr}};
const uko_type_repository* const imp_includes[] = {nullptr};

}  // namespace

extern "C" {

// The tables above are private to this file; other code reaches them through these two objects.
const uko_type_repository Fanout2_type_repository = {fanout2_lookup, fanout2_includes};
const uko_type_repository _imp_Fanout2_type_repository = {imp_lookup, imp_includes};

}  // extern "C"
