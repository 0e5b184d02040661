// PalFile records shared by the file operations.
#pragma once

#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>

namespace fanout2::pal {

// Location of every PAL_NO_MEMORY of the file and directory operations (the
// working copy of a path or a PalFile/PalDir record).
constexpr int32_t kNoMemoryLocation = 0;

// A new PalFile holding fd, or NULL when it cannot be allocated.
inline PalFile* new_file_record(int fd) noexcept {
    auto* record = static_cast<PalFile*>(PalMemoryMalloc(sizeof(PalFile)));
    if (record != nullptr) record->fd = fd;
    return record;
}

// The record behind a handle address, or NULL for an empty handle.
inline PalFile* file_of(PalFile** file) noexcept { return file == nullptr ? nullptr : *file; }

}  // namespace fanout2::pal
