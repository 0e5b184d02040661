// The table of contents hand-over: the stream's own copy, the lookups of
// each stream type and the cursor over the files found, catalog messages
// 31, 170 and 182, and the endpoint depot lookup of a network stream (a
// real depot in a temporary working directory, entries in states 0, 1 and
// 2).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <fanout2/util.h>

#include "depot_fixture.hpp"
#include "local_sources_support.hpp"
#include "log_capture.hpp"
#include "pal/temp_name_hook.hpp"
#include "script_channel.hpp"

namespace fanout2_test {
namespace {

// Hands tables of contents to streams through net_stream_save_modified_toc and checks what the
// call leaves behind: the stream's copy of the table, its type, its source cursor and its depot
// handle and marks. The base fixture brings the working directory, the log capture and table
// comparison; derived fixtures add segments laid out in directories, a configured depot, and
// finally streams opened from a key, read and closed. State passes between steps through files and
// environment variables, so the variables must be set before the hand-over that looks them up.
// Depot tests also read entry states back from disk, to see what other processes would see.
class HandoverTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the library is initialised with the working
    // directory, the settings and the log capture already in place.
    HandoverTest() { fanout_init(); }

    std::string dir(const std::string& name) const { return work_.file(name); }

    // The endpoint configuration file names the depot directory.
    void configure_depot(const std::string& depot_dir) {
        // The variable is set only in tests that call this, because config_ starts out empty. A
        // second call would end the earlier setting before making the new one, as emplace destroys
        // the old value first.
        write_bytes(config_file_, "depot_dir=" + depot_dir + "\n");
        config_.emplace("UKO_CONFIG_FILE", config_file_);
    }

    // Compares contents through the type code, not addresses, so a copy with storage of its own
    // still counts as equal to its source.
    static bool equal_tables(const PropertiesList* a, const PropertiesList* b) {
        return uko_generic_equal(TC_QRV_Fanout2_PropertiesList, nullptr, a, b) != 0;
    }

    DepotWorkDir work_;  // the working directory: the depot's lock files lie here
    CleanSettings settings_;
    LogCapture log_;
    // Initialised through dir(), which reads work_, so it has to stay declared after work_.
    const std::string config_file_ = dir("uko.cfg");
    // Declared last, so it is destroyed first: the variable is restored while the working
    // directory and the file it names still exist.
    std::optional<ScopedEnv> config_;
};

TEST_F(HandoverTest, ANullTableRaises31AndChangesNothing) {
    HandStream stream(STREAM_LOCAL_CD);
    // The comparison covers both the message key and its inserts; 31 is expected to carry none.
    EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(stream.get(), nullptr); }), (Raised{31, {}}));
    EXPECT_EQ(stream->toc, nullptr);
    EXPECT_EQ(stream->source, nullptr);
}

TEST_F(HandoverTest, NetworkAndFileStreamsWithoutLookupsKeepOnlyTheirCopy) {
    for (int32_t type : {STREAM_NETWORK_NOREAD, STREAM_FILES}) {
        HandStream stream(type);
        void* const source = stream->source;  // a file stream's cursor over its key's files
        Table table = make_table({{"A", "1", 10, 0, "/nowhere/a.dat"}});
        net_stream_save_modified_toc(stream.get(), table.get());
        ASSERT_NE(stream->toc, nullptr);
        // A different address together with equal contents is what proves a copy; either check
        // alone would pass for a shared pointer or for an unrelated table.
        EXPECT_NE(stream->toc, table.get());
        EXPECT_TRUE(equal_tables(stream->toc, table.get()));
        // The table names a dat_file, which a depot stream would accept as found. That no data
        // path appears in the copy shows that neither of these types ran a lookup.
        EXPECT_FALSE(has_key(stream->toc, 0, SEGMENT_DATA_PATH_KEY));
        EXPECT_EQ(stream->source, source);
    }
}

// Where the local streams find their segments: the CD holds A, the listed
// remote directory B, the key's endpoint directory C; D is given by its
// "dat_file" (a path that is taken without being examined).
class LocalHandoverTest : public HandoverTest {
protected:
    // The sizes 5, 6 and 7 are the ones the tables below give for A, B and C when they must be
    // found. The list file starts with a comment line, so the lookup has to pass over it to reach
    // the one directory named.
    void SetUp() override {
        put_segment(dir("cd"), "a", Form::improved, "A", "1", 5);
        put_segment(dir("remote"), "b", Form::without_length, "B", "1", 6);
        put_segment(dir("ep"), "c", Form::improved, "C", "1", 7);
        make_dirs(dir("dat"));
        write_bytes(dir("dat") + "/remote.dir", "# the listed directories\n" + dir("remote") + "\n");
    }
    std::string a() const { return dir("cd") + "/a.dat"; }
    std::string b() const { return dir("remote") + "/b.dat"; }
    std::string c() const { return dir("ep") + "/c.dat"; }
    static constexpr const char* d = "/nowhere/d.dat";

    // The base fixture is complete when these initialisers run, so dir() can be used here. The
    // directories themselves are made only later, in SetUp.
    ScopedEnv mount_{"UKO_CDROM", dir("cd")};
    ScopedEnv datdir_{"UKO_DATDIR", dir("dat")};
};

TEST_F(LocalHandoverTest, AStreamWhoseSegmentsAreAllFoundReadsThemInTableOrder) {
    const SegmentSpec A{"A", "1", 5}, B{"B", "1", 6}, C{"C", "1", 7}, D{"D", "1", 9, 0, std::string(d)};
    struct Case {
        const char* what;
        int32_t type;
        bool ep_dir;
        Table table;
        // The paths the cursor must hold, joined by commas in reading order.
        std::string files;
    };
    // The two CD cases with a dat_file differ only in table order: {A, D} must give the CD's a.dat
    // and then d, {D, A} the reverse. A lookup that grouped files by where it found them would
    // fail one of the two.
    Case cases[] = {
        {"depot stream, dat_file only", STREAM_LOCAL_DEPOT, false, make_table({D}), d},
        {"CD", STREAM_LOCAL_CD, false, make_table({A, D}), a() + "," + d},
        {"CD after dat_file, in table order", STREAM_LOCAL_CD, false, make_table({D, A}), std::string(d) + "," + a()},
        {"remote directories", STREAM_LOCAL_REMOTE_DIRS, false, make_table({B}), b()},
        {"remote directories and CD", STREAM_LOCAL_REMOTE_DIRS_CD, false, make_table({A, B, D}),
         a() + "," + b() + "," + d},
        {"endpoint directory", STREAM_LOCAL_EP_DIR, true, make_table({C, D}), c() + "," + d},
        {"no segments at all", STREAM_LOCAL_CD, false, make_table({}), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandStream stream(c.type, c.ep_dir ? dir("ep").c_str() : nullptr);
        net_stream_save_modified_toc(stream.get(), c.table.get());
        // With the empty table nothing is looked up, nothing is raised and the cursor text is
        // empty.
        EXPECT_EQ(cursor_text(stream.get()), c.files);
        // A local stream keeps its type after the lookup; only a network stream served by the
        // depot is changed to another one.
        EXPECT_EQ(stream->type, c.type);
        // The copy carries what was found; the caller's table does not.
        for (uint32_t i = 0; i < c.table->_length; ++i) {
            EXPECT_FALSE(text_of(stream->toc, i, SEGMENT_DATA_PATH_KEY).empty()) << i;
            // D enters with a dat_file, but what the lookup finds is recorded under the separate
            // data path key, so even D's entry in the caller's table must still lack that key.
            EXPECT_FALSE(has_key(c.table.get(), i, SEGMENT_DATA_PATH_KEY)) << i;
        }
    }
}

TEST_F(LocalHandoverTest, AMissingSegmentRaises182AndLeavesTheCopyWithoutACursor) {
    const SegmentSpec A{"A", "1", 5}, B{"B", "1", 6}, C{"C", "1", 7};
    struct Case {
        const char* what;
        int32_t type;
        bool ep_dir;
        Table table;
        Raised expected;
        // Also the index of the segment that raises: for {A, B} on the CD, A at index 0 is
        // recorded and B at index 1 is not, so the value is 1.
        uint32_t found_first;  // segments at the front recorded in the copy before the raise
    };
    // A dat_file is taken without a look at the disk, but not whatever it holds: an empty path and
    // one with a comma both count as a segment not found and raise 182 with that segment's id and
    // version.
    Case cases[] = {
        {"not on the CD", STREAM_LOCAL_CD, false, make_table({A, B}), {182, {"B", "1"}}, 1},
        {"the CD is not searched by type 7", STREAM_LOCAL_REMOTE_DIRS, false, make_table({B, A}), {182, {"A", "1"}}, 1},
        {"no endpoint directory in the key", STREAM_LOCAL_EP_DIR, false, make_table({C}), {182, {"C", "1"}}, 0},
        {"a depot stream has only dat_file", STREAM_LOCAL_DEPOT, false, make_table({A}), {182, {"A", "1"}}, 0},
        {"a dat_file holding a comma",
         STREAM_LOCAL_DEPOT,
         false,
         make_table({{"E", "2", 1, 0, std::string("/x/e,1.dat")}}),
         {182, {"E", "2"}},
         0},
        {"an empty dat_file",
         STREAM_LOCAL_DEPOT,
         false,
         make_table({{"E", "3", 1, 0, std::string()}}),
         {182, {"E", "3"}},
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandStream stream(c.type, c.ep_dir ? dir("ep").c_str() : nullptr);
        EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(stream.get(), c.table.get()); }), c.expected);
        // The copy is stored before the lookup and survives the raise, while the cursor is set
        // only when the whole table was found.
        ASSERT_NE(stream->toc, nullptr);
        EXPECT_EQ(stream->source, nullptr);
        // Walks the stream's copy rather than the caller's table, since only the copy is written
        // to. With found_first 0 no segment may carry a path.
        for (uint32_t i = 0; i < stream->toc->_length; ++i)
            EXPECT_EQ(has_key(stream->toc, i, SEGMENT_DATA_PATH_KEY), i < c.found_first) << i;
    }
}

TEST_F(LocalHandoverTest, ARemoteStreamWithoutItsListRaises170) {
    ::unlink((dir("dat") + "/remote.dir").c_str());
    // The type that also searches the CD raises too, although the CD directory holds an A: a
    // missing list is not passed over in favour of the CD.
    for (int32_t type : {STREAM_LOCAL_REMOTE_DIRS, STREAM_LOCAL_REMOTE_DIRS_CD}) {
        HandStream stream(type);
        Table table = make_table({{"A"}});
        EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(stream.get(), table.get()); }),
                  (Raised{170, {dir("dat") + "/remote.dir"}}));
        // The raise comes before a cursor is set, as it does for a missing segment.
        EXPECT_EQ(stream->source, nullptr);
    }
    // Segments all given by dat_file need no list.
    HandStream stream(STREAM_LOCAL_REMOTE_DIRS);
    Table table = make_table({{"D", "1", 9, 0, std::string(d)}});
    net_stream_save_modified_toc(stream.get(), table.get());
    EXPECT_EQ(cursor_text(stream.get()), d);
}

TEST_F(LocalHandoverTest, ASecondHandOverReplacesTheCopyAndTheCursor) {
    HandStream stream(STREAM_LOCAL_CD);
    Table first = make_table({{"A", "1", 5}});
    net_stream_save_modified_toc(stream.get(), first.get());
    Table second = make_table({{"D", "1", 9, 0, std::string(d)}});
    net_stream_save_modified_toc(stream.get(), second.get());
    // The second table stands alone: one segment rather than two, and a cursor that names D's path
    // without A's in front of it.
    EXPECT_EQ(stream->toc->_length, 1u);
    EXPECT_EQ(text_of(stream->toc, 0, SEGMENT_ID_KEY), "D");
    EXPECT_EQ(cursor_text(stream.get()), d);
}

TEST_F(LocalHandoverTest, GetSizeBeforeTheHandOverLetsItTakeThePathsFound) {
    HandStream stream(STREAM_LOCAL_CD);
    Table table = make_table({{"A", "1", 5}});
    net_stream_get_size(stream.get(), table.get());
    // Unlike the hand-over, get_size writes into the caller's own table, and under the dat_file
    // key. That is the key the hand-over takes as given, so the result of the first call feeds the
    // second.
    EXPECT_EQ(text_of(table.get(), 0, SEGMENT_DAT_FILE_KEY), a());
    // Even with the CD gone, the hand-over takes the path get_size found.
    ScopedEnv no_cd("UKO_CDROM", dir("no-cd"));
    net_stream_save_modified_toc(stream.get(), table.get());
    EXPECT_EQ(cursor_text(stream.get()), a());
}

// A network stream and the endpoint depot.
class DepotHandoverTest : public HandoverTest {
protected:
    // Only names the depot in the configuration; the directory is not made here. Tests that need
    // entries fill it themselves, and one relies on it being untouched.
    void SetUp() override { configure_depot(depot_); }

    // The table of contents of the filled segments, in the given order.
    static Table table_of(std::initializer_list<SegmentSpec> specs) { return make_table(specs); }

    // Either file alone is taken as a sign that the depot was opened.
    bool lock_files_made() const { return exists_in_work("depot.lk") || exists_in_work("entry.lk"); }
    bool exists_in_work(const char* name) const {
        struct stat st {};
        return ::stat(dir(name).c_str(), &st) == 0;
    }

    const std::string depot_ = dir("depot");
};

TEST_F(DepotHandoverTest, ANetworkStreamServedWhollyByTheDepotBecomesADepotStream) {
    // Each entry gives id, version, state and size, with state 1 for complete. The locations come
    // back in this order, whatever order a table uses later.
    const auto locations = fill_depot(depot_, {{"A", "1", 1, 5}, {"B", "1", 1, 7}, {"C", "2", 1, 3}});
    ASSERT_EQ(locations.size(), 3u);
    HandStream stream(STREAM_NETWORK);
    // Ordered differently from the depot on purpose: C, A, B must give locations 2, 0, 1, which a
    // cursor in depot order would not.
    Table table = table_of({{"C", "2", 3}, {"A", "1", 5}, {"B", "1", 7}});

    net_stream_save_modified_toc(stream.get(), table.get());

    EXPECT_EQ(stream->type, STREAM_LOCAL_DEPOT);
    EXPECT_TRUE(log_.contains("fanout: All segments available locally, resetting stream type."));
    EXPECT_EQ(cursor_text(stream.get()), locations[2] + "," + locations[0] + "," + locations[1]);
    EXPECT_EQ(text_of(stream->toc, 0, SEGMENT_DATA_PATH_KEY), locations[2]);
    // Segment 1 of the copy is A, whose size of 5 must survive the recording of its path.
    EXPECT_EQ(properties_get_long(segment_of(stream->toc, 1), SEGMENT_SIZE_KEY), 5);
    ASSERT_NE(stream->depot, nullptr);
    // The stream keeps the handle and one entry per segment it marked, because those marks have to
    // be given back when it ends.
    EXPECT_EQ(stream->depot_entries._length, 3u);
    for (const char* id : {"A", "B"}) EXPECT_EQ(depot_facts(depot_, id).state, DEPOT_ENTRY_IN_USE) << id;
    // C is registered as version 2, so it is asked for apart from the loop, which leaves the
    // version at its default.
    EXPECT_EQ(depot_facts(depot_, "C", "2").state, DEPOT_ENTRY_IN_USE);
    EXPECT_FALSE(has_key(table.get(), 0, SEGMENT_DATA_PATH_KEY));
}

TEST_F(DepotHandoverTest, TheLookupStopsAtTheFirstSegmentTheDepotCannotServe) {
    struct Case {
        const char* what;
        int32_t state_of_b;  // -1: B is not in the depot
        const char* line;
    };
    const Case cases[] = {{"pending", DEPOT_ENTRY_PENDING, "fanout: Unable to find entry for segment B^1."},
                          {"in use by a live reader", DEPOT_ENTRY_IN_USE,
                           "fanout: Unable to mark the entry for segment B^1 in use."},
                          {"absent", -1, "fanout: Unable to find entry for segment B^1."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs B in another state, so the depot is built anew; entries left by the case
        // before would change what the lookup finds.
        std::filesystem::remove_all(depot_);
        if (c.state_of_b >= 0) fill_depot(depot_, {{"A", "1", 1, 4}, {"B", "1", c.state_of_b, 4}, {"C", "1", 1, 4}});
        else fill_depot(depot_, {{"A", "1", 1, 4}, {"C", "1", 1, 4}});
        // The reader holds B's mark through a handle of its own.
        Depot* reader = nullptr;
        // State "in use" on disk is not enough to refuse B, because a mark whose reader is gone is
        // taken over. A live handle has to hold it while the stream looks.
        if (c.state_of_b == DEPOT_ENTRY_IN_USE) {
            ASSERT_EQ(DepotNew(&reader, depot_.c_str(), 0).code, PAL_SUCCESS);
            DepotEntry* b = DepotGetEntry(reader, "B", "1");
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(DepotEntryChangeState(reader, b, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);
        }
        // Cleared after the setup, so that the checks for present and absent lines see this case's
        // hand-over alone.
        log_.clear();
        {
            // The inner block ends the stream before the reader's handle is freed and before the
            // next pass removes the depot directory under it.
            HandStream stream(STREAM_NETWORK);
            Table table = table_of({{"A", "1", 4}, {"B", "1", 4}, {"C", "1", 4}});
            net_stream_save_modified_toc(stream.get(), table.get());

            EXPECT_EQ(stream->type, STREAM_NETWORK);
            EXPECT_EQ(stream->source, nullptr);
            EXPECT_TRUE(log_.contains(c.line));
            EXPECT_FALSE(log_.contains("resetting stream type"));
            // A was found and stays marked; the copy sent to the gateway says so.
            EXPECT_FALSE(text_of(stream->toc, 0, SEGMENT_DATA_PATH_KEY).empty());
            EXPECT_FALSE(has_key(stream->toc, 1, SEGMENT_DATA_PATH_KEY));
            // C is complete and could have been served, but the lookup ended at B. Its missing
            // path and its unchanged state below both show that it was never tried.
            EXPECT_FALSE(has_key(stream->toc, 2, SEGMENT_DATA_PATH_KEY));
            EXPECT_EQ(stream->depot_entries._length, 1u);
            EXPECT_EQ(depot_facts(depot_, "A").state, DEPOT_ENTRY_IN_USE);
            // In the absent case both sides are -1, which depot_facts gives for an entry that the
            // depot does not hold.
            EXPECT_EQ(depot_facts(depot_, "B").state, c.state_of_b);
            EXPECT_EQ(depot_facts(depot_, "C").state, DEPOT_ENTRY_COMPLETE);
        }
        if (reader != nullptr) (void)DepotFree(reader);
    }
}

// A reader killed while it used the depot's segments leaves them in use on
// disk, but its marks went with it: a later stream takes them over, and a
// purge of expired segments removes them.
TEST_F(DepotHandoverTest, SegmentsInUseByAReaderThatIsGoneAreTakenOver) {
    fill_depot(depot_, {{"A", "1", 1, 4}, {"B", "1", 1, 4}});
    const pid_t reader = ::fork();
    if (reader == 0) {
        HandStream stream(STREAM_NETWORK);
        Table table = table_of({{"A", "1", 4}, {"B", "1", 4}});
        net_stream_save_modified_toc(stream.get(), table.get());
        // A normal exit makes the parent's WIFSIGNALED check fail, so a child that never became a
        // depot stream cannot pass for a killed reader. SIGKILL then ends the child without
        // running destructors, which would have given the marks back.
        if (stream->type != STREAM_LOCAL_DEPOT) _exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Confirms the starting point: the dead child's marks are still on disk, so the take-over
    // below has something to take over.
    for (const char* id : {"A", "B"}) ASSERT_EQ(depot_facts(depot_, id).state, DEPOT_ENTRY_IN_USE) << id;

    {
        HandStream stream(STREAM_NETWORK);
        // Only A is asked for, which leaves B with its dead reader's mark for the purge at the
        // end.
        Table table = table_of({{"A", "1", 4}});
        net_stream_save_modified_toc(stream.get(), table.get());
        EXPECT_EQ(stream->type, STREAM_LOCAL_DEPOT);
        EXPECT_TRUE(log_.contains("DepotEntryChangeState taking over A^1, whose reader is gone"));
    }
    EXPECT_EQ(depot_facts(depot_, "A").state, -1);  // its one registration given back

    // B expires while in use for its dead reader: the purge removes it.
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, depot_.c_str(), 0).code, PAL_SUCCESS);
    DepotEntry* b = DepotGetEntry(depot, "B", "1");
    ASSERT_NE(b, nullptr);
    // A deadline of 1 makes the entry one that the purge counts as expired. It is changed in
    // memory first and then saved, before the purge runs.
    b->deadline = 1;
    ASSERT_EQ(DepotSaveEntry(depot, b).code, PAL_SUCCESS);
    EXPECT_EQ(DepotPurgeExpiredEntries(depot).code, PAL_SUCCESS);
    (void)DepotFree(depot);
    EXPECT_EQ(depot_facts(depot_, "B").state, -1);
}

TEST_F(DepotHandoverTest, ADataFileThatCannotServeIsLoggedAndTheLookupGoesOn) {
    const auto locations = fill_depot(depot_, {{"A", "1", 1, 5}, {"B", "1", 1, 6}, {"C", "1", 1, 7}});
    ASSERT_EQ(locations.size(), 3u);
    ::unlink(locations[0].c_str());
    HandStream stream(STREAM_NETWORK);
    // B's copy is shorter than the table says.
    Table table = table_of({{"A", "1", 5}, {"B", "1", 60}, {"C", "1", 7}});

    net_stream_save_modified_toc(stream.get(), table.get());

    // A's data file was deleted while its entry stayed complete, so the depot still offers it and
    // only the look at the file fails.
    EXPECT_TRUE(log_.contains("fanout: Stat of " + locations[0] + " failed."));
    EXPECT_TRUE(log_.contains("fanout: " + locations[1] + " is not a usable copy of segment B^1."));
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_EQ(stream->source, nullptr);
    // C is found although A and B before it failed. A bad data file is passed over, whereas an
    // entry that is missing or cannot be marked ends the lookup.
    EXPECT_EQ(text_of(stream->toc, 2, SEGMENT_DATA_PATH_KEY), locations[2]);
    // All three entries are held although only C got a path: an entry is marked before its data
    // file is examined, so the marks of A and B must be given back as well.
    EXPECT_EQ(stream->depot_entries._length, 3u);
}

TEST_F(DepotHandoverTest, AnEntryThatCannotBeMarkedInUseIsNotUsed) {
    const auto locations = fill_depot(depot_, {{"A", "1", 1, 5}, {"B", "1", 1, 6}, {"C", "1", 1, 7}});
    ASSERT_EQ(locations.size(), 3u);
    // B's document cannot be rewritten: a directory stands at every name the
    // depot tries for the new document before renaming it over the old one.
    static std::string toc_of_b;
    // The hook's lambda captures nothing, so the name it compares with needs static storage; it is
    // assigned here, once the location is known.
    toc_of_b = locations[1];
    // Swaps the last three characters of the data file's path for "xml", which gives the path of
    // the entry's document beside it.
    toc_of_b.replace(toc_of_b.size() - 3, 3, "xml");
    // Runs for each temporary name the depot is about to try. Making a directory there occupies
    // the name, and the prefix with its trailing dot limits this to B's document, so A can still
    // be marked.
    fanout2::pal::set_temp_name_hook([](const char* name) {
        if (std::string(name).rfind(toc_of_b + ".", 0) == 0) ::mkdir(name, 0700);
    });
    HandStream stream(STREAM_NETWORK);
    Table table = table_of({{"A", "1", 5}, {"B", "1", 6}, {"C", "1", 7}});

    net_stream_save_modified_toc(stream.get(), table.get());

    // Taken off before the checks and before the stream ends, so that the depot can write
    // documents again when A's mark is given back.
    fanout2::pal::set_temp_name_hook(nullptr);
    EXPECT_TRUE(log_.contains("fanout: Unable to mark the entry for segment B^1 in use."));
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_EQ(stream->depot_entries._length, 1u);
    EXPECT_FALSE(has_key(stream->toc, 1, SEGMENT_DATA_PATH_KEY));
    EXPECT_FALSE(has_key(stream->toc, 2, SEGMENT_DATA_PATH_KEY));
    // The new document never replaced the old one, so B still reads as complete. C is complete
    // because the lookup ended at B.
    EXPECT_EQ(depot_facts(depot_, "B").state, DEPOT_ENTRY_COMPLETE);
    EXPECT_EQ(depot_facts(depot_, "C").state, DEPOT_ENTRY_COMPLETE);
}

TEST_F(DepotHandoverTest, WithoutADepotDirectoryTheStreamStaysANetworkStream) {
    make_dirs(dir("dat"));
    // This depot lies under the data directory, not at the path the fixture configured, so only
    // the fallback through UKO_DATDIR can reach it.
    fill_depot(dir("dat/depot"), {{"A", "1", 1, 5}});
    struct Case {
        const char* what;
        std::optional<std::string> config_file;  // UKO_CONFIG_FILE
        std::optional<std::string> datdir;       // UKO_DATDIR
        std::vector<std::string> lines;
        bool found;
    };
    write_bytes(dir("plain.cfg"), "other_key=1\n");
    // An unset variable and an unreadable file differ: the first ends the lookup at once with one
    // line, the second logs the read error and goes on, to end with the line for a depot that is
    // not configured.
    const Case cases[] = {
        {"no configuration file", std::nullopt, std::nullopt, {"fanout: Unable to locate UKO config file."}, false},
        // Without a configuration file the lookup ends: the depot of the
        // data directory is taken only when a configuration names none.
        {"no configuration file beside the data directory's depot",
         std::nullopt,
         dir("dat"),
         {"fanout: Unable to locate UKO config file."},
         false},
        {"no depot_dir and no data directory",
         dir("plain.cfg"),
         std::nullopt,
         {"fanout: Local depot directory is not configured."},
         false},
        {"an unreadable configuration file",
         dir("missing.cfg"),
         std::nullopt,
         {"fanout: Error reading config file " + dir("missing.cfg") + ".",
          "fanout: Local depot directory is not configured."},
         false},
        {"no depot in the data directory",
         dir("plain.cfg"),
         dir("ep"),
         {"fanout: Local depot directory is not configured."},
         false},
        {"the depot of the data directory", dir("plain.cfg"), dir("dat"), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands over the fixture's own setting for one pass, so the configured depot_dir is out
        // of play in each case.
        ScopedEnv config("UKO_CONFIG_FILE", c.config_file);
        ScopedEnv datdir("UKO_DATDIR", c.datdir);
        log_.clear();
        HandStream stream(STREAM_NETWORK);
        Table table = table_of({{"A", "1", 5}});
        net_stream_save_modified_toc(stream.get(), table.get());
        for (const auto& line : c.lines) EXPECT_TRUE(log_.contains(line)) << line;
        EXPECT_EQ(stream->type, c.found ? STREAM_LOCAL_DEPOT : STREAM_NETWORK);
        // The depot handle must agree with the type: it exists only in the case where the data
        // directory's depot was opened.
        EXPECT_EQ(stream->depot != nullptr, c.found);
    }
}

TEST_F(DepotHandoverTest, ADepotThatCannotBeOpenedIsLoggedAndTheStreamStaysOnTheNetwork) {
    fill_depot(depot_, {{"A", "1", 1, 5}});
    // A directory where the depot's lock file should be: no handle is made.
    work_.remove_own_semaphores();
    ::unlink(dir("depot.lk").c_str());
    // The depot has to be filled before this, since filling it needs the lock name that the
    // directory now blocks.
    make_dirs(dir("depot.lk"));
    HandStream stream(STREAM_NETWORK);
    Table table = table_of({{"A", "1", 5}});
    net_stream_save_modified_toc(stream.get(), table.get());
    ::rmdir(dir("depot.lk").c_str());
    EXPECT_TRUE(log_.contains("fanout: Failure opening depot directory " + depot_ + "."));
    // Failing to open the depot is logged and not raised, so the stream remains usable from the
    // network, with its copy of the table but without paths.
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_EQ(stream->depot, nullptr);
    EXPECT_FALSE(has_key(stream->toc, 0, SEGMENT_DATA_PATH_KEY));
}

TEST_F(DepotHandoverTest, ADepotDirectoryTooLongForItsBufferIsRefused) {
    ScopedEnv config("UKO_CONFIG_FILE", dir("plain.cfg"));
    write_bytes(dir("plain.cfg"), "other_key=1\n");
    // The configuration names no depot_dir, so the data directory is used: 4101 characters, before
    // anything is appended to it.
    ScopedEnv datdir("UKO_DATDIR", "/" + std::string(4100, 'd'));
    HandStream stream(STREAM_NETWORK);
    Table table = table_of({{"A"}});
    // This failure is raised, unlike a depot that cannot be opened. It comes after the copy was
    // stored, which is why the table is set below while the type is unchanged.
    EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(stream.get(), table.get()); }).key, 140);
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_NE(stream->toc, nullptr);
}

TEST_F(DepotHandoverTest, AnEmptyTableLeavesTheNetworkStreamAloneWithoutOpeningTheDepot) {
    HandStream stream(STREAM_NETWORK);
    Table table = table_of({});
    net_stream_save_modified_toc(stream.get(), table.get());
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_EQ(stream->source, nullptr);
    EXPECT_EQ(stream->depot, nullptr);
    // Nothing fills the depot in this test, so a lock file could only have come from the
    // hand-over.
    EXPECT_FALSE(lock_files_made());
}

TEST_F(DepotHandoverTest, ASecondHandOverGivesBackTheMarksOfTheFirst) {
    fill_depot(depot_, {{"A", "1", 1, 5}});
    HandStream stream(STREAM_NETWORK);
    // B is absent from the depot, so the stream stays a network stream and the second call runs
    // the depot lookup again. With A alone, the first call would have turned it into a depot
    // stream.
    Table table = table_of({{"A", "1", 5}, {"B", "1", 5}});
    net_stream_save_modified_toc(stream.get(), table.get());
    ASSERT_EQ(stream->depot_entries._length, 1u);
    // Looked up again, A is found again rather than seen in use by this stream.
    net_stream_save_modified_toc(stream.get(), table.get());
    // One entry, not two: the mark of the first hand-over is dropped before the new one is
    // recorded.
    EXPECT_EQ(stream->depot_entries._length, 1u);
    EXPECT_FALSE(text_of(stream->toc, 0, SEGMENT_DATA_PATH_KEY).empty());
    EXPECT_EQ(depot_facts(depot_, "A").state, DEPOT_ENTRY_IN_USE);
}

// The whole road: open, hand-over, reading, close.
class RoadTest : public DepotHandoverTest {
protected:
    // Reads `count` segments through the stream's cursor: the data of each
    // up to the 0 that ends it.
    static std::vector<std::string> read_segments(NetStream* s, std::size_t count) {
        std::vector<std::string> segments;
        std::string current;
        // The bound keeps a stream that never ends a segment from hanging the test; fewer segments
        // are then returned and the caller's comparison fails.
        for (int reads = 0; reads < 10000 && segments.size() < count; ++reads) {
            void* block = nullptr;
            const int32_t n = net_stream_read(s, &block);
            // A segment ends at the first read that gives no data, so an empty segment yields an
            // empty string. A negative result ends one too, and then shows up as wrong content in
            // the comparison.
            if (n <= 0) {
                EXPECT_EQ(block, nullptr);
                segments.push_back(current);
                current.clear();
                continue;
            }
            // The octets are copied out first, because the block goes back to the stream on the
            // next line.
            current.append(static_cast<const char*>(block), static_cast<std::size_t>(n));
            net_stream_free_buffer(s, block);
        }
        return segments;
    }
    // Takes the path by value because it is edited in place.
    static std::string toc_file_of(std::string location) {
        location.replace(location.size() - 3, 3, "xml");
        return location;
    }

    // Puts the library's work directory below the fixture's own, so status records land in
    // work/mstat. Setting the variable does not make the directory.
    ScopedEnv work_env_{"UKO_WORK_DIR", dir("work")};
};

TEST_F(RoadTest, ADepotStreamReadsTheDepotsFilesInTableOrderAndGivesThemBackAtClose) {
    const auto files = fill_depot(depot_, {{"A", "1", 1, 5}, {"B", "1", 1, 20000}, {"C", "2", 1, 3}});
    ASSERT_EQ(files.size(), 3u);
    const Key key = Key::of(STREAM_NETWORK, 2, "D1");
    StreamPtr stream(net_stream_open(key.get()));
    ASSERT_NE(stream, nullptr);
    Table table = table_of({{"C", "2", 3}, {"A", "1", 5}, {"B", "1", 20000}});

    net_stream_save_modified_toc(stream.get(), table.get());
    ASSERT_EQ(stream->type, STREAM_LOCAL_DEPOT);

    const auto segments = read_segments(stream.get(), 3);
    // The expected data is read before the close, as the close removes these files. The order is
    // the table's: C, A, B.
    EXPECT_EQ(segments, (std::vector<std::string>{read_bytes(files[2]), read_bytes(files[0]), read_bytes(files[1])}));
    EXPECT_EQ(segments[2].size(), 20000u);
    void* block = nullptr;
    // Once the last segment has ended, a further read reports 0 again and does not start over.
    EXPECT_EQ(net_stream_read(stream.get(), &block), 0);

    // Registered once each, the segments go with their last registration.
    net_stream_close(stream.release());
    for (const auto& f : files) {
        EXPECT_FALSE(std::filesystem::exists(f)) << f;
        EXPECT_FALSE(std::filesystem::exists(toc_file_of(f))) << f;
    }
    // A value of 1 on each semaphore shows that the close left neither lock held.
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
}

TEST_F(RoadTest, APartialHitSetsTheEntriesItMarkedBackToCompleteAtClose) {
    // C is pending and stands last in the table, so A and B are already marked when the lookup
    // ends at it.
    const auto files = fill_depot(depot_, {{"A", "1", 1, 5}, {"B", "1", 1, 6}, {"C", "1", 0, 7}});
    ASSERT_EQ(files.size(), 3u);
    const Key key = Key::of(STREAM_NETWORK, 2, "D1");
    StreamPtr stream(net_stream_open(key.get()));
    ASSERT_NE(stream, nullptr);
    Table table = table_of({{"A", "1", 5}, {"B", "1", 6}, {"C", "1", 7}});

    net_stream_save_modified_toc(stream.get(), table.get());
    EXPECT_EQ(stream->type, STREAM_NETWORK);
    EXPECT_EQ(depot_facts(depot_, "A").state, DEPOT_ENTRY_IN_USE);
    EXPECT_EQ(depot_facts(depot_, "B").state, DEPOT_ENTRY_IN_USE);

    // The stream reads from the gateway, which is told what lies here.
    fanout2::test::ScriptChannel channel;
    channel.push_data("C's data");
    void* block = nullptr;
    // The scripted data "C's data" is 8 octets long, so one read returns it whole.
    ASSERT_EQ(net_stream_read(stream.get(), &block), 8);
    net_stream_free_buffer(stream.get(), block);
    ASSERT_EQ(channel.recv_tocs.size(), 1u);
    ASSERT_TRUE(channel.recv_tocs[0].has_value());
    PropertiesList sent{};
    // Decodes the very octets passed to the channel, so the checks see what the gateway is told
    // rather than the stream's copy in memory.
    properties_decode(TC_QRV_Fanout2_PropertiesList, channel.recv_tocs[0]->data(),
                      static_cast<uint32_t>(channel.recv_tocs[0]->size()), &sent);
    ASSERT_EQ(sent._length, 3u);
    EXPECT_EQ(text_of(&sent, 0, SEGMENT_DATA_PATH_KEY), files[0]);
    EXPECT_EQ(text_of(&sent, 1, SEGMENT_DATA_PATH_KEY), files[1]);
    EXPECT_FALSE(has_key(&sent, 2, SEGMENT_DATA_PATH_KEY));
    properties_list_delete(&sent);

    net_stream_close(stream.release());
    for (const char* id : {"A", "B"}) {
        const DepotFacts facts = depot_facts(depot_, id);
        EXPECT_EQ(facts.state, DEPOT_ENTRY_COMPLETE) << id;
        // The registration count stays at 1, unlike the depot stream above, whose close gives the
        // registration back and removes the files. Here only the marks are undone.
        EXPECT_EQ(facts.references, 1) << id;
    }
    EXPECT_EQ(depot_facts(depot_, "C").state, DEPOT_ENTRY_PENDING);
    for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(RoadTest, AMobileDistributionReceivedAlreadyIsRecordedAtTheHandOver) {
    put_segment(dir("ep"), "a", Form::improved, "A", "1", 300);
    put_segment(dir("ep"), "b", Form::without_length, "B", "1", 1700);
    make_dirs(dir("work"));
    const std::string status = dir("work/mstat/D7.fos");
    struct Case {
        const char* what;
        int32_t offset_of_b;
        bool recorded;
    };
    // The sizes add up to 300 + 1700 = 2000. In the first case the offsets reach that sum; in the
    // second they stop at 300 + 1000 = 1300, so nothing may be recorded yet.
    for (const Case& c : {Case{"all received", 1700, true}, Case{"one still to come", 1000, false}}) {
        SCOPED_TRACE(c.what);
        // Removes the record of the pass before, which would otherwise make the second case find a
        // file.
        std::filesystem::remove(status);
        // The key names the endpoint directory after the identifier.
        const Key key = Key::of(STREAM_LOCAL_EP_DIR, 1, "D7," + dir("ep"));
        StreamPtr stream(net_stream_open(key.get()));
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->mobile, 1);
        Table table = table_of({{"A", "1", 300, 300}, {"B", "1", 1700, c.offset_of_b}});

        net_stream_save_modified_toc(stream.get(), table.get());

        EXPECT_EQ(cursor_text(stream.get()), dir("ep") + "/a.dat," + dir("ep") + "/b.dat");
        // No read has happened yet, so a file found here was written by the hand-over itself.
        ASSERT_EQ(std::filesystem::exists(status), c.recorded);
        if (c.recorded) {
            StatusFile f(status);
            // Both lengths are the full 2000, and each stored value ends with a newline that
            // belongs to the text compared.
            EXPECT_EQ(f.text("c_len"), "2000\n");
            EXPECT_EQ(f.text("t_len"), "2000\n");
        }
    }
}

}  // namespace
}  // namespace fanout2_test
