// The lookup of many segments under one hold of the depot lock, for the
// stream side's search of the endpoint depot: through the lookup index, or
// with one listing of the directory for the buckets it cannot serve.
#include <fanout2/depot.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_list.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "depot/depot_files.hpp"
#include "depot/depot_index.hpp"
#include "depot/depot_internal.hpp"

namespace fanout2::depot {
namespace {

// A segment still to be found, and its bucket.
struct Wanted {
    uint32_t bucket;
    uint32_t index;        // into the caller's arrays
    uint64_t fingerprint;  // what the lookup index records for its TOC file
};

// A TOC file name of the depot's form in the listing: "<bucket>.<number>.xml".
struct Listed {
    uint32_t bucket;
    int32_t number;
};

// The bucket number of a segment, as DepotFindBucket names it; false when it
// cannot be had (memory).
bool bucket_of(const char* id, const char* version, uint32_t& bucket) noexcept {
    const PalPtr<char> text(DepotFindBucket(id, version));
    if (text == nullptr) return false;
    bucket = bucket_number(text.get());
    return true;
}

// The TOC names of the depot's form in one listing of the directory; false
// when the directory cannot be listed whole.
bool list_toc_names(const Depot* depot, PalArray<Listed>& names) noexcept {
    DirGuard dir;
    if (failed(dir.open(depot->directory))) return false;
    char name[kPathCapacity];
    PalError read;
    while ((read = PalDirReadDirectory(name, dir.handle())).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        const std::string_view text(name);
        const int32_t number = toc_name_number(text);
        if (number < 0) continue;
        if (!names.push(Listed{bucket_number(text), number})) return false;
    }
    return read.code == PAL_NO_MORE_ENTRIES;
}

// The segments of one bucket still to be found: wanted[first, last).
class BucketGroup {
public:
    BucketGroup(Depot* depot, const char* const* ids, const char* const* versions, DepotEntry** found,
                const PalArray<Wanted>& wanted, uint32_t first, uint32_t last, const TocReader& reader,
                ReadBuffer& buffer) noexcept
        : depot_(depot),
          ids_(ids),
          versions_(versions),
          found_(found),
          wanted_(wanted),
          first_(first),
          last_(last),
          reader_(reader),
          buffer_(buffer) {
        for (uint32_t w = first; w < last; ++w)
            if (found_[wanted_[w].index] == nullptr) ++missing_;
    }
    uint32_t missing() const noexcept { return missing_; }
    // Some segment still missing may lie in the TOC file the index records so.
    bool wants(const BucketView& view, uint32_t number) const noexcept {
        for (uint32_t w = first_; w < last_; ++w)
            if (found_[wanted_[w].index] == nullptr && view.may_hold(number, wanted_[w].fingerprint)) return true;
        return false;
    }

    // Reads the TOC file `number` of the bucket once and hands its entry to
    // every missing segment it describes (a segment the table names twice
    // gets the same entry twice, as two lookups would give it). The read's
    // status; after kRead, `fingerprint` says which segment the file names.
    TocStatus serve(int32_t number, uint64_t& fingerprint) noexcept {
        char text[32];
        std::snprintf(text, sizeof text, "%08u.%d.xml", wanted_[first_].bucket, number);
        PathBuffer path;
        if (failed(build_file_path(path, depot_->directory, text))) {
            reader_.open_failed(PAL_INVALID_ARGUMENT, text);
            return TocStatus::kUnreadable;
        }
        const TocStatus status = read_toc_file(path.text, buffer_, reader_);
        if (status != TocStatus::kRead) return status;
        const auto id = toc_content(buffer_.data(), "id");
        const auto version = toc_content(buffer_.data(), "version");
        fingerprint = id && version ? segment_fingerprint(*id, *version) : kNoSegment;
        DepotEntry* entry = nullptr;
        bool made = false;
        for (uint32_t w = first_; w < last_; ++w) {
            const uint32_t i = wanted_[w].index;
            if (found_[i] != nullptr || !describes_segment(buffer_.data(), ids_[i], versions_[i])) continue;
            if (!made && entry_from_document(depot_, path.text, text, buffer_, reader_, entry) != LoadStatus::kLoaded)
                break;
            made = true;
            found_[i] = entry;
            --missing_;
        }
        return status;
    }

private:
    Depot* depot_;
    const char* const* ids_;
    const char* const* versions_;
    DepotEntry** found_;
    const PalArray<Wanted>& wanted_;
    uint32_t first_, last_;
    const TocReader& reader_;
    ReadBuffer& buffer_;
    uint32_t missing_ = 0;
};

// The group through the lookup index: only the files whose records may hold
// one of its segments are read. Served: true; false when no index serves
// the bucket, or it turns out wrong about a file it read (it is dropped).
bool serve_indexed(Depot* depot, BucketGroup& group, uint32_t bucket) noexcept {
    BucketView view;
    if (!index_bucket(depot, bucket, view)) return false;
    for (uint32_t n = 0; n < view.size() && group.missing() > 0; ++n) {
        if (!group.wants(view, n)) continue;
        uint64_t fingerprint = 0;
        const TocStatus status = group.serve(static_cast<int32_t>(n), fingerprint);
        if (view[n] != kReadAlways &&
            (status == TocStatus::kMissing || (status == TocStatus::kRead && fingerprint != view[n]))) {
            index_distrust(depot);
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" FANOUT2_API uint8_t DepotGetEntries(Depot* depot, uint32_t count, const char* const* ids,
                                               const char* const* versions, DepotEntry** found) noexcept {
    const Operation op("DepotGetEntries");
    if (depot == nullptr || (count > 0 && (ids == nullptr || versions == nullptr || found == nullptr))) {
        (void)op.invalid();
        if (found != nullptr)
            for (uint32_t i = 0; i < count; ++i) found[i] = nullptr;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) found[i] = nullptr;
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return 0;

    // Loaded entries first; the others are looked for in their buckets.
    PalArray<Wanted> wanted;
    bool complete = true;
    for (uint32_t i = 0; i < count && complete; ++i) {
        if (ids[i] == nullptr || versions[i] == nullptr) continue;
        found[i] = verified_loaded_entry(depot, ids[i], versions[i]);
        uint32_t bucket = 0;
        if (found[i] == nullptr)
            complete = bucket_of(ids[i], versions[i], bucket) &&
                       wanted.push(Wanted{bucket, i, segment_fingerprint(ids[i], versions[i])});
    }
    if (complete && wanted.size() > 0) {
        std::stable_sort(wanted.begin(), wanted.end(),
                         [](const Wanted& a, const Wanted& b) { return a.bucket < b.bucket; });
        const TocReader reader{op.name(), TocReader::kLookup};
        ReadBuffer buffer;
        // Bucket by bucket through the index; the buckets it cannot serve
        // are looked for in one listing, in listing order within each: every
        // file of such a bucket is read once, until its segments are all
        // found.
        bool indexed = true;
        PalArray<Listed> names;
        bool listed = false;
        const Listed* name = nullptr;
        for (uint32_t first = 0; first < wanted.size() && complete;) {
            const uint32_t bucket = wanted[first].bucket;
            uint32_t last = first;
            while (last < wanted.size() && wanted[last].bucket == bucket) ++last;
            BucketGroup group(depot, ids, versions, found, wanted, first, last, reader, buffer);
            first = last;
            if (indexed && serve_indexed(depot, group, bucket)) continue;
            indexed = false;
            if (!listed) {
                listed = true;
                complete = list_toc_names(depot, names);
                std::stable_sort(names.begin(), names.end(),
                                 [](const Listed& a, const Listed& b) { return a.bucket < b.bucket; });
                name = names.begin();
            }
            while (name != names.end() && name->bucket < bucket) ++name;
            uint64_t fingerprint = 0;
            for (; complete && name != names.end() && name->bucket == bucket && group.missing() > 0; ++name)
                (void)group.serve(name->number, fingerprint);
        }
    }
    (void)lock.release();
    return op.exit(uint8_t{1});
}
