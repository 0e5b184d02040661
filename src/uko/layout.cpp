// Host sizes and alignments by kind.
#include "layout.hpp"

#include <uko/adr.h>

namespace uko::layout {

namespace {

// Works out the shape of structs and sequences from their parameters. shape and struct_shape call
// each other for nested structs, down to ADR_MAX_DEPTH, which also ends a struct that contains
// itself. One member without a shape makes the whole type {0, 0}.
Shape shape(TypeCode t, int depth) noexcept;

// Char, double, short: the char ends at 1, the double is padded to 8 and ends at 16, the short
// ends at 18, and rounding to alignment 8 gives {24, 8}.
Shape struct_shape(TypeCode t, int depth) noexcept {
    if (t->params == nullptr) return {0, 0};
    uint32_t n = member_count(t);
    uint32_t offset = 0, max_align = 1;
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = static_cast<const char*>(t->params[1 + 2 * i]);
        auto type = static_cast<TypeCode>(t->params[2 + 2 * i]);
        if (name == nullptr || type == nullptr) return {0, 0};
        Shape m = plain_shape(type->kind);
        if (m.align == 0) m = shape(type, depth + 1);
        if (m.align == 0) return {0, 0};
        offset = (offset + m.align - 1) / m.align * m.align + m.size;
        if (m.align > max_align) max_align = m.align;
    }
    // A struct without members still takes one byte in C++ terms; keep 0 so
    // that an empty struct encodes and copies as nothing, with alignment 1.
    offset = (offset + max_align - 1) / max_align * max_align;
    return {offset, max_align};
}

Shape shape(TypeCode t, int depth) noexcept {
    if (t == nullptr || depth > ADR_MAX_DEPTH) return {0, 0};
    switch (t->kind) {
    // The element type must be present but is not measured, so a struct may hold a sequence of
    // itself.
    case tk_sequence: return element(t) ? Shape{sizeof(uko_sequence), alignof(uko_sequence)} : Shape{0, 0};
    case tk_struct:
    case tk_except: return struct_shape(t, depth);
    default: return plain_shape(t->kind);
    }
}

}  // namespace

Shape composite_shape(TypeCode t) noexcept { return shape(t, 0); }

TypeCode element(TypeCode seq) noexcept {
    if (!is_sequence(seq) || seq->params == nullptr) return nullptr;
    return static_cast<TypeCode>(seq->params[0]);
}

uint32_t member_count(TypeCode t) noexcept {
    if (!is_struct(t) || t->param_count < 1) return 0;
    // Parameter 0 is not part of a pair: 7 parameters give 3 members, and 8, with a trailing text,
    // also give 3.
    return static_cast<uint32_t>((t->param_count - 1) / 2);
}

}  // namespace uko::layout

extern "C" {

UKO_API uint32_t uko_type_host_size(TypeCode type) { return uko::layout::size(type); }
UKO_API uint32_t uko_type_host_align(TypeCode type) { return uko::layout::align(type); }

}  // extern "C"
