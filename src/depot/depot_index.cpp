// The lookup index of a depot directory (depot_index.hpp): the cache file,
// its check against the directory's stamp, its making from a listing, and
// the records of the changes this library makes.
#include "depot/depot_index.hpp"

#include <fanout2/pal_dir.h>
#include <fanout2/pal_memory.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "depot/depot_files.hpp"
#include "depot/depot_lock.hpp"
#include "pal/cache_file.hpp"

namespace fanout2::depot {

namespace {

// The file: a header, a table of one slot per bucket number below
// kTableBuckets, and the buckets' arrays of records, one per collision
// number. The table lies in a sparse region: slots of empty buckets are
// never written and read as zeros.
constexpr char kMagic[8] = {'F', '2', 'D', 'E', 'P', 'I', 'D', 'X'};
constexpr uint32_t kFormat = 1;
constexpr uint32_t kByteOrder = 0x01020304;

struct Header {
    char magic[8];
    uint32_t format;
    uint32_t byteOrder;    // written in this machine's order: another order reads as not current
    char boot[40];         // the boot that wrote it (after a crash of the system the file may
                           // not agree with the directory the disk kept)
    pal::FileStamp stamp;  // the directory's stamp the records describe
    uint64_t end;          // the first byte after the last array
    uint64_t sum;          // of the bytes before it
};
static_assert(offsetof(Header, sum) == 112);

struct Slot {
    uint64_t offset;    // of the array; 0: no TOC file in the bucket
    uint32_t capacity;  // records the array has room for; kUnindexed: not indexed
    uint32_t length;    // 1 + the highest number recorded
};
static_assert(sizeof(Slot) == 16);

constexpr uint64_t kTableOffset = 4096;
constexpr uint32_t kTableBuckets = 65536;
constexpr uint64_t kArraysOffset = kTableOffset + uint64_t{kTableBuckets} * sizeof(Slot);
// A bucket holding a collision number this high is not indexed (its
// lookups list): the numbers of a bucket are its array's positions.
constexpr uint32_t kMaxNumbers = 65536;
constexpr uint32_t kUnindexed = UINT32_MAX;
constexpr uint32_t kMinCapacity = 8;
// How far in the past the stamp puts the directory's modification time:
// more than the coarsest time granularity of a file system, so that the
// time any later change sets differs from it.
constexpr int64_t kStampLag = 2;
// Changes recorded by one DirectoryChange (one addition or removal makes
// one); more leave the index not current.
constexpr uint32_t kPendingRecords = 8;

uint64_t fnv1a(const void* data, std::size_t size, uint64_t h = 14695981039346656037ull) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

uint64_t header_sum(const Header& h) noexcept { return fnv1a(&h, offsetof(Header, sum)); }

uint32_t capacity_for(uint32_t length) noexcept {
    uint32_t capacity = kMinCapacity;
    while (capacity < length) capacity *= 2;
    return capacity;
}

struct Pending {
    uint32_t bucket;
    uint32_t number;
    uint64_t value;
};

// A record of a listed TOC file while the index is made.
struct Listed {
    uint32_t bucket;
    uint32_t number;  // may be kMaxNumbers or more: the bucket is then not indexed
    uint64_t value;
};

bool permission_refused(const PalError& e) noexcept {
    return e.code == PAL_SYSTEM_ERROR && (e.nativeError == EPERM || e.nativeError == EACCES || e.nativeError == EROFS);
}

}  // namespace

}  // namespace fanout2::depot

// The handle's index state (opaque in depot.h).
struct DepotIndex {
    fanout2::pal::BaseDirectory base;  // the working directory of the lock files
    fanout2::pal::CacheFile file;      // the index of the directory below, once opened
    uint64_t device = 0;
    uint64_t inode = 0;
    bool refused = false;             // the directory cannot be stamped by this process: its lookups list
    bool dropOnChange = false;        // a walk that removes every segment: the first change drops the index
    bool dropped = false;             // dropped by this walk: its changes are not recorded
    fanout2::depot::Header header{};  // as last found current or written
    // The change in progress (DirectoryChange).
    int depth = 0;
    bool changeCurrent = false;
    bool changeLost = false;
    uint32_t pendingCount = 0;
    fanout2::depot::Pending pending[fanout2::depot::kPendingRecords]{};
};

namespace fanout2::depot {

uint64_t segment_fingerprint(std::string_view id, std::string_view version) noexcept {
    const char separator = '\0';  // no text holds it: "S1" + "2" is not "S12" + ""
    uint64_t h = fnv1a(id.data(), id.size());
    h = fnv1a(&separator, 1, h);
    h = fnv1a(version.data(), version.size(), h);
    // Mixed once more so that the low bits depend on every byte.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h > kNoSegment ? h : h + kNoSegment + 1;
}

uint32_t bucket_number(std::string_view text) noexcept {
    uint32_t bucket = 0;
    for (std::size_t i = 0; i < 8 && i < text.size(); ++i) bucket = bucket * 10 + static_cast<uint32_t>(text[i] - '0');
    return bucket;
}

BucketView::~BucketView() { PalMemoryFree(records_); }

bool BucketView::reserve(uint32_t count) noexcept {
    PalMemoryFree(records_);
    records_ = nullptr;
    size_ = 0;
    if (count == 0) return true;
    records_ = static_cast<uint64_t*>(PalMemoryMalloc(count * static_cast<uint32_t>(sizeof(uint64_t))));
    if (records_ == nullptr) return false;
    size_ = count;
    return true;
}

int32_t BucketView::lowest_free() const noexcept {
    for (uint32_t n = 0; n < size_; ++n)
        if (records_[n] == kNumberFree) return static_cast<int32_t>(n);
    return static_cast<int32_t>(size_);
}

namespace {

// The directory's stamp now, and the index file of that directory open.
bool open_for(DepotIndex* ix, const Depot* depot, pal::FileStamp& now) noexcept {
    if (depot->directory == nullptr || failed(pal::file_stamp(depot->directory, now))) return false;
    if (ix->file.is_open() && ix->device == now.device && ix->inode == now.inode) return !ix->refused;
    ix->file.close();
    if (ix->device != now.device || ix->inode != now.inode) ix->refused = false;
    ix->device = now.device;
    ix->inode = now.inode;
    char name[64];
    std::snprintf(name, sizeof name, "depot.%llu.%llu.index", static_cast<unsigned long long>(now.device),
                  static_cast<unsigned long long>(now.inode));
    return !ix->refused && !failed(ix->file.open_in(ix->base, name));
}

bool read_exact(DepotIndex* ix, uint64_t offset, void* buffer, uint32_t size) noexcept {
    uint32_t got = 0;
    return !failed(ix->file.read_at(offset, buffer, size, got)) && got == size;
}

// The open index file records the directory as its stamp `now` says.
bool records(DepotIndex* ix, const pal::FileStamp& now) noexcept {
    Header h{};
    if (!read_exact(ix, 0, &h, sizeof h)) return false;
    const char* boot = pal::boot_identity();
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.format != kFormat || h.byteOrder != kByteOrder ||
        h.sum != header_sum(h) || boot[0] == '\0' || std::strncmp(h.boot, boot, sizeof h.boot) != 0 ||
        !(h.stamp == now) || now.times_equal() || h.end < kArraysOffset)
        return false;
    ix->header = h;
    return true;
}

// The index records the directory as it is now.
bool current(DepotIndex* ix, const Depot* depot) noexcept {
    pal::FileStamp now;
    if (!open_for(ix, depot, now)) return false;
    if (records(ix, now)) return true;
    // Another process may have removed the file and made a new one: this
    // process must not go on with the old one.
    if (!ix->file.removed()) return false;
    ix->file.close();
    return open_for(ix, depot, now) && records(ix, now);
}

// Stamps the directory and writes the header that records the stamp: the
// records written before describe the directory from now on.
bool stamp(DepotIndex* ix, const Depot* depot, uint64_t end) noexcept {
    struct timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const PalError set = pal::set_modification_time(depot->directory, now.tv_sec - kStampLag, now.tv_nsec);
    if (failed(set)) {
        if (permission_refused(set)) ix->refused = true;
        return false;
    }
    pal::FileStamp s;
    if (failed(pal::file_stamp(depot->directory, s)) || s.device != ix->device || s.inode != ix->inode) return false;
    // A file system that keeps one time for both cannot tell this stamp
    // from a change.
    if (s.times_equal()) {
        ix->refused = true;
        return false;
    }
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.format = kFormat;
    h.byteOrder = kByteOrder;
    std::strncpy(h.boot, pal::boot_identity(), sizeof h.boot - 1);
    h.stamp = s;
    h.end = end;
    h.sum = header_sum(h);
    if (failed(ix->file.write_at(0, &h, sizeof h))) return false;
    ix->header = h;
    return true;
}

uint64_t slot_offset(uint32_t bucket) noexcept { return kTableOffset + uint64_t{bucket} * sizeof(Slot); }

bool read_slot(DepotIndex* ix, uint32_t bucket, Slot& slot) noexcept {
    slot = Slot{};
    uint32_t got = 0;
    // A slot past the end of a short file reads as an empty bucket.
    if (failed(ix->file.read_at(slot_offset(bucket), &slot, sizeof slot, got))) return false;
    if (got != sizeof slot) slot = Slot{};
    // Only arrays inside the written part count.
    return slot.capacity == kUnindexed || slot.offset == 0 ||
           (slot.length <= slot.capacity && slot.capacity <= kMaxNumbers && slot.offset >= kArraysOffset &&
            slot.offset + uint64_t{slot.capacity} * sizeof(uint64_t) <= ix->header.end);
}

bool write_slot(DepotIndex* ix, uint32_t bucket, const Slot& slot) noexcept {
    return !failed(ix->file.write_at(slot_offset(bucket), &slot, sizeof slot));
}

bool read_records(DepotIndex* ix, const Slot& slot, BucketView& view) noexcept {
    if (!view.reserve(slot.offset == 0 ? 0 : slot.length)) return false;
    return view.size() == 0 ||
           read_exact(ix, slot.offset, view.data(), view.size() * static_cast<uint32_t>(sizeof(uint64_t)));
}

// Writes one record; an array that is too small moves to the end of the
// file with twice its room (the old one is left: the file is made anew,
// compact, whenever the index is made again).
bool apply(DepotIndex* ix, const Pending& p) noexcept {
    Slot slot;
    if (!read_slot(ix, p.bucket, slot)) return false;
    if (slot.capacity == kUnindexed) return true;
    if (p.number >= kMaxNumbers) return write_slot(ix, p.bucket, Slot{0, kUnindexed, 0});
    const uint32_t length = slot.offset == 0 ? 0 : slot.length;
    if (p.value == kNumberFree && p.number >= length) return true;
    if (slot.offset != 0 && p.number < slot.capacity) {
        if (failed(ix->file.write_at(slot.offset + uint64_t{p.number} * sizeof(uint64_t), &p.value, sizeof p.value)))
            return false;
        if (p.number < length) return true;
        slot.length = p.number + 1;
        return write_slot(ix, p.bucket, slot);
    }
    BucketView moved;
    const uint32_t newLength = std::max(length, p.number + 1);
    const uint32_t capacity = capacity_for(newLength);
    if (!moved.reserve(newLength)) return false;
    std::memset(moved.data(), 0, newLength * sizeof(uint64_t));
    if (length > 0 && !read_exact(ix, slot.offset, moved.data(), length * static_cast<uint32_t>(sizeof(uint64_t))))
        return false;
    moved.data()[p.number] = p.value;
    const uint64_t at = ix->header.end;
    if (failed(ix->file.write_at(at, moved.data(), newLength * static_cast<uint32_t>(sizeof(uint64_t))))) return false;
    ix->header.end = at + uint64_t{capacity} * sizeof(uint64_t);
    return write_slot(ix, p.bucket, Slot{at, capacity, newLength});
}

// What the index records for the TOC file `name` of the directory: the
// fingerprint of the segment its document names, kNoSegment, or
// kReadAlways; `gone` when it is not there any more.
uint64_t record_of(const Depot* depot, const char* name, ReadBuffer& buffer, bool& gone) noexcept {
    gone = false;
    PathBuffer path;
    if (failed(build_file_path(path, depot->directory, name))) return kReadAlways;
    pal::CacheFile file;
    int64_t size = 0;
    const PalError opened = file.open_for_reading(path.text, size);
    if (failed(opened)) {
        gone = opened.code == PAL_SYSTEM_ERROR && opened.nativeError == ENOENT;
        return kReadAlways;
    }
    if (size < 0 || size > static_cast<int64_t>(kMaxTocSize)) return kReadAlways;
    const auto length = static_cast<uint32_t>(size);
    uint32_t got = 0;
    if (!buffer.reserve(length + 1) || failed(file.read_at(0, buffer.data(), length, got))) return kReadAlways;
    buffer.data()[got] = '\0';
    const auto id = toc_content(buffer.data(), "id");
    const auto version = toc_content(buffer.data(), "version");
    return id && version ? segment_fingerprint(*id, *version) : kNoSegment;
}

// Makes the index anew from a listing of the directory, reading every TOC
// file. Caller: the depot lock and the entry lock (no TOC file is made,
// removed or written meanwhile).
bool rebuild(DepotIndex* ix, const Depot* depot) noexcept {
    PalArray<Listed> listed;
    {
        DirGuard dir;
        if (failed(dir.open(depot->directory))) return false;
        ReadBuffer buffer;
        char name[kPathCapacity];
        PalError read;
        while ((read = PalDirReadDirectory(name, dir.handle())).code == PAL_SUCCESS) {
            name[kPathCapacity - 1] = '\0';
            const int32_t number = toc_name_number(name);
            const uint32_t bucket = bucket_number(name);
            if (number < 0 || bucket >= kTableBuckets) continue;
            bool gone = false;
            const auto n = static_cast<uint32_t>(number);
            const uint64_t value = n < kMaxNumbers ? record_of(depot, name, buffer, gone) : kReadAlways;
            if (!gone && !listed.push(Listed{bucket, n, value})) return false;
        }
        if (read.code != PAL_NO_MORE_ENTRIES) return false;
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        return a.bucket != b.bucket ? a.bucket < b.bucket : a.number < b.number;
    });
    // Emptied first: a file left half-written by a failure is not current.
    if (failed(ix->file.set_size(0)) || failed(ix->file.set_size(kArraysOffset))) return false;
    uint64_t end = kArraysOffset;
    for (uint32_t first = 0; first < listed.size();) {
        const uint32_t bucket = listed[first].bucket;
        uint32_t last = first;
        while (last < listed.size() && listed[last].bucket == bucket) ++last;
        const uint32_t length = listed[last - 1].number + 1;
        if (length > kMaxNumbers) {
            if (!write_slot(ix, bucket, Slot{0, kUnindexed, 0})) return false;
        } else {
            BucketView records;
            if (!records.reserve(length)) return false;
            std::memset(records.data(), 0, length * sizeof(uint64_t));
            for (uint32_t i = first; i < last; ++i) records.data()[listed[i].number] = listed[i].value;
            const uint32_t capacity = capacity_for(length);
            if (failed(ix->file.write_at(end, records.data(), length * static_cast<uint32_t>(sizeof(uint64_t)))) ||
                !write_slot(ix, bucket, Slot{end, capacity, length}))
                return false;
            end += uint64_t{capacity} * sizeof(uint64_t);
        }
        first = last;
    }
    return stamp(ix, depot, end);
}

}  // namespace

DepotIndex* index_new() noexcept {
    void* memory = PalMemoryMalloc(sizeof(DepotIndex));
    if (memory == nullptr) return nullptr;
    auto* ix = new (memory) DepotIndex();
    if (failed(ix->base.open("."))) {
        index_free(ix);
        return nullptr;
    }
    return ix;
}

void index_free(DepotIndex* index) noexcept {
    if (index == nullptr) return;
    index->~DepotIndex();
    PalMemoryFree(index);
}

bool index_bucket(Depot* depot, uint32_t bucket, BucketView& view) noexcept {
    DepotIndex* ix = depot->index;
    if (ix == nullptr || bucket >= kTableBuckets) return false;
    if (!current(ix, depot)) {
        if (ix->refused) return false;
        // A process that holds the entry lock may be between a change of
        // the directory and its stamp: the index is looked at again under
        // that lock, and made anew when it is still not current.
        LockGuard lock = LockGuard::take(&depot->entryLock);
        if (!lock.held()) return false;
        if (!current(ix, depot) && (ix->refused || !rebuild(ix, depot))) return false;
    }
    Slot slot;
    return read_slot(ix, bucket, slot) && slot.capacity != kUnindexed && read_records(ix, slot, view);
}

bool index_may_hold(Depot* depot, const char* id, const char* version) noexcept {
    DepotIndex* ix = depot->index;
    const uint32_t bucket = hash_segment(id, version);
    pal::FileStamp now;
    if (ix == nullptr || bucket >= kTableBuckets || !open_for(ix, depot, now) || !records(ix, now)) return true;
    Slot slot;
    BucketView view;
    if (!read_slot(ix, bucket, slot) || slot.capacity == kUnindexed || !read_records(ix, slot, view)) return true;
    const uint64_t fingerprint = segment_fingerprint(id, version);
    for (uint32_t n = 0; n < view.size(); ++n)
        if (view.may_hold(n, fingerprint)) return true;
    return false;
}

IndexDropOnChange::IndexDropOnChange(Depot* depot, bool active) noexcept : index_(active ? depot->index : nullptr) {
    if (index_ != nullptr) index_->dropOnChange = true;
}

IndexDropOnChange::~IndexDropOnChange() {
    if (index_ == nullptr) return;
    index_->dropOnChange = false;
    index_->dropped = false;
}

void index_distrust(Depot* depot) noexcept {
    DepotIndex* ix = depot->index;
    if (ix == nullptr || !ix->file.is_open()) return;
    // Under the entry lock, so that no change begun on the index as current
    // stamps it again afterwards.
    LockGuard lock = LockGuard::take(&depot->entryLock);
    if (!lock.held()) return;
    const Header none{};
    (void)ix->file.write_at(0, &none, sizeof none);
}

DirectoryChange::DirectoryChange(Depot* depot) noexcept : index_(depot->index), depot_(depot) {
    if (index_ == nullptr || index_->depth++ > 0) return;
    index_->pendingCount = 0;
    index_->changeLost = false;
    index_->changeCurrent = false;
    if (index_->dropped) return;
    if (index_->dropOnChange) {
        // Under the entry lock, as index_distrust writes it.
        const Header none{};
        index_->dropped = !index_->file.is_open() || !failed(index_->file.write_at(0, &none, sizeof none));
        if (index_->dropped) return;
    }
    index_->changeCurrent = current(index_, depot);
}

DirectoryChange::~DirectoryChange() {
    if (index_ == nullptr || --index_->depth > 0 || !index_->changeCurrent || index_->changeLost) return;
    for (uint32_t i = 0; i < index_->pendingCount; ++i)
        if (!apply(index_, index_->pending[i])) return;
    (void)stamp(index_, depot_, index_->header.end);
}

void DirectoryChange::made(std::string_view name, uint64_t fingerprint) noexcept {
    if (index_ == nullptr || !index_->changeCurrent) return;
    const int32_t number = toc_name_number(name);
    const uint32_t bucket = bucket_number(name);
    if (number < 0 || bucket >= kTableBuckets) return;
    if (index_->pendingCount == kPendingRecords) {
        index_->changeLost = true;
        return;
    }
    index_->pending[index_->pendingCount++] = Pending{bucket, static_cast<uint32_t>(number), fingerprint};
}

void DirectoryChange::removed(std::string_view name) noexcept { made(name, kNumberFree); }

}  // namespace fanout2::depot
