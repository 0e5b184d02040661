// What the depot's source files share: result records, lock files, path
// building, TOC documents and the internal twins that assume their caller
// holds the lock. Nothing here is exported.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "depot/depot_lock.hpp"
#include "depot/depot_operation.hpp"

namespace fanout2::pal {
class AtomicFile;
class UnnamedFile;
}  // namespace fanout2::pal

namespace fanout2::depot {

// ---- result records -------------------------------------------------------

// The depot's own copy of the platform layer's record constructor.
constexpr PalError PalErrorCreate(int32_t code, int32_t nativeError, int32_t location) noexcept {
    return PalError{code, nativeError, location};
}
constexpr PalError success() noexcept { return PalErrorCreate(PAL_SUCCESS, 0, 0); }
constexpr bool failed(const PalError& e) noexcept { return e.code != PAL_SUCCESS; }

// Exit used when a directory and a file name make a path of more than 1023
// characters (PAL_INVALID_ARGUMENT).
inline constexpr int32_t kPathTooLongLocation = 9;
// Exit used for a NULL handle, entry or required text (PAL_INVALID_ARGUMENT).
inline constexpr int32_t kNullArgumentLocation = 8;
constexpr PalError invalid_argument() noexcept {
    return PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kNullArgumentLocation);
}

// ---- memory ---------------------------------------------------------------

// The owner of a block from PalMemory (PalMemoryMalloc, PalStringDup, a
// document or a base64 text the depot's helpers hand out).
struct PalFree {
    void operator()(void* block) const noexcept { PalMemoryFree(block); }
};
template <class T>
using PalPtr = std::unique_ptr<T, PalFree>;

// A growable array of trivially copyable values in PalMemory: push() is
// false when the array cannot grow (nothing throws).
template <class T>
class PalArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    [[nodiscard]] bool push(const T& value) noexcept {
        if (size_ == capacity_) {
            const uint64_t wanted = capacity_ == 0 ? 64 : uint64_t{capacity_} * 2;
            if (wanted * sizeof(T) > UINT32_MAX) return false;
            void* grown = PalMemoryRealloc(data_.get(), static_cast<uint32_t>(wanted * sizeof(T)));
            if (grown == nullptr) return false;
            (void)data_.release();
            data_.reset(static_cast<T*>(grown));
            capacity_ = static_cast<uint32_t>(wanted);
        }
        data_.get()[size_++] = value;
        return true;
    }
    T* begin() noexcept { return data_.get(); }
    T* end() noexcept { return data_.get() + size_; }
    uint32_t size() const noexcept { return size_; }
    T& operator[](uint32_t i) noexcept { return data_.get()[i]; }
    const T& operator[](uint32_t i) const noexcept { return data_.get()[i]; }

private:
    PalPtr<T> data_;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// ---- lock files -----------------------------------------------------------

inline constexpr const char* kDepotLockFile = "depot.lk";
inline constexpr const char* kEntryLockFile = "entry.lk";
inline constexpr const char* kEnumLockFile = "enum.lk";

// Makes the lock file `name` in the working directory if it is missing
// (opened with create and read-write, then closed). The open's record on
// failure.
PalError create_lock_file(const char* name) noexcept;

// PalInitSem on the lock file `name` (made by create_lock_file), waiting for
// its creation lock as long as wait_for_lock would. A lock file or set that
// is not this user's alone is refused (PAL_WAIT_TIMEOUT, EACCES, location
// 2) with a level-0 line of `op` that names the lock file, its owners and
// how to remove it; a wait that reaches the bound gives up with its line
// (PAL_WAIT_TIMEOUT, ETIMEDOUT, location 3). *lock is NULL on failure.
PalError init_lock(const Operation& op, const char* file, PalSemaphore** lock) noexcept;

// True when two attached locks are one semaphore set (their lock files gave
// the same ftok key): taking one while holding the other would wait forever.
bool same_semaphore(const PalSemaphore* a, const PalSemaphore* b) noexcept;

// ---- the working directory whose lock files guard a depot ------------------

// The file of the depot directory that names it (not a name of the depot's
// form: lookups, enumerations and purges pass it over).
inline constexpr const char* kLockDirectoryFile = "lock-directory";

// Checks that the lock files of this process's working directory guard the
// depot `directory`, recording them when the depot names none yet (a
// directory that does not exist is not checked). DEPOT_OTHER_LOCKS with a
// "<op> exit.  Depot ... is guarded by the lock files of the working
// directory ..." line when another working directory's do (location 0) or
// the record is damaged (location 1); the failure's record when the record
// cannot be read or written.
PalError check_lock_directory(const Operation& op, const char* directory) noexcept;

// ---- paths ----------------------------------------------------------------

// Paths are built in 1024 bytes: at most 1023 characters and the NUL.
inline constexpr std::size_t kPathCapacity = 1024;
struct PathBuffer {
    char text[kPathCapacity];
};

// "%s/%s.%d.%s": the TOC ("xml") or data ("dat") path of a segment, then
// localised. PAL_INVALID_ARGUMENT (location kPathTooLongLocation) when it
// would exceed 1023 characters; `out` is then the empty text.
PalError build_entry_path(PathBuffer& out, const char* directory, const char* bucket, int32_t collision,
                          const char* extension) noexcept;
// "%s/%s": a file of the depot directory, then localised; same refusal.
PalError build_file_path(PathBuffer& out, const char* directory, const char* name) noexcept;

// ---- names of the depot's own form ------------------------------------------

// The depot opens, reads and removes only files directly inside the handle's
// directory whose names have its own form: "<8 digits>.<n>.xml" (a TOC
// file; n decimal, no sign, no leading zero, below 2^31), the data file
// "<8 digits>.<n>.dat" of the same bucket and number, and the temporary file
// of a save "<TOC name>.<letters or digits>.tmp".

// The collision number of a TOC file name of the depot's form, or -1 for any
// other name.
int32_t toc_name_number(std::string_view name) noexcept;
// A temporary file of a TOC save.
bool is_temporary_name(std::string_view name) noexcept;
// The last component of a path ("/" separated).
std::string_view base_name(std::string_view path) noexcept;

// Exit used for an entry whose TOC path is not a name of the depot's form
// directly inside the handle's directory (PAL_INVALID_ARGUMENT).
inline constexpr int32_t kForeignPathLocation = 10;
// Exit used when an entry's TOC file no longer describes it: missing,
// naming another segment, or damaged (PAL_NO_MORE_ENTRIES).
inline constexpr int32_t kNotDescribedLocation = 11;

// The files of an entry: its TOC path, checked to be a name of the depot's
// form inside the handle's directory, and the data file that belongs to that
// name (whatever the entry's `location` says).
struct EntryFiles {
    PathBuffer toc;
    PathBuffer data;
};
PalError entry_files(const Depot* depot, const DepotEntry* entry, EntryFiles& files) noexcept;
// The data file of a TOC file path of the depot's form ("xml" becomes "dat").
void data_path_of(const char* tocPath, PathBuffer& out) noexcept;

// DepotHashFunction without its lines: the bucket number of `text` (the
// bucket count chosen first as there), and of identifier + version.
uint32_t hash_bucket(const char* text) noexcept;
uint32_t hash_segment(const char* id, const char* version) noexcept;

// The lookup behind DepotGetEntry_internal. `decided` tells whether the
// answer is sure: false when a file of the bucket could not be read (it may
// be the segment's), the directory could not be listed or memory ran out,
// so that an addition never makes a second entry for a segment it could not
// see. `freeNumber`, when given, receives the lowest collision number no
// TOC file of the bucket has (-1 when it is not known). Caller: the depot
// lock.
DepotEntry* lookup_entry(Depot* depot, const char* id, const char* version, PalList1** used, bool& decided,
                         int32_t* freeNumber = nullptr) noexcept;
// The loaded entry of a segment, after a check of its TOC file; NULL when
// none is loaded or it no longer matches (then it is taken out and freed).
// Caller: the depot lock.
DepotEntry* verified_loaded_entry(Depot* depot, const char* id, const char* version) noexcept;

// ---- TOC documents --------------------------------------------------------

// The content of the first element `tag` of a NUL-terminated document, or
// nothing when the element is missing.
std::optional<std::string_view> toc_content(const char* document, const char* tag) noexcept;
// The document's element `tag` holds exactly `text` (same length, same
// bytes). A missing element or a NULL text never matches.
bool content_equals(const char* document, const char* tag, const char* text) noexcept;
// A number read the way atoi reads it: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. The value
// is kept to its low 32 bits, so "-1" and "4294967295" give the same bits.
int32_t read_number(std::string_view content) noexcept;

// A growable read buffer from PalMemory, one per scan.
class ReadBuffer {
public:
    ReadBuffer() noexcept = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer();
    // Room for at least `bytes`; false when memory cannot be had.
    [[nodiscard]] bool reserve(uint32_t bytes) noexcept;
    char* data() noexcept { return data_; }

private:
    char* data_ = nullptr;
    uint32_t capacity_ = 0;
};

// A TOC document is a few hundred bytes; a file larger than this is damaged
// (a planted sparse file of 1 GiB would otherwise be read whole).
inline constexpr uint32_t kMaxTocSize = 1u << 20;

// Who reads a TOC file, for the lines its failures write: "<name> error %d
// opening file %s" and the like, in the wording of the reader's kind.
struct TocReader {
    enum Kind {
        kUpdate,       // an operation about to change the file: "<name> damaged file %s"
        kLookup,       // "<name> skipping damaged file %s", "... call to DepotEntryNewFromToc returned null"
        kEnumeration,  // "... obtaining size of file %s", "... null returned by DepotEntryNewFromToc"
    };
    const char* name;
    Kind kind = kUpdate;

    // "<name> error %d opening file %s" at level 1.
    void open_failed(int32_t code, const char* path) const noexcept;
    // "<name> [skipping ]damaged file %s" at level 1.
    void damaged(const char* path) const noexcept;
    // The line of a document that cannot become an entry (none for kUpdate).
    void not_an_entry() const noexcept;
};

enum class TocStatus {
    kRead,        // the document is in the buffer, NUL-terminated
    kMissing,     // no such file
    kDamaged,     // not a regular file (a link, directory, FIFO...) or larger than kMaxTocSize
    kUnreadable,  // the file could not be read now (I/O error, memory): nothing is known of it
};

// Reads the TOC file at `path` into `buffer` (opened as a regular file only,
// never through a link and without blocking; at most kMaxTocSize bytes; a
// NUL after the bytes read). Failures other than a missing file are logged
// at level 1 in the reader's words; `error` (when given) receives the
// failure's record.
TocStatus read_toc_file(const char* path, ReadBuffer& buffer, const TocReader& reader,
                        PalError* error = nullptr) noexcept;

// A document that can describe the segment of the TOC file named `tocName`:
// every element is there, a non-empty properties content holds base64, and
// the location's last component is the data file name of `tocName` (its
// directory part records where the depot was and is not used).
bool document_sound(const char* document, std::string_view tocName) noexcept;

enum class LoadStatus { kLoaded, kOther, kMissing, kDamaged, kUnreadable };

// Reads the TOC file `path` (named `name`, in the handle's directory) and,
// when it describes the segment asked for (any segment when `id` is NULL)
// and is sound, makes its entry: listed in the handle, tocPath set, location
// its own data file. A damaged file is logged in the reader's words.
LoadStatus load_toc_file(Depot* depot, const char* path, std::string_view name, ReadBuffer& buffer,
                         const TocReader& reader, const char* id, const char* version, DepotEntry*& entry) noexcept;
// The document's identifier and version are those given.
bool describes_segment(const char* document, const char* id, const char* version) noexcept;
// The second half of load_toc_file, for a document read into `buffer` from
// `path` that the caller has matched: the entry when it is sound.
LoadStatus entry_from_document(Depot* depot, const char* path, std::string_view name, ReadBuffer& buffer,
                               const TocReader& reader, DepotEntry*& entry) noexcept;

// Before an operation changes an entry's TOC file, under the entry lock: the
// file must still describe the entry (same identifier and version, sound),
// and the entry takes its current values, so that a change made meanwhile
// by another process is kept. Otherwise the change must not be made:
// PAL_NO_MORE_ENTRIES (kNotDescribedLocation) when the file is missing,
// names another segment or is damaged, logged as "<operation> exit.  TOC
// file %s no longer describes the segment"; the read's record when it could
// not be read; the entry_files record for a foreign TOC path. `document`,
// when given, receives the document read.
PalError refresh_for_update(Depot* depot, DepotEntry* entry, const Operation& op,
                            ReadBuffer* document = nullptr) noexcept;

// What a save may use: the file of the new document, prepared before the
// caller took the entry lock (AtomicFile::prepare; NULL: made under the
// lock), and the document the TOC file holds now, read under this hold of
// the lock (NULL: not known). A document that would not change is not
// written again: the file's times are set as a rewrite would set them.
struct SaveWith {
    fanout2::pal::AtomicFile* prepared = nullptr;
    const char* current = nullptr;
};

// DepotSaveEntry_internal (its lines and records) for an entry that
// refresh_for_update has checked under this hold of the entry lock: the
// file is not read again.
PalError save_refreshed(Depot* depot, DepotEntry* entry, const SaveWith& with = {}) noexcept;

// Writes a new entry's TOC file: it must not exist yet (the temporary file
// is renamed into place only when the name is free). Caller: the depot lock
// (the set of files) and the entry lock.
PalError create_toc_file(Depot* depot, DepotEntry* entry, fanout2::pal::AtomicFile* prepared = nullptr) noexcept;

// DepotRemoveEntry_internal. `loadedNow`: the entry was loaded from its TOC
// file under the caller's present hold of the depot lock (an enumeration
// of a purge), so that its files still have their names; removed with
// force, the file is not read again.
PalError remove_entry(Depot* depot, DepotEntry* entry, bool force, bool loadedNow) noexcept;

// ---- marks: locks on data files held while a process works on a segment ----

// A process that writes a segment holds an exclusive advisory lock on its
// data file from the addition to the completion; the kernel gives it back
// when the process dies, so a pending segment whose writer has died is
// recognised without guessing from time. The same probe answers for shared
// marks, so readers may mark the segments they use the same way.

// Takes a mark of `mode` (PAL_LOCK_EXCLUSIVE or PAL_LOCK_SHARED) on the data
// file, opened read-write and created when missing (a shared mark: opened
// for reading, and it must exist); the entry keeps it
// until it is released or the object freed. PAL_SYSTEM_ERROR with
// EWOULDBLOCK when another open of the file holds a conflicting mark.
// `prepared`, when given and made, is the new data file, locked with `mode`
// before the caller took its locks: it is named `dataPath` (an older file
// of that name is used instead).
PalError take_mark(DepotEntry* entry, const char* dataPath, int32_t mode,
                   fanout2::pal::UnnamedFile* prepared = nullptr) noexcept;
// A reader's mark taken only where nobody else marks the file, with one
// open of it: kTaken (the entry keeps a shared mark), kNoFile (the data file
// does not exist: nothing to mark), kElsewhere (another open of the file
// holds a mark, or the file cannot be looked at), or kFailed with the
// failure in `error` (the shared mark could not be had after the probe).
enum class SoleMark { kTaken, kNoFile, kElsewhere, kFailed };
SoleMark take_sole_reader_mark(DepotEntry* entry, const char* dataPath, PalError& error) noexcept;
// Gives the entry's mark back (nothing when it holds none).
void release_mark(DepotEntry* entry) noexcept;
// Takes the mark from the entry without giving it back, and gives a
// detached mark back (NULL: nothing): for an owner that frees the entry
// under the locks and closes the file after them.
DepotMark* detach_mark(DepotEntry* entry) noexcept;
void drop_mark(DepotMark* mark) noexcept;
// The open data file behind the entry's mark, or NULL.
PalFile** mark_file(DepotEntry* entry) noexcept;
// Whether a process other than through this object holds a mark on the data
// file. A file that cannot be looked at counts as marked (nothing is taken
// over or removed on a guess).
bool marked_elsewhere(const DepotEntry* entry, const char* dataPath) noexcept;

// Whether nobody marks a segment in use: its reader is gone. False when its
// files cannot be named (nothing is removed on a guess).
inline bool reader_gone(const Depot* depot, const DepotEntry* entry) noexcept {
    EntryFiles files;
    return !failed(entry_files(depot, entry, files)) && !marked_elsewhere(entry, files.data.text);
}

// ---- the handle's list of entries -------------------------------------------

// Lists the entry in the handle (its descriptor, or -1).
int32_t list_entry(Depot* depot, DepotEntry* entry) noexcept;
// Takes this very object out of the handle's list; an object that is not
// listed is left alone. Allocates nothing, so it cannot fail: an object
// about to be freed never stays listed.
void take_out_of_list(Depot* depot, DepotEntry* entry) noexcept;
// Calls visit(descriptor, entry) for every listed entry, in slot order,
// without allocating (unlike the list's iterator).
template <class Visit>
void for_each_listed(Depot* depot, Visit&& visit) noexcept {
    const int32_t slots = PalList1GetSize(&depot->entries);
    for (int32_t d = 0; d < slots; ++d)
        if (void* value = PalList1Access(&depot->entries, d)) visit(d, static_cast<DepotEntry*>(value));
}

// The internal twins (DepotSaveEntry_internal and the others) are declared
// with C linkage in fanout2/depot.h.

}  // namespace fanout2::depot
