// The lookup index of a depot directory: for every TOC file name of the
// depot's form, which segment its document names, so that a lookup opens
// only the TOC files that may hold its segment instead of listing the
// directory (docs/depot.md, "The lookup index", gives the layout and why an
// index that says it is current is exact).
//
// The index is a cache file beside the lock files. It is used only while
// the directory's stamp (its identity and change times) is the one the
// index records: every change of the directory's names sets both of its
// times to the current time, and this library stamps the directory with a
// modification time two seconds in the past after each change it made to a
// current index, under the entry lock, under which every process makes and
// removes TOC files. A change of any other process therefore leaves a stamp
// no index holds, and the index is made again from a listing.
#pragma once

#include <fanout2/depot.h>

#include <cstdint>
#include <string_view>

#include "depot/depot_internal.hpp"

namespace fanout2::depot {

// What the index records for one collision number of a bucket.
inline constexpr uint64_t kNumberFree = 0;  // no TOC file has the number
inline constexpr uint64_t kReadAlways = 1;  // a TOC file whose segment is not known (unreadable, not a
                                            // regular file): every lookup of the bucket reads it
inline constexpr uint64_t kNoSegment = 2;   // a TOC file whose document names no segment
// Any other value: the fingerprint of the segment the document names.
uint64_t segment_fingerprint(std::string_view id, std::string_view version) noexcept;

// The bucket number of an eight-digit bucket text, or of a TOC file name
// of the depot's form.
uint32_t bucket_number(std::string_view text) noexcept;

// One bucket's collision numbers as the index records them.
class BucketView {
public:
    BucketView() noexcept = default;
    BucketView(const BucketView&) = delete;
    BucketView& operator=(const BucketView&) = delete;
    ~BucketView();

    uint32_t size() const noexcept { return size_; }
    uint64_t operator[](uint32_t n) const noexcept { return records_[n]; }
    // The record says the file may hold the segment of `fingerprint`.
    bool may_hold(uint32_t n, uint64_t fingerprint) const noexcept {
        return records_[n] == fingerprint || records_[n] == kReadAlways;
    }
    // The lowest number no TOC file of the bucket has.
    int32_t lowest_free() const noexcept;

    // For the index: room for `count` records (false without memory).
    [[nodiscard]] bool reserve(uint32_t count) noexcept;
    uint64_t* data() noexcept { return records_; }

private:
    uint64_t* records_ = nullptr;
    uint32_t size_ = 0;
};

// The index state of a handle (Depot.index): made by DepotNew, which
// remembers the working directory of the lock files; freed by DepotFree.
// NULL (no memory, no working directory) means the handle lists.
DepotIndex* index_new() noexcept;
void index_free(DepotIndex* index) noexcept;

// Caller: the depot lock. The records of `bucket` from an index that is
// current, made current first when it is not (under the entry lock, which
// this takes for the check and for making it). False when no index can
// serve the bucket: the caller lists the directory.
[[nodiscard]] bool index_bucket(Depot* depot, uint32_t bucket, BucketView& view) noexcept;

// Without any lock, a hint only: false when the index, as it reads now,
// says that no TOC file of the directory holds the segment (an addition
// then makes its files before taking the locks); true otherwise.
bool index_may_hold(Depot* depot, const char* id, const char* version) noexcept;

// Caller: the depot lock. A lookup found the index wrong (a TOC file it
// records is gone, or names another segment than recorded, which only a
// writer that changes a document in place to another segment's can do):
// the index is dropped and made again at its next use.
void index_distrust(Depot* depot) noexcept;

// For a walk that removes every segment (a forced purge), under the depot
// lock: the first change of the walk drops the index instead of recording
// it, and the changes after it are not recorded (the index is made again,
// of what is left, at its next use).
class IndexDropOnChange {
public:
    // `active` false: nothing changes.
    IndexDropOnChange(Depot* depot, bool active) noexcept;
    ~IndexDropOnChange();
    IndexDropOnChange(const IndexDropOnChange&) = delete;
    IndexDropOnChange& operator=(const IndexDropOnChange&) = delete;

private:
    DepotIndex* index_;
};

// A change of the depot directory's names, made under the entry lock: from
// construction to destruction the caller holds the entry lock and makes the
// changes, telling the TOC file names it made and removed. If the index was
// current when the change began, it records them and the directory is
// stamped again on the way out; otherwise the index stays as it is (not
// current). Changes nest: the outermost one records and stamps.
class DirectoryChange {
public:
    explicit DirectoryChange(Depot* depot) noexcept;
    ~DirectoryChange();
    DirectoryChange(const DirectoryChange&) = delete;
    DirectoryChange& operator=(const DirectoryChange&) = delete;

    // A TOC file named `name` (its last path component) was made for the
    // segment of `fingerprint`, or removed.
    void made(std::string_view name, uint64_t fingerprint) noexcept;
    void removed(std::string_view name) noexcept;

private:
    DepotIndex* index_;
    const Depot* depot_;
};

}  // namespace fanout2::depot
