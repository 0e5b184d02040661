// Local sources: description files in a searched directory (both file
// forms), the copies that may serve a segment, damaged descriptions, paths
// too long for their buffers, the CD setting, "remote.dir", and
// net_stream_get_size by stream type.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/pathname.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>

#include "local_sources_support.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace fanout2_test {
namespace {

// Key of the catalog message expected when a directory, a description path, a data file path or a
// line of "remote.dir" is longer than its buffer.
constexpr int kPathTooLong = 140;

// Members are built before the constructor body and destroyed in reverse order, so the settings
// are already cleared when fanout_init runs and are put back last.
class LocalSourcesTest : public ::testing::Test {
protected:
    LocalSourcesTest() { fanout_init(); }  // description files hold nested lists
    // Only forms a path. Tests create what they need, and some rely on the path not existing.
    std::string dir(const std::string& name) const { return tmp_.file(name); }

    CleanSettings settings_;
    TempDir tmp_;
    LogCapture log_;
};

// Directory entries come in no fixed order, so files found by one search are compared as a set.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_F(LocalSourcesTest, BothDescriptionFormsLeadToDataFilesInTheSearchedDirectory) {
    const std::string seg = dir("seg");
    make_dirs(seg);
    // The data file is the last component of "location", looked for in the
    // searched directory whatever directory the location names.
    write_description(seg + "/a.toc", Form::without_length, "A", "1", "D:/authoring/a.dat");
    // The two forms are told apart by the file suffix, .toc and .itc, and one search reads both.
    write_description(seg + "/b.itc", Form::improved, "B", "2", "/src/b.dat");
    write_description(seg + "/c.toc", Form::without_length, "C", "1", "c.dat");
    write_bytes(seg + "/a.dat", std::string(10, 'a'));
    write_bytes(seg + "/b.dat", std::string(20, 'b'));
    write_bytes(seg + "/c.dat", "c");
    // A gives the exact size of its file, B gives 0 and takes the size from the file, C asks for a
    // version nobody describes, and D has no description.
    Table table = make_table({{"A", "1", 10}, {"B", "2", 0}, {"C", "2"}, {"D"}});
    // The Toc only borrows the table, so the table is declared first and outlives it.
    TocView toc(toc_from_properties(table.get()));
    FileList files;

    // The trailing slash must not be doubled: the paths expected below hold a single one. The
    // result counts the segments this call found.
    EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), (seg + "/").c_str(), files.get()), 2);

    EXPECT_EQ(toc->found_count, 2);
    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DATA_PATH_KEY), seg + "/a.dat");
    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DAT_FILE_KEY), seg + "/a.dat");
    EXPECT_EQ(properties_get_long(segment_of(table.get(), 0), SEGMENT_SIZE_KEY), 10);
    EXPECT_EQ(text_of(table.get(), 1, SEGMENT_DATA_PATH_KEY), seg + "/b.dat");
    // The 0 of the table is replaced by the 20 octets of the file, while the size of A, already
    // right, stays at 10.
    EXPECT_EQ(properties_get_long(segment_of(table.get(), 1), SEGMENT_SIZE_KEY), 20);
    EXPECT_TRUE(toc->segments[0]->found && toc->segments[1]->found);
    // C is described in version 1 only; D not at all.
    EXPECT_FALSE(toc->segments[2]->found || toc->segments[3]->found);
    EXPECT_FALSE(has_key(table.get(), 2, SEGMENT_DATA_PATH_KEY));
    EXPECT_EQ(as_set(files.items()), (std::set<std::string>{seg + "/a.dat", seg + "/b.dat"}));
}

TEST_F(LocalSourcesTest, ACopyServesOnlyAsAWholeRegularFileWhosePathHoldsNoComma) {
    struct Case {
        const char* what;
        const char* subdir;
        int32_t table_size;
        int file_size;  // -1: a directory of that name; -2: no data file
        bool found;
    };
    // A size in the table must match exactly, so 5 and 11 octets are both refused for 10, and 0
    // accepts any size. A comma is refused because stream file lists separate their items with
    // commas, so such a path would be read back as two items.
    const Case cases[] = {
        {"a whole copy", "whole", 10, 10, true},
        {"any size when the table gives none", "unsized", 0, 7, true},
        {"a stale shorter copy", "stale", 10, 5, false},
        {"a longer copy", "longer", 10, 11, false},
        {"a directory named like the data file", "isdir", 0, -1, false},
        {"no data file", "absent", 0, -2, false},
        {"a path holding a comma", "com,ma", 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a directory of its own, so no copy from an earlier case can serve a later
        // one.
        const std::string seg = dir(c.subdir);
        make_dirs(seg);
        write_description(seg + "/s.toc", Form::without_length, "S", "1", "s.dat");
        if (c.file_size >= 0) write_bytes(seg + "/s.dat", std::string(static_cast<std::size_t>(c.file_size), 's'));
        // For -2 neither this line nor the one above creates anything, which leaves a description
        // without a data file.
        if (c.file_size == -1) make_dirs(seg + "/s.dat");
        Table table = make_table({{"S", "1", c.table_size}});
        TocView toc(toc_from_properties(table.get()));
        FileList files;
        // Drops the lines of the earlier cases, so that the log check at the end of the loop
        // concerns this case alone.
        log_.clear();

        EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), seg.c_str(), files.get()), c.found ? 1 : 0);
        EXPECT_EQ(toc->found_count, c.found ? 1 : 0);
        EXPECT_EQ(has_key(table.get(), 0, SEGMENT_DATA_PATH_KEY), c.found);
        EXPECT_EQ(files.items().size(), c.found ? 1u : 0u);
        if (c.found) {
            EXPECT_EQ(properties_get_long(segment_of(table.get(), 0), SEGMENT_SIZE_KEY), c.file_size);
        }
        // A copy that is there but cannot serve is named in the log.
        EXPECT_EQ(log_.contains("fanout: " + seg + "/s.dat is not a usable copy of segment S^1."),
                  !c.found && c.file_size != -2);
    }
}

TEST_F(LocalSourcesTest, PlacesThatAreNotDirectoriesAreSkippedSilently) {
    write_bytes(dir("plain"), "not a directory");
    const std::string seg = dir("seg");
    // The suffix alone does not make a description: this entry must be skipped without an error or
    // a log line while a.toc beside it is read.
    make_dirs(seg + "/x.toc");  // a directory named like a description
    write_description(seg + "/a.toc", Form::without_length, "A", "1", "a.dat");
    write_bytes(seg + "/a.dat", "a");
    Table table = make_table({{"A"}});
    TocView toc(toc_from_properties(table.get()));

    // The last place is a plain file with a slash after it, which must be passed over like the
    // other two.
    for (const std::string& place : {dir("missing"), dir("plain"), dir("plain") + "/"})
        EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), place.c_str(), nullptr), 0) << place;
    // A null directory or a null Toc finds nothing and raises nothing. The file list may be null
    // as well, even in the search below that succeeds.
    EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), nullptr, nullptr), 0);
    EXPECT_EQ(net_stream_search_endpoint_depot(nullptr, seg.c_str(), nullptr), 0);
    EXPECT_EQ(toc->found_count, 0);

    EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), seg.c_str(), nullptr), 1);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LocalSourcesTest, TheFirstDirectoryThatHoldsASegmentWins) {
    put_segment(dir("first"), "a", Form::improved, "A", "1", 4);
    put_segment(dir("second"), "a", Form::without_length, "A", "1", 4);
    put_segment(dir("second"), "b", Form::without_length, "B", "1", 4);
    Table table = make_table({{"A"}, {"B"}});
    TocView toc(toc_from_properties(table.get()));
    FileList files;

    EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), dir("first").c_str(), files.get()), 1);
    // The second directory holds A and B, but A was found before, so only B counts and the path of
    // A is not replaced.
    EXPECT_EQ(net_stream_search_endpoint_depot(toc.get(), dir("second").c_str(), files.get()), 1);

    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DATA_PATH_KEY), dir("first") + "/a.dat");
    EXPECT_EQ(text_of(table.get(), 1, SEGMENT_DATA_PATH_KEY), dir("second") + "/b.dat");
    // Each search appends one path to the same list, so the order is fixed here and can be
    // compared directly.
    EXPECT_EQ(files.items(), (std::vector<std::string>{dir("first") + "/a.dat", dir("second") + "/b.dat"}));
    EXPECT_EQ(toc->found_count, 2);
}

TEST_F(LocalSourcesTest, ADamagedDescriptionEndsTheSearchWithItsCatalogMessage) {
    struct Case {
        const char* what;
        const char* file;
        std::string bytes;  // written as they are unless empty
        Raised expected;
    };
    // Builds a list, saves it in the given form and returns the octets of the file. The scratch
    // file lies outside the searched directories, and each call overwrites the one before.
    auto list_bytes = [&](Form form, const std::function<void(Properties*)>& fill) {
        Properties list{};
        fill(&list);
        const std::string path = dir("scratch");
        save_list(path, form, &list);
        properties_delete(&list);
        return read_bytes(path);
    };
    // Adds a nested "segment" of version 1, leaving out the identifier or the location on request.
    // The list receives a copy, so the local one is deleted here.
    auto described = [](Properties* list, bool id, bool location) {
        Properties s{};
        if (id) properties_put_string_dup(&s, SEGMENT_ID_KEY, "B");
        properties_put_string_dup(&s, SEGMENT_VERSION_KEY, "1");
        if (location) properties_put_string_dup(&s, SEGMENT_LOCATION_KEY, "b.dat");
        properties_put_properties_dup(list, "segment", &s);
        properties_delete(&s);
    };
    std::string improved = list_bytes(Form::improved, [&](Properties* l) { described(l, true, true); });
    improved.pop_back();  // shorter than its length word says
    // The garbage text needs its length of 11 spelled out, because it starts with zero octets and
    // would otherwise become an empty string. An empty argument list in the expected value means
    // that the arguments are not compared.
    const std::vector<Case> cases = {
        {"bytes that do not decode", "b.toc", std::string("\x00\x00\x00\x07garbage", 11), {35, {}}},
        {"an improved file cut short", "b.itc", improved, {19, {}}},
        {"no nested segment",
         "b.toc",
         list_bytes(Form::without_length, [](Properties* l) { properties_put_string_dup(l, "other", "x"); }),
         {36, {"segment"}}},
        {"a segment that is a text",
         "b.toc",
         list_bytes(Form::without_length, [](Properties* l) { properties_put_string_dup(l, "segment", "x"); }),
         {37, {"segment"}}},
        {"a segment without identifier",
         "b.toc",
         list_bytes(Form::without_length, [&](Properties* l) { described(l, false, true); }),
         {36, {"id"}}},
        {"a matching segment without location",
         "b.itc",
         list_bytes(Form::improved, [&](Properties* l) { described(l, true, false); }),
         {36, {"location"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // c refers to an element of the vector, so the pointer difference is its index and gives
        // each case its own directory.
        const std::string seg = dir(std::string("damaged-") + std::to_string(&c - cases.data()));
        make_dirs(seg);
        write_bytes(seg + "/" + c.file, c.bytes);
        Table table = make_table({{"B"}});
        TocView toc(toc_from_properties(table.get()));
        const int descriptors = open_descriptors();

        Raised r = raised_by([&] { net_stream_search_endpoint_depot(toc.get(), seg.c_str(), nullptr); });
        EXPECT_EQ(r.key, c.expected.key) << r;
        if (!c.expected.args.empty()) {
            EXPECT_EQ(r.args, c.expected.args);
        }
        // An exception in the middle of a search must still close the directory and the
        // description file.
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(toc->found_count, 0);
    }
    // Only a segment of the table needs a location.
    const std::string other = dir("other");
    make_dirs(other);
    // The description names B without a location while the table asks for Z, so nothing is raised.
    // The last case above has the same description with B wanted, and there it raises 36.
    write_bytes(other + "/z.itc", list_bytes(Form::improved, [&](Properties* l) { described(l, true, false); }));
    Table table = make_table({{"Z"}});
    TocView toc(toc_from_properties(table.get()));
    EXPECT_EQ(raised_by([&] { net_stream_search_endpoint_depot(toc.get(), other.c_str(), nullptr); }).key, -1);
}

// A directory of about `length` bytes made of nested components.
std::string deep_directory(const std::string& base, std::size_t length) {
    std::string path = base;
    // Components stay at 200 characters or fewer because file systems commonly limit a single name
    // to 255. For a base of 30 and a length of 960, four steps of 201 reach 834, and a last one of
    // 1 + 125 reaches 960. The result can be one character short, as a lone slash is never added.
    while (path.size() + 1 < length)
        path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'd');
    make_dirs(path);
    return path;
}

TEST_F(LocalSourcesTest, PathsTooLongForTheirBuffersAreRefusedNotCut) {
    // The searched directory itself.
    const std::string long_dir(PATHNAME_CAPACITY + 10, 'x');
    Table table = make_table({{"A"}});
    TocView toc(toc_from_properties(table.get()));
    // A missing directory would be skipped with 0, so the exception shows that an overlong one is
    // not treated as merely absent.
    EXPECT_EQ(raised_by([&] { net_stream_search_endpoint_depot(toc.get(), ("/" + long_dir).c_str(), nullptr); }).key,
              kPathTooLong);

    // A description path: directory and entry name together pass 1023 bytes.
    const std::string deep = deep_directory(dir("deep"), 960);
    // The directory fits by itself, but 960 + 1 + 104 characters make 1065, which is past the
    // limit.
    write_description(deep + "/" + std::string(100, 'n') + ".toc", Form::without_length, "A", "1", "a.dat");
    Raised r = raised_by([&] { net_stream_search_endpoint_depot(toc.get(), deep.c_str(), nullptr); });
    EXPECT_EQ(r.key, kPathTooLong);
    // The check has to stop the test, since the next line reads the first argument.
    ASSERT_EQ(r.args.size(), 1u);
    EXPECT_NE(r.args[0].find(deep), std::string::npos);

    // A data file path: the location's name does not fit beside the directory.
    const std::string seg = dir("seg");
    make_dirs(seg);
    // The description has a short path and can be read; only the 4100 characters after the last
    // slash of the location are too many. No such data file exists, so the length is what gets
    // reported.
    write_description(seg + "/a.toc", Form::without_length, "A", "1", "/src/" + std::string(4100, 'l'));
    EXPECT_EQ(raised_by([&] { net_stream_search_endpoint_depot(toc.get(), seg.c_str(), nullptr); }).key, kPathTooLong);
    EXPECT_EQ(toc->found_count, 0);
}

TEST_F(LocalSourcesTest, TheCdIsTheMountPointOfTheSetting) {
    const std::string cd = dir("cd");
    put_segment(cd, "a", Form::improved, "A", "1", 3);
    // Replaces, for this test, the nonexistent mount point that the fixture sets.
    ScopedEnv mount("UKO_CDROM", cd);
    Table table = make_table({{"A", "1", 3}});
    TocView toc(toc_from_properties(table.get()));
    FileList files;

    // The search takes no directory argument: the place comes from UKO_CDROM alone.
    EXPECT_EQ(net_stream_search_cd_drives(toc.get(), files.get()), 1);
    EXPECT_EQ(files.items(), std::vector<std::string>{cd + "/a.dat"});
}

// "remote.dir" and net_stream_get_size.
class RemoteDirTest : public LocalSourcesTest {
protected:
    void SetUp() override { make_dirs(datdir_); }
    // Replaces the whole list, one directory per line, so a test can call it again to change what
    // is searched.
    void write_remote_dir(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_bytes(datdir_ + "/remote.dir", text);
    }
    // Must stay above datdir_setting_, whose initializer reads it. The temporary directory belongs
    // to the base class and therefore exists already.
    const std::string datdir_ = dir("dat");
    ScopedEnv datdir_setting_{"UKO_DATDIR", datdir_};
};

TEST_F(RemoteDirTest, ListedDirectoriesAreSearchedInOrderUntilEverySegmentIsFound) {
    put_segment(dir("commented"), "a", Form::without_length, "A", "1", 1);
    put_segment(dir("d1"), "a", Form::without_length, "A", "1", 1);
    put_segment(dir("d1"), "b", Form::improved, "B", "1", 1);
    put_segment(dir("d2"), "a", Form::without_length, "A", "1", 1);
    // A directory whose path is as long as a path name may be is searched
    // whole.
    const std::string deep = deep_directory(dir("deep"), PATHNAME_CAPACITY - 10);
    put_segment(deep, "c", Form::improved, "C", "1", 1);
    // Comment lines and the empty line are passed over, even a comment of 6000 characters that
    // would be too long as a path. The last line would raise if it were reached.
    write_remote_dir({
        "# " + dir("commented"), "#" + dir("commented"), "#" + std::string(6000, 'c'), "", dir("d1") + "/", dir("d2"),
        deep, std::string(6000, 'x'),  // never read: everything is found before it
    });
    HandStream stream(STREAM_LOCAL_REMOTE_DIRS);
    Table table = make_table({{"A"}, {"B"}, {"C"}});

    EXPECT_EQ(raised_by([&] { net_stream_get_size(stream.get(), table.get()); }).key, -1);

    // A also has copies in the commented directory and in d2. The path from d1 shows that comments
    // are not searched and that the earlier line wins.
    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DATA_PATH_KEY), dir("d1") + "/a.dat");
    EXPECT_EQ(text_of(table.get(), 1, SEGMENT_DATA_PATH_KEY), dir("d1") + "/b.dat");
    EXPECT_EQ(text_of(table.get(), 2, SEGMENT_DAT_FILE_KEY), deep + "/c.dat");
}

TEST_F(RemoteDirTest, ALineTooLongForAPathNameIsRefusedWhole) {
    put_segment(dir("d1"), "a", Form::without_length, "A", "1", 1);
    // An older reader took such a line in pieces; "/tmp" could be one.
    write_remote_dir({dir("d1"), std::string(5000, '/') + "tmp"});
    HandStream stream(STREAM_LOCAL_REMOTE_DIRS);
    // B exists nowhere, which forces the search past d1 and on to the overlong line.
    Table table = make_table({{"A"}, {"B"}});

    EXPECT_EQ(raised_by([&] { net_stream_get_size(stream.get(), table.get()); }).key, kPathTooLong);
    // What was found before the exception stays recorded in the table.
    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DATA_PATH_KEY), dir("d1") + "/a.dat");
}

TEST_F(RemoteDirTest, AMissingListRaises170AndAMissingSegment182) {
    HandStream remote(STREAM_LOCAL_REMOTE_DIRS);
    Table table = make_table({{"A", "7"}, {"B", "8"}});
    EXPECT_EQ(raised_by([&] { net_stream_get_size(remote.get(), table.get()); }),
              (Raised{170, {datdir_ + "/remote.dir"}}));
    {
        // Without the setting the list is looked up by its bare name in the working directory, and
        // the message names it that way. The inner block limits the change to this one check.
        ScopedEnv unset("UKO_DATDIR", std::nullopt);
        EXPECT_EQ(raised_by([&] { net_stream_get_size(remote.get(), table.get()); }), (Raised{170, {"remote.dir"}}));
    }
    put_segment(dir("d1"), "a", Form::without_length, "A", "7", 1);
    write_remote_dir({dir("d1")});
    // A is found this time, so the message carries the identifier and version of B.
    EXPECT_EQ(raised_by([&] { net_stream_get_size(remote.get(), table.get()); }), (Raised{182, {"B", "8"}}));
}

// Type 8 searches the CD after the listed directories, and only while
// segments are missing: a damaged description there (35 when read) is
// never read once the list has served everything, at the hand-over or in
// get_size.
TEST_F(RemoteDirTest, TheCdAfterTheListIsSearchedOnlyWhileSegmentsAreMissing) {
    put_segment(dir("d1"), "a", Form::without_length, "A", "1", 5);
    write_remote_dir({dir("d1")});
    make_dirs(dir("cd"));
    write_bytes(dir("cd") + "/x.toc", std::string("\x00\x00\x00\x07garbage", 11));
    ScopedEnv mount("UKO_CDROM", dir("cd"));

    // The order matters, because the second pass overwrites the list. The table asks for A in both
    // passes: first d1 serves it and the CD is left alone, then the list names a directory that
    // does not exist, and the CD is read and raises 35.
    for (const bool b_missing : {false, true}) {
        SCOPED_TRACE(b_missing ? "B on no listed directory" : "all on the list");
        if (b_missing) write_remote_dir({dir("nowhere")});
        const int expected = b_missing ? 35 : -1;
        HandStream sized(STREAM_LOCAL_REMOTE_DIRS_CD);
        EXPECT_EQ(raised_by([&] {
                      // The temporary table lives until the end of the full expression, so it
                      // outlasts the call.
                      net_stream_get_size(sized.get(), make_table({{"A", "1", 5}}).get());
                  }).key,
                  expected);
        // The hand-over gets a fresh stream and table, so nothing the size query recorded can
        // spare it the search.
        HandStream handed(STREAM_LOCAL_REMOTE_DIRS_CD);
        Table table = make_table({{"A", "1", 5}});
        EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(handed.get(), table.get()); }).key, expected);
    }
}

TEST_F(RemoteDirTest, GetSizeLooksWhereItsStreamTypeLooks) {
    put_segment(dir("d1"), "a", Form::without_length, "A", "1", 5);
    put_segment(dir("cd"), "b", Form::improved, "B", "1", 6);
    put_segment(dir("ep"), "a", Form::improved, "A", "1", 5);
    write_remote_dir({dir("d1")});
    ScopedEnv mount("UKO_CDROM", dir("cd"));

    struct Case {
        int32_t type;
        const char* ep_dir;
        Raised expected;
        const char* path_of_a;  // directory of A's copy, or nullptr when not recorded
    };
    // The first four types search nothing and raise nothing, although neither segment has been
    // found. The others raise 182 for the first segment still missing: the CD holds only B, so A
    // is named, and the listed directory holds only A, so B is named. With no ep_dir there is
    // nowhere to look, and A comes first.
    const Case cases[] = {
        {STREAM_NETWORK, nullptr, {}, nullptr},
        {STREAM_NETWORK_NOREAD, nullptr, {}, nullptr},
        {STREAM_FILES, nullptr, {}, nullptr},
        {STREAM_LOCAL_DEPOT, nullptr, {}, nullptr},
        {STREAM_LOCAL_CD, nullptr, {182, {"A", "1"}}, nullptr},
        {STREAM_LOCAL_REMOTE_DIRS, nullptr, {182, {"B", "1"}}, "d1"},
        {STREAM_LOCAL_REMOTE_DIRS_CD, nullptr, {}, "d1"},
        {STREAM_LOCAL_EP_DIR, nullptr, {182, {"A", "1"}}, nullptr},
        {STREAM_LOCAL_EP_DIR, "ep", {182, {"B", "1"}}, "ep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.ep_dir ? " with ep_dir" : ""));
        // The temporary path lasts until the constructor returns, which is enough because
        // HandStream duplicates the text.
        HandStream stream(c.type, c.ep_dir ? dir(c.ep_dir).c_str() : nullptr);
        void* const source = stream->source;
        Table table = make_table({{"A", "1", 5}, {"B", "1", 6}});
        EXPECT_EQ(raised_by([&] { net_stream_get_size(stream.get(), table.get()); }), c.expected);
        // The path is checked even where the call raised, since a segment found before the
        // exception keeps its path.
        EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DATA_PATH_KEY), c.path_of_a ? dir(c.path_of_a) + "/a.dat" : "");
        // The stream itself is not touched.
        EXPECT_EQ(stream->toc, nullptr);
        EXPECT_EQ(stream->source, source);
    }
    // A null table and a null stream are both accepted; an exception from either call would fail
    // the test.
    HandStream stream(STREAM_LOCAL_CD);
    net_stream_get_size(stream.get(), nullptr);
    net_stream_get_size(nullptr, make_table({{"A"}}).get());
}

}  // namespace
}  // namespace fanout2_test
