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

// Exits of the depot's own records of this file.
constexpr int32_t kBusyLocation = 12;            // PAL_SYSTEM_ERROR, EBUSY: another process writes it
constexpr int32_t kNoRegistrationLocation = 13;  // PAL_NO_MORE_ENTRIES: nothing to give back

PalError busy() noexcept { return PalErrorCreate(PAL_SYSTEM_ERROR, EBUSY, kBusyLocation); }

// The TOC file at `files.toc` holds a document of the entry's segment.
bool describes(const EntryFiles &files, const DepotEntry *entry) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotSaveEntry_internal error %d opening file %s\n",
        "DepotSaveEntry_internal error %d retrieving size of file %s\n",
        "DepotSaveEntry_internal error allocating memory buffer for file read\n",
        "DepotSaveEntry_internal error %d reading file %s\n",
        "DepotSaveEntry_internal damaged file %s\n"};
    ReadBuffer buffer;
    return read_toc_file(files.toc.text, buffer, kMessages) == TocStatus::kRead &&
           content_equals(buffer.data(), "id", entry->id) && content_equals(buffer.data(), "version", entry->version);
}

// Renders the entry (its location: its own data file) into a temporary file
// beside the TOC file, created exclusively under a name nobody can guess,
// and renames it into place: over the TOC file (`create` false), or only
// where no file is (`create` true). A reader sees the old document or the
// new one, never a torn one; on any failure the temporary file goes.
PalError write_document(Depot *depot, DepotEntry *entry, const EntryFiles &files, bool create) noexcept {
    if (char *own = PalStringDup(files.data.text)) {
        PalMemoryFree(entry->location);
        entry->location = own;
    } else {
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }
    char *document = nullptr;
    uint32_t length = 0;
    PalError e = DepotEntrySetProperties(depot, entry, &document, &length);
    if (failed(e)) return e;

    // The temporary name is the TOC path, a dot, six random letters and
    // ".tmp": it does not end in "xml", so no lookup or enumeration reads it.
    char prefix[kPathCapacity + 1];
    std::snprintf(prefix, sizeof prefix, "%s.", files.toc.text);
    char temporary[kPathCapacity + 16];
    FileGuard file;
    e = PalFileCreateUnique(file.handle(), prefix, ".tmp", temporary, sizeof temporary);
    if (failed(e)) {
        (void)file.close();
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
    if (!failed(e)) e = create ? PalFileRenameNoReplace(temporary, files.toc.text) : PalFileRename(temporary, files.toc.text);
    if (failed(e)) {
        (void)file.close();
        (void)PalFileRemove(temporary);
        return e;
    }
    return success();
}

// The files of a segment: the data file, then the TOC file once the data
// file is gone (the TOC file stays while its data file exists, so that the
// data file is still described and can be removed later). The result of the
// last removal. The caller holds the entry lock and the depot lock.
PalError remove_files(const EntryFiles &files) noexcept {
    PalError result = PalFileRemove(files.data.text);
    if (failed(result))
        Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code, files.data.text);
    // Whether the data file is gone: known when its removal succeeded or
    // found nothing; otherwise asked (a query that fails for another cause,
    // such as memory, keeps the TOC file).
    bool gone = !failed(result) || (result.code == PAL_SYSTEM_ERROR && result.nativeError == ENOENT);
    if (!gone && result.code == PAL_SYSTEM_ERROR) {
        PalFileInfo info;
        const PalError queried = PalFileGetInfo(files.data.text, &info);
        gone = queried.code == PAL_SYSTEM_ERROR && queried.nativeError == ENOENT;
    }
    if (gone) {
        result = PalFileRemove(files.toc.text);
        if (failed(result))
            Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code, files.toc.text);
    }
    return result;
}

// Whether a segment without registrations may lose its files: not while it
// is pending and its writer (another process, or another object) lives.
bool may_remove(const DepotEntry *entry, const EntryFiles &files) noexcept {
    return entry->state != DEPOT_ENTRY_PENDING || !marked_elsewhere(entry, files.data.text);
}

// A reader that sets a segment in use marks it: a shared mark on its data
// file, held until the object leaves the state or is freed (the kernel
// gives it back when the process dies). A segment in use whose reader is
// gone is taken over; one that another reader marks is refused. A segment
// without a data file is set in use without a mark: there is nothing to
// guard, and nobody can hold a mark on it. Caller: the entry lock, so two
// readers never mark one segment together.
PalError take_reader_mark(Depot *depot, DepotEntry *entry, bool &marked) noexcept {
    if (entry->mark != nullptr) return success();  // this object marks it already
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) return e;
    if (marked_elsewhere(entry, files.data.text)) {
        Logger(0, "DepotEntryChangeState exit.  Segment %s^%s is in use elsewhere\n", entry->id, entry->version);
        return busy();
    }
    e = take_mark(entry, files.data.text, PAL_LOCK_SHARED);
    if (failed(e)) return e.code == PAL_SYSTEM_ERROR && e.nativeError == ENOENT ? success() : e;
    marked = true;
    if (entry->state == DEPOT_ENTRY_IN_USE)
        Logger(1, "DepotEntryChangeState taking over %s^%s, whose reader is gone\n", entry->id, entry->version);
    return success();
}

// Makes the files and the object of a segment that is not in the depot yet.
// The caller holds the depot lock.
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
    EntryFiles files;
    if (!copied || failed(entry_files(depot, entry, files))) {
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }

    // The TOC file, made only where no file is.
    Logger(3, "DepotSaveEntry entry\n");
    PalError written = success();
    {
        auto lock = LockGuard::take(&depot->entryLock, "DepotSaveEntry exit.  Error %d(%d) obtaining lock\n");
        if (!lock.held()) {
            written = lock.wait_result();
        } else {
            written = create_toc_file(depot, entry);
            (void)lock.release("DepotSaveEntry error %d releasing lock\n");
        }
    }
    if (failed(written)) {
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }
    Logger(3, "DepotSaveEntry exit\n");
    if (list_entry(depot, entry) < 0) {
        (void)PalFileRemove(entry->tocPath);
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    }
    // The data file, and the writer's mark on it until the completion; an
    // older file of that name is kept (no truncation).
    if (failed(take_mark(entry, files.data.text, PAL_LOCK_EXCLUSIVE))) {
        // No registrations yet: the files go and the object is freed.
        (void)DepotRemoveEntry_internal(depot, entry, 1);
        return nullptr;
    }
    return entry;
}

// A segment in use found by an addition: when its reader is gone (nobody
// marks it), it is complete again and the caller may register it; while
// its reader lives it is refused, as before. The answer: the entry, or NULL.
DepotEntry *take_back_in_use(Depot *depot, DepotEntry *entry) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotAddEntry error %d opening file %s\n",
        "DepotAddEntry error %d retrieving size of file %s\n",
        "DepotAddEntry error allocating memory buffer for file read\n",
        "DepotAddEntry error %d reading file %s\n",
        "DepotAddEntry damaged file %s\n"};
    auto lock = LockGuard::take(&depot->entryLock, "DepotAddEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return nullptr;
    if (failed(refresh_for_update(depot, entry, kMessages, "DepotAddEntry exit.  TOC file %s no longer describes the segment\n")))
        return nullptr;
    if (entry->state == DEPOT_ENTRY_COMPLETE) return entry;  // given back since the lookup
    if (entry->state != DEPOT_ENTRY_IN_USE || entry->mark != nullptr || !reader_gone(depot, entry)) {
        Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    entry->state = DEPOT_ENTRY_COMPLETE;
    if (failed(DepotSaveEntry_internal(depot, entry))) {
        entry->state = DEPOT_ENTRY_IN_USE;
        return nullptr;
    }
    Logger(1, "DepotAddEntry taking back %s^%s, whose reader is gone\n", entry->id, entry->version);
    return entry;
}

// A pending segment found by an addition: when its writer has died (nobody
// holds the mark), this process takes it over (the mark, an empty data file,
// the caller's properties) and the caller writes it as a new one. The
// answer: the entry, taken over or found complete meanwhile, or NULL.
DepotEntry *take_over(Depot *depot, DepotEntry *entry, const void *properties, uint32_t propertiesLength) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotAddEntry error %d opening file %s\n",
        "DepotAddEntry error %d retrieving size of file %s\n",
        "DepotAddEntry error allocating memory buffer for file read\n",
        "DepotAddEntry error %d reading file %s\n",
        "DepotAddEntry damaged file %s\n"};
    // An object that holds the mark is this process's own writer.
    if (entry->mark != nullptr) {
        Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotAddEntry exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return nullptr;
    if (failed(refresh_for_update(depot, entry, kMessages, "DepotAddEntry exit.  TOC file %s no longer describes the segment\n")))
        return nullptr;
    if (entry->state == DEPOT_ENTRY_COMPLETE) return entry;  // completed since the lookup
    EntryFiles files;
    if (entry->state != DEPOT_ENTRY_PENDING || failed(entry_files(depot, entry, files))) {
        Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    const PalError marked = take_mark(entry, files.data.text, PAL_LOCK_EXCLUSIVE);
    if (failed(marked)) {
        // Its writer is alive (or the file cannot be had): it is left alone.
        Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    uint8_t *block = nullptr;
    if (properties != nullptr && propertiesLength > 0) {
        block = static_cast<uint8_t *>(PalMemoryMalloc(propertiesLength));
        if (block == nullptr) {
            release_mark(entry);
            return nullptr;
        }
        std::memcpy(block, properties, propertiesLength);
    }
    PalMemoryFree(entry->properties);
    entry->properties = block;
    entry->propertiesLength = block != nullptr ? propertiesLength : 0;
    entry->size = 0;
    // What the dead writer left is not the segment.
    if (failed(PalFileSetSize(mark_file(entry), 0)) || failed(DepotSaveEntry_internal(depot, entry))) {
        release_mark(entry);
        return nullptr;
    }
    Logger(1, "DepotAddEntry taking over %s^%s, whose writer is gone\n", entry->id, entry->version);
    return entry;
}

}  // namespace

PalError create_toc_file(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotSaveEntry_internal entry\n");
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (!failed(e)) e = write_document(depot, entry, files, true);
    if (failed(e)) return e;
    Logger(3, "DepotSaveEntry_internal exit\n");
    return success();
}

extern "C" FANOUT2_API PalError DepotSaveEntry_internal(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotSaveEntry_internal entry\n");
    if (entry == nullptr || entry->tocPath == nullptr) {
        Logger(0, "DepotSaveEntry_internal exit.  Invalid parameter\n");
        return invalid_argument();
    }
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) {
        Logger(0, "DepotSaveEntry_internal exit.  TOC file %s is not a file of the depot\n", entry->tocPath);
        return e;
    }
    // A save changes a TOC file that describes the entry; it never makes one
    // again (the segment was removed, or another one took the name).
    if (!describes(files, entry)) {
        Logger(0, "DepotSaveEntry_internal exit.  TOC file %s no longer describes the segment\n", files.toc.text);
        return PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNotDescribedLocation);
    }
    e = write_document(depot, entry, files, false);
    if (failed(e)) return e;
    Logger(3, "DepotSaveEntry_internal exit\n");
    return success();
}

extern "C" FANOUT2_API PalError DepotRemoveEntry_internal(Depot *depot, DepotEntry *entry, uint8_t force) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotRemoveEntry_internal error %d opening file %s\n",
        "DepotRemoveEntry_internal error %d retrieving size of file %s\n",
        "DepotRemoveEntry_internal error allocating memory buffer for file read\n",
        "DepotRemoveEntry_internal error %d reading file %s\n",
        "DepotRemoveEntry_internal damaged file %s\n"};
    Logger(3, "DepotRemoveEntry_internal entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotRemoveEntry_internal exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotRemoveEntry_internal exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    // The files are removed only while their TOC file describes the entry
    // (another segment may have their names now), and, without force, only
    // when the file says the segment has no registrations (another process
    // may have registered it since this object was loaded) and no live
    // writer.
    PalError result = refresh_for_update(depot, entry, kMessages,
                                         "DepotRemoveEntry_internal exit.  TOC file %s no longer describes the segment\n");
    EntryFiles files;
    if (!failed(result) && !failed(entry_files(depot, entry, files)) &&
        (force != 0 || (entry->referenceCount == 0 && may_remove(entry, files)))) {
        release_mark(entry);
        result = remove_files(files);
    }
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
    static constexpr TocReadMessages kMessages{
        "DepotEntryChangeState error %d opening file %s\n",
        "DepotEntryChangeState error %d retrieving size of file %s\n",
        "DepotEntryChangeState error allocating memory buffer for file read\n",
        "DepotEntryChangeState error %d reading file %s\n",
        "DepotEntryChangeState damaged file %s\n"};
    Logger(3, "DepotEntryChangeState entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotEntryChangeState exit.  Invalid parameter\n");
        return invalid_argument();
    }
    auto lock = LockGuard::take(&depot->entryLock, "DepotEntryChangeState exit.  Error %d(%d) obtaining lock\n");
    if (!lock.held()) return lock.wait_result();
    // The change is made to what the file holds now (a registration made
    // meanwhile stays), and never to a file that no longer describes it.
    PalError result = refresh_for_update(depot, entry, kMessages,
                                         "DepotEntryChangeState exit.  TOC file %s no longer describes the segment\n");
    const int32_t before = entry->state;
    bool marked = false;
    if (!failed(result) && state == DEPOT_ENTRY_IN_USE) result = take_reader_mark(depot, entry, marked);
    if (!failed(result) && entry->state != state) {
        entry->state = state;
        result = DepotSaveEntry_internal(depot, entry);
    }
    // The mark goes once the file no longer says "in use" (or when it was
    // taken for a change that failed).
    if (failed(result) ? marked : before == DEPOT_ENTRY_IN_USE && state != DEPOT_ENTRY_IN_USE) release_mark(entry);
    (void)lock.release("DepotEntryChangeState error %d releasing lock\n");
    if (failed(result)) return result;
    Logger(3, "DepotEntryChangeState exit\n");
    return result;
}

FANOUT2_API PalError DepotFreeEntry(Depot *depot, DepotEntry *entry) noexcept {
    Logger(3, "DepotFreeEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotFreeEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    // Freeing touches only this process's memory: after a failed wait it
    // still frees.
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
    // another element of the document.
    if (has_angle_bracket(id) || has_angle_bracket(version) || has_angle_bracket(depot->directory)) {
        (void)lock.release("DepotAddEntry error %d releasing lock\n");
        Logger(0, "DepotAddEntry exit.  Identifier, version or data path contains an angle bracket\n");
        return nullptr;
    }

    PalList1 *used = nullptr;
    bool decided = false;
    DepotEntry *answer = lookup_entry(depot, id, version, &used, decided);
    bool failedQuietly = false;
    if (answer != nullptr) {
        if (answer->state == DEPOT_ENTRY_PENDING) {
            answer = take_over(depot, answer, properties, propertiesLength);
        } else if (answer->state == DEPOT_ENTRY_IN_USE) {
            answer = take_back_in_use(depot, answer);
        } else if (answer->state != DEPOT_ENTRY_COMPLETE) {
            Logger(1, "DepotAddEntry unable to use entry due to in-progress operations\n");
            answer = nullptr;
        }
    } else if (!decided) {
        // A second entry for a segment that exists would never be found
        // again, and its data would be written twice.
        Logger(0, "DepotAddEntry exit.  Could not tell whether %s^%s is in the depot\n", id, version);
        PalList1Destroy(&used);
        (void)lock.release("DepotAddEntry error %d releasing lock\n");
        return nullptr;
    } else {
        answer = add_new_entry(depot, id, version, properties, propertiesLength, &used);
        failedQuietly = answer == nullptr;
    }
    PalList1Destroy(&used);
    (void)lock.release("DepotAddEntry error %d releasing lock\n");
    // A failed addition writes no line of its own.
    if (failedQuietly) return nullptr;
    Logger(3, "DepotAddEntry exit\n");
    return answer;
}

FANOUT2_API PalError DepotCompleteEntry(Depot *depot, DepotEntry *entry, uint32_t deadline) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotCompleteEntry error %d opening file %s\n",
        "DepotCompleteEntry error %d retrieving size of file %s\n",
        "DepotCompleteEntry error allocating memory buffer for file read\n",
        "DepotCompleteEntry error %d reading file %s\n",
        "DepotCompleteEntry damaged file %s\n"};
    Logger(3, "DepotCompleteEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotCompleteEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    PalError result = success();
    {
        auto lock = LockGuard::take(&depot->entryLock, "DepotCompleteEntry exit.  Error %d(%d) obtaining lock\n");
        if (!lock.held()) {
            (void)DepotFreeEntry(depot, entry);
            return lock.wait_result();
        }
        // The registration is added to the count the file holds now (another
        // process may have registered the segment since this object was
        // loaded); a segment whose TOC file has gone is not made again.
        result = refresh_for_update(depot, entry, kMessages,
                                    "DepotCompleteEntry exit.  TOC file %s no longer describes the segment\n");
        EntryFiles files;
        if (!failed(result)) result = entry_files(depot, entry, files);
        if (!failed(result) && entry->state == DEPOT_ENTRY_PENDING && marked_elsewhere(entry, files.data.text)) {
            // Another process took the segment over and is writing it.
            Logger(0, "DepotCompleteEntry exit.  %s^%s is being written by another process\n", entry->id,
                   entry->version);
            result = busy();
        }
        if (!failed(result)) {
            entry->state = DEPOT_ENTRY_COMPLETE;
            // A later deadline is never moved earlier.
            if (entry->deadline < deadline) entry->deadline = deadline;
            entry->referenceCount += 1;
            result = DepotSaveEntry_internal(depot, entry);
        }
        (void)lock.release("DepotCompleteEntry error %d releasing lock\n");
    }
    // The object goes, and with it the writer's mark.
    (void)DepotFreeEntry(depot, entry);
    if (failed(result)) return result;
    Logger(3, "DepotCompleteEntry exit\n");
    return result;
}

FANOUT2_API PalError DepotUnregisterEntry(Depot *depot, DepotEntry *entry, uint8_t force) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotUnregisterEntry error %d opening file %s\n",
        "DepotUnregisterEntry error %d retrieving size of file %s\n",
        "DepotUnregisterEntry error allocating memory buffer for file read\n",
        "DepotUnregisterEntry error %d reading file %s\n",
        "DepotUnregisterEntry damaged file %s\n"};
    Logger(3, "DepotUnregisterEntry entry\n");
    if (depot == nullptr || entry == nullptr) {
        Logger(0, "DepotUnregisterEntry exit.  Invalid parameter\n");
        return invalid_argument();
    }
    (void)force;  // the last registration removes the files whatever force says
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
        result = refresh_for_update(depot, entry, kMessages,
                                    "DepotUnregisterEntry exit.  TOC file %s no longer describes the segment\n");
        EntryFiles files;
        if (!failed(result)) result = entry_files(depot, entry, files);
        if (!failed(result) && entry->referenceCount <= 0) {
            // Nothing to give back (a pending segment has no registration
            // yet): the count never goes below 0.
            Logger(0, "DepotUnregisterEntry exit.  No registration of %s^%s to give back\n", entry->id,
                   entry->version);
            result = PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNoRegistrationLocation);
        } else if (!failed(result)) {
            entry->referenceCount -= 1;
            if (entry->referenceCount == 0 && may_remove(entry, files)) {
                release_mark(entry);
                result = remove_files(files);
            } else {
                // The lowered count is written in every state; a segment in
                // use is given back as complete, a pending one stays pending
                // (it is not complete before its writer says so).
                if (entry->state != DEPOT_ENTRY_PENDING) entry->state = DEPOT_ENTRY_COMPLETE;
                result = DepotSaveEntry_internal(depot, entry);
            }
        }
        (void)entryLock.release("DepotUnregisterEntry error %d releasing entry lock\n");
    }
    take_out_of_list(depot, entry);
    (void)DepotFreeEntry_internal(depot, entry);
    (void)depotLock.release("DepotUnregisterEntry error %d releasing depot lock\n");
    if (failed(result)) return result;
    Logger(3, "DepotUnregisterEntry exit\n");
    return result;
}

}  // extern "C"
