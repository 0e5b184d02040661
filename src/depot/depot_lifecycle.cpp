// The life of a segment in the depot: added (pending), completed and
// registered, changed, saved, unregistered and removed, and the freeing of
// the entry objects that describe it.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "depot/depot_files.hpp"
#include "depot/depot_index.hpp"
#include "depot/depot_internal.hpp"
#include "pal/atomic_file.hpp"
#include "pal/file_status.hpp"

namespace fanout2::depot {

namespace {

// The handle holds an object of the segment (its list is this process's
// own memory: looked at without the lock, and without DepotFindEntryIndex's
// lines).
bool is_loaded(Depot* depot, const char* id, const char* version) noexcept {
    bool loaded = false;
    for_each_listed(depot, [&](int32_t, DepotEntry* entry) {
        loaded = loaded || (PalStringCmp(entry->id, id) == 0 && PalStringCmp(entry->version, version) == 0);
    });
    return loaded;
}

bool has_angle_bracket(const char* text) noexcept { return text != nullptr && std::strpbrk(text, "<>") != nullptr; }

// Exits of the depot's own records of this file.
constexpr int32_t kBusyLocation = 12;            // PAL_SYSTEM_ERROR, EBUSY: another process writes it
constexpr int32_t kNoRegistrationLocation = 13;  // PAL_NO_MORE_ENTRIES: nothing to give back

PalError busy() noexcept { return PalErrorCreate(PAL_SYSTEM_ERROR, EBUSY, kBusyLocation); }

// The TOC file at `files.toc` holds a document of the entry's segment.
bool describes(const EntryFiles& files, const DepotEntry* entry) noexcept {
    ReadBuffer buffer;
    return read_toc_file(files.toc.text, buffer, TocReader{"DepotSaveEntry_internal"}) == TocStatus::kRead &&
           content_equals(buffer.data(), "id", entry->id) && content_equals(buffer.data(), "version", entry->version);
}

// Renders the entry (its location: its own data file) and replaces the TOC
// file whole through an AtomicFile: over the TOC file (`create` false), or
// only where no file is (`create` true). A reader sees the old document or
// the new one, never a torn one; on any failure the temporary file goes. Its
// name, the TOC path, a dot, six random letters and ".tmp", does not end in
// "xml", so no lookup or enumeration reads it (is_temporary_name). A
// document equal to the one the file holds (`with.current`) is not written
// again: the file gets the times a rewrite would give it.
PalError write_document(Depot* depot, DepotEntry* entry, const EntryFiles& files, bool create,
                        const SaveWith& with) noexcept {
    if (char* own = PalStringDup(files.data.text)) {
        PalMemoryFree(entry->location);
        entry->location = own;
    } else {
        return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    }
    char* rendered = nullptr;
    uint32_t length = 0;
    PalError e = DepotEntrySetProperties(depot, entry, &rendered, &length);
    const PalPtr<char> document(rendered);
    if (failed(e)) return e;
    if (!create && with.current != nullptr && std::strcmp(with.current, document.get()) == 0)
        return fanout2::pal::touch_file(files.toc.text);

    using fanout2::pal::AtomicFile;
    DirectoryChange change(depot);
    AtomicFile own;
    AtomicFile& file = with.prepared != nullptr ? *with.prepared : own;
    e = file.open(files.toc.text);
    if (!failed(e)) e = file.write(document.get(), length);
    if (!failed(e)) e = file.commit(create ? AtomicFile::Commit::kNoReplace : AtomicFile::Commit::kReplace);
    if (!failed(e) && create) change.made(base_name(files.toc.text), segment_fingerprint(entry->id, entry->version));
    return e;
}

// The files of a segment: the data file, then the TOC file once the data
// file is gone (the TOC file stays while its data file exists, so that the
// data file is still described and can be removed later). The result of the
// last removal. The caller holds the entry lock and the depot lock.
PalError remove_files(Depot* depot, const EntryFiles& files) noexcept {
    DirectoryChange change(depot);
    PalError result = PalFileRemove(files.data.text);
    if (failed(result))
        Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code, files.data.text);
    // Whether the data file is gone: known when its removal succeeded or
    // found nothing; otherwise asked (a query that fails for another cause,
    // such as memory, keeps the TOC file).
    bool gone = !failed(result) || (result.code == PAL_SYSTEM_ERROR && result.nativeError == ENOENT);
    if (!gone && result.code == PAL_SYSTEM_ERROR) {
        PalFileInfo info;
        const PalError queried = fanout2::pal::file_status(files.data.text, &info);
        gone = queried.code == PAL_SYSTEM_ERROR && queried.nativeError == ENOENT;
    }
    if (gone) {
        result = PalFileRemove(files.toc.text);
        if (failed(result))
            Logger(1, "DepotRemoveEntry_internal exit.  Error %d removing file %s\n", result.code, files.toc.text);
        else change.removed(base_name(files.toc.text));
    }
    return result;
}

// Whether a segment without registrations may lose its files: not while it
// is pending and its writer (another process, or another object) lives.
bool may_remove(const DepotEntry* entry, const EntryFiles& files) noexcept {
    return entry->state != DEPOT_ENTRY_PENDING || !marked_elsewhere(entry, files.data.text);
}

// A reader that sets a segment in use marks it: a shared mark on its data
// file, held until the object leaves the state or is freed (the kernel
// gives it back when the process dies). A segment in use whose reader is
// gone is taken over; one that another reader marks is refused. A segment
// without a data file is set in use without a mark: there is nothing to
// guard, and nobody can hold a mark on it. Caller: the entry lock, so two
// readers never mark one segment together.
PalError take_reader_mark(const Operation& op, Depot* depot, DepotEntry* entry, bool& marked) noexcept {
    if (entry->mark != nullptr) return success();  // this object marks it already
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) return e;
    switch (take_sole_reader_mark(entry, files.data.text, e)) {
    case SoleMark::kTaken: break;
    case SoleMark::kNoFile: return success();
    case SoleMark::kElsewhere: op.fail("Segment %s^%s is in use elsewhere\n", entry->id, entry->version); return busy();
    case SoleMark::kFailed: return e;
    }
    marked = true;
    if (entry->state == DEPOT_ENTRY_IN_USE)
        op.note(1, "taking over %s^%s, whose reader is gone\n", entry->id, entry->version);
    return success();
}

// The owner of an entry object an addition is still building: freed (with
// DepotFreeEntry_internal's lines) on the way out unless handed out, or
// handed to an operation that frees it itself.
class HalfBuiltEntry {
public:
    HalfBuiltEntry(Depot* depot, DepotEntry* entry) noexcept : depot_(depot), entry_(entry) {}
    HalfBuiltEntry(const HalfBuiltEntry&) = delete;
    HalfBuiltEntry& operator=(const HalfBuiltEntry&) = delete;
    ~HalfBuiltEntry() {
        if (entry_ == nullptr) return;
        take_out_of_list(depot_, entry_);
        (void)DepotFreeEntry_internal(depot_, entry_);
    }
    DepotEntry* get() const noexcept { return entry_; }
    DepotEntry* operator->() const noexcept { return entry_; }
    [[nodiscard]] DepotEntry* release() noexcept { return std::exchange(entry_, nullptr); }

private:
    Depot* depot_;
    DepotEntry* entry_;
};

// Copies the caller's texts and properties into a new entry; false when a
// copy cannot be had. An empty or absent block is stored as no block.
bool fill_entry(DepotEntry* entry, const char* id, const char* version, const PathBuffer& tocPath,
                const PathBuffer& dataPath, const void* properties, uint32_t propertiesLength) noexcept {
    entry->id = PalStringDup(id);
    entry->version = PalStringDup(version);
    entry->tocPath = PalStringDup(tocPath.text);
    entry->location = PalStringDup(dataPath.text);
    if (entry->id == nullptr || entry->version == nullptr || entry->tocPath == nullptr || entry->location == nullptr)
        return false;
    if (properties == nullptr || propertiesLength == 0) return true;
    entry->properties = static_cast<uint8_t*>(PalMemoryMalloc(propertiesLength));
    if (entry->properties == nullptr) return false;
    std::memcpy(entry->properties, properties, propertiesLength);
    entry->propertiesLength = propertiesLength;
    return true;
}

// Makes the files and the object of a segment that is not in the depot
// yet, under collision number `collision` (free in its bucket), the TOC
// file from `prepared` and the data file from `preparedData`. The caller
// holds the depot lock.
DepotEntry* add_new_entry(Depot* depot, const char* id, const char* version, const void* properties,
                          uint32_t propertiesLength, int32_t collision, fanout2::pal::AtomicFile* prepared,
                          fanout2::pal::UnnamedFile* preparedData) noexcept {
    const PalPtr<char> bucket(DepotFindBucket(id, version));
    if (bucket == nullptr) return nullptr;

    PathBuffer tocPath, dataPath;
    if (failed(build_entry_path(tocPath, depot->directory, bucket.get(), collision, "xml")) ||
        failed(build_entry_path(dataPath, depot->directory, bucket.get(), collision, "dat")))
        return nullptr;

    DepotEntry* made = DepotEntryNew();
    if (made == nullptr) return nullptr;
    HalfBuiltEntry entry(depot, made);
    EntryFiles files;
    if (!fill_entry(entry.get(), id, version, tocPath, dataPath, properties, propertiesLength) ||
        failed(entry_files(depot, entry.get(), files)) || list_entry(depot, entry.get()) < 0)
        return nullptr;

    // The TOC file, made only where no file is (with DepotSaveEntry's
    // lines), and the data file with the writer's mark on it until the
    // completion (an older file of that name is kept: no truncation), under
    // one hold of the entry lock.
    PalError written = success();
    bool marked = false;
    {
        const Operation save("DepotSaveEntry");
        auto lock = save.lock(&depot->entryLock);
        if (lock.held()) {
            DirectoryChange change(depot);
            written = create_toc_file(depot, entry.get(), prepared);
            marked =
                !failed(written) && !failed(take_mark(entry.get(), files.data.text, PAL_LOCK_EXCLUSIVE, preparedData));
        } else {
            written = lock.wait_result();
        }
        (void)lock.release();
        if (!failed(written)) save.exit();
    }
    if (failed(written)) return nullptr;
    if (!marked) {
        // No registrations yet: the files go and the object is freed.
        (void)DepotRemoveEntry_internal(depot, entry.release(), 1);
        return nullptr;
    }
    return entry.release();
}

// A segment in use found by an addition: when its reader is gone (nobody
// marks it), it is complete again and the caller may register it; while
// its reader lives it is refused, as before. The answer: the entry, or NULL.
DepotEntry* take_back_in_use(const Operation& op, Depot* depot, DepotEntry* entry) noexcept {
    fanout2::pal::AtomicFile prepared;
    prepared.prepare(depot->directory, true);
    ReadBuffer current;
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held() || failed(refresh_for_update(depot, entry, op, &current))) return nullptr;
    if (entry->state == DEPOT_ENTRY_COMPLETE) return entry;  // given back since the lookup
    if (entry->state != DEPOT_ENTRY_IN_USE || entry->mark != nullptr || !reader_gone(depot, entry)) {
        op.note(1, "unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    entry->state = DEPOT_ENTRY_COMPLETE;
    if (failed(save_refreshed(depot, entry, SaveWith{&prepared, current.data()}))) {
        entry->state = DEPOT_ENTRY_IN_USE;
        return nullptr;
    }
    op.note(1, "taking back %s^%s, whose reader is gone\n", entry->id, entry->version);
    return entry;
}

// A pending segment found by an addition: when its writer has died (nobody
// holds the mark), this process takes it over (the mark, an empty data file,
// the caller's properties) and the caller writes it as a new one. The
// answer: the entry, taken over or found complete meanwhile, or NULL.
DepotEntry* take_over(const Operation& op, Depot* depot, DepotEntry* entry, const void* properties,
                      uint32_t propertiesLength) noexcept {
    // An object that holds the mark is this process's own writer.
    if (entry->mark != nullptr) {
        op.note(1, "unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    fanout2::pal::AtomicFile prepared;
    prepared.prepare(depot->directory, true);
    ReadBuffer current;
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held() || failed(refresh_for_update(depot, entry, op, &current))) return nullptr;
    if (entry->state == DEPOT_ENTRY_COMPLETE) return entry;  // completed since the lookup
    EntryFiles files;
    if (entry->state != DEPOT_ENTRY_PENDING || failed(entry_files(depot, entry, files))) {
        op.note(1, "unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    PalError marked = success();
    {
        // The mark makes a data file that has gone.
        DirectoryChange change(depot);
        marked = take_mark(entry, files.data.text, PAL_LOCK_EXCLUSIVE);
    }
    if (failed(marked)) {
        // Its writer is alive (or the file cannot be had): it is left alone.
        op.note(1, "unable to use entry due to in-progress operations\n");
        return nullptr;
    }
    uint8_t* block = nullptr;
    if (properties != nullptr && propertiesLength > 0) {
        block = static_cast<uint8_t*>(PalMemoryMalloc(propertiesLength));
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
    if (failed(PalFileSetSize(mark_file(entry), 0)) ||
        failed(save_refreshed(depot, entry, SaveWith{&prepared, current.data()}))) {
        release_mark(entry);
        return nullptr;
    }
    op.note(1, "taking over %s^%s, whose writer is gone\n", entry->id, entry->version);
    return entry;
}

}  // namespace

PalError create_toc_file(Depot* depot, DepotEntry* entry, fanout2::pal::AtomicFile* prepared) noexcept {
    // DepotSaveEntry_internal's lines: the save of a new file.
    const Operation op("DepotSaveEntry_internal");
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (!failed(e)) e = write_document(depot, entry, files, true, SaveWith{prepared, nullptr});
    if (failed(e)) return e;
    return op.exit(success());
}

namespace {

// DepotSaveEntry_internal, its lines and records. `read` tells whether the
// caller has read the TOC file under this hold of the entry lock and found
// that it describes the entry (refresh_for_update): every change of a TOC
// file is made under that lock, so the file still does, and it is not read
// again.
PalError save_entry(Depot* depot, DepotEntry* entry, bool read, const SaveWith& with) noexcept {
    const Operation op("DepotSaveEntry_internal");
    if (entry == nullptr || entry->tocPath == nullptr) return op.invalid();
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) {
        op.fail("TOC file %s is not a file of the depot\n", entry->tocPath);
        return e;
    }
    // A save changes a TOC file that describes the entry; it never makes one
    // again (the segment was removed, or another one took the name).
    if (!read && !describes(files, entry)) {
        op.fail("TOC file %s no longer describes the segment\n", files.toc.text);
        return PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNotDescribedLocation);
    }
    e = write_document(depot, entry, files, false, with);
    if (failed(e)) return e;
    return op.exit(success());
}

}  // namespace

PalError save_refreshed(Depot* depot, DepotEntry* entry, const SaveWith& with) noexcept {
    return save_entry(depot, entry, true, with);
}

extern "C" FANOUT2_API PalError DepotSaveEntry_internal(Depot* depot, DepotEntry* entry) noexcept {
    return save_entry(depot, entry, false, {});
}

PalError remove_entry(Depot* depot, DepotEntry* entry, bool force, bool loadedNow) noexcept {
    const Operation op("DepotRemoveEntry_internal");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held()) return lock.wait_result();
    // The files are removed only while their TOC file describes the entry
    // (another segment may have their names now), and, without force, only
    // when the file says the segment has no registrations (another process
    // may have registered it since this object was loaded) and no live
    // writer. An entry loaded under the caller's hold of the depot lock,
    // removed with force, still has its names: the file is not read again.
    PalError result = force && loadedNow ? success() : refresh_for_update(depot, entry, op);
    EntryFiles files;
    if (!failed(result) && !failed(entry_files(depot, entry, files)) &&
        (force || (entry->referenceCount == 0 && may_remove(entry, files)))) {
        release_mark(entry);
        result = remove_files(depot, files);
    }
    (void)lock.release();
    take_out_of_list(depot, entry);
    (void)DepotFreeEntry_internal(depot, entry);
    return op.exit(result);
}

extern "C" FANOUT2_API PalError DepotRemoveEntry_internal(Depot* depot, DepotEntry* entry, uint8_t force) noexcept {
    return remove_entry(depot, entry, force != 0, false);
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotSaveEntry(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotSaveEntry");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    return op.locked(&depot->entryLock, [&] { return DepotSaveEntry_internal(depot, entry); });
}

FANOUT2_API PalError DepotEntryChangeState(Depot* depot, DepotEntry* entry, int32_t state) noexcept {
    const Operation op("DepotEntryChangeState");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    // The new document's file is made before the lock when the state looks
    // set to change.
    fanout2::pal::AtomicFile prepared;
    if (entry->state != state) prepared.prepare(depot->directory, true);
    ReadBuffer current;
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held()) return lock.wait_result();
    // The change is made to what the file holds now (a registration made
    // meanwhile stays), and never to a file that no longer describes it.
    PalError result = refresh_for_update(depot, entry, op, &current);
    const int32_t before = entry->state;
    bool marked = false;
    if (!failed(result) && state == DEPOT_ENTRY_IN_USE) result = take_reader_mark(op, depot, entry, marked);
    if (!failed(result) && entry->state != state) {
        entry->state = state;
        result = save_refreshed(depot, entry, SaveWith{&prepared, current.data()});
    }
    // The mark goes once the file no longer says "in use" (or when it was
    // taken for a change that failed).
    if (failed(result) ? marked : before == DEPOT_ENTRY_IN_USE && state != DEPOT_ENTRY_IN_USE) release_mark(entry);
    (void)lock.release();
    if (failed(result)) return result;
    return op.exit(result);
}

// Answered under the entry lock, where readers take their marks, so that
// the probe never makes a reader starting meanwhile find the file marked.
FANOUT2_API uint8_t DepotEntryReaderGone(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotEntryReaderGone");
    if (depot == nullptr || entry == nullptr) {
        (void)op.invalid();
        return 0;
    }
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held() || failed(refresh_for_update(depot, entry, op))) return 0;
    const bool gone = entry->state == DEPOT_ENTRY_IN_USE && entry->mark == nullptr && reader_gone(depot, entry);
    (void)lock.release();
    return op.exit(static_cast<uint8_t>(gone ? 1 : 0));
}

FANOUT2_API PalError DepotFreeEntry(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotFreeEntry");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    // Freeing touches only this process's memory: after a failed wait it
    // still frees (the line of the time-out is DepotFree's). The mark's file
    // is closed after the locks.
    DepotMark* mark = detach_mark(entry);
    auto lock = op.lock_or_go_on(&depot->depotLock, "DepotFree");
    if (!lock.held() && !lock.timed_out()) {
        entry->mark = mark;
        return lock.wait_result();
    }
    take_out_of_list(depot, entry);
    const PalError result = DepotFreeEntry_internal(depot, entry);
    (void)lock.release();
    drop_mark(mark);
    return op.exit(result);
}

FANOUT2_API PalError DepotRemoveEntry(Depot* depot, DepotEntry* entry, uint8_t force) noexcept {
    const Operation op("DepotRemoveEntry");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    return op.locked(&depot->depotLock, [&] { return DepotRemoveEntry_internal(depot, entry, force); });
}

FANOUT2_API DepotEntry* DepotAddEntry(Depot* depot, const char* id, const char* version, const void* properties,
                                      uint32_t propertiesLength) noexcept {
    const Operation op("DepotAddEntry");
    if (depot == nullptr || id == nullptr || version == nullptr || (properties == nullptr && propertiesLength > 0)) {
        (void)op.invalid();
        return nullptr;
    }
    // The files of a new segment are made before the locks: the TOC
    // document's, and the data file with the writer's mark on it; not for a
    // segment this handle has loaded or the lookup index (read without a
    // lock, as a hint) says may be stored (registered again, most likely).
    fanout2::pal::AtomicFile prepared;
    fanout2::pal::UnnamedFile preparedData;
    if (!is_loaded(depot, id, version) && !index_may_hold(depot, id, version)) {
        prepared.prepare(depot->directory, false);
        preparedData.make(depot->directory);
        if (preparedData.made() && failed(preparedData.try_lock(PAL_LOCK_EXCLUSIVE))) preparedData.close();
    }
    // An interrupted wait is made again (PalWaitSem); a wait that fails all
    // the same (the set was removed) ends the addition: without the lock,
    // another process may be adding the same files.
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return nullptr;
    // Contents are written without escaping: an angle bracket could rewrite
    // another element of the document.
    if (has_angle_bracket(id) || has_angle_bracket(version) || has_angle_bracket(depot->directory)) {
        (void)lock.release();
        op.fail("Identifier, version or data path contains an angle bracket\n");
        return nullptr;
    }

    bool decided = false;
    int32_t freeNumber = -1;
    DepotEntry* answer = lookup_entry(depot, id, version, nullptr, decided, &freeNumber);
    bool failedQuietly = false;
    if (answer != nullptr) {
        if (answer->state == DEPOT_ENTRY_PENDING) {
            answer = take_over(op, depot, answer, properties, propertiesLength);
        } else if (answer->state == DEPOT_ENTRY_IN_USE) {
            answer = take_back_in_use(op, depot, answer);
        } else if (answer->state != DEPOT_ENTRY_COMPLETE) {
            op.note(1, "unable to use entry due to in-progress operations\n");
            answer = nullptr;
        }
    } else if (!decided) {
        // A second entry for a segment that exists would never be found
        // again, and its data would be written twice.
        op.fail("Could not tell whether %s^%s is in the depot\n", id, version);
        (void)lock.release();
        return nullptr;
    } else {
        // The bucket's numbers could not all be gathered (memory): a number
        // missing would look free.
        answer = freeNumber < 0 ? nullptr
                                : add_new_entry(depot, id, version, properties, propertiesLength, freeNumber, &prepared,
                                                &preparedData);
        failedQuietly = answer == nullptr;
    }
    (void)lock.release();
    // A failed addition writes no line of its own.
    if (failedQuietly) return nullptr;
    return op.exit(answer);
}

FANOUT2_API PalError DepotCompleteEntry(Depot* depot, DepotEntry* entry, uint32_t deadline) noexcept {
    const Operation op("DepotCompleteEntry");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    // The new document's file is made before the lock; the replaced one is
    // closed after it.
    fanout2::pal::AtomicFile prepared;
    prepared.prepare(depot->directory, true);
    ReadBuffer current;
    PalError result = success();
    {
        auto lock = op.lock(&depot->entryLock);
        if (!lock.held()) {
            (void)DepotFreeEntry(depot, entry);
            return lock.wait_result();
        }
        // The registration is added to the count the file holds now (another
        // process may have registered the segment since this object was
        // loaded); a segment whose TOC file has gone is not made again.
        result = refresh_for_update(depot, entry, op, &current);
        EntryFiles files;
        if (!failed(result)) result = entry_files(depot, entry, files);
        if (!failed(result) && entry->state == DEPOT_ENTRY_PENDING && marked_elsewhere(entry, files.data.text)) {
            // Another process took the segment over and is writing it.
            op.fail("%s^%s is being written by another process\n", entry->id, entry->version);
            result = busy();
        }
        if (!failed(result)) {
            entry->state = DEPOT_ENTRY_COMPLETE;
            // A later deadline is never moved earlier.
            if (entry->deadline < deadline) entry->deadline = deadline;
            entry->referenceCount += 1;
            result = save_refreshed(depot, entry, SaveWith{&prepared, current.data()});
        }
        (void)lock.release();
    }
    // The object goes, and with it the writer's mark.
    (void)DepotFreeEntry(depot, entry);
    if (failed(result)) return result;
    return op.exit(result);
}

FANOUT2_API PalError DepotUnregisterEntry(Depot* depot, DepotEntry* entry, uint8_t force) noexcept {
    const Operation op("DepotUnregisterEntry");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    (void)force;  // the last registration removes the files whatever force says
    // The new document's file is made before the locks when registrations
    // look set to remain.
    fanout2::pal::AtomicFile prepared;
    if (entry->referenceCount > 1) prepared.prepare(depot->directory, true);
    ReadBuffer current;
    auto depotLock = op.take(&depot->depotLock, "depot lock");
    if (!depotLock.held()) {
        op.fail("Error %d obtaining depot lock\n", depotLock.wait_result().code);
        return depotLock.wait_result();
    }
    PalError result = success();
    {
        auto entryLock = op.take(&depot->entryLock, "entry lock");
        if (!entryLock.held()) {
            (void)depotLock.release();
            op.fail("Error %d obtaining entry lock\n", entryLock.wait_result().code);
            return entryLock.wait_result();
        }
        // The count is read from the file, lowered and written (or the files
        // removed at 0) under one hold of the entry lock: a registration
        // another process made since this object was loaded, or makes
        // meanwhile, is not lost.
        result = refresh_for_update(depot, entry, op, &current);
        EntryFiles files;
        if (!failed(result)) result = entry_files(depot, entry, files);
        if (!failed(result) && entry->referenceCount <= 0) {
            // Nothing to give back (a pending segment has no registration
            // yet): the count never goes below 0.
            op.fail("No registration of %s^%s to give back\n", entry->id, entry->version);
            result = PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNoRegistrationLocation);
        } else if (!failed(result)) {
            entry->referenceCount -= 1;
            if (entry->referenceCount == 0 && may_remove(entry, files)) {
                release_mark(entry);
                result = remove_files(depot, files);
            } else {
                // The lowered count is written in every state; a segment in
                // use is given back as complete, a pending one stays pending
                // (it is not complete before its writer says so).
                if (entry->state != DEPOT_ENTRY_PENDING) entry->state = DEPOT_ENTRY_COMPLETE;
                result = save_refreshed(depot, entry, SaveWith{&prepared, current.data()});
            }
        }
        (void)entryLock.release();
    }
    take_out_of_list(depot, entry);
    (void)DepotFreeEntry_internal(depot, entry);
    (void)depotLock.release();
    if (failed(result)) return result;
    return op.exit(result);
}

}  // extern "C"
