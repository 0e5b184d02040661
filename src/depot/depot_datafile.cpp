// Data file access: opens of a segment's data file counted in its entry, and
// the checks built on the time of the last open for writing (has anybody
// written since, and where does my own data end).
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"

namespace fanout2::depot {
namespace {

// The 0x8000 bit has no effect on this platform; it is passed as callers of
// the depot have always passed it.
constexpr uint32_t kOpenNoEffect = 0x8000;

uint32_t clock_now() noexcept { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace
}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotFileOpenForRead(Depot *depot, DepotEntry *entry, PalFile **file) noexcept {
    Logger(3, "DepotFileOpenForRead entry\n");
    if (file != nullptr) *file = nullptr;
    if (depot == nullptr || entry == nullptr || file == nullptr) {
        Logger(0, "DepotFileOpenForRead exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotFileOpenForRead exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    // The TOC file is written again below: it takes the file's current
    // values first, so that a registration made meanwhile is kept.
    static constexpr TocReadMessages kMessages{
        "DepotFileOpenForRead error %d opening file %s\n",
        "DepotFileOpenForRead error %d retrieving size of file %s\n",
        "DepotFileOpenForRead error allocating memory buffer for file read\n",
        "DepotFileOpenForRead error %d reading file %s\n",
        "DepotFileOpenForRead damaged file %s\n"};
    EntryFiles files;
    PalError opened = refresh_for_update(depot, entry, kMessages,
                                         "DepotFileOpenForRead exit.  TOC file %s no longer describes the segment\n");
    if (!failed(opened)) opened = entry_files(depot, entry, files);
    FileGuard data;
    if (!failed(opened)) opened = data.open(files.data.text, kOpenNoEffect | PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
    if (failed(opened)) {
        // The record the failed open left in the handle is closed here.
        (void)data.close();
        (void)lock.release();
        Logger(0, "DepotFileOpenForRead exit.  Error %d opening segment data file\n", opened.code);
        return opened;
    }
    entry->openCount += 1;
    entry->lastOpenTime = clock_now();
    const PalError saved = DepotSaveEntry_internal(depot, entry);
    if (failed(saved)) Logger(1, "DepotFileOpenForRead error %d updating segment attributes\n", saved.code);
    (void)lock.release("DepotFileOpenForRead error %d releasing lock\n");
    *file = data.release();
    Logger(3, "DepotFileOpenForRead exit\n");
    return success();
}

FANOUT2_API PalError DepotFileOpenForWrite(Depot *depot, DepotEntry *entry, PalFile **file,
                                           uint8_t truncate) noexcept {
    // The time is taken before anything else: it is the writer's mark.
    const uint32_t now = clock_now();
    Logger(3, "DepotFileOpenForWrite entry\n");
    if (file != nullptr) *file = nullptr;
    if (depot == nullptr || entry == nullptr || file == nullptr) {
        Logger(0, "DepotFileOpenForWrite exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotFileOpenForWrite exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    static constexpr TocReadMessages kMessages{
        "DepotFileOpenForWrite error %d opening file %s\n",
        "DepotFileOpenForWrite error %d retrieving size of file %s\n",
        "DepotFileOpenForWrite error allocating memory buffer for file read\n",
        "DepotFileOpenForWrite error %d reading file %s\n",
        "DepotFileOpenForWrite damaged file %s\n"};
    EntryFiles files;
    PalError opened = refresh_for_update(depot, entry, kMessages,
                                         "DepotFileOpenForWrite exit.  TOC file %s no longer describes the segment\n");
    if (!failed(opened)) opened = entry_files(depot, entry, files);
    // A pending segment is written by the process that holds its mark only.
    if (!failed(opened) && entry->state == DEPOT_ENTRY_PENDING && marked_elsewhere(entry, files.data.text))
        opened = PalErrorCreate(PAL_SYSTEM_ERROR, EBUSY, 12);
    // No create flag: the data file must exist, as DepotAddEntry makes it.
    uint32_t flags = kOpenNoEffect | PAL_OPEN_READ_WRITE | PAL_OPEN_REGULAR_ONLY;
    if (truncate != 0) flags |= PAL_OPEN_TRUNCATE;
    FileGuard data;
    if (!failed(opened)) opened = data.open(files.data.text, flags);
    if (failed(opened)) {
        (void)data.close();
        (void)lock.release();
        Logger(0, "DepotFileOpenForWrite exit.  Error %d opening segment data file\n", opened.code);
        return opened;
    }
    entry->openCount += 1;
    entry->writeOpenCount += 1;
    entry->lastOpenTime = now;
    entry->lastWriteTime = now;
    const PalError saved = DepotSaveEntry_internal(depot, entry);
    if (failed(saved)) Logger(1, "DepotFileOpenForWrite error %d updating segment attributes\n", saved.code);
    (void)lock.release("DepotFileOpenForWrite error %d releasing lock\n");
    *file = data.release();
    Logger(3, "DepotFileOpenForWrite exit\n");
    return success();
}

FANOUT2_API uint8_t DepotEntryModified(Depot *depot, const char *id, const char *version, uint32_t time) noexcept {
    Logger(3, "DepotEntryModified entry\n");
    if (depot == nullptr || id == nullptr || version == nullptr) {
        Logger(0, "DepotEntryModified exit.  Invalid parameter\n");
        return 0;
    }
    DepotEntry *entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) {
        Logger(3, "DepotEntryModified exit\n");
        return 0;
    }
    auto lock = LockGuard::take(&depot->entryLock);
    if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotEntryModified exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        return 0;
    }
    if (entry->lastWriteTime != time) {
        // Somebody opened it for writing after the caller's own open (or it
        // was loaded anew): answered at once, without an exit line.
        (void)lock.release();
        return 1;
    }
    (void)lock.release("DepotEntryModified error %d releasing lock\n");
    Logger(3, "DepotEntryModified exit\n");
    return 0;
}

FANOUT2_API PalError DepotSetCheckpointOffset(Depot *depot, const char *id, const char *version, uint32_t time,
                                              uint64_t *offset) noexcept {
    Logger(3, "DepotSetCheckpointOffset entry\n");
    if (depot == nullptr || id == nullptr || version == nullptr || offset == nullptr) {
        Logger(0, "DepotSetCheckpointOffset exit.  Invalid parameter\n");
        return invalid_argument();
    }
    PalError result = success();
    DepotEntry *entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) {
        result = PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, 0);
    } else {
        auto lock = LockGuard::take(&depot->entryLock, "DepotSetCheckpointOffset exit.  Error %d(%d) obtaining lock\n");
        if (!lock.held()) return lock.wait_result();
        const uint32_t lastWrite = entry->lastWriteTime;
        (void)lock.release("DepotSetCheckpointOffset error %d releasing lock\n");
        // Only the writer of the last open knows that the data up to the end
        // of the file is its own.
        if (lastWrite == time) result = DepotEntryGetFileSize(depot, entry, offset);
    }
    Logger(3, "DepotSetCheckpointOffset exit\n");
    return result;
}

}  // extern "C"
