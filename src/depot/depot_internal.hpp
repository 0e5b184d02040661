// What the depot's source files share: result records, lock files, path
// building, TOC documents and the internal twins that assume their caller
// holds the lock. Nothing here is exported.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_list.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "depot/depot_lock.hpp"

namespace fanout2::depot {

// ---- result records -------------------------------------------------------

// The depot's own copy of the platform layer's record constructor.
constexpr PalError PalErrorCreate(int32_t code, int32_t nativeError, int32_t location) noexcept {
    return PalError{code, nativeError, location};
}
constexpr PalError success() noexcept { return PalErrorCreate(PAL_SUCCESS, 0, 0); }
constexpr bool failed(const PalError &e) noexcept { return e.code != PAL_SUCCESS; }

// Exit used when a directory and a file name make a path of more than 1023
// characters (PAL_INVALID_ARGUMENT).
inline constexpr int32_t kPathTooLongLocation = 9;
// Exit used for a NULL handle, entry or required text (PAL_INVALID_ARGUMENT).
inline constexpr int32_t kNullArgumentLocation = 8;
constexpr PalError invalid_argument() noexcept {
    return PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kNullArgumentLocation);
}

// ---- lock files -----------------------------------------------------------

inline constexpr const char *kDepotLockFile = "depot.lk";
inline constexpr const char *kEntryLockFile = "entry.lk";
inline constexpr const char *kEnumLockFile = "enum.lk";

// Makes the lock file `name` in the working directory if it is missing
// (opened with create and read-write, then closed). The open's record on
// failure.
PalError create_lock_file(const char *name) noexcept;

// True when two attached locks are one semaphore set (their lock files gave
// the same ftok key): taking one while holding the other would wait forever.
bool same_semaphore(const PalSemaphore *a, const PalSemaphore *b) noexcept;

// ---- paths ----------------------------------------------------------------

// Paths are built in 1024 bytes: at most 1023 characters and the NUL.
inline constexpr std::size_t kPathCapacity = 1024;
struct PathBuffer {
    char text[kPathCapacity];
};

// "%s/%s.%d.%s": the TOC ("xml") or data ("dat") path of a segment, then
// localised. PAL_INVALID_ARGUMENT (location kPathTooLongLocation) when it
// would exceed 1023 characters; `out` is then the empty text.
PalError build_entry_path(PathBuffer &out, const char *directory, const char *bucket,
                          int32_t collision, const char *extension) noexcept;
// "%s/%s": a file of the depot directory, then localised; same refusal.
PalError build_file_path(PathBuffer &out, const char *directory, const char *name) noexcept;

// A name the lookup and the enumeration read as a TOC file: longer than
// three characters and ending in "xml" (no other check of its form).
bool is_toc_name(std::string_view name) noexcept;
// The collision number of a TOC file name of a bucket: the decimal number
// right after the eight digits and the dot, read as atoi reads it.
int32_t collision_number(std::string_view name) noexcept;

// ---- TOC documents --------------------------------------------------------

// The content of the first element `tag` of a NUL-terminated document, or
// nothing when the element is missing.
std::optional<std::string_view> toc_content(const char *document, const char *tag) noexcept;
// The document's element `tag` holds exactly `text` (same length, same
// bytes). A missing element or a NULL text never matches.
bool content_equals(const char *document, const char *tag, const char *text) noexcept;
// A number read the way atoi reads it: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. The value
// is kept to its low 32 bits, so "-1" and "4294967295" give the same bits.
int32_t read_number(std::string_view content) noexcept;

// A growable read buffer from PalMemory, one per scan.
class ReadBuffer {
public:
    ReadBuffer() noexcept = default;
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;
    ~ReadBuffer();
    // Room for at least `bytes`; false when memory cannot be had.
    [[nodiscard]] bool reserve(uint32_t bytes) noexcept;
    char *data() noexcept { return data_; }

private:
    char *data_ = nullptr;
    uint32_t capacity_ = 0;
};

// The log texts of one reader of TOC files; each holds the conversions given.
struct TocReadMessages {
    const char *openFailed;  // "%d" code, "%s" path
    const char *sizeFailed;  // "%d" code, "%s" path
    const char *allocFailed; // "%s" path, or no conversion (extra arguments are ignored)
    const char *readFailed; // "%d" code, "%s" path
};

// Reads the TOC file at `path` into `buffer` (its size, then one read, then a
// NUL after the bytes read). On a failure logs the matching text at level 1
// and answers false.
bool read_toc_file(const char *path, ReadBuffer &buffer, const TocReadMessages &messages) noexcept;

// Refreshes the entry from its TOC file when the file still names it (same
// identifier and version); a file that cannot be read (logged with
// `messages`) or names another segment leaves the entry as it is. For
// read-modify-write of the stored fields under the entry lock, which every
// writer of TOC files holds.
void refresh_from_toc(Depot *depot, DepotEntry *entry, const TocReadMessages &messages) noexcept;

// ---- the handle's list of entries -------------------------------------------

// Lists the entry in the handle (its descriptor, or -1).
int32_t list_entry(Depot *depot, DepotEntry *entry) noexcept;
// Takes this very object out of the handle's list; an object that is not
// listed is left alone. Allocates nothing, so it cannot fail: an object
// about to be freed never stays listed.
void take_out_of_list(Depot *depot, DepotEntry *entry) noexcept;
// Calls visit(descriptor, entry) for every listed entry, in slot order,
// without allocating (unlike the list's iterator).
template <class Visit>
void for_each_listed(Depot *depot, Visit &&visit) noexcept {
    const int32_t slots = PalList1GetSize(&depot->entries);
    for (int32_t d = 0; d < slots; ++d)
        if (void *value = PalList1Access(&depot->entries, d)) visit(d, static_cast<DepotEntry *>(value));
}

// The internal twins (DepotSaveEntry_internal and the others) are declared
// with C linkage in fanout2/depot.h.

}  // namespace fanout2::depot
