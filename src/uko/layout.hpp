// Host layout of values, computed from type code kinds (natural C alignment,
// LP64); the 32-bit size word of a type code is never used.
#pragma once

#include <cstdint>

#include <uko/types.h>

namespace uko::layout {

inline bool is_struct(TypeCode t) { return t != nullptr && (t->kind == tk_struct || t->kind == tk_except); }
inline bool is_sequence(TypeCode t) { return t != nullptr && t->kind == tk_sequence; }

// Whether a value of the type owns heap storage that copy and free visit.
inline bool owns_storage(TypeCode t) {
    switch (t->kind) {
    case tk_string:
    case tk_any:
    case tk_sequence:
    case tk_struct:
    case tk_except: return true;
    default: return false;
    }
}

struct Shape {
    uint32_t size;
    uint32_t align;
};

// Structs and sequences, whose shape takes a walk of their parameters.
Shape composite_shape(TypeCode t) noexcept;

// The kinds whose shape is fixed; {0, 0} for every other kind.
inline Shape plain_shape(long kind) noexcept {
    switch (kind) {
    case tk_boolean:
    case tk_char:
    case tk_octet: return {1, 1};
    case tk_short:
    case tk_ushort: return {2, 2};
    case tk_long:
    case tk_ulong:
    case tk_enum:
    case tk_float:
    case tk_objref: return {4, 4};
    case tk_double: return {8, 8};
    case tk_string: return {sizeof(char*), alignof(char*)};
    case tk_any: return {sizeof(any), alignof(any)};
    default: return {0, 0};
    }
}

// Size and alignment at once; {0, 0} when the type cannot be laid out
// (unknown kind, damaged parameters). The plain kinds are answered inline:
// every value walked, copied or freed asks.
inline Shape shape_of(TypeCode t) noexcept {
    if (t == nullptr) return {0, 0};
    if (const Shape plain = plain_shape(t->kind); plain.align != 0) return plain;
    return composite_shape(t);
}
inline uint32_t size(TypeCode t) noexcept { return shape_of(t).size; }
inline uint32_t align(TypeCode t) noexcept { return shape_of(t).align; }

// Element type of a sequence type code; NULL when damaged.
TypeCode element(TypeCode seq) noexcept;

// Number of members of a struct type code (from its parameter count; a
// trailing inheritance text is not a member).
uint32_t member_count(TypeCode t) noexcept;

struct Member {
    const char* name;
    TypeCode type;
    uint32_t offset;
};

// Calls f(const Member&) for each member in order; stops when f returns
// false. Returns false when the layout is damaged or f stopped.
template <class F>
bool for_each_member(TypeCode t, F&& f) {
    if (!is_struct(t) || t->params == nullptr) return false;
    uint32_t n = member_count(t);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = static_cast<const char*>(t->params[1 + 2 * i]);
        auto type = static_cast<TypeCode>(t->params[2 + 2 * i]);
        const Shape shape = shape_of(type);
        const uint32_t a = shape.align;
        if (name == nullptr || type == nullptr || a == 0) return false;
        offset = (offset + a - 1) / a * a;
        if (!f(Member{name, type, offset})) return false;
        offset += shape.size;
    }
    return true;
}

}  // namespace uko::layout
