// Owner of one block from PalMemoryMalloc until it is handed to a caller.
#pragma once

#include <fanout2/pal_memory.h>

#include <memory>

namespace fanout2::codecs {

struct PalBlockFree {
    void operator()(void* block) const noexcept { PalMemoryFree(block); }
};

// Frees the block with PalMemoryFree unless release() hands it on.
template <typename T>
using PalBlock = std::unique_ptr<T, PalBlockFree>;

}  // namespace fanout2::codecs
