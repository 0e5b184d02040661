// Small helpers shared by the record files: ownership of runtime blocks,
// raising a failure held in an environment, and type code comparison.
#pragma once

#include <memory>

#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>

namespace fanout2::records {

struct MgFree {
    void operator()(void* block) const noexcept { mg_free(block); }
};

// A block from mg_* owned until release() hands it on.
template <class T>
using MgPtr = std::unique_ptr<T, MgFree>;

template <class T>
[[nodiscard]] MgPtr<T> mg_new_zeroed() {
    return MgPtr<T>(static_cast<T*>(mg_calloc(1, sizeof(T))));
}

// Raises the exception an environment holds (after a failed copy); returns
// when it holds none.
inline void raise_if_failed(Environment& env) {
    if (env._major != 0) ev_to_exception(&env);
}

// TypeCode_equal with a private environment; a missing code equals nothing.
inline bool same_type(TypeCode a, TypeCode b) {
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    Environment env{};
    const bool equal = TypeCode_equal(a, &env, b) != 0;
    uko_env_clear(&env);
    return equal;
}

// A deep copy of a value of `type` into a new zero record of type T.
template <class T>
[[nodiscard]] MgPtr<T> deep_copy(TypeCode type, const T* source) {
    MgPtr<T> copy = mg_new_zeroed<T>();
    Environment env{};
    _t_generic_copy(type, &env, source, copy.get());
    raise_if_failed(env);
    return copy;
}

}  // namespace fanout2::records
