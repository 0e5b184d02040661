// Entry objects: making and freeing them, reading their TOC files, and
// checking a loaded entry against its file.
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>

#include <cerrno>

#include <cstring>
#include <limits>
#include <string_view>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"

namespace fanout2::depot {

namespace {

// The slot in the depot's list is not touched, so the caller takes the entry out first or destroys
// the list afterwards. The mark goes back before the strings are freed, while the entry is still
// whole.
void free_entry_object(DepotEntry* entry) noexcept {
    release_mark(entry);
    PalMemoryFree(entry->id);
    PalMemoryFree(entry->version);
    PalMemoryFree(entry->tocPath);
    PalMemoryFree(entry->location);
    PalMemoryFree(entry->properties);
    PalMemoryFree(entry);
}

// Separates a path that names the wrong kind of object from an ordinary open failure:
// read_toc_file answers kDamaged for these errors and kMissing or kUnreadable for the others.
bool not_regular(const PalError& e) noexcept {
    return e.code == PAL_SYSTEM_ERROR && (e.nativeError == ELOOP || e.nativeError == EISDIR || e.nativeError == EINVAL);
}

// The padding character '=' is left out on purpose of the count: a content of nothing but padding
// or blanks holds no data.
bool is_base64_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sets the entry's location to its own data file.
bool own_location(DepotEntry* entry, const char* tocPath) noexcept {
    PathBuffer data;
    data_path_of(tocPath, data);
    // The copy is made before the old location is freed, so when memory runs out the entry keeps
    // the location it had.
    char* copy = PalStringDup(data.text);
    if (copy == nullptr) return false;
    PalMemoryFree(entry->location);
    entry->location = copy;
    return true;
}

}  // namespace

void TocReader::open_failed(int32_t code, const char* path) const noexcept {
    Logger(1, "%s error %d opening file %s\n", name, code, path);
}

// Only an update says plainly "damaged file"; the other kinds of reader pass over the file and say
// "skipping damaged file".
void TocReader::damaged(const char* path) const noexcept {
    Logger(1, "%s %sdamaged file %s\n", name, kind == kUpdate ? "" : "skipping ", path);
}

// The two kinds word the same event differently; a reader of any other kind logs nothing here.
void TocReader::not_an_entry() const noexcept {
    if (kind == kLookup) Logger(1, "%s call to DepotEntryNewFromToc returned null\n", name);
    if (kind == kEnumeration) Logger(1, "%s null returned by DepotEntryNewFromToc\n", name);
}

ReadBuffer::~ReadBuffer() { PalMemoryFree(data_); }

// Growing does not keep the old text: the block is freed before the new one is requested, so
// pointers and views into it end here. After a failure the buffer is empty with capacity 0, and a
// later call simply tries again.
bool ReadBuffer::reserve(uint32_t bytes) noexcept {
    if (data_ != nullptr && capacity_ >= bytes) return true;
    PalMemoryFree(data_);
    capacity_ = 0;
    data_ = static_cast<char*>(PalMemoryMalloc(bytes));
    if (data_ == nullptr) return false;
    capacity_ = bytes;
    return true;
}

// On kRead the buffer holds the whole text, NUL-terminated. With any other status its content must
// not be used, since it may be unset or left from an earlier file. `error` may be null; otherwise
// it receives the error behind the status.
TocStatus read_toc_file(const char* path, ReadBuffer& buffer, const TocReader& reader, PalError* error) noexcept {
    PalError unused{};
    PalError& e = error != nullptr ? *error : unused;
    FileGuard file;
    e = file.open(path, PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
    if (failed(e)) {
        if (not_regular(e)) {
            reader.damaged(path);
            return TocStatus::kDamaged;
        }
        reader.open_failed(e.code, path);
        // Only ENOENT proves that the file is gone. The difference matters to serve_indexed, which
        // distrusts the index over a missing file but not over one that merely could not be read.
        return e.code == PAL_SYSTEM_ERROR && e.nativeError == ENOENT ? TocStatus::kMissing : TocStatus::kUnreadable;
    }
    int64_t size = 0;
    e = PalFileGetSize(file.handle(), &size);
    if (failed(e)) {
        Logger(1, "%s error %d %s size of file %s\n", reader.name, e.code,
               reader.kind == TocReader::kEnumeration ? "obtaining" : "retrieving", path);
        return TocStatus::kUnreadable;
    }
    // Checked while the size is still 64 bits wide, before the cast below could cut a huge or
    // negative value down to a plausible length.
    if (size < 0 || size > static_cast<int64_t>(kMaxTocSize)) {
        reader.damaged(path);
        e = PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNotDescribedLocation);
        return TocStatus::kDamaged;
    }
    const auto length = static_cast<uint32_t>(size);
    // One byte more than the file, for the NUL: a file of 300 bytes reserves 301, and `got` ends
    // at 300 at most.
    if (!buffer.reserve(length + 1)) {
        if (reader.kind == TocReader::kEnumeration)
            Logger(1, "%s error allocating memory to read file %s\n", reader.name, path);
        else Logger(1, "%s error allocating memory buffer for file read\n", reader.name);
        e = PalErrorCreate(PAL_NO_MEMORY, 0, 0);
        return TocStatus::kUnreadable;
    }
    uint32_t got = 0;
    // A read may return less than was asked for: 300 bytes may come as 200 and then 100, the
    // second read starting at offset 200.
    while (got < length) {
        uint32_t n = 0;
        e = PalFileRead(file.handle(), buffer.data() + got, length - got, &n);
        if (failed(e)) {
            Logger(1, "%s error %d reading file %s\n", reader.name, e.code, path);
            return TocStatus::kUnreadable;
        }
        if (n == 0) break;  // shorter than its size said: what was read counts
        got += n;
    }
    // The end is set at what was read, not at `length`; otherwise text left in a reused buffer by
    // an earlier file could be parsed as part of this one.
    buffer.data()[got] = '\0';
    (void)file.close();
    e = success();
    return TocStatus::kRead;
}

namespace {

// Every element is there and a non-empty properties content holds base64.
bool document_complete(const char* document) noexcept {
    static constexpr const char* kTags[] = {"id",       "version",  "reference_count", "state",
                                            "checksum", "deadline", "location",        "properties"};
    // An element that is present but empty passes; only an absent one fails.
    for (const char* tag : kTags)
        if (!toc_content(document, tag)) return false;
    // The dereference relies on the loop above having found this element.
    const std::string_view properties = *toc_content(document, "properties");
    if (properties.empty()) return true;
    // One base64 character is enough, and nothing is decoded: "A=" passes, "==" does not.
    for (char c : properties)
        if (is_base64_character(c)) return true;
    return false;
}

// The location's last component is the data file name of `tocName`.
bool location_is_own(const char* document, std::string_view tocName) noexcept {
    // "<8 digits>.<n>.xml" has the data file "<8 digits>.<n>.dat".
    if (tocName.size() < 3) return false;
    // Needs a document that passed document_complete, as the location is dereferenced unchecked;
    // both callers test that first.
    const std::string_view location = *toc_content(document, "location");
    std::string_view name = location;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    // For "00000012.3.xml" (14 characters) the location "/x/00000012.3.dat" gives a name of 14
    // characters; the first 11, "00000012.3.", agree and the rest is "dat". The directory part is
    // not compared, which is why own_location later sets the path anew.
    return name.size() == tocName.size() && name.substr(0, name.size() - 3) == tocName.substr(0, tocName.size() - 3) &&
           name.substr(name.size() - 3) == "dat";
}

}  // namespace

bool document_sound(const char* document, std::string_view tocName) noexcept {
    return document_complete(document) && location_is_own(document, tocName);
}

// With a null `id` the file's entry is loaded whatever segment it describes, and `version` is not
// looked at. A file of another segment gives kOther without a log line. `entry` is null unless the
// result is kLoaded.
LoadStatus load_toc_file(Depot* depot, const char* path, std::string_view name, ReadBuffer& buffer,
                         const TocReader& reader, const char* id, const char* version, DepotEntry*& entry) noexcept {
    entry = nullptr;
    switch (read_toc_file(path, buffer, reader)) {
    case TocStatus::kRead: break;
    case TocStatus::kMissing: return LoadStatus::kMissing;
    case TocStatus::kDamaged: return LoadStatus::kDamaged;
    case TocStatus::kUnreadable: return LoadStatus::kUnreadable;
    }
    if (id != nullptr && !describes_segment(buffer.data(), id, version)) return LoadStatus::kOther;
    return entry_from_document(depot, path, name, buffer, reader, entry);
}

bool describes_segment(const char* document, const char* id, const char* version) noexcept {
    return content_equals(document, "id", id) && content_equals(document, "version", version);
}

// Expects the text of a successful read_toc_file in `buffer`; `path` becomes the entry's TOC path
// and `name` is its last component.
LoadStatus entry_from_document(Depot* depot, const char* path, std::string_view name, ReadBuffer& buffer,
                               const TocReader& reader, DepotEntry*& entry) noexcept {
    entry = nullptr;
    if (!document_complete(buffer.data())) {
        reader.not_an_entry();
        return LoadStatus::kDamaged;
    }
    if (!location_is_own(buffer.data(), name)) {
        // A location naming any other file (a planted one naming a system
        // file, say) is never served, read or removed.
        reader.damaged(path);
        return LoadStatus::kDamaged;
    }
    DepotEntry* made = DepotEntryNewFromToc(depot, buffer.data());
    if (made == nullptr) {
        // The document is complete: memory ran out.
        reader.not_an_entry();
        return LoadStatus::kUnreadable;
    }
    made->tocPath = PalStringDup(path);
    if (made->tocPath == nullptr || !own_location(made, path)) {
        // Out of the list before it is freed, or a slot would go on pointing at freed memory.
        take_out_of_list(depot, made);
        (void)DepotFreeEntry_internal(depot, made);
        return LoadStatus::kUnreadable;
    }
    entry = made;
    return LoadStatus::kLoaded;
}

// Brings the entry up to its TOC file before a change is written. open_data_file calls it with the
// entry lock held and passes `document` to get the text read, so that the save can compare against
// it.
PalError refresh_for_update(Depot* depot, DepotEntry* entry, const Operation& op, ReadBuffer* document) noexcept {
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) {
        op.fail("TOC file %s no longer describes the segment\n", entry->tocPath != nullptr ? entry->tocPath : "");
        return e;
    }
    ReadBuffer own;
    ReadBuffer& buffer = document != nullptr ? *document : own;
    const TocStatus status = read_toc_file(files.toc.text, buffer, TocReader{op.name()}, &e);
    // The file may still be good, so the read's own error goes back; a missing, damaged or foreign
    // file ends in the common "no longer describes" error below.
    if (status == TocStatus::kUnreadable) return e;
    // The status is tested first because the buffer holds a usable document only after kRead.
    if (status != TocStatus::kRead || !content_equals(buffer.data(), "id", entry->id) ||
        !content_equals(buffer.data(), "version", entry->version) ||
        !document_sound(buffer.data(), base_name(files.toc.text))) {
        op.fail("TOC file %s no longer describes the segment\n", files.toc.text);
        return PalErrorCreate(PAL_NO_MORE_ENTRIES, 0, kNotDescribedLocation);
    }
    (void)DepotEntryReloadFromToc_internal(depot, entry, buffer.data());
    // Comes after the reload, so that the location is derived from the TOC path and not from the
    // text of the document.
    if (!own_location(entry, files.toc.text)) return PalErrorCreate(PAL_NO_MEMORY, 0, 0);
    return success();
}

extern "C" FANOUT2_API uint8_t DepotVerifyEntry_internal(Depot* depot, DepotEntry* entry) noexcept {
    static constexpr TocReader kReader{"DepotVerifyEntry_internal"};
    if (depot == nullptr || entry == nullptr) return false;
    EntryFiles files;
    if (failed(entry_files(depot, entry, files))) return false;
    ReadBuffer buffer;
    if (read_toc_file(files.toc.text, buffer, kReader) != TocStatus::kRead) return false;
    // Worked out before the reload, so the file is compared with the id and version the entry held
    // until now.
    const bool matches = content_equals(buffer.data(), "id", entry->id) &&
                         content_equals(buffer.data(), "version", entry->version) &&
                         document_sound(buffer.data(), base_name(files.toc.text));
    // The entry takes the file's values whatever the answer (a caller that
    // gets false throws it away); its location stays its own data file.
    (void)DepotEntryReloadFromToc_internal(depot, entry, buffer.data());
    // Running out of memory for the location also answers false, so a true answer means that the
    // entry has its own data path.
    return matches && own_location(entry, files.toc.text);
}

extern "C" FANOUT2_API PalError DepotFreeEntry_internal(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotFreeEntry_internal");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    // The object is out of the list already and private to this process:
    // nothing the entry lock guards for the other processes is touched, so
    // it is freed without waiting for them (a mark it holds is given back
    // as at any other moment).
    free_entry_object(entry);
    return op.exit(success());
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

// The object starts zeroed and belongs to no list; its strings are null until a caller fills them.
FANOUT2_API DepotEntry* DepotEntryNew(void) noexcept {
    const Operation op("DepotEntryNew");
    auto* entry = static_cast<DepotEntry*>(PalMemoryCalloc(1, sizeof(DepotEntry)));
    if (entry == nullptr) return nullptr;
    entry->referenceCount = 0;
    return op.exit(entry);
}

// Unlike DepotFreeEntry_internal this takes the entry lock, so a caller must not hold it already.
// If the lock is not obtained, the entry is not freed and still belongs to the caller.
FANOUT2_API PalError DepotEntryFree(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotEntryFree");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    auto lock = op.lock(&depot->entryLock);
    if (!lock.held()) return lock.wait_result();
    free_entry_object(entry);
    (void)lock.release_quietly();
    return op.exit(success());
}

}  // extern "C"
