// Small helpers shared by the record files: ownership of runtime blocks,
// raising a failure held in an environment, and type code comparison.
#pragma once

#include <memory>

#include <fanout2/types.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>
#include <uko/memory.hpp>

namespace fanout2::records {

// A block from mg_* owned until release() hands it on.
using uko::MgPtr;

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

// Releases a heap list record together with everything it holds.
struct ListRelease {
    void operator()(QRV_Fanout2_Properties* list) const noexcept {
        qrv_free_generic(list, TC_QRV_Fanout2_Properties);
        mg_free(list);
    }
    void operator()(QRV_Fanout2_PropertiesList* list) const noexcept {
        qrv_free_generic(list, TC_QRV_Fanout2_PropertiesList);
        mg_free(list);
    }
};

// A heap list record owned with its contents until release().
template <class List>
using OwnedList = std::unique_ptr<List, ListRelease>;

inline TypeCode list_type(const QRV_Fanout2_Properties*) { return TC_QRV_Fanout2_Properties; }
inline TypeCode list_type(const QRV_Fanout2_PropertiesList*) { return TC_QRV_Fanout2_PropertiesList; }

// A deep copy of a list into a new record; a failed copy is raised.
template <class List>
[[nodiscard]] OwnedList<List> deep_copy(const List* source) {
    MgPtr<List> copy = mg_new_zeroed<List>();
    Environment env{};
    _t_generic_copy(list_type(source), &env, source, copy.get());
    raise_if_failed(env);  // a failed copy leaves the record empty
    return OwnedList<List>(copy.release());
}

}  // namespace fanout2::records
