// Host layout of values, computed from type code kinds (natural C alignment,
// LP64); the 32-bit size word of a type code is never used.
#pragma once

#include <cstdint>

#include <uko/types.h>

namespace uko::layout {

inline bool is_struct(TypeCode t) { return t != nullptr && (t->kind == tk_struct || t->kind == tk_except); }
inline bool is_sequence(TypeCode t) { return t != nullptr && t->kind == tk_sequence; }

// 0 when the type cannot be laid out (unknown kind, damaged parameters).
uint32_t size(TypeCode t) noexcept;
uint32_t align(TypeCode t) noexcept;

// Both at once (one walk of a struct's members instead of two).
struct Shape {
    uint32_t size;
    uint32_t align;
};
Shape shape_of(TypeCode t) noexcept;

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
        uint32_t a = align(type);
        if (name == nullptr || type == nullptr || a == 0) return false;
        offset = (offset + a - 1) / a * a;
        if (!f(Member{name, type, offset})) return false;
        offset += size(type);
    }
    return true;
}

}  // namespace uko::layout
