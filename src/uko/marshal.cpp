// The value encoding: marshal_item and the adr_v_* routines walk a value by
// its type code's kind and encode or decode it (rules in docs/encoding.md).
// Each direction has its own walk (put, get): a routine looks at the
// buffer's direction once and stays on that side.
#include <uko/adr.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include <cstring>
#include <memory>

#include "adr_cursor.hpp"
#include "layout.hpp"
#include "registry.hpp"

namespace uko::adr {

namespace {

constexpr uint32_t kNullText = 0xFFFFFFFFu;

bool has_routine(TypeCode t) { return t->marshal != nullptr && t->marshal != adr_v_dummy; }

// Nesting of a struct walked by kind, a sequence and an any.
template <class Step>
bool nested(adr_buf* b, Step step) {
    if (!enter(b)) return false;
    step();
    leave(b);
    return !failed(b);
}

// ---- encoding ---------------------------------------------------------

bool put(adr_buf* b, TypeCode t, void* v);

template <class T>
bool put_scalar(adr_buf* b, const void* v) {
    T x;
    std::memcpy(&x, v, sizeof x);
    return put_word(b, static_cast<uint32_t>(static_cast<int64_t>(x)));
}

bool put_double(adr_buf* b, const void* v) {
    uint64_t bits;
    std::memcpy(&bits, v, 8);
    return put_word(b, static_cast<uint32_t>(bits >> 32)) && put_word(b, static_cast<uint32_t>(bits));
}

bool put_text(adr_buf* b, const char* s) {
    if (s == nullptr) return put_word(b, kNullText);
    const std::size_t n = std::strlen(s);
    if (n >= kNullText) return fail(b, ADR_E_RANGE);
    return put_counted(b, s, static_cast<uint32_t>(n));
}

bool put_any(adr_buf* b, const any* a) {
    const TypeCode t = a->_type;
    if (t == nullptr) return a->_value == nullptr ? put_word(b, kNullText) : fail(b, ADR_E_NULL);
    if (t->name == nullptr) return fail(b, ADR_E_BAD_TYPECODE);
    if (a->_value == nullptr) return fail(b, ADR_E_NULL);
    return put_text(b, t->name) && put(b, t, a->_value);
}

// Elements that are structs with a marshal routine (a property list's
// properties) are handed to it directly, as put would, without put's
// dispatch for each.
bool put_elements(adr_buf* b, TypeCode elem, uint8_t* base, uint32_t n, uint32_t esize) {
    if (layout::is_struct(elem) && has_routine(elem)) {
        const adr_routine routine = elem->marshal;
        for (uint32_t i = 0; i < n && !failed(b); ++i) routine(b, base + static_cast<std::size_t>(i) * esize);
        return !failed(b);
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!put(b, elem, base + static_cast<std::size_t>(i) * esize)) return false;
    return true;
}

bool put_sequence(adr_buf* b, TypeCode t, const uko_sequence* seq) {
    const TypeCode elem = layout::element(t);
    const layout::Shape shape = layout::shape_of(elem);
    if (elem == nullptr || shape.align == 0) return fail(b, ADR_E_BAD_TYPECODE);
    if (seq->_length > 0 && seq->_buffer == nullptr) return fail(b, ADR_E_NULL);
    auto* base = static_cast<uint8_t*>(seq->_buffer);
    if (elem->kind == tk_octet) return put_counted(b, base, seq->_length);
    return put_word(b, seq->_length) && put_elements(b, elem, base, seq->_length, shape.size);
}

bool put_struct(adr_buf* b, TypeCode t, void* v) {
    if (has_routine(t)) {
        t->marshal(b, v);
        return !failed(b);
    }
    return nested(b, [&] {
        auto* base = static_cast<uint8_t*>(v);
        bool ok = layout::for_each_member(t, [&](const layout::Member& m) { return put(b, m.type, base + m.offset); });
        if (!ok) fail(b, ADR_E_BAD_TYPECODE);
    });
}

bool put(adr_buf* b, TypeCode t, void* v) {
    if (failed(b)) return false;
    if (t == nullptr || v == nullptr) return fail(b, ADR_E_NULL);
    switch (t->kind) {
    case tk_short: return put_scalar<int16_t>(b, v);
    case tk_ushort: return put_scalar<uint16_t>(b, v);
    case tk_long:
    case tk_enum: return put_scalar<int32_t>(b, v);
    case tk_ulong:
    case tk_objref:
    case tk_float: return put_scalar<uint32_t>(b, v);
    case tk_double: return put_double(b, v);
    case tk_boolean: return put_word(b, *static_cast<const uint8_t*>(v) ? 1u : 0u);
    case tk_char:
    case tk_octet: return put_scalar<uint8_t>(b, v);
    case tk_string: return put_text(b, *static_cast<char* const*>(v));
    case tk_struct:
    case tk_except: return put_struct(b, t, v);
    case tk_any: return nested(b, [&] { put_any(b, static_cast<const any*>(v)); });
    case tk_sequence: return nested(b, [&] { put_sequence(b, t, static_cast<const uko_sequence*>(v)); });
    default: return fail(b, ADR_E_BAD_TYPECODE);
    }
}

// ---- decoding ---------------------------------------------------------

bool get(adr_buf* b, TypeCode t, void* v);

// Fewest bytes one value of the type can take in the encoding (at least 1,
// so that a count of values is always bounded by the input that remains).
uint32_t min_wire(TypeCode t, int depth = 0) {
    if (t == nullptr || depth > ADR_MAX_DEPTH) return 4;
    if (t->kind == tk_double) return 8;
    if (layout::is_struct(t)) {
        uint64_t sum = 0;
        layout::for_each_member(t, [&](const layout::Member& m) {
            sum += min_wire(m.type, depth + 1);
            return sum < 4096;
        });
        return sum == 0 ? 1 : static_cast<uint32_t>(sum > 4096 ? 4096 : sum);
    }
    return 4;
}

template <class T>
bool get_scalar(adr_buf* b, void* v, int64_t lo, int64_t hi) {
    uint32_t w = 0;
    if (!get_word(b, w)) return false;
    int64_t value = lo < 0 ? static_cast<int64_t>(static_cast<int32_t>(w)) : static_cast<int64_t>(w);
    if (value < lo || value > hi) return fail(b, ADR_E_RANGE);
    const auto x = static_cast<T>(value);
    std::memcpy(v, &x, sizeof x);
    return true;
}

bool get_boolean(adr_buf* b, uint8_t* v) {
    uint32_t w = 0;
    if (!get_word(b, w)) return false;
    if (w > 1) return fail(b, ADR_E_BAD_BOOLEAN);
    *v = static_cast<uint8_t>(w);
    return true;
}

bool get_double(adr_buf* b, void* v) {
    uint32_t hi = 0, lo = 0;
    if (!get_word(b, hi) || !get_word(b, lo)) return false;
    const uint64_t bits = (static_cast<uint64_t>(hi) << 32) | lo;
    std::memcpy(v, &bits, 8);
    return true;
}

// The bytes of an encoded text, left in the input; `null` for the NULL
// text. A type name is checked for a NUL only when no repository knows it
// (a known name has none), so `nul_check` is false for names.
bool get_text_bytes(adr_buf* b, std::span<const uint8_t>& bytes, bool& null, bool nul_check) {
    uint32_t n = 0;
    if (!get_word(b, n)) return false;
    null = n == kNullText;
    if (null) return true;
    if (!get_bytes(b, n, bytes)) return false;
    // An embedded NUL would shorten the text and change its encoding.
    if (nul_check && has_nul(bytes.data(), bytes.size())) return fail(b, ADR_E_RANGE);
    return true;
}

bool get_text(adr_buf* b, char** slot) {
    std::span<const uint8_t> bytes;
    bool null = false;
    if (!get_text_bytes(b, bytes, null, true)) return false;
    if (null) {
        *slot = nullptr;
        return true;
    }
    auto* s = static_cast<char*>(mg_malloc(bytes.size() + 1u));
    copy_bytes(reinterpret_cast<uint8_t*>(s), bytes.data(), bytes.size());
    s[bytes.size()] = '\0';
    *slot = s;
    return true;
}

// Storage for a decoded value, freeable whatever point decoding stops at:
// zero-filled, except for the kinds that own nothing, which decoding fills
// whole and freeing never reads.
void* value_block(TypeCode t, uint32_t size) {
    void* block = mg_malloc(size);
    if (!layout::owns_storage(t)) return block;
    return std::memset(block, 0, size);
}

bool get_any(adr_buf* b, any* a) {
    // The name is looked up where it lies in the input.
    std::span<const uint8_t> name;
    bool null = false;
    if (!get_text_bytes(b, name, null, false)) return false;
    if (null) {
        a->_type = nullptr;
        a->_value = nullptr;
        return true;
    }
    const TypeCode t = registry::lookup({reinterpret_cast<const char*>(name.data()), name.size()});
    if (t == nullptr) return fail(b, has_nul(name.data(), name.size()) ? ADR_E_RANGE : ADR_E_UNKNOWN_TYPE);
    const layout::Shape shape = layout::shape_of(t);
    if (shape.align == 0) return fail(b, ADR_E_BAD_TYPECODE);
    // Attached before it is filled, so that a failure below frees it with
    // the rest of the value.
    a->_type = t;
    a->_value = value_block(t, shape.size);
    return get(b, t, a->_value);
}

// As put_elements: structs with a marshal routine are handed to it.
bool get_elements(adr_buf* b, TypeCode elem, uint8_t* base, uint32_t n, uint32_t esize) {
    if (layout::is_struct(elem) && has_routine(elem)) {
        const adr_routine routine = elem->marshal;
        for (uint32_t i = 0; i < n && !failed(b); ++i) routine(b, base + static_cast<std::size_t>(i) * esize);
        return !failed(b);
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!get(b, elem, base + static_cast<std::size_t>(i) * esize)) return false;
    return true;
}

bool get_sequence(adr_buf* b, TypeCode t, uko_sequence* seq) {
    const TypeCode elem = layout::element(t);
    const layout::Shape shape = layout::shape_of(elem);
    const uint32_t esize = shape.size;
    if (elem == nullptr || shape.align == 0) return fail(b, ADR_E_BAD_TYPECODE);
    uint32_t n = 0;
    if (!get_word(b, n)) return false;
    if (elem->kind == tk_octet) {
        std::span<const uint8_t> bytes;
        if (!get_bytes(b, n, bytes)) return false;
        if (n) {
            seq->_buffer = mg_malloc(n);
            copy_bytes(static_cast<uint8_t*>(seq->_buffer), bytes.data(), n);
        }
        seq->_maximum = seq->_length = n;
        return true;
    }
    if (n > remaining(b) / min_wire(elem)) return fail(b, ADR_E_LENGTH);
    if (n == 0) return true;
    // Zero-filled elements can be freed whatever point decoding stops at.
    const std::size_t bytes = static_cast<std::size_t>(n) * (esize ? esize : 1);
    seq->_buffer = std::memset(mg_malloc(bytes), 0, bytes);
    seq->_maximum = seq->_length = n;
    return get_elements(b, elem, static_cast<uint8_t*>(seq->_buffer), n, esize);
}

bool get_struct(adr_buf* b, TypeCode t, void* v) {
    if (has_routine(t)) {
        t->marshal(b, v);
        return !failed(b);
    }
    return nested(b, [&] {
        auto* base = static_cast<uint8_t*>(v);
        bool ok = layout::for_each_member(t, [&](const layout::Member& m) { return get(b, m.type, base + m.offset); });
        if (!ok) fail(b, ADR_E_BAD_TYPECODE);
    });
}

bool get(adr_buf* b, TypeCode t, void* v) {
    if (failed(b)) return false;
    if (t == nullptr || v == nullptr) return fail(b, ADR_E_NULL);
    switch (t->kind) {
    case tk_short: return get_scalar<int16_t>(b, v, INT16_MIN, INT16_MAX);
    case tk_ushort: return get_scalar<uint16_t>(b, v, 0, UINT16_MAX);
    case tk_long:
    case tk_enum: return get_scalar<int32_t>(b, v, INT32_MIN, INT32_MAX);
    case tk_ulong:
    case tk_objref:
    case tk_float: return get_scalar<uint32_t>(b, v, 0, UINT32_MAX);
    case tk_double: return get_double(b, v);
    case tk_boolean: return get_boolean(b, static_cast<uint8_t*>(v));
    case tk_char:
    case tk_octet: return get_scalar<uint8_t>(b, v, 0, UINT8_MAX);
    case tk_string: return get_text(b, static_cast<char**>(v));
    case tk_struct:
    case tk_except: return get_struct(b, t, v);
    case tk_any: return nested(b, [&] { get_any(b, static_cast<any*>(v)); });
    case tk_sequence: return nested(b, [&] { get_sequence(b, t, static_cast<uko_sequence*>(v)); });
    default: return fail(b, ADR_E_BAD_TYPECODE);
    }
}

// ---- routines ---------------------------------------------------------

// A routine called on its own, outside any struct or container, is the
// owner of what it decodes: on failure it leaves nothing allocated.
// `getter` decodes the value: get itself, or the part of get for the one
// kind of a field routine (the routines of the generated glue are called
// for every member, so they skip get's dispatch).
template <class Getter>
int32_t decode_owned(adr_buf* b, TypeCode t, void* v, Getter getter) {
    const bool outermost = b->depth == 0 && !failed(b);
    getter(b, t, v);
    if (outermost && failed(b) && t != nullptr && v != nullptr && layout::align(t) != 0) {
        qrv_free_generic(v, t);
        std::memset(v, 0, layout::size(t));
    }
    return b->error;
}

int32_t run(adr_buf* b, TypeCode t, void* v) {
    if (b == nullptr) return ADR_E_NULL;
    if (!decoding(b)) {
        put(b, t, v);
        return b->error;
    }
    return decode_owned(b, t, v, get);
}

// A field routine's encoding: `put_field` writes the member at v.
template <class PutField>
int32_t encode_field(adr_buf* b, void* v, PutField put_field) {
    if (failed(b)) return b->error;
    if (v == nullptr) {
        fail(b, ADR_E_NULL);
        return b->error;
    }
    put_field(b, v);
    return b->error;
}

// get's steps for a text, a long and an any.
bool get_text_field(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    return get_text(b, static_cast<char**>(v));
}

bool get_long_field(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    return get_scalar<int32_t>(b, v, INT32_MIN, INT32_MAX);
}

bool get_any_field(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    return nested(b, [&] { get_any(b, static_cast<any*>(v)); });
}

}  // namespace

}  // namespace uko::adr

extern "C" {

UKO_API int32_t marshal_item(adr_buf* buf, TypeCode type, void* value) {
    using namespace uko;
    if (buf == nullptr) return ADR_E_NULL;
    if (adr::failed(buf)) return buf->error;
    if (type == nullptr || value == nullptr) {
        adr::fail(buf, ADR_E_NULL);
        return buf->error;
    }
    bool top = adr::decoding(buf) && buf->depth == 0;
    const layout::Shape shape = layout::shape_of(type);
    const uint32_t size = shape.size;
    if (shape.align == 0) {
        adr::fail(buf, ADR_E_BAD_TYPECODE);
        return buf->error;
    }
    if (top) std::memset(value, 0, size);
    uint32_t depth = buf->depth;
    adr::run(buf, type, value);
    buf->depth = depth;
    if (top) {
        if (!adr::failed(buf) && buf->pos != buf->count) adr::fail(buf, ADR_E_TRAILING);
        if (adr::failed(buf)) {
            qrv_free_generic(value, type);
            std::memset(value, 0, size);
        }
    }
    return buf->error;
}

UKO_API int32_t adr_start_struct(adr_buf* buf) {
    if (buf == nullptr) return ADR_E_NULL;
    uko::adr::enter(buf);
    return buf->error;
}

UKO_API int32_t adr_end_struct(adr_buf* buf) {
    if (buf == nullptr) return ADR_E_NULL;
    uko::adr::leave(buf);
    return buf->error;
}

UKO_API int32_t adr_v_string(adr_buf* buf, void* value) {
    using namespace uko::adr;
    if (buf == nullptr) return ADR_E_NULL;
    if (!decoding(buf))
        return encode_field(buf, value, [](adr_buf* b, void* v) { put_text(b, *static_cast<char**>(v)); });
    return decode_owned(buf, &TC_string, value, get_text_field);
}

UKO_API int32_t adr_v_long(adr_buf* buf, void* value) {
    using namespace uko::adr;
    if (buf == nullptr) return ADR_E_NULL;
    if (!decoding(buf)) return encode_field(buf, value, put_scalar<int32_t>);
    return decode_owned(buf, &TC_long, value, get_long_field);
}

UKO_API int32_t adr_v_any(adr_buf* buf, void* value) {
    using namespace uko::adr;
    if (buf == nullptr) return ADR_E_NULL;
    if (!decoding(buf)) {
        return encode_field(buf, value,
                            [](adr_buf* b, void* v) { nested(b, [&] { put_any(b, static_cast<const any*>(v)); }); });
    }
    return decode_owned(buf, &TC_any, value, get_any_field);
}

UKO_API int32_t adr_v_Object(adr_buf* buf, void* value) { return uko::adr::run(buf, &TC_Object, value); }

UKO_API int32_t adr_v_dummy(adr_buf* buf, void*) {
    if (buf == nullptr) return ADR_E_NULL;
    uko::adr::fail(buf, ADR_E_BAD_TYPECODE);
    return buf->error;
}

UKO_API int32_t adr_v_QRV_Types_XOpenMessage(adr_buf* buf, void* value) {
    return uko::adr::run(buf, &TC_QRV_Types_XOpenMessage, value);
}

UKO_API int32_t adr_v_tc_sequence(adr_buf* buf, void* value, TypeCode type) {
    if (type != nullptr && type->kind != tk_sequence) {
        // Given the element type: walk the value as an unbounded sequence of it.
        const void* const params[] = {type, &_any_bound_zero, nullptr};
        const uko_typecode seq = {"", 1, tk_sequence, 12, adr_v_dummy, 2, params};
        return uko::adr::run(buf, &seq, value);
    }
    return uko::adr::run(buf, type, value);
}

}  // extern "C"
