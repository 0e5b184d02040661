// Buckets and lookup: the hash that puts a segment's files into a bucket,
// the file names built from it, and the search in the loaded entries and in
// the TOC files of one bucket.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_path.h>
#include <fanout2/pal_string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "depot/depot_files.hpp"
#include "depot/depot_index.hpp"
#include "depot/depot_internal.hpp"

// For each i the largest prime not greater than 2 to the power i + 1.
extern "C" FANOUT2_API constexpr uint32_t PowerOf2Primes[16] = {2,   3,    7,    13,   31,   61,    127,   251,
                                                                509, 1021, 2039, 4093, 8191, 16381, 32749, 65521};
extern "C" {
uint32_t TableSize = 256;
uint32_t NearestPrime = 0;
}

namespace fanout2::depot {

namespace {

PalError finish_path(PathBuffer& out, int written) noexcept {
    if (written < 0 || static_cast<std::size_t>(written) >= kPathCapacity) {
        out.text[0] = '\0';
        return PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kPathTooLongLocation);
    }
    // A path that is not in native form is left as it is; opening it fails.
    (void)PalPathLocalize(out.text);
    return success();
}

}  // namespace

PalError build_entry_path(PathBuffer& out, const char* directory, const char* bucket, int32_t collision,
                          const char* extension) noexcept {
    return finish_path(out,
                       std::snprintf(out.text, kPathCapacity, "%s/%s.%d.%s", directory, bucket, collision, extension));
}

PalError build_file_path(PathBuffer& out, const char* directory, const char* name) noexcept {
    return finish_path(out, std::snprintf(out.text, kPathCapacity, "%s/%s", directory, name));
}

namespace {

bool all_digits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool letters_or_digits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

constexpr std::size_t kBucketDigits = 8;

}  // namespace

int32_t toc_name_number(std::string_view name) noexcept {
    constexpr std::string_view kExtension = ".xml";
    if (name.size() <= kBucketDigits + 1 + kExtension.size() || name[kBucketDigits] != '.' ||
        name.substr(name.size() - kExtension.size()) != kExtension || !all_digits(name.substr(0, kBucketDigits)))
        return -1;
    const std::string_view number = name.substr(kBucketDigits + 1, name.size() - kBucketDigits - 1 - kExtension.size());
    // One spelling per number, so that names and numbers map one to one.
    if (!all_digits(number) || number.size() > 10 || (number.size() > 1 && number[0] == '0')) return -1;
    uint64_t value = 0;
    for (char c : number) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value <= 0x7FFFFFFFu ? static_cast<int32_t>(value) : -1;
}

bool is_temporary_name(std::string_view name) noexcept {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
    const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
    const auto dot = rest.rfind('.');
    return dot != std::string_view::npos && letters_or_digits(rest.substr(dot + 1)) &&
           toc_name_number(rest.substr(0, dot)) >= 0;
}

std::string_view base_name(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void data_path_of(const char* tocPath, PathBuffer& out) noexcept {
    const std::size_t n = std::strlen(tocPath);
    if (n < 3 || n >= kPathCapacity) {
        out.text[0] = '\0';
        return;
    }
    std::memcpy(out.text, tocPath, n - 3);
    std::memcpy(out.text + n - 3, "dat", 4);
}

PalError entry_files(const Depot* depot, const DepotEntry* entry, EntryFiles& files) noexcept {
    const PalError foreign = PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kForeignPathLocation);
    if (depot == nullptr || entry == nullptr || entry->tocPath == nullptr || depot->directory == nullptr)
        return foreign;
    const std::string_view name = base_name(entry->tocPath);
    if (toc_name_number(name) < 0 || name.size() >= kPathCapacity) return foreign;
    // The name, put in the handle's directory, must give the entry's path
    // back: the file lies directly inside that directory.
    char copy[kPathCapacity];
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    if (failed(build_file_path(files.toc, depot->directory, copy)) || std::strcmp(files.toc.text, entry->tocPath) != 0)
        return foreign;
    data_path_of(files.toc.text, files.data);
    return success();
}

namespace {

// The collision numbers of a bucket's TOC files, gathered while its names
// are listed: the caller's list of used numbers, and the lowest free one
// for an addition. When the list cannot grow it is destroyed: a number
// missing from it would look free, and a new segment would replace that
// file, so the addition fails instead.
class CollisionNumbers {
public:
    // `used` NULL: no list; `free` false: no lowest free number.
    CollisionNumbers(PalList1** used, bool free) noexcept : used_(used), free_(free) {
        if (used_ != nullptr && PalList1Create(used_, 64, 64) != 0) *used_ = nullptr;
    }
    bool wanted() const noexcept { return used_ != nullptr || free_; }
    bool made() const noexcept { return used_ == nullptr || *used_ != nullptr; }
    void add(int32_t number) noexcept {
        if (free_ && !numbers_.push(number)) lost_ = true;
        if (used_ == nullptr || *used_ == nullptr) return;
        if (PalList1Add(used_, reinterpret_cast<void*>(static_cast<intptr_t>(number))) < 0) PalList1Destroy(used_);
    }
    // The numbers are unknown (the directory could not be listed).
    void drop() noexcept {
        if (used_ != nullptr) PalList1Destroy(used_);
        lost_ = true;
    }
    // The lowest number not added, counting from 0; -1 when not known.
    int32_t lowest_free() noexcept {
        if (!free_ || lost_ || !made()) return -1;
        std::sort(numbers_.begin(), numbers_.end());
        int32_t candidate = 0;
        for (const int32_t n : numbers_) {
            if (n > candidate) break;
            if (n == candidate) ++candidate;
        }
        return candidate;
    }

private:
    PalList1** used_;
    bool free_;
    PalArray<int32_t> numbers_;
    bool lost_ = false;
};

// The search of one bucket's TOC files for a segment, file by file until it
// is found.
class BucketSearch {
public:
    BucketSearch(Depot* depot, const char* id, const char* version, const TocReader& reader) noexcept
        : depot_(depot), id_(id), version_(version), reader_(reader) {}
    bool searching() const noexcept { return found_ == nullptr; }
    DepotEntry* found() const noexcept { return found_; }
    // Sure of the answer: found, or every file of the bucket was read.
    bool decided() const noexcept { return found_ != nullptr || !unsure_; }

    // Reads the TOC file `name` of the bucket. A file that is not the
    // segment's (another segment's, damaged, gone meanwhile) is passed over;
    // one that cannot be read leaves the answer open.
    LoadStatus try_file(const char* name) noexcept {
        PathBuffer path;
        const PalError built = build_file_path(path, depot_->directory, name);
        if (failed(built)) {
            reader_.open_failed(built.code, name);
            unsure_ = true;
            return LoadStatus::kUnreadable;
        }
        const LoadStatus status = load_toc_file(depot_, path.text, name, buffer_, reader_, id_, version_, found_);
        if (status == LoadStatus::kUnreadable) unsure_ = true;
        return status;
    }
    // After kOther: the fingerprint of the segment the file names.
    uint64_t other_fingerprint() noexcept {
        const auto id = toc_content(buffer_.data(), "id");
        const auto version = toc_content(buffer_.data(), "version");
        return id && version ? segment_fingerprint(*id, *version) : kNoSegment;
    }

private:
    Depot* depot_;
    const char* id_;
    const char* version_;
    const TocReader& reader_;
    ReadBuffer buffer_;
    DepotEntry* found_ = nullptr;
    bool unsure_ = false;  // a file of the bucket could not be read: it may be the segment's
};

// The search of one bucket through the index: only the TOC files whose
// records may hold the segment are read, lowest number first. False when
// the index turns out wrong about a file it read (the caller drops it and
// lists the directory).
bool search_indexed(const BucketView& view, const char* bucketText, uint64_t fingerprint,
                    BucketSearch& search) noexcept {
    for (uint32_t n = 0; n < view.size() && search.searching(); ++n) {
        if (!view.may_hold(n, fingerprint)) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%s.%u.xml", bucketText, n);
        const LoadStatus status = search.try_file(name);
        if (view[n] == kReadAlways) continue;
        if (status == LoadStatus::kMissing || (status == LoadStatus::kOther && search.other_fingerprint() != view[n]))
            return false;
    }
    return true;
}

}  // namespace

DepotEntry* verified_loaded_entry(Depot* depot, const char* id, const char* version) noexcept {
    const int32_t index = DepotFindEntryIndex(depot, id, version);
    if (index < 0) return nullptr;
    auto* loaded = static_cast<DepotEntry*>(PalList1Access(&depot->entries, index));
    if (loaded == nullptr || DepotVerifyEntry_internal(depot, loaded)) return loaded;
    take_out_of_list(depot, loaded);
    (void)DepotFreeEntry_internal(depot, loaded);
    return nullptr;
}

DepotEntry* lookup_entry(Depot* depot, const char* id, const char* version, PalList1** used, bool& decided,
                         int32_t* freeNumber) noexcept {
    const Operation op("DepotGetEntry_internal");
    const TocReader reader{op.name(), TocReader::kLookup};
    decided = false;
    if (used != nullptr) *used = nullptr;
    if (freeNumber != nullptr) *freeNumber = -1;
    if (depot == nullptr || id == nullptr || version == nullptr) return nullptr;

    if (DepotEntry* loaded = verified_loaded_entry(depot, id, version)) {
        decided = true;
        return loaded;
    }
    const PalPtr<char> bucket(DepotFindBucket(id, version));
    if (bucket == nullptr) return nullptr;
    const std::string_view bucketText(bucket.get());

    // The index names the files that may hold the segment.
    {
        BucketView view;
        if (index_bucket(depot, bucket_number(bucketText), view)) {
            BucketSearch search(depot, id, version, reader);
            if (search_indexed(view, bucket.get(), segment_fingerprint(id, version), search)) {
                CollisionNumbers numbers(used, false);
                if (!numbers.made()) return nullptr;
                for (uint32_t n = 0; n < view.size(); ++n)
                    if (view[n] != kNumberFree) numbers.add(static_cast<int32_t>(n));
                if (freeNumber != nullptr) *freeNumber = view.lowest_free();
                decided = search.decided();
                return op.exit(search.found());
            }
            index_distrust(depot);
        }
    }

    CollisionNumbers numbers(used, freeNumber != nullptr);
    if (!numbers.made()) return nullptr;
    DirGuard dir;
    if (failed(dir.open(depot->directory))) {
        // The bucket's numbers are unknown: an empty list would offer a
        // number in use to a new segment.
        numbers.drop();
        return nullptr;
    }

    // One listing serves both: the search stops reading files once the
    // segment is found, the collection goes on to the end of the listing.
    BucketSearch search(depot, id, version, reader);
    char name[kPathCapacity];
    while (PalDirReadDirectory(name, dir.handle()).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        const std::string_view entryName(name);
        const int32_t number = toc_name_number(entryName);
        if (number < 0 || entryName.substr(0, bucketText.size()) != bucketText) continue;
        numbers.add(number);
        if (search.searching()) (void)search.try_file(name);
        if (!search.searching() && !numbers.wanted()) break;
    }

    const PalError closed = dir.close();
    if (failed(closed)) op.note(1, "error %d closing directory handle\n", closed.code);
    if (freeNumber != nullptr) *freeNumber = numbers.lowest_free();
    decided = search.decided();
    return op.exit(search.found());
}

extern "C" FANOUT2_API DepotEntry* DepotGetEntry_internal(Depot* depot, const char* id, const char* version,
                                                          PalList1** used) noexcept {
    bool decided = false;
    return lookup_entry(depot, id, version, used, decided);
}

namespace {

// The hash of the texts one after the other: for each byte h ^= byte, then
// h is rotated left by 5 bits.
uint32_t hash_of(std::initializer_list<std::string_view> parts) noexcept {
    uint32_t h = 0;
    for (const std::string_view part : parts)
        for (const char c : part) {
            h ^= static_cast<unsigned char>(c);
            h = (h << 5) | (h >> 27);
        }
    return h;
}

// The bucket of a hash; the bucket count is chosen first when it is 0 or
// above TableSize.
uint32_t bucket_of_hash(uint32_t h) noexcept {
    if (NearestPrime == 0 || NearestPrime > TableSize) {
        for (int i = 15; i >= 1; --i) {
            if (PowerOf2Primes[i] < TableSize) {
                NearestPrime = PowerOf2Primes[i];
                break;
            }
        }
    }
    // With no bucket count (TableSize of 3 or less) everything is bucket 0.
    return NearestPrime != 0 ? h % NearestPrime : 0;
}

}  // namespace

uint32_t hash_bucket(const char* text) noexcept { return bucket_of_hash(hash_of({text != nullptr ? text : ""})); }

uint32_t hash_segment(const char* id, const char* version) noexcept {
    return bucket_of_hash(hash_of({id != nullptr ? id : "", version != nullptr ? version : ""}));
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotHashFunction(const char* text, uint32_t* bucket) noexcept {
    const Operation op("DepotHashFunction");
    if (bucket == nullptr) return op.invalid();
    *bucket = hash_bucket(text);
    return op.exit(success());
}

FANOUT2_API char* DepotFindBucket(const char* id, const char* version) noexcept {
    const Operation op("DepotFindBucket");
    const uint32_t idLength = PalStringLen(id);
    const uint32_t versionLength = PalStringLen(version);
    auto* joined = static_cast<char*>(PalMemoryMalloc(idLength + versionLength + 1));
    if (joined == nullptr) return nullptr;
    if (idLength > 0) std::memcpy(joined, id, idLength);
    if (versionLength > 0) std::memcpy(joined + idLength, version, versionLength);
    joined[idLength + versionLength] = '\0';

    uint32_t bucket = 0;
    const PalError hashed = DepotHashFunction(joined, &bucket);
    PalMemoryFree(joined);
    if (failed(hashed)) return nullptr;
    auto* text = static_cast<char*>(PalMemoryMalloc(9));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 9, "%08u", bucket);
    return op.exit(text);
}

FANOUT2_API int32_t DepotFindEntryIndex(Depot* depot, const char* id, const char* version) noexcept {
    const Operation op("DepotFindEntryIndex");
    if (depot == nullptr) return -1;
    ListWalk walk(&depot->entries);
    if (failed(walk.made())) {
        op.fail("Error %d(%d) obtaining lock\n", walk.made().code, walk.made().nativeError);
        return -1;
    }
    int32_t answer = -1;
    int32_t descriptor = -1;
    void* value = nullptr;
    while (walk.next(descriptor, value)) {
        const auto* entry = static_cast<const DepotEntry*>(value);
        if (PalStringCmp(entry->id, id) == 0 && PalStringCmp(entry->version, version) == 0) {
            answer = descriptor;
            break;
        }
    }
    if (walk.failed()) return -1;
    return op.exit(answer);
}

FANOUT2_API DepotEntry* DepotGetEntry(Depot* depot, const char* id, const char* version) noexcept {
    const Operation op("DepotGetEntry");
    if (depot == nullptr) {
        (void)op.invalid();
        return nullptr;
    }
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return nullptr;
    DepotEntry* entry = DepotGetEntry_internal(depot, id, version, nullptr);
    (void)lock.release();
    return op.exit(entry);
}

}  // extern "C"
