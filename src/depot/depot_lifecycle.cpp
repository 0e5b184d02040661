// The life of a segment in the depot: added (pending), completed and
// registered, changed, saved, unregistered and removed, and the freeing of
// the entry objects that describe it.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"

namespace fanout2::depot {

namespace {

// Whether the list of used collision numbers holds n; false in `ok` when
// the list cannot be walked.
bool list_holds(PalList1 **list, int32_t n, bool &ok) noexcept {
    PalList1Iterator it{};
    if (failed(PalList1IteratorCreate(list, &it))) {
        ok = false;
        return false;
    }
    bool holds = false;
    for (;;) {
        int32_t descriptor = -1;
        void *value = nullptr;
        const PalError step = it.next(&it.state, &descriptor, &value);
        if (step.code == PAL_END_OF_LIST) break;
        if (failed(step)) {
            ok = false;
            break;
        }
        if (static_cast<int32_t>(reinterpret_cast<intptr_t>(value)) == n) {
            holds = true;
            break;
        }
    }
    (void)it.end(&it.state);
    return holds;
}

// The lowest collision number, from 0, that the list does not hold; -1 when
// the list cannot be walked. After as many tries as the list has elements a
// free number has been met.
int32_t free_collision_number(PalList1 **used) noexcept {
    for (int32_t candidate = 0;; ++candidate) {
        bool ok = true;
        const bool taken = list_holds(used, candidate, ok);
        if (!ok) return -1;
        if (!taken) return candidate;
    }
}

bool has_angle_bracket(const char *text) noexcept {
    return text != nullptr && std::strpbrk(text, "<>") != nullptr;
}

// Makes the files and the object of a segment that is not in the depot yet
// (the caller holds the depot lock, or goes on without it after a time-out).
DepotEntry *add_new_entry(Depot *depot, const char *id, const char *version, const void *properties,
                          uint32_t propertiesLength, PalList1 **used) noexcept {
    const int32_t collision = free_collision_number(used);
    if (collision < 0) return nullptr;
    char *bucket = DepotFindBucket(id, version);
    if (bucket == nullptr) return nullptr;

    PathBuffer tocPath, dataPath;
    if (failed(build_entry_path(tocPath, depot->directory, bucket, collision, "xml")) ||
        failed(build_entry_path(dataPath, depot->directory, bucket, collision, "dat"))) {
        PalMemoryFree(bucket);
        return nullptr;
    }
    PalMemoryFree(bucket);

    DepotEntry *entry = DepotEntryNew();
    if (entry == nullptr) return nullptr;
    entry->id = PalStringDup(id);
    entry->version = PalStringDup(version);
    entry->tocPath = PalStringDup(tocPath.text);
    entry->location = PalStringDup(dataPath.text);
    bool copied = entry->id != nullptr && entry->version != nullptr && entry->tocPath != nullptr &&
                  entry->location != nullptr;
    // An empty or absent block is stored as no block.
    if (copied && properties != nullptr && propertiesLength > 0) {
        entry->properties = static_cast<uint8_t *>(PalMemoryMalloc(propertiesLength));
        if (entry->properties == nullptr) {
            copied = false;
        } else {
            std::memcpy(entry->properties, properties, propertiesLength);
            entry->propertiesLength = propertiesLength;
        }
    }
    if (!copied) {
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }

    if (failed(DepotSaveEntry(depot, entry))) {
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }
    if (list_entry(depot, entry) < 0) {
        (void)PalFileRemove(entry->tocPath);
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }
    // The data file; an older file of that name is kept (no truncation).
    FileGuard data;
    if (failed(data.open(entry->location, PAL_OPEN_CREATE | PAL_OPEN_WRITE))) {
        (void)data.close();
        // No registrations yet: the TOC file goes and the object is freed.
        (void)DepotRemoveEntry_internal(depot, entry, 0);
        return nullptr;
    }
    (void)data.close();
    return entry;
}

// The files of an entry without registrations, or of any entry with force
// set: the data file, then the TOC file once the data file is gone (the TOC
// file stays while its data file exists, so that the data file is still
// described and can be removed later). The result of the last removal
// tried; success when nothing is removed. The caller holds the entry lock.
PalError remove_entry_files(DepotEntry *entry, uint8_t force) noexcept {
    PalError result = success();
    if (entry->referenceCount == 0 || force != 0) {
        result = PalFileRemove(entry->location);
        if (failed(result))
            Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code,
                   entry->location != nullptr ? entry->location : "");
        PalFileInfo info;
        if (failed(PalFileGetInfo(entry->location, &info))) {
            result = PalFileRemove(entry->tocPath);
            if (failed(result))
                Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code,
                       entry->tocPath != nullptr ? entry->tocPath : "");
        }
    }
    return result;
}

}  // namespace

extern "C" FANOUT2_API PalError DepotSaveEntry_internal(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotSaveEntry_internal entry\n");
    if (entry == nullptr || entry->tocPath == nullptr) {
        Logger(0, "DepotSaveEntry_internal exit.  Invalid parameter\n");
        return invalid_argument();
    }
    char *document = nullptr;
    uint32_t length = 0;
    PalError e = DepotEntrySetProperties(depot, entry, &document, &length);
    if (failed(e)) return e;

    // The document goes to a file beside the TOC file whose name no lookup
    // or enumeration reads (it does not end in "xml"), and is renamed over
    // the TOC file: a reader sees the old document or the new one, never a
    // torn one.
    // Its name is the TOC path and a suffix, so its buffer has room for the
    // suffix beyond the 1023 characters a TOC path may have.
    char temporary[kPathCapacity + 32];
    const int written = std::snprintf(temporary, sizeof temporary, "%s.%ld.tmp", entry->tocPath,
                                      static_cast<long>(::getpid()));
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary) {
        PalMemoryFree(document);
        return PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kPathTooLongLocation);
    }
    FileGuard file;
    e = file.open(temporary, PAL_OPEN_CREATE | PAL_OPEN_WRITE | PAL_OPEN_TRUNCATE);
    if (failed(e)) {
        // The open may have made the file before it failed; the name is this
        // process's own.
        (void)file.close();
        (void)PalFileRemove(temporary);
        PalMemoryFree(document);
        return e;
    }
    uint32_t done = 0;
    while (done < length) {
        uint32_t count = 0;
        errno = 0;
        e = PalFileWrite(file.handle(), document + done, length - done, &count);
        if (failed(e)) break;
        if (count == 0) {
            // A write that makes no progress: the disk is full.
            e = PalErrorCreate(PAL_SYSTEM_ERROR, errno != 0 ? errno : ENOSPC, 0);
            break;
        }
        done += count;
    }
    PalMemoryFree(document);
    if (!failed(e)) e = file.close();
    if (failed(e)) {
        (void)file.close();
        (void)PalFileRemove(temporary);
        return e;
    }
    e = PalFileRename(temporary, entry->tocPath);
    if (failed(e)) {
        (void)PalFileRemove(temporary);
        return e;
    }
    Logger(3, "DepotSaveEntry_internal exit\n");
    return success();
}

extern "C" FANOUT2_API PalError DepotRemoveEntry_internal(Depot *depot, DepotEntry *entry, uint8_t force) noexcept {
    Logger(3, "DepotRemoveEntry_internal entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotRemoveEntry_internal exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotRemoveEntry_internal exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    if (force == 0) {
        // Whether the segment still has registrations is a question for its
        // file: another process may have registered it since this object
        // was loaded.
        static constexpr TocReadMessages kMessages{
            "DepotRemoveEntry_internal error %d opening file %s\n",
            "DepotRemoveEntry_internal error %d retrieving size of file %s\n",
            "DepotRemoveEntry_internal error allocating memory buffer for file read\n",
            "DepotRemoveEntry_internal error %d reading file %s\n"};
        refresh_from_toc(depot, entry, kMessages);
    }
    const PalError result = remove_entry_files(entry, force);
    (void)lock.release("DepotRemoveEntry_internal error %d releasing lock\n");
    take_out_of_list(depot, entry);
    (void)DepotFreeEntry_internal(depot, entry);
    Logger(3, "DepotRemoveEntry_internal exit\n");
    return result;
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotSaveEntry(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotSaveEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotSaveEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotSaveEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    const PalError result = DepotSaveEntry_internal(depot, entry);
    (void)lock.release("DepotSaveEntry error %d releasing lock\n");
    Logger(3, "DepotSaveEntry exit\n");
    return result;
}

FANOUT2_API PalError DepotEntryChangeState(Depot *depot, DepotEntry *entry, int32_t state) noexcept {
    Logger(3, "DepotEntryChangeState entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotEntryChangeState exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotEntryChangeState exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    PalError result = success();
    if (entry->state != state) {
        entry->state = state;
        result = DepotSaveEntry_internal(depot, entry);
    }
    (void)lock.release("DepotEntryChangeState error %d releasing lock\n");
    Logger(3, "DepotEntryChangeState exit\n");
    return result;
}

FANOUT2_API PalError DepotFreeEntry(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotFreeEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotFreeEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->depotLock);
    if (lock.timed_out()) {
        Logger(1, "DepotFree continue. Ignore WAIT_TIMEOUT\n");
    } else if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotFreeEntry exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        return e;
    }
    take_out_of_list(depot, entry);
    const PalError result = DepotFreeEntry_internal(depot, entry);
    (void)lock.release("DepotFreeEntry error %d releasing lock\n");
    Logger(3, "DepotFreeEntry exit\n");
    return result;
}

FANOUT2_API PalError DepotRemoveEntry(Depot *depot, DepotEntry *entry, uint8_t force) noexcept {
    Logger(3, "DepotRemoveEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotRemoveEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->depotLock, "DepotRemoveEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    const PalError result = DepotRemoveEntry_internal(depot, entry, force);
    (void)lock.release("DepotRemoveEntry error %d releasing lock\n");
    Logger(3, "DepotRemoveEntry exit\n");
    return result;
}

FANOUT2_API DepotEntry *DepotAddEntry(Depot *depot, const char *id, const char *version,
                                      const void *properties, uint32_t propertiesLength) noexcept {
    Logger(3, "DepotAddEntry entry\n");
    if (depot == nullptr || id == nullptr || version == nullptr ||
        (properties == nullptr && propertiesLength > 0)) {
        Logger(0, "DepotAddEntry exit.  Invalid parameter\n");
        return nullptr;
    }
    // An interrupted wait is made again (PalWaitSem); a wait that fails all
    // the same (the set was removed) ends the addition: without the lock,
    // another process may be adding the same files.
    auto lock = LockGuard::take(&depot->depotLock, "DepotAddEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return nullptr;
    // Contents are written without escaping: an angle bracket could rewrite
    // another element of the document, such as the location a removal deletes.
    if (has_angle_bracket(id) || has_angle_bracket(version) || has_angle_bracket(depot->directory)) {
        (void)lock.release("DepotAddEntry error %d releasing lock\n");
        Logger(0, "DepotAddEntry exit.  Identifier, version or data path contains an angle bracket\n");
        return nullptr;
    }

    PalList1 *used = nullptr;
    DepotEntry *answer = DepotGetEntry_internal(depot, id, version, &used);
    bool created = false;
    if (answer != nullptr) {
        if (answer->state != DEPOT_ENTRY_COMPLETE) {
            Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
            answer = nullptr;
        }
    } else {
        answer = add_new_entry(depot, id, version, properties, propertiesLength, &used);
        created = true;
    }
    PalList1Destroy(&used);
    (void)lock.release("DepotAddEntry error %d releasing lock\n");
    // A failed addition writes no line of its own.
    if (created && answer == nullptr) return nullptr;
    Logger(3, "DepotAddEntry exit\n");
    return answer;
}

FANOUT2_API PalError DepotCompleteEntry(Depot *depot, DepotEntry *entry, uint32_t deadline) noexcept {
    Logger(3, "DepotCompleteEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotCompleteEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotCompleteEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    // Another process may have registered the segment since this object was
    // loaded: the registration is added to the count the file holds now.
    static constexpr TocReadMessages kMessages{
        "DepotCompleteEntry error %d opening file %s\n",
        "DepotCompleteEntry error %d retrieving size of file %s\n",
        "DepotCompleteEntry error allocating memory buffer for file read\n",
        "DepotCompleteEntry error %d reading file %s\n"};
    refresh_from_toc(depot, entry, kMessages);
    entry->state = DEPOT_ENTRY_COMPLETE;
    // A later deadline is never moved earlier.
    if (entry->deadline < deadline) entry->deadline = deadline;
    entry->referenceCount += 1;
    const PalError result = DepotSaveEntry_internal(depot, entry);
    (void)lock.release("DepotCompleteEntry error %d releasing lock\n");
    (void)DepotFreeEntry(depot, entry);
    Logger(3, "DepotCompleteEntry exit\n");
    return result;
}

FANOUT2_API PalError DepotUnregisterEntry(Depot *depot, DepotEntry *entry, uint8_t force) noexcept {
    Logger(3, "DepotUnregisterEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotUnregisterEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto depotLock = LockGuard::take(&depot->depotLock, "DepotUnregisterEntry exit.  Error %d obtaining depot lock\n");
    if (!depotLock.held()) return depotLock.wait_result();
    PalError result = success();
    {
        auto entryLock = LockGuard::take(&depot->entryLock);
        if (!entryLock.held()) {
            const PalError e = entryLock.wait_result();
            (void)depotLock.release("DepotUnregisterEntry error %d releasing depot lock\n");
            Logger(0, "DepotUnregisterEntry exit.  Error %d obtaining entry lock\n", e.code);
            return e;
        }
        // The count is read from the file, lowered and written (or the files
        // removed at 0) under one hold of the entry lock: a registration
        // another process made since this object was loaded, or makes
        // meanwhile, is not lost.
        static constexpr TocReadMessages kMessages{
            "DepotUnregisterEntry error %d opening file %s\n",
            "DepotUnregisterEntry error %d retrieving size of file %s\n",
            "DepotUnregisterEntry error allocating memory buffer for file read\n",
            "DepotUnregisterEntry error %d reading file %s\n"};
        refresh_from_toc(depot, entry, kMessages);
        entry->referenceCount -= 1;
        if (entry->referenceCount == 0) {
            result = remove_entry_files(entry, force);
        } else {
            // The lowered count is written also when the entry is complete
            // already: otherwise it is lost, and a segment registered twice
            // can never be removed.
            entry->state = DEPOT_ENTRY_COMPLETE;
            result = DepotSaveEntry_internal(depot, entry);
        }
        (void)entryLock.release("DepotUnregisterEntry error %d releasing entry lock\n");
    }
    take_out_of_list(depot, entry);
    (void)DepotFreeEntry_internal(depot, entry);
    (void)depotLock.release("DepotUnregisterEntry error %d releasing depot lock\n");
    Logger(3, "DepotUnregisterEntry exit\n");
    return result;
}

}  // extern "C"
