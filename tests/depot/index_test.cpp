// The lookup index: lookups that open only the TOC files of their segment,
// a depot left with gaps in its collision numbers by a writer that only
// lists, changes such a writer makes while the index is current, an index
// file that is missing or damaged, and every call of the index failing.
#include <fanout2/depot.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/system_call.hpp"

namespace {

using namespace fanout2_test;
using fanout2::pal::SystemCall;
namespace fs = std::filesystem;

class DepotIndexTest : public DepotTest {
protected:
    void SetUp() override {
        DepotTest::SetUp();
        // One bucket for every segment: the collision numbers tell them apart.
        TableSize = 3;
        NearestPrime = 0;
    }
    void TearDown() override {
        DepotTest::TearDown();
        TableSize = 256;
        NearestPrime = 0;
    }

    static std::string toc(int n) { return "00000000." + std::to_string(n); }
    // A segment as a writer that follows only the listing leaves it: its TOC
    // file written in place under the number given, and an empty data file.
    static void plant(int n, const std::string& id, int32_t count = 1) { segment(toc(n), {id, "1", count}); }
    // Such a writer's removal: the data file, then the TOC file.
    static void unplant(int n) {
        fs::remove(path(toc(n) + ".dat"));
        fs::remove(path(toc(n) + ".xml"));
    }
    // The TOC file name of the segment, as a lookup finds it ("" for none).
    std::string found(const char* id) {
        DepotEntry* e = DepotGetEntry(depot_, id, "1");
        if (e == nullptr) return "";
        std::string name = fs::path(e->tocPath).filename().string();
        EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
        return name;
    }
    // The TOC file name an addition of a new segment takes.
    std::string added(const char* id) {
        DepotEntry* e = DepotAddEntry(depot_, id, "1", nullptr, 0);
        if (e == nullptr) return "(failed)";
        std::string name = fs::path(e->tocPath).filename().string();
        EXPECT_EQ(DepotCompleteEntry(depot_, e, 0).code, PAL_SUCCESS);
        return name;
    }
    // Whether `run` opens more than `most` files (the index's own calls are
    // counted apart): an open past them fails, and tells.
    static bool opens_more_than(int most, const std::function<void()>& run) {
        fanout2::pal::SystemCallFault fault(SystemCall::kOpen, most + 1, EIO);
        run();
        return fault.fired();
    }
};

// A depot that a writer following only the listing has left with gaps in a
// bucket's numbers (removals), with a damaged TOC file among them: every
// segment is found by its own file, a missing one opens no file once the
// index has been made, and additions fill the gaps lowest first. The index
// lies beside the lock files; the depot directory holds its own files only.
TEST_F(DepotIndexTest, ADepotWithGapsIsReadAndItsGapsFilledLowestFirst) {
    plant(0, "A");
    plant(2, "C");
    plant(5, "F");
    write_file(path(toc(6) + ".xml"), "<<id>G</id>>");  // no other element: damaged
    const std::set<std::string> planted = files();

    EXPECT_EQ(found("A"), toc(0) + ".xml");
    EXPECT_EQ(found("C"), toc(2) + ".xml");
    EXPECT_EQ(found("F"), toc(5) + ".xml");
    EXPECT_EQ(found("G"), "");
    EXPECT_FALSE(opens_more_than(0, [&] { EXPECT_EQ(found("B"), ""); })) << "a missing segment opens no TOC file";
    EXPECT_FALSE(opens_more_than(1, [&] { EXPECT_EQ(found("F"), toc(5) + ".xml"); })) << "a stored one its own";
    EXPECT_EQ(files(), planted);

    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_TRUE(fs::is_regular_file("depot." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + ".index"));

    for (const auto& [id, name] : std::vector<std::pair<const char*, int>>{{"B", 1}, {"D", 3}, {"E", 4}, {"H", 7}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(added(id), toc(name) + ".xml");
    }
    // A removal leaves a gap that the next addition takes.
    DepotEntry* c = DepotGetEntry(depot_, "C", "1");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(DepotUnregisterEntry(depot_, c, 0).code, PAL_SUCCESS);
    EXPECT_EQ(found("C"), "");
    EXPECT_EQ(added("I"), toc(2) + ".xml");

    // Another handle (another process would do the same) reads the same.
    Depot* other = nullptr;
    ASSERT_EQ(DepotNew(&other, kDir, 0).code, PAL_SUCCESS);
    for (const char* id : {"A", "B", "D", "E", "F", "H", "I"}) {
        SCOPED_TRACE(id);
        DepotEntry* e = DepotGetEntry(other, id, "1");
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->id, id);
    }
    EXPECT_EQ(DepotGetEntry(other, "C", "1"), nullptr);
    EXPECT_EQ(DepotFree(other).code, PAL_SUCCESS);
    expect_locks_free();
}

// Changes that a writer following only the listing makes while the index
// is current (it stamps nothing): each is seen, also after a save through
// an object loaded before (a save never stamps the directory over a change
// it did not make), and the index is made again (a missing segment opens no
// file afterwards).
TEST_F(DepotIndexTest, ChangesOfAWriterThatOnlyListsAreSeen) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::map<std::string, std::string> expected;  // id -> TOC file ("" missing)
        std::string next;                             // what the next addition takes
        int32_t countOfB;
    };
    const std::vector<Case> cases{
        {"a segment added", [] { plant(2, "X"); }, {{"A", toc(0) + ".xml"}, {"X", toc(2) + ".xml"}}, toc(3), 2},
        {"a segment removed", [] { unplant(0); }, {{"A", ""}, {"B", toc(1) + ".xml"}}, toc(0), 2},
        {"a document written again in place", [] { plant(1, "B", 7); }, {{"B", toc(1) + ".xml"}}, toc(2), 8},
        {"another file made", [] { write_file(path("notes.txt"), "x"); }, {{"A", toc(0) + ".xml"}}, toc(2), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directory(dir());
        plant(0, "A");
        plant(1, "B");
        ASSERT_EQ(found("Z"), "");  // the index is made and current
        DepotEntry* loaded = DepotGetEntry(depot_, "B", "1");
        ASSERT_NE(loaded, nullptr);
        c.change();
        ASSERT_EQ(DepotCompleteEntry(depot_, loaded, 0).code, PAL_SUCCESS);
        for (const auto& [id, name] : c.expected) EXPECT_EQ(found(id.c_str()), name) << id;
        EXPECT_FALSE(opens_more_than(0, [&] { EXPECT_EQ(found("Z"), ""); }));
        EXPECT_EQ(added("N"), c.next + ".xml");
        DepotEntry* b = DepotGetEntry(depot_, "B", "1");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->referenceCount, c.countOfB);
        ASSERT_EQ(DepotFreeEntry(depot_, b).code, PAL_SUCCESS);
    }
}

// An index file that is removed, cut short, or holds another directory's
// index is made again by the next handle (as by another process); a handle
// that still has the removed file open turns to the new one.
TEST_F(DepotIndexTest, AMissingOrDamagedIndexFileIsMadeAgain) {
    plant(0, "A");
    plant(3, "D");
    ASSERT_EQ(found("A"), toc(0) + ".xml");
    auto index_of = [](const std::string& directory) {
        struct stat st {};
        EXPECT_EQ(::stat(directory.c_str(), &st), 0);
        return "depot." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + ".index";
    };
    const std::string index = index_of(dir());
    Depot* elsewhere = nullptr;
    ASSERT_EQ(DepotNew(&elsewhere, "elsewhere", 0).code, PAL_SUCCESS);
    ASSERT_EQ(DepotGetEntry(elsewhere, "A", "1"), nullptr);
    ASSERT_EQ(DepotFree(elsewhere).code, PAL_SUCCESS);
    const std::string foreign = read_file(index_of("elsewhere"));
    ASSERT_FALSE(foreign.empty());

    const std::vector<std::pair<const char*, std::function<void()>>> damages{
        {"removed", [&] { fs::remove(index); }},
        {"cut short", [&] { fs::resize_file(index, 100); }},
        {"another directory's", [&] { write_file(index, foreign); }},
    };
    int next = 1;
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        damage();
        Depot* fresh = nullptr;
        ASSERT_EQ(DepotNew(&fresh, kDir, 0).code, PAL_SUCCESS);
        EXPECT_NE(DepotGetEntry(fresh, "D", "1"), nullptr);
        EXPECT_EQ(DepotGetEntry(fresh, "Q", "1"), nullptr);
        ASSERT_EQ(DepotFree(fresh).code, PAL_SUCCESS);
        EXPECT_TRUE(fs::is_regular_file(index));
        EXPECT_EQ(found("A"), toc(0) + ".xml");
        EXPECT_EQ(found("D"), toc(3) + ".xml");
        EXPECT_EQ(found("Q"), "");
        EXPECT_EQ(added(("N" + std::to_string(next)).c_str()), toc(next) + ".xml");
        next += next == 2 ? 2 : 1;  // 3 is D's
    }
}

// Every call of the index failing in turn (its file, the directory's stamp):
// each operation gives the answer it gives without the index, and the depot
// ends as it ends without faults.
TEST_F(DepotIndexTest, EveryFailingCallOfTheIndexLeavesTheAnswersRight) {
    // Adds, looks up, registers again, gives back and removes; what each step
    // answers.
    auto run = [](Depot* d) {
        std::vector<std::string> answers;
        for (const char* id : {"A", "B", "C", "B"}) {
            DepotEntry* e = DepotAddEntry(d, id, "1", nullptr, 0);
            answers.push_back(e == nullptr ? "-" : fs::path(e->tocPath).filename().string());
            if (e != nullptr) answers.push_back(std::to_string(DepotCompleteEntry(d, e, 0).code));
        }
        for (const char* id : {"A", "B", "Z"}) {
            DepotEntry* e = DepotGetEntry(d, id, "1");
            answers.push_back(e == nullptr ? "-" : std::to_string(e->referenceCount));
            if (e != nullptr) answers.push_back(std::to_string(DepotUnregisterEntry(d, e, 0).code));
        }
        answers.push_back(std::to_string(DepotPurge(d, 1).code));
        answers.push_back(DepotAddEntry(d, "D", "1", nullptr, 0) != nullptr ? "D" : "-");
        return answers;
    };
    auto disk = [] {
        std::map<std::string, std::string> docs;
        for (const auto& name : files()) docs[name] = read_document(path(name));
        return docs;
    };
    const std::vector<std::string> expected = run(depot_);
    const auto expectedDisk = disk();
    for (int n = 1; n < 400; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
        fs::remove_all(dir());
        ASSERT_EQ(DepotNew(&depot_, kDir, 0).code, PAL_SUCCESS);
        bool fired = false;
        std::vector<std::string> answers;
        {
            fanout2::pal::SystemCallFault fault(SystemCall::kCache, n, EIO);
            answers = run(depot_);
            fired = fault.fired();
        }
        EXPECT_EQ(answers, expected);
        EXPECT_EQ(disk(), expectedDisk);
        expect_locks_free();
        if (!fired) break;
    }
}

}  // namespace
