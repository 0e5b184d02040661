// The endpoint depot as a local source: finding its directory (the
// configuration key "depot_dir", else "depot" in the endpoint data
// directory), looking the segments up in table order, and the in-use marks a
// stream keeps until it closes.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <fanout2/depot.h>
#include <fanout2/fileio.h>
#include <uko/config.h>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.hpp>

#include "stream/endpoint_depot.hpp"
#include "stream/local_sources.hpp"

namespace fanout2::stream {

namespace {

constexpr uint32_t kDepotBudgetKilobytes = 2000;
constexpr long kTextKind = 4;

// The endpoint depot directory, or an empty text when none is configured
// or present. Raises 140 when the directory in the data directory would not
// fit its buffer.
std::string depot_directory() {
    uko::MgPtr<char> config_file(sva_get_config_filespec());
    if (config_file == nullptr) {
        LogQ("fanout: Unable to locate UKO config file.");
        return {};
    }
    const sva_config_key key{"depot_dir", 0, kTextKind, 0};
    char* value = nullptr;
    sva_config_request request{&key, 0, &value};
    if (sva_get_config_from_file(config_file.get(), &request) == 0)
        LogQ("fanout: Error reading config file %s.", config_file.get());
    uko::MgPtr<char> configured(value);
    if (configured != nullptr && *configured != '\0') return configured.get();

    const char* datdir = gux_getenv("UKO_DATDIR");
    if (datdir == nullptr || *datdir == '\0') return {};
    std::string in_datdir = join_in_directory(datdir, "depot", kDataPathCapacity);
    struct stat st {};
    if (stat_ex(in_datdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return in_datdir;
}

void mark_in_use(NetStream& stream, DepotEntry* entry) { seq_add(&stream.depot_entries, &entry, sizeof(DepotEntry*)); }

}  // namespace

void release_depot(NetStream& stream) {
    NetStreamDepotEntries& entries = stream.depot_entries;
    for (uint32_t i = 0; i < entries._length; ++i) {
        if (stream.type == STREAM_LOCAL_DEPOT) (void)DepotUnregisterEntry(stream.depot, entries._buffer[i], 0);
        else (void)DepotEntryChangeState(stream.depot, entries._buffer[i], DEPOT_ENTRY_COMPLETE);
    }
    seq_free_buffer(&entries);
    if (stream.depot != nullptr) (void)DepotFree(stream.depot);
    stream.depot = nullptr;
}

void search_endpoint_depot(NetStream& stream, Toc& toc, QRV_Types_StringList* files) {
    // A second hand-over starts afresh: the marks of the first go back.
    release_depot(stream);

    const std::string directory = depot_directory();
    if (directory.empty()) {
        LogQ("fanout: Local depot directory is not configured.");
        return;
    }
    Depot* depot = nullptr;
    const PalError opened = DepotNew(&depot, directory.c_str(), kDepotBudgetKilobytes);
    if (opened.code != PAL_SUCCESS || depot == nullptr) {
        LogQ("fanout: Failure opening depot directory %s.", directory.c_str());
        return;
    }
    stream.depot = depot;

    // Every segment is looked up at once: one hold of the depot lock and one
    // listing of its directory, however long the table.
    const auto count = static_cast<uint32_t>(toc.count > 0 ? toc.count : 0);
    std::vector<const char*> ids(count), versions(count);
    std::vector<DepotEntry*> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        ids[i] = toc.segments[i]->id;
        versions[i] = toc.segments[i]->version;
    }
    (void)DepotGetEntries(depot, count, ids.data(), versions.data(), entries.data());

    for (int32_t i = 0; i < toc.count; ++i) {
        Segment& segment = *toc.segments[i];
        DepotEntry* entry = entries[static_cast<uint32_t>(i)];
        // In use: the depot takes it over when its reader is gone, and
        // refuses the mark below while that reader lives.
        if (entry == nullptr || (entry->state != DEPOT_ENTRY_COMPLETE && entry->state != DEPOT_ENTRY_IN_USE)) {
            LogQ("fanout: Unable to find entry for segment %s^%s.", segment.id, segment.version);
            return;
        }
        // An entry that cannot be marked could be taken away while it is read.
        if (DepotEntryChangeState(depot, entry, DEPOT_ENTRY_IN_USE).code != PAL_SUCCESS) {
            LogQ("fanout: Unable to mark the entry for segment %s^%s in use.", segment.id, segment.version);
            return;
        }
        mark_in_use(stream, entry);
        const char* location = entry->location != nullptr ? entry->location : "";
        int32_t size = 0;
        switch (const LocalCopy copy = check_local_copy(location, segment, &size); copy) {
        case LocalCopy::usable: record_found(toc, segment, location, size, files); break;
        case LocalCopy::missing: LogQ("fanout: Stat of %s failed.", location); break;
        default: log_unusable_copy(copy, location, segment); break;
        }
    }
}

}  // namespace fanout2::stream
