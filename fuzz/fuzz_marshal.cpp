// Decodes arbitrary bytes with marshal_item for one of several type codes
// (the first input byte picks it). A successful decode must re-encode to
// exactly the input (the encoding is canonical), its deep copy must compare
// equal and encode to the same bytes, and everything decoded is freed.
//
// With the top bit of the first byte set, the rest of the input instead
// drives the building of a value of the picked type; that value must
// encode, decode back to an equal value, and the decoded value re-encode to
// the same bytes.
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

const void* const kLeafParams[] = {"Fuzz::Leaf",
                                   "flag",
                                   &TC_boolean,
                                   "o",
                                   &TC_octet,
                                   "s",
                                   &TC_short,
                                   "us",
                                   &TC_Fuzz_ushort,
                                   "u",
                                   &TC_ulong,
                                   "ref",
                                   &TC_Object,
                                   "d",
                                   &TC_Fuzz_double,
                                   "c",
                                   &TC_Fuzz_char,
                                   "bytes",
                                   &TC_QRV_Types_OctetList,
                                   "text",
                                   &TC_string,
                                   nullptr};
const uko_typecode TC_Fuzz_Leaf = {"Fuzz::Leaf", 1, tk_struct, 48, nullptr, 21, kLeafParams};

const void* const kLeafListParams[] = {&TC_Fuzz_Leaf, &_any_bound_zero, nullptr};
const uko_typecode TC_Fuzz_LeafList = {
    "Fuzz::_sequence_Leaf_LeafList", 1, tk_sequence, 12, adr_v_dummy, 2, kLeafListParams};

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

const void* const kGluedParams[] = {"Fuzz::Glued", "note",  &TC_string, "n",        &TC_long,
                                    "extra",       &TC_any, "ref",      &TC_Object, nullptr};
const uko_typecode TC_Fuzz_Glued = {"Fuzz::Glued", 1, tk_struct, 20, adr_v_Fuzz_Glued, 9, kGluedParams};

const void* const kNodeParams[] = {"Fuzz::Node",
                                   "name",
                                   &TC_string,
                                   "count",
                                   &TC_long,
                                   "value",
                                   &TC_any,
                                   "leaves",
                                   &TC_Fuzz_LeafList,
                                   "children",
                                   &TC_Fuzz_NodeList,
                                   "words",
                                   &TC_QRV_Types_StringList,
                                   "glued",
                                   &TC_Fuzz_Glued,
                                   nullptr};
const uko_typecode TC_Fuzz_Node = {"Fuzz::Node", 1, tk_struct, 72, nullptr, 15, kNodeParams};

const void* const kNodeListParams[] = {&TC_Fuzz_Node, &_any_bound_zero, nullptr};
const uko_typecode TC_Fuzz_NodeList = {
    "Fuzz::_sequence_Node_NodeList", 1, tk_sequence, 12, adr_v_dummy, 2, kNodeListParams};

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

// Takes the building choices from the input; zeros once it is used up.
struct Choices {
    const uint8_t* p;
    std::size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
};

const TypeCode kAnyTypes[] = {&TC_string,
                              &TC_long,
                              &TC_ulong,
                              &TC_short,
                              &TC_boolean,
                              &TC_octet,
                              &TC_Object,
                              &TC_any,
                              &TC_QRV_Types_OctetList,
                              &TC_QRV_Types_StringList,
                              &TC_Fuzz_Node,
                              &TC_Fuzz_Glued,
                              &TC_QRV_Types_XOpenMessage,
                              &TC_SysAdminException_ExErrorMsg};
constexpr std::size_t kAnyTypeCount = sizeof kAnyTypes / sizeof kAnyTypes[0];

void* block(std::size_t n) { return mg_calloc(1, n ? n : 1); }

// Fills the zeroed storage at v with a value of type t; the value is laid out
// from the runtime's per-type sizes and alignments. Every piece comes from
// mg_*, so qrv_free_generic frees it.
void build(TypeCode t, void* v, Choices& c, int depth) {
    switch (t->kind) {
    case tk_short: {
        auto x = static_cast<int16_t>(c.word());
        std::memcpy(v, &x, sizeof x);
        return;
    }
    case tk_ushort: {
        auto x = static_cast<uint16_t>(c.word());
        std::memcpy(v, &x, sizeof x);
        return;
    }
    case tk_long:
    case tk_ulong:
    case tk_objref: {
        uint32_t x = c.word();
        std::memcpy(v, &x, sizeof x);
        return;
    }
    case tk_double: {
        uint64_t x = (static_cast<uint64_t>(c.word()) << 32) | c.word();
        std::memcpy(v, &x, sizeof x);
        return;
    }
    case tk_boolean:
    case tk_char:
    case tk_octet: *static_cast<uint8_t*>(v) = c.byte(); return;
    case tk_string: {
        uint8_t len = c.byte();
        if (len == 0xFF) return;  // a NULL text
        len %= 32;
        auto* text = static_cast<char*>(block(len + 1u));
        for (uint8_t i = 0; i < len; ++i) text[i] = static_cast<char>(c.byte() | 1);  // no NUL inside
        *static_cast<char**>(v) = text;
        return;
    }
    case tk_any: {
        auto* a = static_cast<any*>(v);
        uint8_t pick = c.byte();
        if (pick == 0xFF || depth > 8) return;  // a NULL any
        TypeCode type = kAnyTypes[pick % kAnyTypeCount];
        a->_type = type;
        a->_value = block(uko_type_host_size(type));
        build(type, a->_value, c, depth + 1);
        return;
    }
    case tk_sequence: {
        auto* seq = static_cast<uko_sequence*>(v);
        auto elem = static_cast<TypeCode>(t->params[0]);
        uint32_t n = depth > 8 ? 0 : c.byte() % 5u;
        if (elem->kind == tk_octet) n = c.byte() % 9u;
        if (n == 0) return;
        uint32_t esize = uko_type_host_size(elem);
        seq->_buffer = block(static_cast<std::size_t>(n) * esize);
        seq->_maximum = seq->_length = n;
        for (uint32_t i = 0; i < n; ++i) build(elem, static_cast<uint8_t*>(seq->_buffer) + i * esize, c, depth + 1);
        return;
    }
    case tk_struct:
    case tk_except: {
        auto members = static_cast<uint32_t>((t->param_count - 1) / 2);
        std::size_t offset = 0;
        for (uint32_t i = 0; i < members; ++i) {
            auto m = static_cast<TypeCode>(t->params[2 + 2 * i]);
            std::size_t align = uko_type_host_align(m);
            offset = (offset + align - 1) / align * align;
            build(m, static_cast<uint8_t*>(v) + offset, c, depth + 1);
            offset += uko_type_host_size(m);
        }
        return;
    }
    default: fault("no builder for a kind", t);
    }
}

void build_round_trip(TypeCode type, const uint8_t* data, std::size_t size) {
    const uint32_t host = uko_type_host_size(type);
    Choices c{data, size};
    void* value = block(host);
    build(type, value, c, 0);
    adr_buf* out = encode(type, value);

    void* back = std::malloc(host);
    adr_buf* in = adr_init_decode_buffer(out->bytes, out->count);
    if (marshal_item(in, type, back) != ADR_OK) fault("an encoded value does not decode", type);
    adr_free_buf(in);
    adr_buf* again = encode(type, back);
    if (!same_bytes(again, out->bytes, out->count)) fault("an encoded value decodes to other bytes", type);
    Environment env{};
    if (_generic_equal(type, &env, value, back) != 1 || env._major != 0)
        fault("a decoded value does not compare equal to the encoded one", type);
    adr_free_buf(again);
    adr_free_buf(out);
    qrv_free_generic(back, type);
    qrv_free_generic(value, type);
    std::free(back);
    mg_free(value);
    uko_env_clear(&env);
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
    TypeCode type = kTypes[(data[0] & 0x7F) % kTypeCount];
    if (data[0] & 0x80) {
        build_round_trip(type, data + 1, size - 1);
        return 0;
    }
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
