// Type lookup by name inside the runtime.
#pragma once

#include <string_view>

#include <uko/types.h>

namespace uko::registry {

// The type code registered under `name` (the runtime's repository first,
// then the registered ones with their includes); NULL when none has it.
// Recent answers are remembered. A name holding a NUL has no type.
TypeCode lookup(std::string_view name) noexcept;

}  // namespace uko::registry
