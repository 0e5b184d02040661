// The lookup of many segments under one hold of the depot lock with one
// listing of the directory, for the stream side's search of the endpoint
// depot: a table of 1000 segments costs one listing, not a thousand.
#include <fanout2/depot.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_list.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"

namespace fanout2::depot {
namespace {

// A segment still to be found, and its bucket.
struct Wanted {
    uint32_t bucket;
    uint32_t index;  // into the caller's arrays
};

// A TOC file name of the depot's form in the listing: "<bucket>.<number>.xml".
struct Listed {
    uint32_t bucket;
    int32_t number;
};

// The bucket number of a segment, as DepotFindBucket names it; false when it
// cannot be had (memory).
bool bucket_of(const char *id, const char *version, uint32_t &bucket) noexcept {
    const PalPtr<char> text(DepotFindBucket(id, version));
    if (text == nullptr) return false;
    bucket = 0;
    for (const char *p = text.get(); *p != '\0'; ++p) bucket = bucket * 10 + static_cast<uint32_t>(*p - '0');
    return true;
}

// The TOC names of the depot's form in one listing of the directory; false
// when the directory cannot be listed whole.
bool list_toc_names(const Depot *depot, PalArray<Listed> &names) noexcept {
    DirGuard dir;
    if (failed(dir.open(depot->directory))) return false;
    char name[kPathCapacity];
    PalError read;
    while ((read = PalDirReadDirectory(name, dir.handle())).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        const std::string_view text(name);
        const int32_t number = toc_name_number(text);
        if (number < 0) continue;
        uint32_t bucket = 0;
        for (char c : text.substr(0, 8)) bucket = bucket * 10 + static_cast<uint32_t>(c - '0');
        if (!names.push(Listed{bucket, number})) return false;
    }
    return read.code == PAL_NO_MORE_ENTRIES;
}

}  // namespace

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" FANOUT2_API uint8_t DepotGetEntries(Depot *depot, uint32_t count, const char *const *ids,
                                               const char *const *versions, DepotEntry **found) noexcept {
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
        if (found[i] == nullptr) complete = bucket_of(ids[i], versions[i], bucket) && wanted.push(Wanted{bucket, i});
    }
    PalArray<Listed> names;
    if (complete && wanted.size() > 0) complete = list_toc_names(depot, names);
    if (complete && wanted.size() > 0) {
        // Bucket by bucket, in listing order within each: every file of a
        // bucket is read once, until its segments are all found.
        std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted &a, const Wanted &b) { return a.bucket < b.bucket; });
        std::stable_sort(names.begin(), names.end(), [](const Listed &a, const Listed &b) { return a.bucket < b.bucket; });
        const TocReader reader{op.name(), TocReader::kLookup};
        ReadBuffer buffer;
        const Listed *name = names.begin();
        for (uint32_t first = 0; first < wanted.size();) {
            const uint32_t bucket = wanted[first].bucket;
            uint32_t last = first;
            while (last < wanted.size() && wanted[last].bucket == bucket) ++last;
            uint32_t missing = last - first;
            while (name != names.end() && name->bucket < bucket) ++name;
            for (; name != names.end() && name->bucket == bucket && missing > 0; ++name) {
                char text[32];
                std::snprintf(text, sizeof text, "%08u.%d.xml", name->bucket, name->number);
                PathBuffer path;
                if (failed(build_file_path(path, depot->directory, text))) {
                    reader.open_failed(PAL_INVALID_ARGUMENT, text);
                    continue;
                }
                if (read_toc_file(path.text, buffer, reader) != TocStatus::kRead) continue;
                // A segment the table names twice gets the same entry twice,
                // as two lookups would give it.
                DepotEntry *entry = nullptr;
                bool made = false;
                for (uint32_t w = first; w < last; ++w) {
                    const uint32_t i = wanted[w].index;
                    if (found[i] != nullptr || !describes_segment(buffer.data(), ids[i], versions[i])) continue;
                    if (!made && entry_from_document(depot, path.text, text, buffer, reader, entry) != LoadStatus::kLoaded)
                        break;
                    made = true;
                    found[i] = entry;
                    --missing;
                }
            }
            first = last;
        }
    }
    (void)lock.release();
    return op.exit(uint8_t{1});
}
