// Buckets and lookup: the hash that puts a segment's files into a bucket,
// the file names built from it, and the search in the loaded entries and in
// the TOC files of one bucket.
#include <fanout2/depot.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_path.h>
#include <fanout2/pal_string.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"

// For each i the largest prime not greater than 2 to the power i + 1.
extern "C" FANOUT2_API constexpr uint32_t PowerOf2Primes[16] = {
    2, 3, 7, 13, 31, 61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381, 32749, 65521};
extern "C" {
uint32_t TableSize = 256;
uint32_t NearestPrime = 0;
}

namespace fanout2::depot {

namespace {

PalError finish_path(PathBuffer &out, int written) noexcept {
    if (written < 0 || static_cast<std::size_t>(written) >= kPathCapacity) {
        out.text[0] = '\0';
        return PalErrorCreate(PAL_INVALID_ARGUMENT, 0, kPathTooLongLocation);
    }
    // A path that is not in native form is left as it is; opening it fails.
    (void)PalPathLocalize(out.text);
    return success();
}

}  // namespace

PalError build_entry_path(PathBuffer &out, const char *directory, const char *bucket, int32_t collision,
                          const char *extension) noexcept {
    return finish_path(out, std::snprintf(out.text, kPathCapacity, "%s/%s.%d.%s", directory, bucket,
                                          collision, extension));
}

PalError build_file_path(PathBuffer &out, const char *directory, const char *name) noexcept {
    return finish_path(out, std::snprintf(out.text, kPathCapacity, "%s/%s", directory, name));
}

bool is_toc_name(std::string_view name) noexcept {
    return name.size() > 3 && name.substr(name.size() - 3) == "xml";
}

int32_t collision_number(std::string_view name) noexcept {
    constexpr std::size_t kDigitsAndDot = 9;
    return name.size() > kDigitsAndDot ? read_number(name.substr(kDigitsAndDot)) : 0;
}

extern "C" FANOUT2_API DepotEntry *DepotGetEntry_internal(Depot *depot, const char *id, const char *version,
                                   PalList1 **used) noexcept {
    static constexpr TocReadMessages kMessages{
        "DepotGetEntry_internal error %d opening file %s\n",
        "DepotGetEntry_internal error %d retrieving size of file %s\n",
        "DepotGetEntry_internal error allocating memory buffer for file read\n",
        "DepotGetEntry_internal error %d reading file %s\n"};
    Logger(3, "DepotGetEntry_internal entry\n");
    if (used != nullptr) *used = nullptr;
    if (depot == nullptr || id == nullptr || version == nullptr) return nullptr;

    const int32_t index = DepotFindEntryIndex(depot, id, version);
    if (index >= 0) {
        auto *loaded = static_cast<DepotEntry *>(PalList1Access(&depot->entries, index));
        if (loaded != nullptr) {
            if (DepotVerifyEntry_internal(depot, loaded)) return loaded;
            // Its TOC file is gone or names another segment now.
            take_out_of_list(depot, loaded);
            (void)DepotFreeEntry_internal(depot, loaded);
        }
    }

    char *bucket = DepotFindBucket(id, version);
    if (bucket == nullptr) return nullptr;
    if (used != nullptr && PalList1Create(used, 64, 64) != 0) {
        *used = nullptr;
        PalMemoryFree(bucket);
        return nullptr;
    }
    DirGuard dir;
    if (failed(dir.open(depot->directory))) {
        // The bucket's numbers are unknown: an empty list would offer a
        // number in use to a new segment.
        if (used != nullptr) PalList1Destroy(used);
        PalMemoryFree(bucket);
        return nullptr;
    }

    const std::string_view bucketText(bucket);
    DepotEntry *found = nullptr;
    bool searching = true;
    ReadBuffer buffer;
    char name[kPathCapacity];
    while (PalDirReadDirectory(name, dir.handle()).code == PAL_SUCCESS) {
        name[kPathCapacity - 1] = '\0';
        const std::string_view entryName(name);
        if (entryName.substr(0, bucketText.size()) != bucketText || !is_toc_name(entryName)) continue;
        if (used != nullptr && *used != nullptr &&
            PalList1Add(used, reinterpret_cast<void *>(static_cast<intptr_t>(collision_number(entryName)))) < 0) {
            // A number missing from the list would look free, and a new
            // segment would replace that file: no list at all, so the
            // addition fails instead.
            PalList1Destroy(used);
        }
        if (!searching) continue;

        PathBuffer path;
        const PalError built = build_file_path(path, depot->directory, name);
        if (failed(built)) {
            Logger(1, kMessages.openFailed, built.code, name);
            searching = false;
        } else if (!read_toc_file(path.text, buffer, kMessages)) {
            searching = false;
        } else if (content_equals(buffer.data(), "id", id) && content_equals(buffer.data(), "version", version)) {
            searching = false;
            found = DepotEntryNewFromToc(depot, buffer.data());
            if (found == nullptr) {
                Logger(1, "DepotGetEntry_internal call to DepotEntryNewFromToc returned null\n");
            } else if ((found->tocPath = PalStringDup(path.text)) == nullptr) {
                take_out_of_list(depot, found);
                (void)DepotFreeEntry_internal(depot, found);
                found = nullptr;
            }
        }
        if (!searching && used == nullptr) break;
    }

    const PalError closed = dir.close();
    if (failed(closed)) Logger(1, "DepotGetEntry_internal error %d closing directory handle\n", closed.code);
    PalMemoryFree(bucket);
    Logger(3, "DepotGetEntry_internal exit\n");
    return found;
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotHashFunction(const char *text, uint32_t *bucket) noexcept {
    Logger(3, "DepotHashFunction entry\n");
    if (bucket == nullptr) {
        Logger(0, "DepotHashFunction exit.  Invalid parameter\n");
        return invalid_argument();
    }
    if (NearestPrime == 0 || NearestPrime > TableSize) {
        for (int i = 15; i >= 1; --i) {
            if (PowerOf2Primes[i] < TableSize) {
                NearestPrime = PowerOf2Primes[i];
                break;
            }
        }
    }
    uint32_t h = 0;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h = (h << 5) | (h >> 27);
    }
    // With no bucket count (TableSize of 3 or less) everything is bucket 0.
    *bucket = NearestPrime != 0 ? h % NearestPrime : 0;
    Logger(3, "DepotHashFunction exit\n");
    return success();
}

FANOUT2_API char *DepotFindBucket(const char *id, const char *version) noexcept {
    Logger(3, "DepotFindBucket entry\n");
    const uint32_t idLength = PalStringLen(id);
    const uint32_t versionLength = PalStringLen(version);
    auto *joined = static_cast<char *>(PalMemoryMalloc(idLength + versionLength + 1));
    if (joined == nullptr) return nullptr;
    if (idLength > 0) std::memcpy(joined, id, idLength);
    if (versionLength > 0) std::memcpy(joined + idLength, version, versionLength);
    joined[idLength + versionLength] = '\0';

    uint32_t bucket = 0;
    const PalError hashed = DepotHashFunction(joined, &bucket);
    PalMemoryFree(joined);
    if (failed(hashed)) return nullptr;
    auto *text = static_cast<char *>(PalMemoryMalloc(9));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 9, "%08u", bucket);
    Logger(3, "DepotFindBucket exit\n");
    return text;
}

FANOUT2_API int32_t DepotFindEntryIndex(Depot *depot, const char *id, const char *version) noexcept {
    Logger(3, "DepotFindEntryIndex entry\n");
    if (depot == nullptr) return -1;
    PalList1Iterator it{};
    const PalError created = PalList1IteratorCreate(&depot->entries, &it);
    if (failed(created)) {
        Logger(0, "DepotFindEntryIndex exit.  Error %d(%d) obtaining lock\n", created.code,
               created.nativeError);
        return -1;
    }
    int32_t answer = -1;
    for (;;) {
        int32_t descriptor = -1;
        void *value = nullptr;
        const PalError step = it.next(&it.state, &descriptor, &value);
        if (step.code == PAL_END_OF_LIST) break;
        if (failed(step)) {
            (void)it.end(&it.state);
            return -1;
        }
        const auto *entry = static_cast<const DepotEntry *>(value);
        if (PalStringCmp(entry->id, id) == 0 && PalStringCmp(entry->version, version) == 0) {
            answer = descriptor;
            break;
        }
    }
    (void)it.end(&it.state);
    Logger(3, "DepotFindEntryIndex exit\n");
    return answer;
}

FANOUT2_API DepotEntry *DepotGetEntry(Depot *depot, const char *id, const char *version) noexcept {
    Logger(3, "DepotGetEntry entry\n");
    if (depot == nullptr) {
        Logger(0, "DepotGetEntry exit.  Invalid parameter\n");
        return nullptr;
    }
    auto lock = LockGuard::take(&depot->depotLock);
    if (!lock.held()) {
        const PalError e = lock.wait_result();
        Logger(0, "DepotGetEntry exit.  Error %d(%d) obtaining lock\n", e.code, e.nativeError);
        return nullptr;
    }
    DepotEntry *entry = DepotGetEntry_internal(depot, id, version, nullptr);
    (void)lock.release("DepotGetEntry error %d releasing lock\n");
    Logger(3, "DepotGetEntry exit\n");
    return entry;
}

}  // extern "C"
