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

// Opens the data file with `flags`. A truncation is made after the open, and
// only to a file that is not empty: truncating an empty file changes nothing
// but makes some file systems write the file back when it is closed.
PalError open_truncating(FileGuard& data, const char* path, uint32_t flags) noexcept {
    PalError opened = data.open(path, flags & ~static_cast<uint32_t>(PAL_OPEN_TRUNCATE));
    if (failed(opened) || (flags & PAL_OPEN_TRUNCATE) == 0) return opened;
    int64_t size = 0;
    opened = PalFileGetSize(data.handle(), &size);
    if (!failed(opened) && size != 0) opened = PalFileSetSize(data.handle(), 0);
    return opened;
}

// Both opens: under the entry lock, the entry takes its TOC file's current
// values (so that the rewrite below keeps a registration made meanwhile),
// the data file is opened with `flags`, the counters and times are set
// (`writeTime`: the time of an open for writing, taken by the caller before
// its entry line) and the TOC file is written again; a failed write does
// not fail the open. A pending segment is opened for writing only by the
// process that holds its mark.
PalError open_data_file(const Operation& op, Depot* depot, DepotEntry* entry, PalFile** file, uint32_t flags,
                        const uint32_t* writeTime) noexcept {
    if (file != nullptr) *file = nullptr;
    if (depot == nullptr || entry == nullptr || file == nullptr) return op.invalid();
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held()) return lock.wait_result();
    EntryFiles files;
    ReadBuffer current;
    PalError opened = refresh_for_update(depot, entry, op, &current);
    if (!failed(opened)) opened = entry_files(depot, entry, files);
    if (!failed(opened) && writeTime != nullptr && entry->state == DEPOT_ENTRY_PENDING &&
        marked_elsewhere(entry, files.data.text))
        opened = PalErrorCreate(PAL_SYSTEM_ERROR, EBUSY, 12);
    FileGuard data;
    if (!failed(opened)) opened = open_truncating(data, files.data.text, flags);
    if (failed(opened)) {
        // The record the failed open left in the handle is closed here.
        (void)data.close();
        (void)lock.release_quietly();
        op.fail("Error %d opening segment data file\n", opened.code);
        return opened;
    }
    entry->openCount += 1;
    entry->lastOpenTime = writeTime != nullptr ? *writeTime : clock_now();
    if (writeTime != nullptr) {
        entry->writeOpenCount += 1;
        entry->lastWriteTime = *writeTime;
    }
    // The counters and times are not part of the document: it is written
    // again only when it differs (a location from elsewhere), else the file
    // gets the times a rewrite would give it.
    const PalError saved = save_refreshed(depot, entry, SaveWith{nullptr, current.data()});
    if (failed(saved)) op.note(1, "error %d updating segment attributes\n", saved.code);
    (void)lock.release();
    *file = data.release();
    return op.exit(success());
}

}  // namespace
}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotFileOpenForRead(Depot* depot, DepotEntry* entry, PalFile** file) noexcept {
    const Operation op("DepotFileOpenForRead");
    return open_data_file(op, depot, entry, file, kOpenNoEffect | PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY, nullptr);
}

FANOUT2_API PalError DepotFileOpenForWrite(Depot* depot, DepotEntry* entry, PalFile** file, uint8_t truncate) noexcept {
    // The time is taken before anything else: it is the writer's mark.
    const uint32_t now = clock_now();
    const Operation op("DepotFileOpenForWrite");
    // No create flag: the data file must exist, as DepotAddEntry makes it.
    uint32_t flags = kOpenNoEffect | PAL_OPEN_READ_WRITE | PAL_OPEN_REGULAR_ONLY;
    if (truncate != 0) flags |= PAL_OPEN_TRUNCATE;
    return open_data_file(op, depot, entry, file, flags, &now);
}

FANOUT2_API uint8_t DepotEntryModified(Depot* depot, const char* id, const char* version, uint32_t time) noexcept {
    const Operation op("DepotEntryModified");
    if (depot == nullptr || id == nullptr || version == nullptr) {
        (void)op.invalid();
        return 0;
    }
    DepotEntry* entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) return op.exit(uint8_t{0});
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held()) return 0;
    if (entry->lastWriteTime != time) {
        // Somebody opened it for writing after the caller's own open (or it
        // was loaded anew): answered at once, without an exit line.
        (void)lock.release_quietly();
        return 1;
    }
    (void)lock.release();
    return op.exit(uint8_t{0});
}

FANOUT2_API PalError DepotSetCheckpointOffset(Depot* depot, const char* id, const char* version, uint32_t time,
                                              uint64_t* offset) noexcept {
    const Operation op("DepotSetCheckpointOffset");
    if (depot == nullptr || id == nullptr || version == nullptr || offset == nullptr) return op.invalid();
    PalError result = success();
    DepotEntry* entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) {
        result = PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, 0);
    } else {
        auto lock = op.lock(&depot->entryLock);
        if (!lock.held()) return lock.wait_result();
        const uint32_t lastWrite = entry->lastWriteTime;
        (void)lock.release();
        // Only the writer of the last open knows that the data up to the end
        // of the file is its own.
        if (lastWrite == time) result = DepotEntryGetFileSize(depot, entry, offset);
    }
    return op.exit(result);
}

}  // extern "C"
