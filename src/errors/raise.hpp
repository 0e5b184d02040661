// Raising catalog message `key` from library code: vaThrow with the catalog
// name, the key, the catalog's default text and the arguments (const char*
// for %n$s, int32_t for the integer conversions), in that order.
#pragma once

#include <cstdint>
#include <type_traits>

#include <fanout2/catalog.h>
#include <uko/except.h>

namespace fanout2 {

template <class... Args>
[[noreturn]] void raise_catalog(int32_t key, Args... args) {
    static_assert(((std::is_same_v<Args, const char*> || std::is_same_v<Args, char*> ||
                    std::is_same_v<Args, int32_t>)&&...),
                  "catalog arguments are texts or 32-bit integers");
    vaThrow(Fanout2Catalog[0], key, Fanout2Catalog[key], args...);
}

}  // namespace fanout2
