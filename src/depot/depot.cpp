// The depot handle: creation with its two locks, the directory setting, and
// release with every entry object it holds.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>
#include <utility>

#include "depot/depot_files.hpp"
#include "depot/depot_index.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"

namespace fanout2::depot {

PalError create_lock_file(const char* name) noexcept {
    FileGuard file;
    const PalError opened = file.open(name, PAL_OPEN_CREATE | PAL_OPEN_READ_WRITE);
    if (failed(opened)) return opened;
    (void)file.close();
    return success();
}

bool same_semaphore(const PalSemaphore* a, const PalSemaphore* b) noexcept {
    return a != nullptr && b != nullptr && a->semId == b->semId;
}

int32_t list_entry(Depot* depot, DepotEntry* entry) noexcept { return PalList1Add(&depot->entries, entry); }

void take_out_of_list(Depot* depot, DepotEntry* entry) noexcept {
    int32_t found = -1;
    for_each_listed(depot, [&](int32_t descriptor, DepotEntry* listed) {
        if (listed == entry) found = descriptor;
    });
    if (found >= 0) (void)PalList1Remove(&depot->entries, found);
}

extern "C" FANOUT2_API PalError DepotSetDir_internal(Depot* depot, const char* directory) noexcept {
    // The same lines as DepotSetDir's: a successful call writes each twice.
    const Operation op("DepotSetDir");
    const char* path = directory != nullptr ? directory : "depot";
    PalError result = success();
    char* copy = PalStringDup(path);
    if (copy == nullptr) {
        // The previous directory stays: a handle never loses its path.
        result = PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    } else {
        PalMemoryFree(depot->directory);
        depot->directory = copy;
        if (PalDirIsDirectory(copy) == 0) result = PalDirCreateDirectory(copy);
    }
    return op.exit(result);
}

namespace {

// Undoes a DepotNew that failed half-way.
void discard_handle(Depot* depot, Depot** out) noexcept {
    if (depot->entryLock != nullptr) (void)PalCloseSem(&depot->entryLock);
    if (depot->depotLock != nullptr) (void)PalCloseSem(&depot->depotLock);
    PalList1Destroy(&depot->entries);
    index_free(depot->index);
    PalMemoryFree(depot->directory);
    PalMemoryFree(depot);
    *out = nullptr;
}

// Makes the lock file `file` and creates or attaches its lock (`what`:
// "depot" or "entry", as the failure line names it). The failure lines are
// DepotNew's.
PalError make_lock(const Operation& op, const char* file, PalSemaphore** lock, const char* what) noexcept {
    PalError e = create_lock_file(file);
    if (failed(e)) {
        op.fail("Error %d creating semaphore path\n", e.code);
        return e;
    }
    e = init_lock(op, file, lock);
    if (failed(e)) {
        op.note(0, "PalInitSem failed\n");
        op.fail("Error %d(%d) creating %s synchronization object\n", e.code, e.nativeError, what);
    }
    return e;
}

}  // namespace

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotNew(Depot** out, const char* directory, uint32_t capacity) noexcept {
    const Operation op("DepotNew");
    if (out == nullptr) return op.invalid();
    auto* depot = static_cast<Depot*>(PalMemoryCalloc(1, sizeof(Depot)));
    if (depot == nullptr) {
        *out = nullptr;
        op.fail("Error allocating depot handle\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }

    PalError e = make_lock(op, kDepotLockFile, &depot->depotLock, "depot");
    if (!failed(e)) e = make_lock(op, kEntryLockFile, &depot->entryLock, "entry");
    // Two lock files with one ftok key give one semaphore set: the first
    // operation that holds the depot lock and takes the entry lock would wait
    // for itself forever.
    if (!failed(e) && same_semaphore(depot->depotLock, depot->entryLock)) {
        e = PalErrorCreate(PAL_SYSTEM_ERROR, EDEADLK, 0);
        op.note(0, "entry.lk and depot.lk resolve to the same semaphore set\n");
        op.fail("Error %d(%d) creating entry synchronization object\n", e.code, e.nativeError);
    }
    if (failed(e)) {
        discard_handle(depot, out);
        return e;
    }

    if (PalList1Create(&depot->entries, 256, 256) != 0) {
        discard_handle(depot, out);
        op.fail("Error creating depot entry list\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }
    depot->capacity = capacity;
    depot->freeSpace = capacity;
    // The lookup index lies beside the lock files; without it (no memory,
    // the working directory cannot be opened) lookups list the directory.
    depot->index = index_new();
    // A directory that cannot be made shows up when files are created in it;
    // a handle without a directory text is of no use.
    (void)DepotSetDir_internal(depot, directory);
    if (depot->directory == nullptr) {
        discard_handle(depot, out);
        op.fail("Error allocating depot handle\n");
        return PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    }
    e = check_lock_directory(op, depot->directory);
    if (failed(e)) {
        discard_handle(depot, out);
        return e;
    }

    *out = depot;
    return op.exit(success());
}

FANOUT2_API PalError DepotSetDir(Depot* depot, const char* directory) noexcept {
    const Operation op("DepotSetDir");
    if (depot == nullptr) return op.invalid();
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return lock.wait_result();
    // A directory guarded by another working directory's lock files is not
    // taken: the handle keeps the one it had.
    PalPtr<char> previous(std::exchange(depot->directory, nullptr));
    const PalError result = DepotSetDir_internal(depot, directory);
    if (depot->directory == nullptr) {  // no copy of the new path
        depot->directory = previous.release();
    } else {
        const PalError guarded = check_lock_directory(op, depot->directory);
        if (failed(guarded)) {
            PalMemoryFree(std::exchange(depot->directory, previous.release()));
            return guarded;
        }
    }
    (void)lock.release();
    return op.exit(result);
}

FANOUT2_API const char* DepotGetDir(Depot* depot) noexcept {
    const Operation op("DepotGetDir");
    return op.exit(depot != nullptr ? depot->directory : nullptr);
}

FANOUT2_API PalError DepotFree(Depot* depot) noexcept {
    const Operation op("DepotFree");
    if (depot == nullptr) {
        (void)op.invalid();
        return success();
    }
    auto lock = op.lock_or_go_on(&depot->depotLock, "DepotFree");
    if (!lock.held() && !lock.timed_out()) return lock.wait_result();

    // Every entry object goes; walking the slots needs no memory, so a
    // handle is always freed.
    for_each_listed(depot, [&](int32_t, DepotEntry* entry) { (void)DepotFreeEntry_internal(depot, entry); });
    PalList1Destroy(&depot->entries);
    index_free(depot->index);
    depot->index = nullptr;
    PalMemoryFree(depot->directory);
    depot->directory = nullptr;

    (void)PalCloseSem(&depot->entryLock);
    (void)lock.release_quietly();
    (void)PalCloseSem(&depot->depotLock);
    PalMemoryFree(depot);
    return op.exit(success());
}

}  // extern "C"
