// Decodes arbitrary bytes with marshal_item for one of several type codes
// (the first input byte picks it). A successful decode must re-encode to
// exactly the input (the encoding is canonical), its deep copy must compare
// equal and encode to the same bytes, and everything decoded is freed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <uko/adr.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>
#include <uko/types.h>

extern "C" {

// A recursive struct family defined here so that anys can name it:
//   Fuzz::Leaf { boolean flag; octet o; short s; unsigned short us;
//                unsigned long u; Object ref; double d; char c;
//                QRV_Types::OctetList bytes; string text; }
//   Fuzz::Glued { string note; long n; any extra; Object ref; }
//                (walked by its own marshal routine, as generated glue is)
//   Fuzz::Node { string name; long count; any value;
//                sequence<Leaf> leaves; sequence<Node> children;
//                QRV_Types::StringList words; Glued glued; }
extern const uko_typecode TC_Fuzz_Node;
extern const uko_typecode TC_Fuzz_NodeList;

const uko_typecode TC_Fuzz_ushort = {"unsigned short", 0, tk_ushort, 2, nullptr, 0, nullptr};
const uko_typecode TC_Fuzz_double = {"double", 0, tk_double, 8, nullptr, 0, nullptr};
const uko_typecode TC_Fuzz_char = {"char", 0, tk_char, 1, nullptr, 0, nullptr};

const void* const kLeafParams[] = {"Fuzz::Leaf", "flag", &TC_boolean, "o", &TC_octet, "s", &TC_short,
                                   "us", &TC_Fuzz_ushort, "u", &TC_ulong, "ref", &TC_Object,
                                   "d", &TC_Fuzz_double, "c", &TC_Fuzz_char,
                                   "bytes", &TC_QRV_Types_OctetList, "text", &TC_string, nullptr};
const uko_typecode TC_Fuzz_Leaf = {"Fuzz::Leaf", 1, tk_struct, 48, nullptr, 21, kLeafParams};

const void* const kLeafListParams[] = {&TC_Fuzz_Leaf, &_any_bound_zero, nullptr};
const uko_typecode TC_Fuzz_LeafList = {"Fuzz::_sequence_Leaf_LeafList", 1, tk_sequence, 12, adr_v_dummy, 2,
                                       kLeafListParams};

struct Fuzz_Glued {
    char* note;
    int32_t n;
    any extra;
    Object ref;
};

int32_t adr_v_Fuzz_Glued(adr_buf* buf, void* value) {
    auto* v = static_cast<Fuzz_Glued*>(value);
    adr_start_struct(buf);
    adr_v_string(buf, &v->note);
    adr_v_long(buf, &v->n);
    adr_v_any(buf, &v->extra);
    adr_v_Object(buf, &v->ref);
    return adr_end_struct(buf);
}

const void* const kGluedParams[] = {"Fuzz::Glued", "note", &TC_string, "n", &TC_long, "extra", &TC_any,
                                    "ref", &TC_Object, nullptr};
const uko_typecode TC_Fuzz_Glued = {"Fuzz::Glued", 1, tk_struct, 20, adr_v_Fuzz_Glued, 9, kGluedParams};

const void* const kNodeParams[] = {"Fuzz::Node", "name", &TC_string, "count", &TC_long, "value", &TC_any,
                                   "leaves", &TC_Fuzz_LeafList, "children", &TC_Fuzz_NodeList,
                                   "words", &TC_QRV_Types_StringList, "glued", &TC_Fuzz_Glued, nullptr};
const uko_typecode TC_Fuzz_Node = {"Fuzz::Node", 1, tk_struct, 72, nullptr, 15, kNodeParams};

const void* const kNodeListParams[] = {&TC_Fuzz_Node, &_any_bound_zero, nullptr};
const uko_typecode TC_Fuzz_NodeList = {"Fuzz::_sequence_Node_NodeList", 1, tk_sequence, 12, adr_v_dummy, 2,
                                       kNodeListParams};

}  // extern "C"

namespace {

const uko_type_pair kFuzzLookup[] = {{"Fuzz::Leaf", &TC_Fuzz_Leaf},
                                     {"Fuzz::_sequence_Leaf_LeafList", &TC_Fuzz_LeafList},
                                     {"Fuzz::Node", &TC_Fuzz_Node},
                                     {"Fuzz::Glued", &TC_Fuzz_Glued},
                                     {"Fuzz::_sequence_Node_NodeList", &TC_Fuzz_NodeList},
                                     {"", nullptr}};
const uko_type_repository* const kFuzzIncludes[] = {&stypes_type_repository, nullptr};
const uko_type_repository kFuzzRepository = {kFuzzLookup, kFuzzIncludes};

const TypeCode kTypes[] = {&TC_any,
                           &TC_QRV_Types_StringList,
                           &TC_Fuzz_Node,
                           &TC__sequence_any_MsgContext,
                           &TC_QRV_Types_XOpenMessage,
                           &TC_SysAdminException_ExErrorMsg};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

[[noreturn]] void fault(const char* what, TypeCode type) {
    std::fprintf(stderr, "fuzz_marshal: %s (type %s)\n", what, type->name);
    std::abort();
}

// Encodes the value; the caller frees the buffer.
adr_buf* encode(TypeCode type, void* value) {
    adr_buf* out = adr_init_encode_buffer();
    if (marshal_item(out, type, value) != ADR_OK) fault("re-encoding a decoded value failed", type);
    return out;
}

bool same_bytes(const adr_buf* out, const uint8_t* data, std::size_t size) {
    return out->count == size && (size == 0 || std::memcmp(out->bytes, data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const uko_type_repository* const repos[] = {&kFuzzRepository, &type_repository_null};
    adr_type_init(repos);
    if (uko_type_host_size(&TC_Fuzz_Glued) != sizeof(Fuzz_Glued)) {
        std::fprintf(stderr, "fuzz_marshal: Fuzz::Glued layout differs from the runtime's\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > UINT32_MAX) return 0;
    TypeCode type = kTypes[data[0] % kTypeCount];
    const uint8_t* bytes = data + 1;  // ends where libFuzzer's exact-size copy ends
    const std::size_t length = size - 1;
    const uint32_t host = uko_type_host_size(type);

    void* value = std::malloc(host);
    std::memset(value, 0xA5, host);  // decoding must clear it first
    adr_buf* in = adr_init_decode_buffer(bytes, static_cast<uint32_t>(length));
    int32_t rc = marshal_item(in, type, value);
    adr_free_buf(in);
    if (rc != ADR_OK) {
        // A failed decode leaves the storage zero-filled and owns nothing.
        for (uint32_t i = 0; i < host; ++i)
            if (static_cast<uint8_t*>(value)[i] != 0) fault("failed decode left storage not zero-filled", type);
        std::free(value);
        return 0;
    }

    adr_buf* out = encode(type, value);
    if (!same_bytes(out, bytes, length)) fault("decode then encode changed the bytes", type);
    adr_free_buf(out);

    void* copy = std::calloc(1, host);
    Environment env{};
    _generic_copy(type, &env, value, copy);
    if (env._major != 0) fault("copy of a decoded value failed", type);
    if (_generic_equal(type, &env, value, copy) != 1 || env._major != 0)
        fault("copy of a decoded value does not compare equal", type);
    adr_buf* again = encode(type, copy);
    if (!same_bytes(again, bytes, length)) fault("copy encodes to other bytes", type);
    adr_free_buf(again);

    qrv_free_generic(copy, type);
    qrv_free_generic(value, type);
    std::free(copy);
    std::free(value);
    uko_env_clear(&env);
    return 0;
}
