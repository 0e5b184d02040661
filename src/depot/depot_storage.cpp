// Storage accounting: the handle's budget in kilobytes (reserve, give back,
// give back what a stored segment did not use), the measured size of a data
// file, and the sum of the data files that lie inside the depot directory.
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_string.h>

#include <cstdint>
#include <limits>

#include "depot/depot_enum_walk.hpp"
#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"
#include "pal/file_status.hpp"

namespace fanout2::depot {
namespace {

constexpr uint64_t kKilobyte = 1024;

// The data file's size in bytes from its status, or the query's failure.
// The data file is the one that belongs to the entry's TOC file.
PalError data_file_size(const Depot* depot, const DepotEntry* entry, uint64_t& size) noexcept {
    EntryFiles files;
    PalError e = entry_files(depot, entry, files);
    if (failed(e)) return e;
    // The size only: no owner or group names are looked up.
    PalFileInfo info{};
    e = fanout2::pal::file_status(files.data.text, &info);
    if (failed(e)) return e;
    size = static_cast<uint64_t>(info.size);
    return success();
}

// Whether `location` lies inside `directory`: it starts with the directory's
// text and the next character separates a name ("/"), or the directory's
// text itself ends in "/". A sibling whose name merely extends the
// directory's ("depot2" beside "depot") is not inside.
bool lies_inside(const char* location, const char* directory) noexcept {
    if (location == nullptr || directory == nullptr) return false;
    const uint32_t n = PalStringLen(directory);
    if (n == 0 || PalStringNCmp(location, directory, n) != 0) return false;
    return directory[n - 1] == '/' || location[n] == '/';
}

}  // namespace
}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API uint32_t ConvertDataSize(uint64_t size) noexcept {
    const Operation op("ConvertDataSize");
    // The quotient is kept to its low 32 bits before a partial kilobyte adds 1.
    auto kilobytes = static_cast<uint32_t>(size / kKilobyte);
    if (size % kKilobyte != 0) ++kilobytes;
    return op.exit(kilobytes);
}

FANOUT2_API PalError DepotReserveDiskSpace(Depot* depot, uint32_t kilobytes) noexcept {
    const Operation op("DepotReserveDiskSpace");
    if (depot == nullptr) return op.invalid();
    return op.locked(&depot->depotLock, [&] {
        if (depot->capacity == 0) return success();  // no budget: nothing is counted
        if (depot->freeSpace < kilobytes) return PalErrorCreate(DEPOT_NO_SPACE, 0, 0);
        depot->freeSpace -= kilobytes;
        return success();
    });
}

FANOUT2_API void DepotUnreserveDiskSpace(Depot* depot, uint32_t kilobytes) noexcept {
    const Operation op("DepotUnreserveDiskSpace");
    if (depot == nullptr) {
        (void)op.invalid();
        return;
    }
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return;
    if (depot->capacity != 0) {
        // No upper bound, but the count never wraps round to a small number.
        constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
        depot->freeSpace = kilobytes > kMax - depot->freeSpace ? kMax : depot->freeSpace + kilobytes;
    }
    (void)lock.release();
    op.exit();
}

FANOUT2_API PalError DepotAdjustReservedSpace(Depot* depot, const char* id, const char* version) noexcept {
    const Operation op("DepotAdjustReservedSpace");
    if (depot == nullptr || id == nullptr || version == nullptr) return op.invalid();
    PalError result = success();
    DepotEntry* entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) {
        op.note(2, "unable to find depot entry %s^%s\n", id, version);
    } else {
        uint64_t fileSize = 0;
        result = data_file_size(depot, entry, fileSize);
        // A data file larger than the recorded size used all its room (and
        // more): nothing is given back.
        if (!failed(result) && entry->size >= fileSize)
            DepotUnreserveDiskSpace(depot, ConvertDataSize(entry->size - fileSize));
    }
    return op.exit(result);
}

FANOUT2_API PalError DepotSetSegmentSize(Depot* depot, DepotEntry* entry) noexcept {
    const Operation op("DepotSetSegmentSize");
    if (depot == nullptr || entry == nullptr) return op.invalid();
    return op.locked(&depot->entryLock, [&] {
        uint64_t fileSize = 0;
        const PalError result = data_file_size(depot, entry, fileSize);
        if (!failed(result)) entry->size = fileSize;
        return result;
    });
}

FANOUT2_API PalError DepotEntryGetFileSize(Depot* depot, DepotEntry* entry, uint64_t* size) noexcept {
    const Operation op("DepotEntryGetFileSize");
    if (depot == nullptr || entry == nullptr || size == nullptr) return op.invalid();
    return op.locked(&depot->entryLock, [&] {
        uint64_t fileSize = 0;
        const PalError result = data_file_size(depot, entry, fileSize);
        if (!failed(result)) {
            if (entry->size != fileSize) entry->size = fileSize;
            *size = entry->size;
        }
        return result;
    });
}

FANOUT2_API PalError DepotGetPermStorage(Depot* depot, uint32_t* total) noexcept {
    const Operation op("DepotGetPermStorage");
    if (depot == nullptr || total == nullptr) return op.invalid();
    auto lock = op.lock(&depot->depotLock);
    if (!lock.held()) return lock.wait_result();

    PalError result = success();
    const PalError walked = for_each_enumerated_entry(
        depot, &op,
        [&](DepotEntry* entry) {
            if (!lies_inside(entry->location, depot->directory)) return true;
            uint64_t size = 0;
            result = DepotEntryGetFileSize(depot, entry, &size);
            if (failed(result)) {
                op.note(0, "error %d obtaining file size\n", result.code);
                return false;
            }
            *total += ConvertDataSize(size);
            return true;
        },
        result);
    return finish_walk(op, lock, walked, result);
}

}  // extern "C"
