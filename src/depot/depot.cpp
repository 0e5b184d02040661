// The depot handle: creation with its two locks, the directory setting, and
// release with every entry object it holds.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"

namespace fanout2::depot {

PalError create_lock_file(const char *name) noexcept {
    FileGuard file;
    const PalError opened = file.open(name, PAL_OPEN_CREATE | PAL_OPEN_READ_WRITE);
    if (failed(opened)) return opened;
    (void)file.close();
    return success();
}

bool same_semaphore(const PalSemaphore *a, const PalSemaphore *b) noexcept {
    return a != nullptr && b != nullptr && a->semId == b->semId;
}

int32_t list_entry(Depot *depot, DepotEntry *entry) noexcept {
    return PalList1Add(&depot->entries, entry);
}

void take_out_of_list(Depot *depot, DepotEntry *entry) noexcept {
    int32_t found = -1;
    for_each_listed(depot, [&](int32_t descriptor, DepotEntry *listed) {
        if (listed == entry) found = descriptor;
    });
    if (found >= 0) (void)PalList1Remove(&depot->entries, found);
}

extern "C" FANOUT2_API PalError DepotSetDir_internal(Depot *depot, const char *directory) noexcept {
    Logger(3, "DepotSetDir entry\n");
    const char *path = directory != nullptr ? directory : "depot";
    PalError result = success();
    char *copy = PalStringDup(path);
    if (copy == nullptr) {
        // The previous directory stays: a handle never loses its path.
        result = PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    } else {
        PalMemoryFree(depot->directory);
        depot->directory = copy;
        if (PalDirIsDirectory(copy) == 0) result = PalDirCreateDirectory(copy);
    }
    Logger(3, "DepotSetDir exit\n");
    return result;
}

namespace {

// Undoes a DepotNew that failed half-way.
void discard_handle(Depot *depot, Depot **out) noexcept {
    if (depot->entryLock != nullptr) (void)PalCloseSem(&depot->entryLock);
    if (depot->depotLock != nullptr) (void)PalCloseSem(&depot->depotLock);
    PalList1Destroy(&depot->entries);
    PalMemoryFree(depot->directory);
    PalMemoryFree(depot);
    *out = nullptr;
}

}  // namespace

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotNew(Depot **out, const char *directory, uint32_t capacity) noexcept {
    Logger(3, "DepotNew entry\n");
    if (out == nullptr) {
        Logger(0, "DepotNew exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto *depot = static_cast<Depot *>(PalMemoryCalloc(1, sizeof(Depot)));
    if (depot == nullptr) {
        *out = nullptr;
        Logger(0, "DepotNew exit.  Error allocating depot handle\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }

    PalError e = create_lock_file(kDepotLockFile);
    if (failed(e)) {
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error %d creating semaphore path\n", e.code);
        return e;
    }
    e = PalInitSem(&depot->depotLock, kDepotLockFile);
    if (failed(e)) {
        Logger(0, "DepotNew PalInitSem failed\n");
        depot->depotLock = nullptr;
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error %d(%d) creating depot synchronization object\n", e.code,
               e.nativeError);
        return e;
    }

    e = create_lock_file(kEntryLockFile);
    if (failed(e)) {
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error %d creating semaphore path\n", e.code);
        return e;
    }
    e = PalInitSem(&depot->entryLock, kEntryLockFile);
    if (failed(e)) {
        Logger(0, "DepotNew PalInitSem failed\n");
        depot->entryLock = nullptr;
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error %d(%d) creating entry synchronization object\n", e.code,
               e.nativeError);
        return e;
    }
    // Two lock files with one ftok key give one semaphore set: the first
    // operation that holds the depot lock and takes the entry lock would wait
    // for itself forever.
    if (same_semaphore(depot->depotLock, depot->entryLock)) {
        e = PalErrorCreate(PAL_SYSTEM_ERROR, EDEADLK, 0);
        Logger(0, "DepotNew entry.lk and depot.lk resolve to the same semaphore set\n");
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error %d(%d) creating entry synchronization object\n", e.code,
               e.nativeError);
        return e;
    }

    if (PalList1Create(&depot->entries, 256, 256) != 0) {
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error creating depot entry list\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }
    depot->capacity = capacity;
    depot->freeSpace = capacity;
    // A directory that cannot be made shows up when files are created in it;
    // a handle without a directory text is of no use.
    (void)DepotSetDir_internal(depot, directory);
    if (depot->directory == nullptr) {
        discard_handle(depot, out);
        Logger(0, "DepotNew exit.  Error allocating depot handle\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    }

    *out = depot;
    Logger(3, "DepotNew exit\n");
    return success();
}

FANOUT2_API PalError DepotSetDir(Depot *depot, const char *directory) noexcept {
    Logger(3, "DepotSetDir entry\n");
    if (depot == nullptr) {
        Logger(0, "DepotSetDir exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->depotLock, "DepotSetDir exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    const PalError result = DepotSetDir_internal(depot, directory);
    (void)lock.release("DepotSetDir error %d releasing lock\n");
    Logger(3, "DepotSetDir exit\n");
    return result;
}

FANOUT2_API const char *DepotGetDir(Depot *depot) noexcept {
    Logger(3, "DepotGetDir entry\n");
    Logger(3, "DepotGetDir exit\n");
    return depot != nullptr ? depot->directory : nullptr;
}

FANOUT2_API PalError DepotFree(Depot *depot) noexcept {
    Logger(3, "DepotFree entry\n");
    if (depot == nullptr) {
        Logger(0, "DepotFree exit.  Invalid parameter\n");
        return success();
    }
    auto lock = LockGuard::take(&depot->depotLock);
    if (lock.timed_out()) {
        Logger(1, "DepotFree continue. Ignore WAIT_TIMEOUT\n");
    } else if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotFree exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        return e;
    }

    // Every entry object goes; walking the slots needs no memory, so a
    // handle is always freed.
    for_each_listed(depot, [&](int32_t, DepotEntry *entry) { (void)DepotFreeEntry_internal(depot, entry); });
    PalList1Destroy(&depot->entries);
    PalMemoryFree(depot->directory);
    depot->directory = nullptr;

    (void)PalCloseSem(&depot->entryLock);
    (void)lock.release();
    (void)PalCloseSem(&depot->depotLock);
    PalMemoryFree(depot);
    Logger(3, "DepotFree exit\n");
    return success();
}

}  // extern "C"
