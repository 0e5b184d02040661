// The table of contents hand-over: the stream keeps its own copy of the
// caller's table, finds the segments that lie on the endpoint (per stream
// type), gives a stream whose segments were all found the cursor over their
// files, turns a network stream served wholly by the endpoint depot into a
// depot stream, and records a mobile distribution that was received already.
#include <string>

#include <fanout2/fileio.h>
#include <fanout2/properties.h>
#include <fanout2/stream.h>
#include <uko/log.h>
#include <uko/memory.h>

#include "errors/raise.hpp"
#include "stream/local_sources.hpp"
#include "stream/stream_internal.hpp"
#include "stream/stream_types.hpp"

namespace fanout2::stream {

namespace {

constexpr int32_t kTocNullKey = 31;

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

// Whether the hand-over looks for the type's segments on the endpoint.
bool looks_locally(const StreamTraits& traits) { return traits.local_only || traits.sources[0] != LocalSource::none; }

void complete_from_local_sources(NetStream& stream) {
    TocView toc(toc_from_properties(stream.toc));
    const StreamTraits& traits = traits_of(stream.type);
    if (traits.local_only) {
        search_local_sources(stream, *toc, LocalSearch::hand_over);
        require_all_found(*toc);
        give_cursor(stream, *toc);
        return;
    }
    // A network stream: an empty distribution stays with the gateway, which
    // reports it; one whose every segment lies on the endpoint is served
    // from there.
    if (toc->count == 0) return;
    search_local_sources(stream, *toc, LocalSearch::hand_over);
    if (toc->found_count < toc->count) return;
    give_cursor(stream, *toc);
    LogQ("fanout: All segments available locally, resetting stream type.");
    stream.type = STREAM_LOCAL_DEPOT;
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
    release_toc(stream);
    stream->toc = copy;
    if (looks_locally(traits_of(stream->type))) {
        release_cursor(stream);  // of an earlier hand-over
        complete_from_local_sources(*stream);
    }
    if (stream->mobile) note_received_distribution(*stream, list);
}

}  // extern "C"
