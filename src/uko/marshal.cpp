// The value encoding: marshal_item and the adr_v_* routines walk a value by
// its type code's kind and encode or decode it (rules in docs/encoding.md).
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

bool walk(adr_buf* b, TypeCode t, void* v);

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

bool put_text(adr_buf* b, const char* s) {
    if (s == nullptr) return put_word(b, kNullText);
    const std::size_t n = std::strlen(s);
    if (n >= kNullText) return fail(b, ADR_E_RANGE);
    return put_counted(b, s, static_cast<uint32_t>(n));
}

// The bytes of an encoded text, left in the input; `null` for the NULL
// text. A type name is checked for a NUL only when no repository knows it
// (a known name has none), so `nul_check` is false for names.
bool get_text(adr_buf* b, std::span<const uint8_t>& bytes, bool& null, bool nul_check = true) {
    uint32_t n = 0;
    if (!get_word(b, n)) return false;
    null = n == kNullText;
    if (null) return true;
    if (!get_bytes(b, n, bytes)) return false;
    // An embedded NUL would shorten the text and change its encoding.
    if (nul_check && has_nul(bytes.data(), bytes.size())) return fail(b, ADR_E_RANGE);
    return true;
}

bool text_item(adr_buf* b, char** slot) {
    if (!decoding(b)) return put_text(b, *slot);
    std::span<const uint8_t> bytes;
    bool null = false;
    if (!get_text(b, bytes, null)) return false;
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

bool any_item(adr_buf* b, any* a) {
    if (!decoding(b)) {
        if (a->_type == nullptr) return a->_value == nullptr ? put_word(b, kNullText) : fail(b, ADR_E_NULL);
        if (a->_type->name == nullptr) return fail(b, ADR_E_BAD_TYPECODE);
        if (a->_value == nullptr) return fail(b, ADR_E_NULL);
        return put_text(b, a->_type->name) && walk(b, a->_type, a->_value);
    }
    // The name is looked up where it lies in the input.
    std::span<const uint8_t> name;
    bool null = false;
    if (!get_text(b, name, null, false)) return false;
    if (null) {
        a->_type = nullptr;
        a->_value = nullptr;
        return true;
    }
    TypeCode t = registry::lookup({reinterpret_cast<const char*>(name.data()), name.size()});
    if (t == nullptr) return fail(b, has_nul(name.data(), name.size()) ? ADR_E_RANGE : ADR_E_UNKNOWN_TYPE);
    const layout::Shape shape = layout::shape_of(t);
    if (shape.align == 0) return fail(b, ADR_E_BAD_TYPECODE);
    // Attached before it is filled, so that a failure below frees it with
    // the rest of the value.
    a->_type = t;
    a->_value = value_block(t, shape.size);
    return walk(b, t, a->_value);
}

// The n elements of a sequence at `base`. Elements that are structs with a
// marshal routine (a property list's properties) are handed to it directly,
// as walk would, without walk's dispatch for each.
bool walk_elements(adr_buf* b, TypeCode elem, uint8_t* base, uint32_t n, uint32_t esize) {
    if (layout::is_struct(elem) && elem->marshal != nullptr && elem->marshal != adr_v_dummy) {
        const adr_routine routine = elem->marshal;
        for (uint32_t i = 0; i < n && !failed(b); ++i) routine(b, base + static_cast<std::size_t>(i) * esize);
        return !failed(b);
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!walk(b, elem, base + static_cast<std::size_t>(i) * esize)) return false;
    return true;
}

bool sequence_item(adr_buf* b, TypeCode t, uko_sequence* seq) {
    TypeCode elem = layout::element(t);
    const layout::Shape shape = layout::shape_of(elem);
    const uint32_t esize = shape.size;
    if (elem == nullptr || shape.align == 0) return fail(b, ADR_E_BAD_TYPECODE);
    bool octets = elem->kind == tk_octet;

    if (!decoding(b)) {
        if (seq->_length > 0 && seq->_buffer == nullptr) return fail(b, ADR_E_NULL);
        auto* base = static_cast<uint8_t*>(seq->_buffer);
        if (octets) return put_counted(b, base, seq->_length);
        if (!put_word(b, seq->_length)) return false;
        return walk_elements(b, elem, base, seq->_length, esize);
    }

    uint32_t n = 0;
    if (!get_word(b, n)) return false;
    if (octets) {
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
    return walk_elements(b, elem, static_cast<uint8_t*>(seq->_buffer), n, esize);
}

bool struct_item(adr_buf* b, TypeCode t, void* v) {
    if (t->marshal != nullptr && t->marshal != adr_v_dummy) {
        t->marshal(b, v);
        return !failed(b);
    }
    if (!enter(b)) return false;
    auto* base = static_cast<uint8_t*>(v);
    bool ok = layout::for_each_member(t, [&](const layout::Member& m) { return walk(b, m.type, base + m.offset); });
    if (!ok && !failed(b)) fail(b, ADR_E_BAD_TYPECODE);
    leave(b);
    return !failed(b);
}

template <class T>
bool word_item(adr_buf* b, void* v, int64_t lo, int64_t hi) {
    T x{};
    if (!decoding(b)) {
        std::memcpy(&x, v, sizeof x);
        return put_word(b, static_cast<uint32_t>(static_cast<int64_t>(x)));
    }
    uint32_t w = 0;
    if (!get_word(b, w)) return false;
    int64_t value = lo < 0 ? static_cast<int64_t>(static_cast<int32_t>(w)) : static_cast<int64_t>(w);
    if (value < lo || value > hi) return fail(b, ADR_E_RANGE);
    x = static_cast<T>(value);
    std::memcpy(v, &x, sizeof x);
    return true;
}

bool boolean_item(adr_buf* b, uint8_t* v) {
    if (!decoding(b)) return put_word(b, *v ? 1u : 0u);
    uint32_t w = 0;
    if (!get_word(b, w)) return false;
    if (w > 1) return fail(b, ADR_E_BAD_BOOLEAN);
    *v = static_cast<uint8_t>(w);
    return true;
}

bool double_item(adr_buf* b, void* v) {
    uint64_t bits = 0;
    if (!decoding(b)) {
        std::memcpy(&bits, v, 8);
        return put_word(b, static_cast<uint32_t>(bits >> 32)) && put_word(b, static_cast<uint32_t>(bits));
    }
    uint32_t hi = 0, lo = 0;
    if (!get_word(b, hi) || !get_word(b, lo)) return false;
    bits = (static_cast<uint64_t>(hi) << 32) | lo;
    std::memcpy(v, &bits, 8);
    return true;
}

bool walk(adr_buf* b, TypeCode t, void* v) {
    if (failed(b)) return false;
    if (t == nullptr || v == nullptr) return fail(b, ADR_E_NULL);
    switch (t->kind) {
    case tk_short: return word_item<int16_t>(b, v, INT16_MIN, INT16_MAX);
    case tk_ushort: return word_item<uint16_t>(b, v, 0, UINT16_MAX);
    case tk_long:
    case tk_enum: return word_item<int32_t>(b, v, INT32_MIN, INT32_MAX);
    case tk_ulong:
    case tk_objref:
    case tk_float: return word_item<uint32_t>(b, v, 0, UINT32_MAX);
    case tk_double: return double_item(b, v);
    case tk_boolean: return boolean_item(b, static_cast<uint8_t*>(v));
    case tk_char:
    case tk_octet: return word_item<uint8_t>(b, v, 0, UINT8_MAX);
    case tk_string: return text_item(b, static_cast<char**>(v));
    case tk_any:
    case tk_sequence:
    case tk_struct:
    case tk_except: break;
    default: return fail(b, ADR_E_BAD_TYPECODE);
    }
    if (layout::is_struct(t)) return struct_item(b, t, v);
    if (!enter(b)) return false;
    if (t->kind == tk_any) {
        any_item(b, static_cast<any*>(v));
    } else {
        sequence_item(b, t, static_cast<uko_sequence*>(v));
    }
    leave(b);
    return !failed(b);
}

// `walker` walks the value: walk itself, or the part of walk for the one
// kind of a field routine (the routines of the generated glue are called
// for every member, so they skip walk's dispatch).
template <class Walker = decltype(&walk)>
int32_t run(adr_buf* b, TypeCode t, void* v, Walker walker = &walk) {
    if (b == nullptr) return ADR_E_NULL;
    // A routine called on its own, outside any struct or container, is the
    // owner of what it decodes: on failure it leaves nothing allocated.
    bool outermost = decoding(b) && b->depth == 0 && !failed(b);
    walker(b, t, v);
    if (outermost && failed(b) && t != nullptr && v != nullptr && layout::align(t) != 0) {
        qrv_free_generic(v, t);
        std::memset(v, 0, layout::size(t));
    }
    return b->error;
}

// walk's steps for a text, a long and an any.
bool walk_text(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    return text_item(b, static_cast<char**>(v));
}

bool walk_long(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    return word_item<int32_t>(b, v, INT32_MIN, INT32_MAX);
}

bool walk_any(adr_buf* b, TypeCode, void* v) {
    if (failed(b)) return false;
    if (v == nullptr) return fail(b, ADR_E_NULL);
    if (!enter(b)) return false;
    any_item(b, static_cast<any*>(v));
    leave(b);
    return !failed(b);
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
    return uko::adr::run(buf, &TC_string, value, uko::adr::walk_text);
}
UKO_API int32_t adr_v_long(adr_buf* buf, void* value) {
    return uko::adr::run(buf, &TC_long, value, uko::adr::walk_long);
}
UKO_API int32_t adr_v_any(adr_buf* buf, void* value) {
    return uko::adr::run(buf, &TC_any, value, uko::adr::walk_any);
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
