// MgOwned<T>: a block from the runtime allocator (mg_*), given back with
// mg_free when the owner goes out of scope unless release() handed it on.
#pragma once

#include <memory>

#include <uko/memory.h>

namespace fanout2::fileio {

struct MgFree {
    void operator()(void* block) const noexcept { mg_free(block); }
};

template <class T>
using MgOwned = std::unique_ptr<T, MgFree>;

}  // namespace fanout2::fileio
