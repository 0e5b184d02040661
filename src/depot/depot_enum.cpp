// Enumeration of every TOC file of a depot directory, and the two purges
// built on it (all entries, expired entries).
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "depot/depot_enum_walk.hpp"
#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"

namespace fanout2::depot {
namespace {

// Exit numbers of DepotEnumNew's own records.
constexpr int32_t kEnumAllocLocation = 3;
constexpr int32_t kEnumSharedLockLocation = 4;

const TocReadMessages kEnumReadMessages{
    "DepotEntryEnumNextElement error %d opening file %s\n",
    "DepotEntryEnumNextElement error %d obtaining size of file %s\n",
    "DepotEntryEnumNextElement error allocating memory to read file %s\n",
    "DepotEntryEnumNextElement error %d reading file %s\n",
};

// The lock file whose semaphore set the enumeration lock shares, or NULL.
const char *shared_lock_file(const Depot *depot, const PalSemaphore *enumLock) noexcept {
    if (same_semaphore(enumLock, depot->depotLock)) return kDepotLockFile;
    if (same_semaphore(enumLock, depot->entryLock)) return kEntryLockFile;
    return nullptr;
}

// Frees an enumerator that DepotEnumNew could not finish.
PalError discard_enumerator(DepotEnum *enumerator, DepotEnum **out, PalError result) noexcept {
    if (enumerator->enumLock != nullptr) (void)PalCloseSem(&enumerator->enumLock);
    PalMemoryFree(enumerator);
    *out = nullptr;
    return result;
}

}  // namespace

void discard_enumerator_unlocked(DepotEnum *enumerator) noexcept {
    (void)PalDirClose(&enumerator->directoryHandle);
    (void)PalCloseSem(&enumerator->enumLock);
    PalMemoryFree(enumerator);
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotEnumNew(Depot *depot, DepotEnum **out) noexcept {
    Logger(3, "DepotEnumNew entry\n");
    if (out == nullptr) {
        Logger(0, "DepotEnumNew exit.  Invalid parameter\n");
        return invalid_argument();
    }
    if (depot == nullptr) {
        *out = nullptr;
        Logger(0, "DepotEnumNew exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto *enumerator = static_cast<DepotEnum *>(PalMemoryCalloc(1, sizeof(DepotEnum)));
    if (enumerator == nullptr) {
        *out = nullptr;
        return PalErrorCreate(PAL_NO_MEMORY, 0, kEnumAllocLocation);
    }
    enumerator->depot = depot;

    PalError e = create_lock_file(kEnumLockFile);
    if (failed(e)) {
        Logger(0, "DepotEnumNew exit.  Error %d creating semaphore path\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }
    e = PalInitSem(&enumerator->enumLock, kEnumLockFile);
    if (failed(e)) {
        enumerator->enumLock = nullptr;
        Logger(0, "DepotEnumNew error %d creating lock\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }
    // Lock files with one ftok key give one semaphore set: a purge holding
    // the depot lock would wait for itself forever on its first element.
    if (const char *other = shared_lock_file(depot, enumerator->enumLock)) {
        e = PalErrorCreate(PAL_SYSTEM_ERROR, EDEADLK, kEnumSharedLockLocation);
        Logger(0, "DepotEnumNew enum.lk and %s resolve to the same semaphore set\n", other);
        Logger(0, "DepotEnumNew error %d creating lock\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }

    DirGuard listing;
    e = listing.open(depot->directory);
    if (failed(e)) return discard_enumerator(enumerator, out, e);
    enumerator->directoryHandle = listing.release();

    *out = enumerator;
    Logger(3, "DepotEnumNew exit\n");
    return success();
}

FANOUT2_API DepotEntry *DepotEntryEnumNextElement(DepotEnum *enumerator) noexcept {
    Logger(3, "DepotEntryEnumNextElement entry\n");
    if (enumerator == nullptr) {
        Logger(0, "DepotEntryEnumNextElement exit.  Invalid parameter\n");
        return nullptr;
    }
    auto lock = LockGuard::take(&enumerator->enumLock);
    if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotEntryEnumNextElement exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        return nullptr;
    }

    Depot *depot = enumerator->depot;
    DepotEntry *answer = nullptr;
    ReadBuffer buffer;
    char name[kPathCapacity];
    while (PalDirReadDirectory(name, &enumerator->directoryHandle).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        if (!is_toc_name(std::string_view(name))) continue;
        PathBuffer path;
        const PalError built = build_file_path(path, depot->directory, name);
        if (failed(built)) {
            // A path that does not fit ends the walk like a file that cannot
            // be opened: nothing is truncated or overrun.
            Logger(1, kEnumReadMessages.openFailed, built.code, name);
            break;
        }
        if (!read_toc_file(path.text, buffer, kEnumReadMessages)) break;

        DepotEntry *entry = DepotEntryNewFromToc(depot, buffer.data());
        if (entry == nullptr) {
            Logger(1, "DepotEntryEnumNextElement null returned by DepotEntryNewFromToc\n");
            continue;
        }
        entry->tocPath = PalStringDup(path.text);
        if (entry->tocPath == nullptr) {
            Logger(1, "DepotEntryEnumNextElement PalStringDup of %s failed\n", path.text);
            take_out_of_list(depot, entry);
            (void)DepotFreeEntry_internal(depot, entry);
            continue;
        }
        answer = entry;
        break;
    }

    (void)lock.release("DepotEntryEnumNextElement error %d releasing lock\n");
    Logger(3, "DepotEntryEnumNextElement exit\n");
    return answer;
}

FANOUT2_API PalError DepotEntryEnumDelete(DepotEnum *enumerator) noexcept {
    Logger(3, "DepotEntryEnumDelete entry\n");
    if (enumerator == nullptr) {
        Logger(0, "DepotEntryEnumDelete exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&enumerator->enumLock, "DepotEntryEnumDelete exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    const PalError closed = PalDirClose(&enumerator->directoryHandle);
    enumerator->directoryHandle = nullptr;
    if (failed(closed)) Logger(1, "DepotEntryEnumDelete error %d closing directory handle\n", closed.code);
    (void)lock.release("DepotEntryEnumDelete error %d releasing lock\n");
    const PalError freed = PalCloseSem(&enumerator->enumLock);
    if (failed(freed)) Logger(1, "DepotEntryEnumDelete error %d freeing lock\n", freed.code);
    PalMemoryFree(enumerator);
    Logger(3, "DepotEntryEnumDelete exit\n");
    return success();
}

FANOUT2_API PalError DepotPurge(Depot *depot, uint8_t force) noexcept {
    Logger(3, "DepotPurge entry\n");
    if (depot == nullptr) {
        Logger(0, "DepotPurge exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->depotLock, "DepotPurge exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();

    PalError result = success();
    const PalError walked = for_each_enumerated_entry(depot, nullptr, [&](DepotEntry *entry) {
        // A pending segment is still being written by the process that added
        // it: removing its files without force would leave that writer
        // completing a segment whose data file is gone. Its object is only
        // let go (a pending segment can only become complete, with a
        // registration, which the removal checks on disk anyway).
        if (!force && entry->state == DEPOT_ENTRY_PENDING) {
            take_out_of_list(depot, entry);
            (void)DepotFreeEntry_internal(depot, entry);
            return true;
        }
        result = DepotRemoveEntry_internal(depot, entry, force);
        if (failed(result)) Logger(1, "DepotPurge error %d removing depot entry\n", result.code);
        return true;
    });
    if (failed(walked)) {
        (void)lock.release();
        Logger(0, "DepotPurge exit.  Error %d creating enumerator\n", walked.code);
        return walked;
    }

    (void)lock.release("DepotPurge error %d releasing lock\n");
    Logger(3, "DepotPurge exit\n");
    return result;
}

FANOUT2_API PalError DepotPurgeExpiredEntries(Depot *depot) noexcept {
    Logger(3, "DepotPurgeExpiredEntries entry\n");
    if (depot == nullptr) {
        Logger(0, "DepotPurgeExpiredEntries exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->depotLock, "DepotPurgeExpiredEntries exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();

    PalError result = success();
    const PalError walked = for_each_enumerated_entry(depot, nullptr, [&](DepotEntry *entry) {
        auto entryLock = LockGuard::take(&depot->entryLock);
        if (!entryLock.held()) {
            const PalError e = entryLock.wait_result();
            Logger(1, "DepotPurgeExpiredEntries error %d(%d) obtaining lock\n", e.code, e.nativeError);
            return true;  // this one stays loaded
        }
        // The clock is read for each entry: a long purge sees the time move.
        const auto now = static_cast<uint32_t>(std::time(nullptr));
        const bool expired = entry->state == DEPOT_ENTRY_COMPLETE && entry->deadline < now;
        (void)entryLock.release("DepotPurgeExpiredEntries error %d releasing lock\n");

        if (expired) {
            result = DepotRemoveEntry_internal(depot, entry, 1);
            if (failed(result)) Logger(1, "DepotPurgeExpiredEntries error %d removing depot entry\n", result.code);
        } else {
            take_out_of_list(depot, entry);
            (void)DepotFreeEntry_internal(depot, entry);
        }
        return true;
    });
    if (failed(walked)) {
        (void)lock.release();
        Logger(0, "DepotPurgeExpiredEntries exit.  Error %d creating enumerator\n", walked.code);
        return walked;
    }

    (void)lock.release("DepotPurgeExpiredEntris error %d releasing lock\n");
    Logger(3, "DepotPurgeExpiredEntries exit\n");
    return result;
}

}  // extern "C"
