// The C++ property list and table of contents: typed gets and puts over
// every kind, the getters' errors, moves and ownership across the C API.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>

#include "temp_dir.hpp"

namespace {

using fanout2::CatalogError;
using fanout2::PropertyList;
using fanout2::PropertyListRef;
using fanout2::TableOfContents;

// The catalog key and the rendered text of what `body` raised.
template <class Body>
std::pair<int, std::string> raised(Body body) {
    try {
        body();
    } catch (const CatalogError& e) {
        return {e.key(), e.what()};
    }
    return {0, "nothing raised"};
}

PropertyList sample() {
    PropertyList list;
    list.put("name", "seg1");
    list.put("size", 4096);
    list.put("count", 7u);
    list.put("short", int16_t{-3});
    list.put("flag", true);
    list.put("octets", std::vector<uint8_t>{1, 2, 3});
    PropertyList inner;
    inner.put("inner", 1);
    list.put("nested", std::move(inner));
    return list;
}

TEST(CxxProperties, EveryKindReadsBackAsItsType) {
    const PropertyList list = sample();
    EXPECT_EQ(list.get<std::string>("name"), "seg1");
    EXPECT_EQ(list.get<std::string_view>("name"), "seg1");
    EXPECT_EQ(list.get<int32_t>("size"), 4096);
    EXPECT_EQ(list.get<uint32_t>("count"), 7u);
    EXPECT_EQ(list.get<int16_t>("short"), -3);
    EXPECT_TRUE(list.get<bool>("flag"));
    EXPECT_EQ(list.get<std::vector<uint8_t>>("octets"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(list.get<std::span<const uint8_t>>("octets").size(), 3u);
    EXPECT_EQ(list.get<PropertyListRef>("nested").get<int32_t>("inner"), 1);
    EXPECT_EQ(list.get<PropertyList>("nested").get<int32_t>("inner"), 1);
    // The C API sees the same values.
    EXPECT_EQ(properties_get_long(list.get(), "size"), 4096);
    EXPECT_STREQ(properties_get_string(list.get(), "name"), "seg1");
}

TEST(CxxProperties, KeysComeInTheListsOrderAndReplacementKeepsThePlace) {
    PropertyList list = sample();
    list.put("size", 1);  // replaced in place
    std::vector<std::string> keys;
    for (std::string_view key : list.keys()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "count", "short", "flag", "octets", "nested"}));
    EXPECT_EQ(list.get<int32_t>("size"), 1);
    EXPECT_TRUE(list.remove("count"));
    EXPECT_FALSE(list.remove("count"));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_TRUE(PropertyList().keys().begin() == PropertyList().keys().end());
}

// The getters' errors: a missing key is message 36 for the mandatory get
// and the default for the other; a value of another type is message 37 in
// both, whatever the requested type.
TEST(CxxProperties, GettersRaiseTheCatalogMessages) {
    const PropertyList list = sample();
    struct Case {
        const char* what;
        std::function<void()> get;
        int key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"missing long", [&] { (void)list.get<int32_t>("absent"); }, 36,
         "Unable to find the property associated with the key absent.\n"},
        {"missing string", [&] { (void)list.get<std::string>("absent"); }, 36,
         "Unable to find the property associated with the key absent.\n"},
        {"missing nested", [&] { (void)list.get<PropertyListRef>("absent"); }, 36,
         "Unable to find the property associated with the key absent.\n"},
        {"text as long", [&] { (void)list.get<int32_t>("name"); }, 37,
         "The wrong property type was specified for the key name.\n"},
        {"long as ulong", [&] { (void)list.get<uint32_t>("size"); }, 37,
         "The wrong property type was specified for the key size.\n"},
        {"long as text, with default", [&] { (void)list.get<std::string>("size", "x"); }, 37,
         "The wrong property type was specified for the key size.\n"},
        {"boolean as octets, with default", [&] { (void)list.get<std::vector<uint8_t>>("flag", {}); }, 37,
         "The wrong property type was specified for the key flag.\n"},
        {"nested as table", [&] { (void)list.get<TableOfContents>("nested"); }, 37,
         "The wrong property type was specified for the key nested.\n"},
    };
    for (const Case& c : cases) {
        const auto [key, text] = raised(c.get);
        EXPECT_EQ(key, c.key) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_EQ(list.get<int32_t>("absent", 5), 5);
    EXPECT_EQ(list.get<std::string>("absent", "d"), "d");
    EXPECT_FALSE(list.get<bool>("absent", false));
}

TEST(CxxProperties, MovesTransferTheListAndCopiesAreDeep) {
    PropertyList a = sample();
    Properties* const c_list = a.get();
    PropertyList b = std::move(a);
    EXPECT_EQ(b.get(), c_list);
    EXPECT_FALSE(a);   // NOLINT(bugprone-use-after-move): the moved-from state is the point
    a = std::move(b);  // back, and assigning over an empty object
    EXPECT_EQ(a.get(), c_list);

    PropertyList copy = a.clone();
    copy.put("size", 1);
    EXPECT_EQ(a.get<int32_t>("size"), 4096);

    PropertyList outer;
    outer.put("copied", a);               // a stays
    outer.put("moved", std::move(copy));  // copy is empty now
    EXPECT_TRUE(a);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(outer.get<PropertyListRef>("moved").get<int32_t>("size"), 1);
    EXPECT_EQ(outer.get<PropertyListRef>("copied").get<int32_t>("size"), 4096);

    // release() hands the record to C, which frees it as its header says.
    Properties* released = a.release();
    EXPECT_FALSE(a);
    properties_delete(released);
    mg_free(released);
}

TEST(CxxProperties, EncodingAndFilesRoundTrip) {
    fanout2_test::TempDir dir;
    const PropertyList list = sample();
    const PropertyList decoded = PropertyList::decode(list.encode());
    EXPECT_EQ(decoded.encode(), list.encode());
    for (auto form : {PropertyList::Form::plain, PropertyList::Form::improved, PropertyList::Form::without_length}) {
        const std::string path = dir.file("list");
        list.save(path, form);
        EXPECT_EQ(PropertyList::load(path, form).encode(), list.encode());
    }
    const auto [key, text] = raised([&] { (void)PropertyList::load(dir.file("missing")); });
    EXPECT_EQ(key, 11);
}

// Integers of any type have one kind each: bool, int16_t and uint32_t
// their own, every other a long, refused when a long cannot hold it. Keys
// may be string views, which need not end with a NUL.
TEST(CxxProperties, IntegersOfEveryTypeAndKeysOfEveryTextType) {
    PropertyList list;
    list.put("long", 5L);
    list.put("size_t", std::size_t{7});
    list.put("int64", int64_t{-8});
    list.put("byte", uint8_t{9});
    list.put(std::string_view("view_and_more", 4), 10);
    EXPECT_EQ(list.get<int32_t>("long"), 5);
    EXPECT_EQ(list.get<int32_t>("size_t"), 7);
    EXPECT_EQ(list.get<int32_t>("int64"), -8);
    EXPECT_EQ(list.get<int32_t>("byte"), 9);
    EXPECT_EQ(list.get<int32_t>(std::string("view")), 10);
    EXPECT_TRUE(list.contains(std::string_view("view")));
    EXPECT_EQ(properties_get_long(list.get(), "view"), 10);

    for (const int64_t value : {int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1}) {
        try {
            list.put("big", value);
            ADD_FAILURE() << value << " was put";
        } catch (const fanout2::ArgumentError& e) {
            EXPECT_EQ(e.code(), EINVAL);
        }
    }
    list.put("big", std::size_t{INT32_MAX});
    EXPECT_EQ(list.get<int32_t>("big"), INT32_MAX);
    EXPECT_THROW(list.put("huge", std::size_t{1} << 40), fanout2::Error);
    EXPECT_FALSE(list.contains("huge"));
}

TEST(CxxToc, SegmentsAreCheckedWhenAddedAndReadLive) {
    TableOfContents toc;
    fanout2::SegmentRef first = toc.add("s1", "2", 300);
    first.properties().put(SEGMENT_OFFSET_KEY, 100);
    PropertyList second;
    second.put(SEGMENT_ID_KEY, "s2");
    second.put(SEGMENT_VERSION_KEY, "1");
    second.put(SEGMENT_SIZE_KEY, 0);
    second.put(SEGMENT_DATA_PATH_KEY, "/a/x");
    toc.add(std::move(second));
    EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): the moved-from state is the point

    // A segment without a version or a size, or with a size of another
    // kind, is refused (36, 37) and the table stays as it was: a segment
    // without a size would count as received.
    const auto segment_of = [](std::initializer_list<const char*> keys) {
        PropertyList list;
        for (const char* key : keys) {
            if (std::string_view(key) == SEGMENT_SIZE_KEY) list.put(key, 10);
            else list.put(key, "text");
        }
        return list;
    };
    EXPECT_EQ(raised([&] { toc.add(segment_of({SEGMENT_ID_KEY, SEGMENT_SIZE_KEY})); }).first, 36);
    EXPECT_EQ(raised([&] { toc.add(segment_of({SEGMENT_ID_KEY, SEGMENT_VERSION_KEY})); }).first, 36);
    PropertyList wrong = segment_of({SEGMENT_ID_KEY, SEGMENT_VERSION_KEY});
    wrong.put(SEGMENT_SIZE_KEY, 10u);
    EXPECT_EQ(raised([&] { toc.add(std::move(wrong)); }).first, 37);
    EXPECT_THROW(toc.add("s3", "1", -1), fanout2::ArgumentError);
    EXPECT_THROW(toc.add("s3", "1", int64_t{INT32_MAX} + 1), fanout2::ArgumentError);
    ASSERT_EQ(toc.size(), 2u);

    std::vector<std::string> ids;
    for (const fanout2::SegmentRef segment : toc) ids.emplace_back(segment.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(toc[0].size(), 300);
    EXPECT_EQ(toc[0].offset(), 100);
    EXPECT_FALSE(toc[0].received());
    EXPECT_EQ(toc[1].data_path(), "/a/x");
    EXPECT_EQ(toc[1].location(), "");

    // The C view over the same list agrees.
    Toc* view = toc_from_properties(toc.get());
    EXPECT_EQ(view->count, 2);
    EXPECT_STREQ(view->segments[1]->id, "s2");
    toc_free_buffer(view);
    mg_free(view);

    // A table nested in a list, copied and moved.
    PropertyList job;
    job.put(JOB_TOC_KEY, toc);
    EXPECT_EQ(job.get<TableOfContents>(JOB_TOC_KEY).size(), 2u);
    TableOfContents moved = std::move(toc);
    EXPECT_FALSE(toc);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    job.put("again", std::move(moved));
    EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

TEST(CxxToc, AdoptingAListChecksEverySegment) {
    PropertiesList* list = properties_list_new();
    Properties segment{};
    properties_put_string_dup(&segment, "id", "only id");
    seq_add(list, &segment, sizeof segment);
    EXPECT_EQ(raised([&] { (void)TableOfContents::adopt(list); }).first, 36);  // and freed it
    EXPECT_TRUE(TableOfContents::copy_of(nullptr).empty());
}

// A table saves as a list holding it under "j_toc", in each file form, and
// loads back; a file whose table lacks a size is refused as it loads.
TEST(CxxToc, TablesLoadAndSaveInEveryFileForm) {
    fanout2_test::TempDir dir;
    TableOfContents toc;
    toc.add("s1", "1", 5).properties().put(SEGMENT_OFFSET_KEY, 2);
    toc.add("s2", "3", 0);
    const std::string path = dir.file("dist.toc");
    for (auto form : {fanout2::FileForm::plain, fanout2::FileForm::improved, fanout2::FileForm::without_length}) {
        toc.save(path, form);
        const TableOfContents loaded = TableOfContents::load(path, form);
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0].offset(), 2);
        EXPECT_EQ(loaded[1].version(), "3");
        EXPECT_EQ(PropertyList::load(path, form).get<TableOfContents>(JOB_TOC_KEY).size(), 2u);
    }
    PropertyList file;
    file.put(JOB_TOC_KEY, toc);
    properties_remove_and_destroy(&properties_get_properties_list(file.get(), JOB_TOC_KEY)->_buffer[1],
                                  SEGMENT_SIZE_KEY);
    file.save(path);
    EXPECT_EQ(raised([&] { (void)TableOfContents::load(path); }).first, 36);
    EXPECT_EQ(raised([&] { (void)TableOfContents::load(dir.file("none")); }).first, 11);
}

}  // namespace
