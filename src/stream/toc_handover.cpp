// The table of contents hand-over: the stream keeps its own copy of the
// caller's table, finds the segments that lie on the endpoint (per stream
// type), gives a stream whose segments were all found the cursor over their
// files, turns a network stream served wholly by the endpoint depot into a
// depot stream, and records a mobile distribution that was received already.
#include <cstring>
#include <string>

#include <fanout2/fileio.h>
#include <fanout2/properties.h>
#include <fanout2/stream.h>
#include <fanout2/util.h>
#include <uko/log.h>
#include <uko/memory.h>

#include "errors/raise.hpp"
#include "stream/local_sources.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kTocNullKey = 31;

bool is_file_backed_local(int32_t type) { return type >= STREAM_LOCAL_CD && type <= STREAM_LOCAL_DEPOT; }

void release_toc_copy(PropertiesList* toc) {
    if (toc == nullptr) return;
    properties_list_delete(toc);
    seq_free(toc);
}

// The "dat_file" values the caller's table carries are taken as they are,
// without examining the files; an empty one names no file, and one holding
// a comma cannot be an item of the file list.
void take_dat_files(Toc& toc) {
    for (int32_t i = 0; i < toc.count; ++i) {
        Segment& segment = *toc.segments[i];
        if (segment.found) continue;
        const char* path = properties_get_string2(segment.properties, SEGMENT_DAT_FILE_KEY, nullptr);
        if (path == nullptr || *path == '\0') continue;
        if (std::strchr(path, ',') != nullptr) {
            LogQ("fanout: %s is not a usable copy of segment %s^%s.", path, segment.id, segment.version);
            continue;
        }
        properties_put_string_dup(segment.properties, SEGMENT_DATA_PATH_KEY, path);
        segment.found = 1;
        ++toc.found_count;
    }
}

// The cursor over the found files, in the order of the table, so that the
// segments are read in the order the caller listed them.
void give_cursor(NetStream& stream, const Toc& toc) {
    std::string list;
    for (int32_t i = 0; i < toc.count; ++i) {
        if (i > 0) list.push_back(',');
        list.append(properties_get_string2(toc.segments[i]->properties, SEGMENT_DATA_PATH_KEY, const_cast<char*>("")));
    }
    auto* cursor = static_cast<FileListCursor*>(mg_calloc(1, sizeof(FileListCursor)));
    cursor->text = mg_strdup(list.c_str());
    cursor->next = cursor->text;
    stream.source = cursor;
}

void complete_from_local_sources(NetStream& stream) {
    TocView toc(toc_from_properties(stream.toc));
    const int32_t type = stream.type;
    if (type == STREAM_NETWORK) {
        // An empty distribution stays with the gateway, which reports it.
        if (toc->count == 0) return;
        search_endpoint_depot(stream, *toc, nullptr);
        if (toc->found_count < toc->count) return;
        give_cursor(stream, *toc);
        LogQ("fanout: All segments available locally, resetting stream type.");
        stream.type = STREAM_LOCAL_DEPOT;
        return;
    }
    take_dat_files(*toc);
    if ((type == STREAM_LOCAL_REMOTE_DIRS || type == STREAM_LOCAL_REMOTE_DIRS_CD) && toc->found_count < toc->count)
        search_remote_directories(*toc, nullptr);
    if (type == STREAM_LOCAL_CD || (type == STREAM_LOCAL_REMOTE_DIRS_CD && toc->found_count < toc->count))
        net_stream_search_cd_drives(toc.get(), nullptr);
    if (type == STREAM_LOCAL_EP_DIR && stream.ep_dir != nullptr && toc->found_count < toc->count)
        net_stream_search_endpoint_depot(toc.get(), stream.ep_dir, nullptr);
    require_all_found(*toc);
    give_cursor(stream, *toc);
}

// A mobile distribution whose every segment was received already (offset
// equal to size in the caller's table) records its progress as complete.
void note_received_distribution(NetStream& stream, PropertiesList* list) {
    TocView toc(toc_from_properties(list));
    for (int32_t i = 0; i < toc->count; ++i)
        if (toc->segments[i]->offset != toc->segments[i]->size) return;
    mobile_ep_create_progress_done(&stream);
}

}  // namespace

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API void net_stream_save_modified_toc(NetStream* stream, PropertiesList* list) {
    if (list == nullptr) fanout2::raise_catalog(kTocNullKey);
    if (stream == nullptr) return;
    PropertiesList* copy = properties_list_clone(list);
    release_toc_copy(stream->toc);
    stream->toc = copy;
    if (stream->type == STREAM_NETWORK || is_file_backed_local(stream->type)) {
        release_cursor(stream);  // of an earlier hand-over
        complete_from_local_sources(*stream);
    }
    if (stream->mobile) note_received_distribution(*stream, list);
}

}  // extern "C"
