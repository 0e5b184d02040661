// Marks: advisory locks on a segment's data file that a process holds while
// it works on the segment. The kernel gives a mark back when its process
// dies, so "is anybody still working on this segment" is answered by the
// file itself, never by a guess from time.
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>

#include <cerrno>
#include <utility>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"
#include "pal/atomic_file.hpp"

struct DepotMark {
    PalFile* file;  // the open data file that holds the lock
};

namespace fanout2::depot {

PalError take_mark(DepotEntry* entry, const char* dataPath, int32_t mode,
                   fanout2::pal::UnnamedFile* prepared) noexcept {
    release_mark(entry);
    auto* mark = static_cast<DepotMark*>(PalMemoryCalloc(1, sizeof(DepotMark)));
    if (mark == nullptr) return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    if (prepared != nullptr && prepared->made()) {
        // The new data file, locked before it is named; an older file of the
        // name left behind is kept instead (below).
        const PalError linked = prepared->link(dataPath);
        if (!failed(linked)) {
            mark->file = prepared->release();
            if (mark->file == nullptr) {
                PalMemoryFree(mark);
                return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
            }
            entry->mark = mark;
            return success();
        }
        if (linked.nativeError != EEXIST) {
            PalMemoryFree(mark);
            return linked;
        }
    }
    FileGuard data;
    // A writer's mark makes the data file; a reader's needs it to be there.
    const uint32_t flags = mode == PAL_LOCK_SHARED ? PAL_OPEN_REGULAR_ONLY | PAL_OPEN_READ
                                                   : PAL_OPEN_REGULAR_ONLY | PAL_OPEN_CREATE | PAL_OPEN_READ_WRITE;
    PalError e = data.open(dataPath, flags);
    if (!failed(e)) e = PalFileTryLock(data.handle(), mode);
    if (failed(e)) {
        PalMemoryFree(mark);
        return e;
    }
    mark->file = data.release();
    entry->mark = mark;
    return success();
}

SoleMark take_sole_reader_mark(DepotEntry* entry, const char* dataPath, PalError& error) noexcept {
    release_mark(entry);
    error = success();
    auto* mark = static_cast<DepotMark*>(PalMemoryCalloc(1, sizeof(DepotMark)));
    if (mark == nullptr) {
        error = PalErrorCreate(PAL_NO_MEMORY, 0, 0);
        return SoleMark::kFailed;
    }
    FileGuard data;
    const PalError opened = data.open(dataPath, PAL_OPEN_REGULAR_ONLY | PAL_OPEN_READ);
    if (failed(opened)) {
        PalMemoryFree(mark);
        // What marked_elsewhere answers: no data file, nobody can mark it;
        // one that cannot be looked at counts as marked.
        return opened.code == PAL_SYSTEM_ERROR && opened.nativeError == ENOENT ? SoleMark::kNoFile
                                                                               : SoleMark::kElsewhere;
    }
    // The exclusive lock is had only when nobody holds any (the probe of
    // marked_elsewhere); it is then made the shared mark on the same open.
    if (failed(PalFileTryLock(data.handle(), PAL_LOCK_EXCLUSIVE))) {
        PalMemoryFree(mark);
        return SoleMark::kElsewhere;
    }
    error = PalFileTryLock(data.handle(), PAL_LOCK_SHARED);
    if (failed(error)) {
        PalMemoryFree(mark);
        return SoleMark::kFailed;
    }
    mark->file = data.release();
    entry->mark = mark;
    return SoleMark::kTaken;
}

void release_mark(DepotEntry* entry) noexcept {
    // Closing the file's last descriptor gives the lock back.
    drop_mark(detach_mark(entry));
}

DepotMark* detach_mark(DepotEntry* entry) noexcept {
    return entry != nullptr ? std::exchange(entry->mark, nullptr) : nullptr;
}

void drop_mark(DepotMark* mark) noexcept {
    if (mark == nullptr) return;
    if (mark->file != nullptr) (void)PalFileClose(&mark->file);
    PalMemoryFree(mark);
}

PalFile** mark_file(DepotEntry* entry) noexcept {
    return entry != nullptr && entry->mark != nullptr ? &entry->mark->file : nullptr;
}

bool marked_elsewhere(const DepotEntry* entry, const char* dataPath) noexcept {
    if (entry != nullptr && entry->mark != nullptr) return false;
    FileGuard data;
    const PalError opened = data.open(dataPath, PAL_OPEN_REGULAR_ONLY | PAL_OPEN_READ);
    // No data file: nobody can hold a mark on it.
    if (failed(opened)) return !(opened.code == PAL_SYSTEM_ERROR && opened.nativeError == ENOENT);
    // An exclusive lock is had only when nobody holds any; it goes again
    // with the descriptor.
    const PalError locked = PalFileTryLock(data.handle(), PAL_LOCK_EXCLUSIVE);
    return failed(locked);
}

}  // namespace fanout2::depot
