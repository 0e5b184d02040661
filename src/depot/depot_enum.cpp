// Enumeration of every TOC file of a depot directory, and the two purges
// built on it (all entries, expired entries).
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <uko/log.h>

#include "depot/depot_enum_walk.hpp"
#include "depot/depot_files.hpp"
#include "depot/depot_index.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"
#include "pal/dir_listing.hpp"
#include "pal/file_status.hpp"

namespace fanout2::depot {
namespace {

// Exit numbers of DepotEnumNew's own records.
constexpr int32_t kEnumAllocLocation = 3;
constexpr int32_t kEnumSharedLockLocation = 4;

constexpr TocReader kEnumReader{"DepotEntryEnumNextElement", TocReader::kEnumeration};

bool ends_in_xml(std::string_view name) noexcept { return name.size() > 3 && name.substr(name.size() - 3) == "xml"; }

// Removes a file of a forced purge that describes no segment, logging what
// it removed or could not remove; true when it is gone.
bool remove_stray(const char* path) noexcept {
    const PalError removed = PalFileRemove(path);
    if (failed(removed)) {
        Logger(1, "DepotPurge error %d removing file %s\n", removed.code, path);
        return false;
    }
    Logger(1, "DepotPurge removed %s\n", path);
    return true;
}

// The lock file whose semaphore set the enumeration lock shares, or NULL.
const char* shared_lock_file(const Depot* depot, const PalSemaphore* enumLock) noexcept {
    if (same_semaphore(enumLock, depot->depotLock)) return kDepotLockFile;
    if (same_semaphore(enumLock, depot->entryLock)) return kEntryLockFile;
    return nullptr;
}

// Frees an enumerator that DepotEnumNew could not finish.
PalError discard_enumerator(DepotEnum* enumerator, DepotEnum** out, PalError result) noexcept {
    if (enumerator->enumLock != nullptr) (void)PalCloseSem(&enumerator->enumLock);
    PalMemoryFree(enumerator);
    *out = nullptr;
    return result;
}

// Names removed per hold of the enumeration and entry locks by a purge by
// name: the locks are taken once for so many (a few milliseconds), and
// other processes get them in between.
constexpr int kNamesPerHold = 128;

// A forced purge whose lines nobody writes or captures: every file of the
// depot's form goes by its name, the way rm removes it, without reading the
// TOC files (a forced removal does not look at what they hold, and the
// lines that would tell sound documents from damaged ones are not wanted).
// Each TOC file's data file goes first, and the TOC file once its data file
// is gone, as every removal makes them; temporary files of saves go too.
// Caller: the depot lock; the enumeration lock and the entry lock are held
// for each batch of names. The result is that of the last TOC removal.
PalError purge_by_name(Depot* depot, DepotEnum* enumerator, PalError& result) noexcept {
    bool more = true;
    while (more) {
        auto enumLock = LockGuard::take(&enumerator->enumLock, kEnumReader.name);
        if (!enumLock.held()) {
            const PalError e = enumLock.wait_result();
            Logger(0, "%s exit.  Error %d(%d) obtaining lock\n", kEnumReader.name, e.code, e.nativeError);
            return e;
        }
        auto entryLock = LockGuard::take(&depot->entryLock, "DepotPurge");
        if (!entryLock.held()) return entryLock.wait_result();
        DirectoryChange change(depot);  // the first one drops the lookup index
        char name[kPathCapacity];
        for (int n = 0; n < kNamesPerHold; ++n) {
            if (PalDirReadDirectory(name, &enumerator->directoryHandle).code != PAL_SUCCESS) {
                more = false;
                break;
            }
            name[kPathCapacity - 1] = '\0';
            const std::string_view entryName(name);
            if (is_temporary_name(entryName)) {
                (void)fanout2::pal::remove_listed(&enumerator->directoryHandle, name);
                continue;
            }
            if (toc_name_number(entryName) < 0) continue;
            // The data file: the TOC file's name with "dat" for "xml".
            std::string data(entryName.substr(0, entryName.size() - 3));
            data += "dat";
            const PalError removed = fanout2::pal::remove_listed(&enumerator->directoryHandle, data.c_str());
            if (failed(removed) && !(removed.code == PAL_SYSTEM_ERROR && removed.nativeError == ENOENT)) {
                Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s/%s\n", removed.code,
                       depot->directory, data.c_str());
                result = removed;
                continue;
            }
            result = fanout2::pal::remove_listed(&enumerator->directoryHandle, name);
            if (failed(result))
                Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s/%s\n", result.code,
                       depot->directory, name);
            else change.removed(entryName);  // recorded only where the index could not be dropped
        }
    }
    return success();
}

}  // namespace

void discard_enumerator_unlocked(DepotEnum* enumerator) noexcept {
    (void)PalDirClose(&enumerator->directoryHandle);
    (void)PalCloseSem(&enumerator->enumLock);
    PalMemoryFree(enumerator);
}

bool next_enumerated(DepotEnum* enumerator, EnumItem& item, PalError* lockError) noexcept {
    auto lock = LockGuard::take(&enumerator->enumLock, kEnumReader.name);
    if (lockError != nullptr) *lockError = lock.held() ? success() : lock.wait_result();
    if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "%s exit.  Error %d(%d) obtaining lock\n", kEnumReader.name, e.code, e.nativeError);
        return false;
    }
    Depot* depot = enumerator->depot;
    bool found = false;
    ReadBuffer buffer;
    char name[kPathCapacity];
    while (!found && PalDirReadDirectory(name, &enumerator->directoryHandle).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        const std::string_view entryName(name);
        const bool toc = toc_name_number(entryName) >= 0;
        const bool temporary = !toc && is_temporary_name(entryName);
        if (!toc && !temporary) {
            if (ends_in_xml(entryName))
                Logger(1, "%s skipping %s: not a TOC file name of the depot\n", kEnumReader.name, name);
            continue;
        }
        if (failed(build_file_path(item.path, depot->directory, name))) {
            // A path that does not fit is passed over like a file that
            // cannot be read: nothing is truncated or overrun.
            kEnumReader.open_failed(PAL_INVALID_ARGUMENT, name);
            continue;
        }
        if (temporary) {
            item.kind = EnumItem::kTemporary;
            found = true;
            continue;
        }
        DepotEntry* entry = nullptr;
        switch (load_toc_file(depot, item.path.text, entryName, buffer, kEnumReader, nullptr, nullptr, entry)) {
        case LoadStatus::kLoaded:
            item.kind = EnumItem::kEntry;
            item.entry = entry;
            found = true;
            break;
        case LoadStatus::kDamaged:
            item.kind = EnumItem::kDamaged;
            found = true;
            break;
        case LoadStatus::kOther:
        case LoadStatus::kMissing:
        case LoadStatus::kUnreadable: break;
        }
    }
    (void)lock.release();
    return found;
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotEnumNew(Depot* depot, DepotEnum** out) noexcept {
    const Operation op("DepotEnumNew");
    if (out == nullptr) return op.invalid();
    if (depot == nullptr) {
        *out = nullptr;
        return op.invalid();
    }
    auto* enumerator = static_cast<DepotEnum*>(PalMemoryCalloc(1, sizeof(DepotEnum)));
    if (enumerator == nullptr) {
        *out = nullptr;
        return PalErrorCreate(PAL_NO_MEMORY, 0, kEnumAllocLocation);
    }
    enumerator->depot = depot;

    PalError e = create_lock_file(kEnumLockFile);
    if (failed(e)) {
        op.fail("Error %d creating semaphore path\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }
    e = init_lock(op, kEnumLockFile, &enumerator->enumLock);
    if (failed(e)) {
        op.note(0, "error %d creating lock\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }
    // Lock files with one ftok key give one semaphore set: a purge holding
    // the depot lock would wait for itself forever on its first element.
    if (const char* other = shared_lock_file(depot, enumerator->enumLock)) {
        e = PalErrorCreate(PAL_SYSTEM_ERROR, EDEADLK, kEnumSharedLockLocation);
        op.note(0, "enum.lk and %s resolve to the same semaphore set\n", other);
        op.note(0, "error %d creating lock\n", e.code);
        return discard_enumerator(enumerator, out, e);
    }

    DirGuard listing;
    e = listing.open(depot->directory);
    if (failed(e)) return discard_enumerator(enumerator, out, e);
    enumerator->directoryHandle = listing.release();

    *out = enumerator;
    return op.exit(success());
}

FANOUT2_API DepotEntry* DepotEntryEnumNextElement(DepotEnum* enumerator) noexcept {
    const Operation op(kEnumReader.name);
    if (enumerator == nullptr) {
        (void)op.invalid();
        return nullptr;
    }
    // Damaged and temporary files are passed over: they describe no segment.
    EnumItem item;
    PalError lockError = success();
    while (next_enumerated(enumerator, item, &lockError)) {
        if (item.kind == EnumItem::kEntry) return op.exit(item.entry);
    }
    if (!failed(lockError)) op.exit();
    return nullptr;
}

FANOUT2_API PalError DepotEntryEnumDelete(DepotEnum* enumerator) noexcept {
    const Operation op("DepotEntryEnumDelete");
    if (enumerator == nullptr) return op.invalid();
    auto lock = op.lock(&enumerator->enumLock);
    if (!lock.held()) return lock.wait_result();
    const PalError closed = PalDirClose(&enumerator->directoryHandle);
    enumerator->directoryHandle = nullptr;
    if (failed(closed)) op.note(1, "error %d closing directory handle\n", closed.code);
    (void)lock.release();
    const PalError freed = PalCloseSem(&enumerator->enumLock);
    if (failed(freed)) op.note(1, "error %d freeing lock\n", freed.code);
    PalMemoryFree(enumerator);
    return op.exit(success());
}

FANOUT2_API PalError DepotPurge(Depot* depot, uint8_t force) noexcept {
    const Operation op("DepotPurge");
    if (depot == nullptr) return op.invalid();
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return lock.wait_result();

    // A forced purge removes every segment: the lookup index is not kept up
    // to date removal by removal but made again afterwards.
    IndexDropOnChange drop(depot, force != 0);
    PalError result = success();
    if (force != 0 && uko_log_wanted(1) == 0) {
        DepotEnum* enumerator = nullptr;
        const PalError made = DepotEnumNew(depot, &enumerator);
        if (!failed(made)) {
            // A lock that could not be taken ends the purge with its error.
            if (const PalError stopped = purge_by_name(depot, enumerator, result); failed(stopped)) result = stopped;
            if (failed(DepotEntryEnumDelete(enumerator))) discard_enumerator_unlocked(enumerator);
        }
        return finish_walk(op, lock, made, result);
    }
    const PalError walked = for_each_enumerated(
        depot, nullptr,
        [&](DepotEntry* entry) {
            // Without force a segment keeps its files while it has
            // registrations or while its writer lives (the removal looks).
            result = remove_entry(depot, entry, force != 0, true);
            if (failed(result)) op.note(1, "error %d removing depot entry\n", result.code);
            return true;
        },
        [&](const EnumItem& item) {
            if (!force) return true;
            // Under the entry lock, which every save holds from its
            // temporary file to the rename, a temporary file has no live
            // writer; a damaged TOC file goes with the data file of its name.
            auto entryLock = op.take(&depot->entryLock);
            if (!entryLock.held()) return true;
            {
                DirectoryChange change(depot);
                if (item.kind == EnumItem::kDamaged) {
                    PathBuffer data;
                    data_path_of(item.path.text, data);
                    PalFileInfo info;
                    if (!failed(fanout2::pal::file_status(data.text, &info))) (void)remove_stray(data.text);
                }
                if (remove_stray(item.path.text) && item.kind == EnumItem::kDamaged)
                    change.removed(base_name(item.path.text));
            }
            (void)entryLock.release();
            return true;
        },
        result);
    return finish_walk(op, lock, walked, result);
}

FANOUT2_API PalError DepotPurgeExpiredEntries(Depot* depot) noexcept {
    const Operation op("DepotPurgeExpiredEntries");
    if (depot == nullptr) return op.invalid();
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return lock.wait_result();

    PalError result = success();
    const PalError walked = for_each_enumerated_entry(
        depot, nullptr,
        [&](DepotEntry* entry) {
            auto entryLock = op.take(&depot->entryLock);
            if (!entryLock.held()) {
                const PalError e = entryLock.wait_result();
                op.note(1, "error %d(%d) obtaining lock\n", e.code, e.nativeError);
                return true;  // this one stays loaded
            }
            // The clock is read for each entry: a long purge sees the time move.
            const auto now = static_cast<uint32_t>(std::time(nullptr));
            // A segment in use whose reader is gone (nobody marks it) is taken
            // as complete: its use ended with its reader.
            const bool expired =
                entry->deadline < now && (entry->state == DEPOT_ENTRY_COMPLETE ||
                                          (entry->state == DEPOT_ENTRY_IN_USE && reader_gone(depot, entry)));
            (void)entryLock.release();

            if (expired) {
                result = DepotRemoveEntry_internal(depot, entry, 1);
                if (failed(result)) op.note(1, "error %d removing depot entry\n", result.code);
            } else {
                take_out_of_list(depot, entry);
                (void)DepotFreeEntry_internal(depot, entry);
            }
            return true;
        },
        result);
    if (failed(walked)) {
        (void)lock.release_quietly();
        op.fail("Error %d creating enumerator\n", walked.code);
        return walked;
    }
    // The release line reads "DepotPurgeExpiredEntris" (sic): log readers match it.
    (void)lock.release("DepotPurgeExpiredEntris");
    return op.exit(result);
}

}  // extern "C"
