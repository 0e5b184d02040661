// Segment and table-of-contents views.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/message.h>
#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "records_support.hpp"

namespace {

using fanout2_test::expect_catalog;
using fanout2_test::ListListPtr;
using fanout2_test::ListPtr;
using fanout2_test::new_list;
using fanout2_test::raised_by;

// Checks the Segment and Toc structs that are built from property lists, mainly who owns the list
// behind them. segment_from_properties takes the caller's list over, toc_from_properties borrows
// it, and the new_from_properties and clone functions work on a copy. The helpers build lists in
// which a NULL id or version leaves that property out, so the same code makes good and bad input.
// Several tests destroy the source before they read the result, so that a pointer left into the
// source shows up. A constructor that raises must leave the caller's list as it was.
ListPtr segment_list(const char* id, const char* version) {
    ListPtr list = new_list();
    if (id != nullptr) properties_put_string_dup(list.get(), "id", id);
    if (version != nullptr) properties_put_string_dup(list.get(), "version", version);
    return list;
}

// A table of contents with one entry per (id, version) pair.
ListListPtr toc_list(const std::vector<std::pair<const char*, const char*>>& entries) {
    // A pair with a NULL version gives an entry without that property, which the failure test
    // uses.
    ListListPtr toc(properties_list_new());
    for (const auto& [id, version] : entries) {
        ListPtr entry = segment_list(id, version);
        seq_add(toc.get(), entry.get(), sizeof(Properties));
        // seq_add copied the struct's bytes, so the entry's contents now belong to the table. Only
        // the outer struct is freed; the full deleter would free the contents a second time.
        mg_free(entry.release());
    }
    return toc;
}

struct SegmentDeleter {
    // segment_delete also releases the struct, so no mg_free follows as it does in the list
    // deleters.
    void operator()(Segment* s) const { segment_delete(s); }
};
using SegmentPtr = std::unique_ptr<Segment, SegmentDeleter>;

struct TocDeleter {
    // Used for a Toc that has its own copy of the list. One that borrows its list is released by
    // hand with toc_free_buffer and mg_free, which leave the list in place.
    void operator()(Toc* t) const { toc_delete(t); }
};
using TocPtr = std::unique_ptr<Toc, TocDeleter>;

TEST(SegmentKeys, ExportedTexts) {
    // Lists are searched by these texts, so a changed constant would no longer find the properties
    // of a list made with the old text. The other tests spell the keys out for the same reason.
    const std::pair<const char*, const char*> keys[] = {
        {SEGMENT_ID_KEY, "id"},
        {SEGMENT_VERSION_KEY, "version"},
        {SEGMENT_HOSTNAME_KEY, "hostname"},
        {SEGMENT_CHECKSUM_KEY, "checksum"},
        {SEGMENT_CTIME_KEY, "ctime"},
        {SEGMENT_MTIME_KEY, "mtime"},
        {SEGMENT_LOCATION_KEY, "location"},
        {SEGMENT_DATA_PATH_KEY, "data_path"},
        {SEGMENT_DAT_FILE_KEY, "dat_file"},
        {SEGMENT_OFFSET_KEY, "offset"},
        {SEGMENT_SIZE_KEY, "size"},
        {SEGMENT_DISPOSABLE_KEY, "disposable"},
        {SEGMENT_IS_RESULT_KEY, "is_result"},
        {SEGMENT_IS_COLLECTION_KEY, "is_collection"},
        {SEGMENT_DELETE_AT_SOURCE_KEY, "del_at_src"},
        {SEGMENT_HAS_SIZE_KEY, "has_size"},
        {SEGMENT_DATA_BY_REFERENCE_KEY, "data_by_reference"},
        {JOB_TOC_KEY, "j_toc"},
        {NODE_STATE_KEY, "n_state"},
        {NODE_NEW_JOBS_KEY, "n_njobs"},
        {NODE_IS_MOBILE_KEY, "n_is_mob"},
        {NODE_DIST_PAUSED_GW_DOWN_KEY, "n_d_paused"},
        {NODE_COMMAND_KEY, "n_command"},
        {NODE_SENT_KEY, "n_sent"},
        {NODE_TOTAL_KEY, "n_total"},
        {RESULT_SOURCE_KEY, "r_src"},
        {RESULT_LABEL_KEY, "r_label"},
        {RESULT_RPT_SOURCE_KEY, "r_rpt_src"},
        {RESULT_IS_EXCEPTION_KEY, "r_is_ex"},
        {RESULT_VALUE_KEY, "r_val"},
        {RESULT_HAS_BULK_DATA_KEY, "r_bulk"},
        {RESULT_STATE_KEY, "r_s"},
        {RESULT_START_TIME_KEY, "r_st"},
        {RESULT_FINISH_TIME_KEY, "r_ft"},
        {RESULT_WAITING_TIME_KEY, "r_wt"},
        {RESULT_PAUSED_TIME_KEY, "r_pt"},
        {RESULT_UNAVAILABLE_TIME_KEY, "r_ut"},
        {RESULT_RECEIVING_TIME_KEY, "r_rt"},
        {RESULT_INTERRUPTED_TIME_KEY, "r_it"},
        {RESULT_SENDING_TIME_KEY, "r_et"},
        {RESULT_INTERRUPTION_COUNT_KEY, "r_ic"},
        {RESULT_IS_FLUSHED_KEY, "r_flsd"},
    };
    for (const auto& [object, text] : keys) EXPECT_STREQ(object, text);
}

TEST(Segment, IdAndVersionOnlyGiveEmptyDefaults) {
    ListPtr list = segment_list("seg", "1.0");
    Properties* raw = list.get();
    // The pointer is released because a successful call makes the segment the owner; keeping it in
    // the wrapper as well would delete the list twice.
    SegmentPtr s(segment_from_properties(list.release()));  // taken over
    ASSERT_NE(s, nullptr);
    // Taking over means keeping the same pointer, not making a copy.
    EXPECT_EQ(s->properties, raw);
    EXPECT_STREQ(s->id, "seg");
    EXPECT_STREQ(s->version, "1.0");
    EXPECT_EQ(s->location, nullptr);
    EXPECT_EQ(s->checksum, nullptr);
    // The OR is zero only if each of the four numbers is zero, so one check covers them; the flags
    // below work the same way.
    EXPECT_EQ(s->ctime | s->mtime | s->offset | s->size, 0);
    EXPECT_EQ(s->disposable | s->is_result | s->is_collection | s->del_at_src | s->found, 0);
    EXPECT_EQ(s->extra, nullptr);
    // A NULL list gives a NULL segment and raises nothing, unlike a list that lacks a required
    // property.
    EXPECT_EQ(segment_from_properties(nullptr), nullptr);
    EXPECT_EQ(segment_new_from_properties(nullptr), nullptr);
}

TEST(Segment, DecodesEveryField) {
    ListPtr list = segment_list("seg", "2");
    Properties* l = list.get();
    // The octets sit in a local array, so the _dup put has to copy them into the list.
    const uint8_t sum[] = {9, 8};
    QRV_Types_OctetList checksum{2, 2, const_cast<uint8_t*>(sum)};
    properties_put_OctetList_dup(l, "checksum", &checksum);
    properties_put_long_dup(l, "ctime", 10);
    properties_put_long_dup(l, "mtime", 11);
    properties_put_string_dup(l, "location", "/cdrom/seg");
    properties_put_long_dup(l, "offset", 100);
    properties_put_long_dup(l, "size", 200);
    for (const char* flag : {"disposable", "is_result", "is_collection", "del_at_src"})
        properties_put_boolean_dup(l, flag, 1);

    SegmentPtr s(segment_new_from_properties(l));
    // Dropping the source before the checks means that a text or checksum pointer left into it
    // would be a use after free.
    list.reset();  // the segment holds its own copy
    EXPECT_STREQ(s->id, "seg");
    ASSERT_NE(s->checksum, nullptr);
    EXPECT_EQ(s->checksum->_length, 2u);
    EXPECT_EQ(s->checksum->_buffer[1], 8);
    EXPECT_EQ(s->ctime, 10);
    EXPECT_EQ(s->mtime, 11);
    EXPECT_STREQ(s->location, "/cdrom/seg");
    EXPECT_EQ(s->offset, 100);
    EXPECT_EQ(s->size, 200);
    // Each flag was stored as 1, so the sum is 4 only when all four were read.
    EXPECT_EQ(s->disposable + s->is_result + s->is_collection + s->del_at_src, 4);
}

TEST(Segment, BadListsRaiseWithTheKeyAndTakeNothingOver) {
    struct Case {
        const char* id;
        const char* version;
        const char* wrong_key;  // when set, stored with a kind it must not have
        bool wrong_as_text;     // stored as a text, else as a long
        // Both messages carry the offending key as their one argument. 36 means that a required
        // property is missing, 37 that a property is there with the wrong kind.
        std::string expected_key;
        int expected;
    };
    // For example, "size" stored as the text "1" raises 37 with "size", though the text looks like
    // a number: the kind is checked and nothing is converted. With id and version both missing,
    // the key reported is "id".
    const Case cases[] = {
        {nullptr, "1", nullptr, false, "id", 36},      {"s", nullptr, nullptr, false, "version", 36},
        {nullptr, nullptr, nullptr, false, "id", 36},  // id is read first
        {"s", "1", "size", true, "size", 37},          {"s", "1", "location", false, "location", 37},
        {"s", "1", "checksum", false, "checksum", 37}, {"s", "1", "del_at_src", false, "del_at_src", 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_key);
        ListPtr list = segment_list(c.id, c.version);
        if (c.wrong_key != nullptr && c.wrong_as_text) properties_put_string_dup(list.get(), c.wrong_key, "1");
        if (c.wrong_key != nullptr && !c.wrong_as_text) properties_put_long_dup(list.get(), c.wrong_key, 1);
        const uint32_t length = list->_length;
        // The wrapper keeps the list here, although this constructor takes it over on success.
        // When it raises, ownership stays with the caller, and releasing the pointer first would
        // leak the list.
        expect_catalog([&] { segment_from_properties(list.get()); }, c.expected, {c.expected_key});
        expect_catalog([&] { segment_new_from_properties(list.get()); }, c.expected, {c.expected_key});
        EXPECT_EQ(list->_length, length);  // still the caller's, untouched (ASan checks the rest)
    }
}

TEST(Segment, CloneCopiesTheListButNotExtraOrFound) {
    SegmentPtr s(segment_from_properties(segment_list("a", "1").release()));
    // The block comes from mg_malloc because deleting the segment frees it. Sharing it with the
    // clone would free it twice, which is why the clone must start with NULL.
    s->extra = mg_malloc(16);  // owned by the segment from here on
    s->found = 1;
    SegmentPtr clone(segment_clone(s.get()));
    EXPECT_NE(clone->properties, s->properties);
    EXPECT_EQ(clone->extra, nullptr);
    EXPECT_EQ(clone->found, 0);
    // The clone's id is read after the source is gone, so it has to point into the clone's own
    // list.
    s.reset();
    EXPECT_STREQ(clone->id, "a");
}

TEST(Toc, EmptyListGivesNoSegments) {
    ListListPtr empty(properties_list_new());
    TocPtr toc(toc_new_from_properties(empty.get()));
    ASSERT_NE(toc, nullptr);
    EXPECT_EQ(toc->count, 0);
    EXPECT_EQ(toc->segments, nullptr);
    // Even an empty list is copied, so the Toc and the caller each delete their own.
    EXPECT_NE(toc->list, empty.get());
    EXPECT_EQ(toc->found_count, 0);
    EXPECT_EQ(toc_new_from_properties(nullptr), nullptr);
    // Both release functions accept NULL and do nothing that could be seen here.
    toc_delete(nullptr);
    toc_free_buffer(nullptr);
}

TEST(Toc, BorrowedListSurvivesFreeBuffer) {
    ListListPtr list = toc_list({{"a", "1"}, {"b", "2"}});
    // Held as a plain pointer because TocPtr would call toc_delete, while this test needs the
    // release that spares the borrowed list.
    Toc* toc = toc_from_properties(list.get());
    ASSERT_EQ(toc->count, 2);
    EXPECT_EQ(toc->list, list.get());
    // A segment points straight at its element in the list's buffer. While the Toc is in use the
    // list must not grow, since a moved buffer would leave these pointers dangling.
    EXPECT_EQ(toc->segments[1]->properties, &list->_buffer[1]);
    EXPECT_STREQ(toc->segments[1]->id, "b");
    toc->segments[0]->extra = mg_malloc(8);  // released with the segment
    toc_free_buffer(toc);
    // toc_free_buffer releases what the Toc holds but not the struct itself.
    mg_free(toc);
    ASSERT_EQ(list->_length, 2u);
    EXPECT_STREQ(properties_get_string(&list->_buffer[0], "id"), "a");
}

TEST(Toc, CloneOutlivesItsSource) {
    ListListPtr list = toc_list({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    TocPtr toc(toc_new_from_properties(list.get()));
    // The found marks are results of work on this Toc, not part of the list, so the clone is
    // expected to start again from zero.
    toc->segments[2]->found = 1;
    toc->found_count = 1;
    TocPtr clone(toc_clone(toc.get()));
    toc.reset();
    list.reset();
    ASSERT_EQ(clone->count, 3);
    EXPECT_EQ(clone->found_count, 0);
    EXPECT_EQ(clone->segments[2]->found, 0);
    EXPECT_STREQ(clone->segments[2]->version, "3");
    // The clone's segments must refer to the clone's list. Pointers copied from the source would
    // dangle after the two resets above.
    EXPECT_EQ(clone->segments[0]->properties, &clone->list->_buffer[0]);
}

TEST(Toc, ASegmentWithoutVersionRaisesFromEveryConstructor) {
    // The bad entry comes second, so a segment for the first has already been made when the
    // failure occurs, and the constructor has to release it before it raises.
    ListListPtr list = toc_list({{"a", "1"}, {"b", nullptr}});
    expect_catalog([&] { toc_from_properties(list.get()); }, 36, {"version"});
    expect_catalog([&] { toc_new_from_properties(list.get()); }, 36, {"version"});
    // Filled in by hand because no constructor accepts this list. Its segments pointer stays NULL,
    // so toc_clone has to work from the list and build the segments anew.
    Toc borrowed{};
    borrowed.count = 2;
    borrowed.list = list.get();
    expect_catalog([&] { toc_clone(&borrowed); }, 36, {"version"});
    EXPECT_EQ(list->_length, 2u);
}

// A deep copy that fails (a value with storage but no type cannot be
// copied) is raised by every copying constructor, which keeps nothing of
// it (ASan) and leaves the caller's list as it was.
TEST(CopyingConstructors, AFailedDeepCopyIsRaisedAndNothingIsKept) {
    // Static storage, which must not be passed to mg_free; the property is therefore taken out
    // before the list is deleted.
    static int32_t orphan = 1;
    ListListPtr toc = toc_list({{"a", "1"}});
    Properties* entry = &toc->_buffer[0];
    properties_put_short_dup(entry, "type", 1);
    properties_put_string_dup(entry, "recv_meth", "m");
    Property untyped{mg_strdup("untyped"), {nullptr, &orphan}};
    // Appended directly so that the type stays NULL. The entry now holds id, version, type,
    // recv_meth and untyped, which gives the length 5 and index 4 checked below.
    seq_add(entry, &untyped, sizeof untyped);
    Toc borrowed{};
    borrowed.count = 1;
    borrowed.list = toc.get();

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"segment_new_from_properties", [&] { segment_new_from_properties(entry); }},
        {"toc_new_from_properties", [&] { toc_new_from_properties(toc.get()); }},
        {"toc_clone", [&] { toc_clone(&borrowed); }},
        {"message_new_from_properties", [&] { message_new_from_properties(entry); }},
    };
    for (const auto& [name, construct] : cases) {
        SCOPED_TRACE(name);
        // Only the fact of a raise is checked here, not its key. raised_by gives -1 when nothing
        // was raised.
        EXPECT_NE(raised_by(construct).key, -1);
        ASSERT_EQ(entry->_length, 5u);
        // The same address shows that the caller's value was neither replaced nor cleared by the
        // failed copy.
        EXPECT_EQ(entry->_buffer[4].value._value, &orphan);
    }
    // This must come before the table goes out of scope, or its deleter would meet a value that it
    // can't release.
    Property* removed = properties_remove(entry, "untyped");  // its value is not the list's
    mg_free(removed->key);
    mg_free(removed);
}

}  // namespace
