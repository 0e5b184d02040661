// The value kinds of a property list: one row per kind, giving its type
// code, its storage, what a typed get returns and how a copying put copies.
// The typed accessors of properties.cpp are one template over these rows.
#pragma once

#include <cstring>
#include <type_traits>

#include <fanout2/types.h>
#include <uko/types.h>

namespace fanout2::records {

enum class Returns { value, pointer };  // what a typed get hands back
enum class Copy { bytes, text, deep };  // how a _dup put makes its storage

template <class Stored, Returns R, Copy C, const TypeCode& Code>
struct Kind {
    using stored = Stored;
    using result = std::conditional_t<R == Returns::pointer, Stored*, Stored>;
    // Argument of the copying put: a pointer for the kinds returned by
    // pointer, the text for strings, the value itself otherwise.
    using dup_arg = std::conditional_t<R == Returns::pointer, const Stored*,
                                       std::conditional_t<C == Copy::text, const char*, Stored>>;
    static constexpr Returns returns = R;
    static constexpr Copy copy = C;
    static TypeCode type() { return Code; }

    static result read(void* storage) {
        if constexpr (R == Returns::pointer) {
            return static_cast<Stored*>(storage);
        } else {
            Stored v;
            std::memcpy(&v, storage, sizeof v);
            return v;
        }
    }
};

inline constexpr TypeCode tc_string = &TC_string;
inline constexpr TypeCode tc_any = &TC_any;
inline constexpr TypeCode tc_object = &TC_Object;
inline constexpr TypeCode tc_short = &TC_short;
inline constexpr TypeCode tc_long = &TC_long;
inline constexpr TypeCode tc_ulong = &TC_ulong;
inline constexpr TypeCode tc_boolean = &TC_boolean;
inline constexpr TypeCode tc_octet_list = &TC_QRV_Types_OctetList;

using StringKind = Kind<char*, Returns::value, Copy::text, tc_string>;
using AnyKind = Kind<any, Returns::pointer, Copy::deep, tc_any>;
using ObjectKind = Kind<Object, Returns::value, Copy::deep, tc_object>;
using ShortKind = Kind<int16_t, Returns::value, Copy::bytes, tc_short>;
using LongKind = Kind<int32_t, Returns::value, Copy::bytes, tc_long>;
using UlongKind = Kind<uint32_t, Returns::value, Copy::bytes, tc_ulong>;
using BooleanKind = Kind<uint8_t, Returns::value, Copy::bytes, tc_boolean>;
using OctetListKind = Kind<QRV_Types_OctetList, Returns::pointer, Copy::deep, tc_octet_list>;
using PropertiesKind = Kind<QRV_Fanout2_Properties, Returns::pointer, Copy::deep, TC_QRV_Fanout2_Properties>;
using PropertiesListKind =
    Kind<QRV_Fanout2_PropertiesList, Returns::pointer, Copy::deep, TC_QRV_Fanout2_PropertiesList>;

// (accessor suffix, kind) for every exported accessor family.
#define FANOUT2_PROPERTY_KINDS(X) \
    X(string, StringKind)         \
    X(any, AnyKind)               \
    X(object, ObjectKind)         \
    X(short, ShortKind)           \
    X(long, LongKind)             \
    X(ulong, UlongKind)           \
    X(boolean, BooleanKind)       \
    X(OctetList, OctetListKind)   \
    X(properties, PropertiesKind) \
    X(properties_list, PropertiesListKind)

}  // namespace fanout2::records
