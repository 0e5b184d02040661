// Endpoint runtime, C++ side: ownership of blocks from the runtime's
// allocator. uko::MgPtr<T> gives its block back with mg_free when it goes
// out of scope, unless release() handed it on.
#pragma once

#include <memory>

#include <uko/memory.h>

namespace uko {

struct MgFree {
    void operator()(void* block) const noexcept { mg_free(block); }
};

template <class T>
using MgPtr = std::unique_ptr<T, MgFree>;

}  // namespace uko
