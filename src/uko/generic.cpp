// Generic value services: deep copy, free, equality by encoding, creation
// of records from member values, and type code comparison.
#include <uko/adr.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adr_cursor.hpp"
#include "layout.hpp"
#include "log_sink.hpp"

namespace uko::generic {

namespace {

using layout::owns_storage;

// Freeing recurses through free_value, free_any and free_elements, and copy_value raises its depth
// at the same steps: one level for each any value, sequence element and struct member. Because
// both stop past ADR_MAX_DEPTH, whatever a failed copy managed to allocate is still within reach
// of free_value.
void free_value(void* v, TypeCode t, int depth) noexcept;

void free_text(void* v) noexcept {
    auto* slot = static_cast<char**>(v);
    mg_free(*slot);
    *slot = nullptr;
}

// Releases what the value owns first, then the block holding the value, since the inner pointers
// live in that block. A value whose type cannot be laid out is not walked; only its block goes.
void free_any(any* a, int depth) noexcept {
    if (a->_value != nullptr && a->_type != nullptr) {
        // A text, the most common value, without the walk's dispatch.
        if (a->_type->kind == tk_string) {
            // The text slot is not cleared here because it lies inside the block released just
            // below.
            mg_free(*static_cast<char**>(a->_value));
        } else if (owns_storage(a->_type) && layout::align(a->_type) != 0) {
            free_value(a->_value, a->_type, depth + 1);
        }
    }
    mg_free(a->_value);
    // The type code is only forgotten, not freed: copy_value shares the pointer between source and
    // copy.
    a->_type = nullptr;
    a->_value = nullptr;
}

// A member or element at v of type t, which owns storage.
void free_owned(void* v, TypeCode t, int depth) noexcept {
    if (depth > ADR_MAX_DEPTH) return;
    switch (t->kind) {
    case tk_string: return free_text(v);
    case tk_any: return free_any(static_cast<any*>(v), depth);
    default: return free_value(v, t, depth);
    }
}

// The n elements of a sequence buffer (elem owns storage). For structs the
// members that own storage are found once for all elements: a property
// list frees a key and an any per element and nothing else.
void free_elements(uint8_t* base, uint32_t n, TypeCode elem, uint32_t esize, int depth) noexcept {
    constexpr uint32_t kPlanned = 16;
    layout::Member owned[kPlanned];
    uint32_t count = 0;
    // planned stays false when the element is no struct, its layout is damaged, or it has more
    // than kPlanned owning members; each element then takes the general walk. A struct with no
    // owning members gives count 0, and the loop does nothing per element.
    bool planned = layout::is_struct(elem) && layout::for_each_member(elem, [&](const layout::Member& m) {
                       if (!owns_storage(m.type)) return true;
                       if (count == kPlanned) return false;
                       owned[count++] = m;
                       return true;
                   });
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = base + static_cast<std::size_t>(i) * esize;
        if (!planned) {
            free_owned(e, elem, depth);
            continue;
        }
        // The extra level matches what free_value adds when it walks a struct's members, so the
        // plan does not change the depth limit.
        for (uint32_t k = 0; k < count; ++k) free_owned(e + owned[k].offset, owned[k].type, depth + 1);
    }
}

// Releases what the value at v owns, never the memory at v itself. Texts, anys and sequences are
// reset afterwards, so a second call finds them empty; plain kinds are left untouched.
void free_value(void* v, TypeCode t, int depth) noexcept {
    if (v == nullptr || t == nullptr || depth > ADR_MAX_DEPTH) return;
    switch (t->kind) {
    case tk_string: return free_text(v);
    case tk_any: return free_any(static_cast<any*>(v), depth);
    case tk_sequence: {
        auto* seq = static_cast<uko_sequence*>(v);
        TypeCode elem = layout::element(t);
        if (seq->_buffer != nullptr && elem != nullptr && owns_storage(elem)) {
            // Without an element size there is no stride to walk by, so a damaged element type
            // leads to the buffer alone being released.
            const layout::Shape shape = layout::shape_of(elem);
            if (shape.align != 0)
                free_elements(static_cast<uint8_t*>(seq->_buffer), seq->_length, elem, shape.size, depth + 1);
        }
        mg_free(seq->_buffer);
        seq->_buffer = nullptr;
        seq->_maximum = seq->_length = 0;
        return;
    }
    case tk_struct:
    case tk_except: {
        auto* base = static_cast<uint8_t*>(v);
        layout::for_each_member(t, [&](const layout::Member& m) {
            free_value(base + m.offset, m.type, depth + 1);
            return true;
        });
        return;
    }
    default: return;
    }
}

// Copies into `dst`, which the caller has zeroed; dst stays freeable at
// every point, so a failure is cleaned up by freeing it. Returns an ADR
// error code (0 on success).
int32_t copy_value(const void* src, void* dst, TypeCode t, int depth) {
    if (t == nullptr || src == nullptr || dst == nullptr) return ADR_E_NULL;
    if (depth > ADR_MAX_DEPTH) return ADR_E_DEPTH;
    uint32_t size = layout::size(t);
    if (layout::align(t) == 0) return ADR_E_BAD_TYPECODE;
    switch (t->kind) {
    case tk_string: *static_cast<char**>(dst) = mg_strdup(*static_cast<char* const*>(src)); return ADR_OK;
    case tk_any: {
        const auto* s = static_cast<const any*>(src);
        auto* d = static_cast<any*>(dst);
        // An any without a type is valid only when it is also empty; a value of unknown type could
        // be neither copied nor freed.
        if (s->_type == nullptr) return s->_value == nullptr ? ADR_OK : ADR_E_NULL;
        if (layout::align(s->_type) == 0) return ADR_E_BAD_TYPECODE;
        // Set before the value is allocated and copied, because free_any needs the type to release
        // a half-built value.
        d->_type = s->_type;
        if (s->_value == nullptr) return ADR_OK;
        d->_value = mg_calloc(1, layout::size(s->_type));
        return copy_value(s->_value, d->_value, s->_type, depth + 1);
    }
    case tk_sequence: {
        const auto* s = static_cast<const uko_sequence*>(src);
        auto* d = static_cast<uko_sequence*>(dst);
        TypeCode elem = layout::element(t);
        if (elem == nullptr || layout::align(elem) == 0) return ADR_E_BAD_TYPECODE;
        // The zeroed destination already is the empty sequence, whatever capacity the source has.
        if (s->_length == 0) return ADR_OK;
        if (s->_buffer == nullptr) return ADR_E_NULL;
        uint32_t esize = layout::size(elem);
        // An empty struct has size 0; asking for one octet per element keeps the request from
        // being zero.
        d->_buffer = mg_calloc(s->_length, esize ? esize : 1);
        // Capacity shrinks to the length: a source with _length 3 and _maximum 10 gives 3 and 3.
        // Setting the length before copying elements lets a cleanup visit them all, and those not
        // yet reached are still zero.
        d->_maximum = d->_length = s->_length;
        if (!owns_storage(elem)) {
            std::memcpy(d->_buffer, s->_buffer, static_cast<std::size_t>(s->_length) * esize);
            return ADR_OK;
        }
        const auto* sb = static_cast<const uint8_t*>(s->_buffer);
        auto* db = static_cast<uint8_t*>(d->_buffer);
        for (uint32_t i = 0; i < s->_length; ++i) {
            std::size_t off = static_cast<std::size_t>(i) * esize;
            if (int32_t e = copy_value(sb + off, db + off, elem, depth + 1)) return e;
        }
        return ADR_OK;
    }
    case tk_struct:
    case tk_except: {
        const auto* sb = static_cast<const uint8_t*>(src);
        auto* db = static_cast<uint8_t*>(dst);
        int32_t err = ADR_OK;
        bool ok = layout::for_each_member(t, [&](const layout::Member& m) {
            err = copy_value(sb + m.offset, db + m.offset, m.type, depth + 1);
            return err == ADR_OK;
        });
        // A stop with err still 0 came from for_each_member itself, which found the member list
        // damaged.
        return ok ? ADR_OK : (err ? err : ADR_E_BAD_TYPECODE);
    }
    // Only kinds with a fixed shape and no heap storage get here, so size is between 1 and 8
    // octets.
    default: std::memcpy(dst, src, size); return ADR_OK;
    }
}

// dst must not overlap src, since it is cleared before src is read, and its old contents are
// overwritten without being freed. After a failed copy dst is all zero; when the type cannot be
// laid out it is not touched.
void copy_top(TypeCode type, Environment* env, const void* src, void* dst) {
    if (dst == nullptr) {
        vaRaiseException(env, 0, -1, "Copy error (%1$d)", ADR_E_NULL);
        return;
    }
    uint32_t size = layout::size(type);
    if (layout::align(type) == 0) {
        vaRaiseException(env, 0, -1, "Copy error (%1$d)", ADR_E_BAD_TYPECODE);
        return;
    }
    std::memset(dst, 0, size);
    if (int32_t e = copy_value(src, dst, type, 0)) {
        free_value(dst, type, 0);
        std::memset(dst, 0, size);
        vaRaiseException(env, 0, -1, "Copy error (%1$d)", e);
    }
}

// Encodes both values and compares the octets. A result of 0 also stands for a failed encoding,
// which is told apart by the exception raised in env. Identical pointers count as equal before the
// type is looked at.
int32_t equal_top(TypeCode type, Environment* env, const void* a, const void* b) {
    if (a == b) return 1;
    adr::BufferPtr ea(adr_init_encode_buffer());
    adr::BufferPtr eb(adr_init_encode_buffer());
    int32_t ca = marshal_item(ea.get(), type, const_cast<void*>(a));
    int32_t cb = marshal_item(eb.get(), type, const_cast<void*>(b));
    if (ca != 0 || cb != 0) {
        vaRaiseException(env, 0, -1, "Marshalling error (%1$d)", ca ? ca : cb);
        return 0;
    }
    return ea->count == eb->count && (ea->count == 0 || std::memcmp(ea->bytes, eb->bytes, ea->count) == 0);
}

}  // namespace

}  // namespace uko::generic

extern "C" {

UKO_API void _generic_copy(TypeCode type, Environment* env, const void* src, void* dst) {
    uko::generic::copy_top(type, env, src, dst);
}

UKO_API void _t_generic_copy(TypeCode type, Environment* env, const void* src, void* dst) {
    uko::generic::copy_top(type, env, src, dst);
}

UKO_API int32_t _generic_equal(TypeCode type, Environment* env, const void* a, const void* b) {
    return uko::generic::equal_top(type, env, a, b);
}

UKO_API int32_t _t_generic_equal(TypeCode type, Environment* env, const void* a, const void* b) {
    return uko::generic::equal_top(type, env, a, b);
}

// Takes pointers to values, not the values: one per member in order for a struct, a single one for
// other types. The values are deep-copied, so the caller keeps its own.
UKO_API void* generic_create(TypeCode type, ...) {
    using namespace uko;
    uint32_t size = layout::size(type);
    if (layout::align(type) == 0) {
        log::line(0, "uko: generic_create given a type code it cannot lay out");
        // The caller gets a one-octet block instead of a null pointer, and it must not be read as
        // a record.
        return mg_calloc(1, 1);
    }
    auto* record = static_cast<uint8_t*>(mg_calloc(1, size));
    std::va_list ap;
    va_start(ap, type);
    // A member that fails to copy is logged and left zero, and the remaining members are still
    // filled.
    auto put = [&](TypeCode t, void* slot, const void* from) {
        if (int32_t e = generic::copy_value(from, slot, t, 0)) {
            generic::free_value(slot, t, 0);
            std::memset(slot, 0, layout::size(t));
            char text[80];
            std::snprintf(text, sizeof text, "uko: generic_create could not copy a member (error %d)", e);
            log::line(0, text);
        }
    };
    if (layout::is_struct(type)) {
        layout::for_each_member(type, [&](const layout::Member& m) {
            const void* from = va_arg(ap, const void*);
            // A null pointer ends the list, so later arguments are not read and their members stay
            // zero. With three members and the arguments &a, NULL, only the first is filled.
            if (from == nullptr) return false;
            put(m.type, record + m.offset, from);
            return true;
        });
    } else if (const void* from = va_arg(ap, const void*)) {
        put(type, record, from);
    }
    va_end(ap);
    return record;
}

// Releases the contents only; the block at value, such as a record from generic_create, remains
// the caller's to free.
UKO_API void qrv_free_generic(void* value, TypeCode type) { uko::generic::free_value(value, type, 0); }

// Compares kind and name but not parameters, so distinct type codes without names are unequal even
// if built alike.
UKO_API int32_t TypeCode_equal(TypeCode a, Environment*, TypeCode b) {
    if (a == b) return 1;
    if (a == nullptr || b == nullptr || a->kind != b->kind) return 0;
    return a->name != nullptr && b->name != nullptr && std::strcmp(a->name, b->name) == 0;
}

}  // extern "C"
