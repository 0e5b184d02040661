// Segment and table-of-contents views over property lists, and the
// exported segment, job, node and result key objects.
#include <algorithm>

#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <uko/memory.h>

#include "records/support.hpp"

extern "C" {
#define FANOUT2_DEFINE_KEY(object, text) const char* const object = text;
FANOUT2_SEGMENT_KEYS(FANOUT2_DEFINE_KEY)
}

namespace fanout2::records {
namespace {

// Leaves the segment's other pointers alone: its strings and checksum were read out of the
// property list and go when that list goes.
void free_segment_record(Segment* segment) {
    if (segment == nullptr) return;
    mg_free(segment->extra);
    mg_free(segment);
}

struct TocRelease {
    void operator()(Toc* toc) const noexcept {
        toc_free_buffer(toc);
        mg_free(toc);
    }
};
using TocPtr = std::unique_ptr<Toc, TocRelease>;

// A Toc over `list` with `count` segments decoded from its first entries.
// On a raise everything made here is released; the list is not.
Toc* make_toc(PropertiesList* list, uint32_t count) {
    // The block moves to TocPtr because its release also frees the segments decoded so far, which
    // MgPtr would not do.
    TocPtr toc(mg_new_zeroed<Toc>().release());
    toc->list = list;
    count = std::min(count, list->_length);
    if (count > 0) {
        toc->segments = static_cast<Segment**>(mg_calloc(count, sizeof(Segment*)));
        // Set before decoding so that a raise can be cleaned up: if the third of five segments
        // raises, toc_free_buffer frees two records and skips three slots still null from
        // mg_calloc.
        toc->count = static_cast<int32_t>(count);
        // Each segment points into the list's buffer, so that buffer must neither move nor be
        // freed while the table is in use.
        for (uint32_t i = 0; i < count; ++i) toc->segments[i] = segment_from_properties(&list->_buffer[i]);
    }
    return toc.release();
}

// A Toc owning `copy`, which it takes over only when decoding succeeds.
Toc* make_owning_toc(OwnedList<PropertiesList> copy, uint32_t count) {
    Toc* toc = make_toc(copy.get(), count);
    (void)copy.release();  // now the table's
    return toc;
}

}  // namespace
}  // namespace fanout2::records

using namespace fanout2::records;

extern "C" {

Segment* segment_new(void) { return mg_new_zeroed<Segment>().release(); }

// Borrows the list instead of copying it. Passing the result to segment_delete also frees the list
// and its record, so that suits only a separately allocated list.
Segment* segment_from_properties(Properties* properties) {
    if (properties == nullptr) return nullptr;
    MgPtr<Segment> segment = mg_new_zeroed<Segment>();
    segment->properties = properties;
    segment->id = properties_get_string(properties, SEGMENT_ID_KEY);
    segment->version = properties_get_string(properties, SEGMENT_VERSION_KEY);
    segment->location = properties_get_string2(properties, SEGMENT_LOCATION_KEY, nullptr);
    segment->size = properties_get_long2(properties, SEGMENT_SIZE_KEY, 0);
    segment->offset = properties_get_long2(properties, SEGMENT_OFFSET_KEY, 0);
    segment->ctime = properties_get_long2(properties, SEGMENT_CTIME_KEY, 0);
    segment->mtime = properties_get_long2(properties, SEGMENT_MTIME_KEY, 0);
    segment->checksum = properties_get_OctetList2(properties, SEGMENT_CHECKSUM_KEY, nullptr);
    segment->disposable = properties_get_boolean2(properties, SEGMENT_DISPOSABLE_KEY, 0);
    segment->is_result = properties_get_boolean2(properties, SEGMENT_IS_RESULT_KEY, 0);
    segment->is_collection = properties_get_boolean2(properties, SEGMENT_IS_COLLECTION_KEY, 0);
    segment->del_at_src = properties_get_boolean2(properties, SEGMENT_DELETE_AT_SOURCE_KEY, 0);
    return segment.release();
}

Segment* segment_new_from_properties(const Properties* properties) {
    if (properties == nullptr) return nullptr;
    OwnedList<Properties> copy = deep_copy(properties);
    Segment* segment = segment_from_properties(copy.get());
    (void)copy.release();  // now the segment's
    return segment;
}

// Decodes the property list afresh, so values changed directly in the fields, and extra, are not
// carried over. The argument must not be null.
Segment* segment_clone(const Segment* segment) { return segment_new_from_properties(segment->properties); }

// Not for segments inside a Toc: their properties are elements of the list's buffer, not blocks
// that can be freed singly.
void segment_delete(Segment* segment) {
    if (segment == nullptr) return;
    if (segment->properties != nullptr) ListRelease{}(segment->properties);
    free_segment_record(segment);
}

Toc* toc_from_properties(PropertiesList* list) {
    if (list == nullptr) return nullptr;
    return make_toc(list, list->_length);
}

Toc* toc_new_from_properties(const PropertiesList* list) {
    if (list == nullptr) return nullptr;
    OwnedList<PropertiesList> copy = deep_copy(list);
    // Read before the call, since the move in the argument list could empty copy first.
    const uint32_t count = copy->_length;
    return make_owning_toc(std::move(copy), count);
}

Toc* toc_clone(const Toc* toc) {
    OwnedList<PropertiesList> copy(properties_list_clone(toc->list));
    // A negative count becomes 0; cast directly, -1 would turn into 4294967295, and make_toc would
    // cut that to the list length and decode every entry.
    return make_owning_toc(std::move(copy), static_cast<uint32_t>(std::max(toc->count, 0)));
}

void toc_free_buffer(Toc* toc) {
    if (toc == nullptr) return;
    // count keeps its value after a release, so the null test on segments is what makes a second
    // call, or toc_delete afterwards, harmless.
    for (int32_t i = 0; toc->segments != nullptr && i < toc->count; ++i) free_segment_record(toc->segments[i]);
    mg_free(toc->segments);
    toc->segments = nullptr;
}

void toc_delete(Toc* toc) {
    if (toc == nullptr) return;
    toc_free_buffer(toc);
    if (toc->list != nullptr) ListRelease{}(toc->list);
    mg_free(toc);
}

}  // extern "C"
