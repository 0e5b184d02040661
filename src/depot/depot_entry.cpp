// Entry objects: making and freeing them, reading their TOC files, and
// checking a loaded entry against its file.
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>

#include <cstring>
#include <limits>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"

namespace fanout2::depot {

namespace {

void free_entry_object(DepotEntry *entry) noexcept {
    PalMemoryFree(entry->id);
    PalMemoryFree(entry->version);
    PalMemoryFree(entry->tocPath);
    PalMemoryFree(entry->location);
    PalMemoryFree(entry->properties);
    PalMemoryFree(entry);
}

}  // namespace

ReadBuffer::~ReadBuffer() { PalMemoryFree(data_); }

bool ReadBuffer::reserve(uint32_t bytes) noexcept {
    if (data_ != nullptr && capacity_ >= bytes) return true;
    PalMemoryFree(data_);
    capacity_ = 0;
    data_ = static_cast<char *>(PalMemoryMalloc(bytes));
    if (data_ == nullptr) return false;
    capacity_ = bytes;
    return true;
}

bool read_toc_file(const char *path, ReadBuffer &buffer, const TocReadMessages &messages) noexcept {
    FileGuard file;
    PalError e = file.open(path, PAL_OPEN_READ);
    if (failed(e)) {
        Logger(1, messages.openFailed, e.code, path);
        return false;
    }
    int64_t size64 = 0;
    e = PalFileGetSize(file.handle(), &size64);
    if (failed(e)) {
        Logger(1, messages.sizeFailed, e.code, path);
        return false;
    }
    // Only the low 32 bits of the size are used.
    const auto size = static_cast<uint32_t>(static_cast<uint64_t>(size64));
    if (size == std::numeric_limits<uint32_t>::max() || !buffer.reserve(size + 1)) {
        Logger(1, messages.allocFailed, path);
        return false;
    }
    uint32_t got = 0;
    e = PalFileRead(file.handle(), buffer.data(), size, &got);
    if (failed(e)) {
        Logger(1, messages.readFailed, e.code, path);
        return false;
    }
    buffer.data()[got <= size ? got : size] = '\0';
    (void)file.close();
    return true;
}

void refresh_from_toc(Depot *depot, DepotEntry *entry, const TocReadMessages &messages) noexcept {
    if (entry->tocPath == nullptr) return;
    ReadBuffer buffer;
    if (!read_toc_file(entry->tocPath, buffer, messages)) return;
    if (content_equals(buffer.data(), "id", entry->id) && content_equals(buffer.data(), "version", entry->version))
        (void)DepotEntryReloadFromToc_internal(depot, entry, buffer.data());
}

extern "C" FANOUT2_API uint8_t DepotVerifyEntry_internal(Depot *depot, DepotEntry *entry) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotVerifyEntry_internal error %d opening file %s\n",
        "DepotVerifyEntry_internal error %d retrieving size of file %s\n",
        "DepotVerifyEntry_internal error allocating memory buffer for file read\n",
        "DepotVerifyEntry_internal error %d reading file %s\n"};
    if (entry == nullptr || entry->tocPath == nullptr) return false;
    ReadBuffer buffer;
    if (!read_toc_file(entry->tocPath, buffer, kMessages)) return false;
    const bool matches = content_equals(buffer.data(), "id", entry->id) &&
                         content_equals(buffer.data(), "version", entry->version);
    // The entry takes the file's values whatever the answer: a caller that
    // gets false throws it away.
    (void)DepotEntryReloadFromToc_internal(depot, entry, buffer.data());
    return matches;
}

extern "C" FANOUT2_API PalError DepotFreeEntry_internal(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotFreeEntry_internal entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotFreeEntry_internal exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock);
    if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotFreeEntry_internal exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        // The object is out of the list already and private to this process:
        // keeping it would only lose the memory.
        free_entry_object(entry);
        return e;
    }
    free_entry_object(entry);
    (void)lock.release();
    Logger(3, "DepotFreeEntry_internal exit\n");
    return success();
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API DepotEntry *DepotEntryNew(void) noexcept {
    Logger(3, "DepotEntryNew entry\n");
    auto *entry = static_cast<DepotEntry *>(PalMemoryCalloc(1, sizeof(DepotEntry)));
    if (entry == nullptr) return nullptr;
    entry->referenceCount = 0;
    Logger(3, "DepotEntryNew exit\n");
    return entry;
}

FANOUT2_API PalError DepotEntryFree(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotEntryFree entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotEntryFree exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotEntryFree exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    free_entry_object(entry);
    (void)lock.release();
    Logger(3, "DepotEntryFree exit\n");
    return success();
}

}  // extern "C"
