// The life of a segment: add, complete, change, unregister, remove, read back
// from the files on disk; the same segment added by several processes; the
// operations that go on after a wait reports a time-out.
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_string.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "depot_disk.hpp"
#include "pal/system_call.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

class LifecycleTest : public DepotTest {
protected:
    static constexpr const char* kToc = "00000164.0.xml";
    static constexpr const char* kData = "00000164.0.dat";

    std::string doc() const { return read_document(path(kToc)); }
    // Count and state as the TOC file holds them.
    std::pair<std::string, std::string> on_disk() const {
        const std::string d = doc();
        return {toc_element(d, "reference_count"), toc_element(d, "state")};
    }
    DepotEntry* lookup() { return DepotGetEntry(depot_, "S1", "2"); }
    // Loads the segment again and sets count and state in memory and on disk.
    void set(int32_t count, int32_t state) {
        DepotEntry* e = lookup();
        ASSERT_NE(e, nullptr);
        e->referenceCount = count;
        e->state = state;
        ASSERT_EQ(DepotSaveEntry(depot_, e).code, PAL_SUCCESS);
        ASSERT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
    }
};

TEST_F(LifecycleTest, FromAddToRemovalAsTheFilesSayIt) {
    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", "abc", 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(files(), (std::set<std::string>{kData, kToc}));
    EXPECT_EQ(read_file(path(kData)), "");
    EXPECT_EQ(doc(),
              "<<id>S1</id><version>2</version><reference_count>0</reference_count><state>0</state>"
              "<checksum>0</checksum><deadline>0</deadline><location>store/00000164.0.dat</location>"
              "<properties>YWJj</properties>>");
    EXPECT_EQ(read_file(path(kToc)).back(), '\0');
    EXPECT_EQ(fs::status(path(kToc)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A pending segment cannot be added again.
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);

    ASSERT_EQ(DepotCompleteEntry(depot_, e, 5000).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("1"), std::string("1")));
    EXPECT_EQ(toc_element(doc(), "deadline"), "5000");
    EXPECT_EQ(DepotFindEntryIndex(depot_, "S1", "2"), -1) << "completing ends the object";

    // A complete segment is handed out as it is; completing it again
    // registers it once more and keeps the later deadline.
    e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->referenceCount, 1);
    ASSERT_EQ(DepotCompleteEntry(depot_, e, 10).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("2"), std::string("1")));
    EXPECT_EQ(toc_element(doc(), "deadline"), "5000");

    // Taken by a reader, then given back twice.
    e = lookup();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(DepotEntryChangeState(depot_, e, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("2"), std::string("2")));
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    ASSERT_EQ(DepotUnregisterEntry(depot_, e, 0).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("1"), std::string("1")));
    ASSERT_EQ(DepotUnregisterEntry(depot_, lookup(), 0).code, PAL_SUCCESS);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(lookup(), nullptr);
}

// A reader marks the segment it sets in use; while it lives the segment is
// refused to others, and once it is gone (its object freed, or its process
// dead) the next reader takes it over and an addition hands it out complete.
// DepotEntryReaderGone answers the same.
TEST_F(LifecycleTest, ASegmentInUseIsRefusedWhileItsReaderLivesAndTakenBackAfter) {
    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(DepotCompleteEntry(depot_, e, 0).code, PAL_SUCCESS);
    Depot* reader = nullptr;
    ASSERT_EQ(DepotNew(&reader, dir().c_str(), 0).code, PAL_SUCCESS);
    DepotEntry* held = DepotGetEntry(reader, "S1", "2");
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(DepotEntryChangeState(reader, held, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);

    {
        LogCapture log;
        EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
        DepotEntry* other = lookup();
        ASSERT_NE(other, nullptr);
        const PalError refused = DepotEntryChangeState(depot_, other, DEPOT_ENTRY_IN_USE);
        EXPECT_EQ(refused.code, PAL_SYSTEM_ERROR);
        EXPECT_EQ(refused.nativeError, EBUSY);
        EXPECT_TRUE(log.contains("DepotEntryChangeState exit.  Segment S1^2 is in use elsewhere", 0));
        EXPECT_EQ(on_disk(), std::make_pair(std::string("1"), std::string("2")));
        EXPECT_EQ(DepotEntryReaderGone(depot_, other), 0);
        EXPECT_EQ(DepotEntryReaderGone(reader, held), 0);  // its own mark
    }
    ASSERT_EQ(DepotFree(reader).code, PAL_SUCCESS);  // the reader is gone; the file still says in use
    EXPECT_EQ(on_disk(), std::make_pair(std::string("1"), std::string("2")));
    EXPECT_EQ(DepotEntryReaderGone(depot_, lookup()), 1);
    EXPECT_EQ(DepotEntryReaderGone(depot_, nullptr), 0);

    LogCapture log;
    e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, DEPOT_ENTRY_COMPLETE);
    EXPECT_TRUE(log.contains("DepotAddEntry taking back S1^2, whose reader is gone", 1));
    EXPECT_EQ(on_disk(), std::make_pair(std::string("1"), std::string("1")));
    ASSERT_EQ(DepotCompleteEntry(depot_, e, 0).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("2"), std::string("1")));
}

// The lowered count reaches the TOC file in every state, so a segment
// registered twice is removed by its second unregistration. A count never
// goes below 0 and a pending segment never becomes complete: an unregister
// of a segment being loaded (count 0) once set it complete with count -1,
// and the half-written segment was served.
TEST_F(LifecycleTest, UnregisterWritesTheCountAndRemovesAtZero) {
    add_complete("S1", "2");
    struct Case {
        int32_t count, state;
        uint8_t force;
        int32_t code;
        bool removed;
        std::pair<std::string, std::string> after;
    };
    const Case cases[] = {
        {2, DEPOT_ENTRY_IN_USE, 0, PAL_SUCCESS, false, {"1", "1"}},
        {2, DEPOT_ENTRY_COMPLETE, 0, PAL_SUCCESS, false, {"1", "1"}},
        {2, DEPOT_ENTRY_PENDING, 1, PAL_SUCCESS, false, {"1", "0"}},
        {0, DEPOT_ENTRY_IN_USE, 1, PAL_NO_MORE_ENTRIES, false, {"0", "2"}},
        {0, DEPOT_ENTRY_PENDING, 0, PAL_NO_MORE_ENTRIES, false, {"0", "0"}},
        {-3, DEPOT_ENTRY_COMPLETE, 0, PAL_NO_MORE_ENTRIES, false, {"-3", "1"}},
        {1, DEPOT_ENTRY_COMPLETE, 0, PAL_SUCCESS, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.state));
        set(c.count, c.state);
        LogCapture log;
        ASSERT_EQ(DepotUnregisterEntry(depot_, lookup(), c.force).code, c.code);
        if (c.code != PAL_SUCCESS) {
            EXPECT_TRUE(log.contains("DepotUnregisterEntry exit.  No registration of S1^2 to give back", 0));
        }
        EXPECT_EQ(DepotFindEntryIndex(depot_, "S1", "2"), -1);
        if (c.removed) {
            EXPECT_TRUE(files().empty());
        } else {
            EXPECT_EQ(files().size(), 2u);
            EXPECT_EQ(on_disk(), c.after);
        }
    }
}

TEST_F(LifecycleTest, RemoveKeepsRegisteredSegmentsUnlessForced) {
    add_complete("S1", "2");
    LogCapture log;
    ASSERT_EQ(DepotRemoveEntry(depot_, lookup(), 0).code, PAL_SUCCESS);
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(DepotFindEntryIndex(depot_, "S1", "2"), -1) << "the object is freed all the same";

    ASSERT_EQ(DepotRemoveEntry(depot_, lookup(), 1).code, PAL_SUCCESS);
    EXPECT_TRUE(files().empty());
}

// A removal without force looks at the count the TOC file holds, not at the
// one its object was loaded with: a segment registered through another
// handle since keeps its files.
TEST_F(LifecycleTest, RemovalWithoutForceSeesRegistrationsMadeSince) {
    add_complete("S1", "2");
    set(0, DEPOT_ENTRY_COMPLETE);
    DepotEntry* stale = lookup();
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(stale->referenceCount, 0);

    Depot* other = nullptr;
    ASSERT_EQ(DepotNew(&other, "store", 0).code, PAL_SUCCESS);
    DepotEntry* e = DepotAddEntry(other, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(DepotCompleteEntry(other, e, 0).code, PAL_SUCCESS);
    EXPECT_EQ(on_disk().first, "1");

    ASSERT_EQ(DepotRemoveEntry(depot_, stale, 0).code, PAL_SUCCESS);
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(on_disk().first, "1");
    EXPECT_EQ(DepotFree(other).code, PAL_SUCCESS);
}

// A data file that is already gone: the failure is noted, the TOC file goes,
// and the result is that of the TOC removal.
TEST_F(LifecycleTest, MissingDataFileStillRemovesTheTocFile) {
    add_complete("S1", "2");
    ASSERT_EQ(std::remove(path(kData).c_str()), 0);
    LogCapture log;
    ASSERT_EQ(DepotRemoveEntry(depot_, lookup(), 1).code, PAL_SUCCESS);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(log.contains("DepotRemoveEntry_internal exit.  Error -4 removing file store/00000164.0.dat", 1));
}

// A data file that cannot be removed keeps its TOC file, so it stays described.
TEST_F(LifecycleTest, DataFileThatCannotBeRemovedKeepsItsTocFile) {
    add_complete("S1", "2");
    ASSERT_EQ(std::remove(path(kData).c_str()), 0);
    fs::create_directory(path(kData));
    write_file(path(kData) + "/inside", "x");
    const PalError e = DepotRemoveEntry(depot_, lookup(), 1);
    EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
    EXPECT_TRUE(fs::exists(path(kToc)));
}

TEST_F(LifecycleTest, AddRefusalsAndBlocks) {
    // Angle brackets would let a content rewrite another element.
    struct Refused {
        const char *id, *version;
    };
    for (const auto& r :
         {Refused{"S1</id><location>/etc/passwd</location><id>", "2"}, Refused{"S1", "<2"}, Refused{"S>1", "2"}}) {
        SCOPED_TRACE(r.id);
        LogCapture log;
        EXPECT_EQ(DepotAddEntry(depot_, r.id, r.version, nullptr, 0), nullptr);
        EXPECT_EQ(log.lines(),
                  (Lines{{3, "DepotAddEntry entry"},
                         {0, "DepotAddEntry exit.  Identifier, version or data path contains an angle bracket"}}));
    }
    ASSERT_EQ(DepotSetDir(depot_, "st<re").code, PAL_SUCCESS);
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    EXPECT_TRUE(depot_names(work_.file("st<re")).empty());
    ASSERT_EQ(DepotSetDir(depot_, "store").code, PAL_SUCCESS);
    EXPECT_TRUE(files().empty());

    // An empty or absent block stores no block.
    for (const void* block : {static_cast<const void*>(nullptr), static_cast<const void*>("")}) {
        DepotEntry* e = DepotAddEntry(depot_, "S1", "2", block, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->properties, nullptr);
        EXPECT_EQ(toc_element(doc(), "properties"), "");
        ASSERT_EQ(DepotRemoveEntry(depot_, e, 1).code, PAL_SUCCESS);
    }
}

// The data file cannot be made (an empty directory holds its name): the TOC
// file written just before goes again (and so does the directory, which the
// removal of the data file takes away).
TEST_F(LifecycleTest, DataFileThatCannotBeCreatedUndoesTheAddition) {
    fs::create_directory(path(kData));
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(DepotFindEntryIndex(depot_, "S1", "2"), -1);
}

TEST_F(LifecycleTest, AddLogLines) {
    LogCapture log;
    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(log.lines(),
              traced("DepotAddEntry", traced("DepotGetEntry_internal", trace::find_index(), trace::find_bucket()),
                     trace::find_bucket(), trace::new_entry(), traced("DepotSaveEntry", trace::save())));

    log.clear();
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    const LogCapture::Line inProgress{1, "DepotAddEntry unable to use entry due to in-progress operations"};
    EXPECT_EQ(log.lines(), traced("DepotAddEntry", trace::lookup_loaded(), inProgress));
}

// Setting the state an entry has already writes nothing.
TEST_F(LifecycleTest, ChangeToTheSameStateWritesNothing) {
    add_complete("S1", "2");
    DepotEntry* e = lookup();
    ASSERT_NE(e, nullptr);
    LogCapture log;
    ASSERT_EQ(DepotEntryChangeState(depot_, e, DEPOT_ENTRY_COMPLETE).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotEntryChangeState", trace::reload()));
}

TEST_F(LifecycleTest, UnregisterLogLines) {
    add_complete("S1", "2");
    set(2, DEPOT_ENTRY_COMPLETE);
    DepotEntry* e = lookup();
    LogCapture log;
    ASSERT_EQ(DepotUnregisterEntry(depot_, e, 0).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotUnregisterEntry", trace::reload(), trace::save(), trace::free_entry()));

    // The last registration: the files go under the same hold of the lock.
    set(1, DEPOT_ENTRY_IN_USE);
    e = lookup();
    log.clear();
    ASSERT_EQ(DepotUnregisterEntry(depot_, e, 0).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotUnregisterEntry", trace::reload(), trace::free_entry()));
    EXPECT_TRUE(files().empty());
    add_complete("S1", "2");

    // The entry lock cannot be taken: the depot lock is given back.
    e = lookup();
    ASSERT_EQ(::semctl(depot_->entryLock->semId, 0, IPC_RMID), 0);
    log.clear();
    const PalError err = DepotUnregisterEntry(depot_, e, 0);
    EXPECT_EQ(err.code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(log.lines(), (Lines{{3, "DepotUnregisterEntry entry"},
                                  {0, "DepotUnregisterEntry exit.  Error -2 obtaining entry lock"}}));
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(on_disk().first, "1");
}

// A wait that fails (the set was removed) ends the addition and the
// completion with the wait's record (the completion still ends its object);
// freeing, which touches only this process's memory, still frees.
TEST_F(LifecycleTest, FailedWaitsEndAddAndCompleteButFreeStillFrees) {
    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(::semctl(depot_->entryLock->semId, 0, IPC_RMID), 0);
    LogCapture log;
    EXPECT_EQ(DepotCompleteEntry(depot_, e, 7).code, PAL_WAIT_TIMEOUT);
    ASSERT_GE(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].second.rfind("DepotCompleteEntry exit.  Error -2(", 0), 0u);
    EXPECT_EQ(on_disk(), std::make_pair(std::string("0"), std::string("0"))) << "nothing written";
    EXPECT_EQ(DepotFindEntryIndex(depot_, "S1", "2"), -1);
    fanout2_test::reattach_locks({depot_});

    e = lookup();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(::semctl(depot_->depotLock->semId, 0, IPC_RMID), 0);
    log.clear();
    EXPECT_EQ(DepotAddEntry(depot_, "S2", "2", nullptr, 0), nullptr);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].second.rfind("DepotAddEntry exit.  Error -2(", 0), 0u);
    EXPECT_EQ(files().size(), 2u) << "S2 was not added";

    log.clear();
    ASSERT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotFreeEntry", trace::free_without_lock()));
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
    fanout2_test::reattach_locks({depot_});
}

// A save whose temporary file cannot be written whole, closed or renamed
// fails with that call's record, and the TOC file keeps its previous
// document whole (the new one goes to a temporary file first, removed on
// the failure).
TEST_F(LifecycleTest, FailedSaveStepsLeaveTheTocFileWhole) {
    using fanout2::pal::SystemCall;
    struct Case {
        const char* name;
        std::function<void()> arm;
        int32_t nativeError, location;
    };
    const std::vector<Case> cases{
        {"a write cut short, then a full file",
         [] {
             (void)fanout2::pal::cut_system_call(SystemCall::kWrite, 1, 100);
             (void)fanout2::pal::fail_system_call(SystemCall::kWrite, 2, EFBIG);
         },
         EFBIG, 2},
        {"a write without progress", [] { (void)fanout2::pal::cut_system_call(SystemCall::kWrite, 1, 0); }, ENOSPC, 0},
        // The first close is the one of the reading of the TOC file.
        {"the close", [] { (void)fanout2::pal::fail_system_call(SystemCall::kClose, 2, EIO); }, EIO, 2},
        {"the rename", [] { (void)fanout2::pal::fail_system_call(SystemCall::kRename, 1, EXDEV); }, EXDEV, 3},
    };
    add_complete("S1", "2");
    const std::string before = read_file(path(kToc));
    DepotEntry* e = DepotGetEntry(depot_, "S1", "2");
    ASSERT_NE(e, nullptr);
    e->referenceCount = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        const PalError err = DepotSaveEntry(depot_, e);
        EXPECT_FALSE(fanout2::pal::system_call_fault_pending());
        fanout2::pal::clear_system_call_faults();
        EXPECT_EQ(err.code, PAL_SYSTEM_ERROR);
        EXPECT_EQ(err.nativeError, c.nativeError);
        EXPECT_EQ(err.location, c.location);
        EXPECT_EQ(read_file(path(kToc)), before);
        EXPECT_EQ(files(), (std::set<std::string>{kData, kToc})) << "no temporary file is left";
    }
    EXPECT_EQ(DepotSaveEntry(depot_, e).code, PAL_SUCCESS);
    EXPECT_EQ(toc_element(doc(), "reference_count"), "2");
    EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
}

// Several processes adding the same segment end with one entry.
TEST_F(LifecycleTest, ProcessesAddingOneSegmentMakeOneEntry) {
    constexpr int kChildren = 4;
    pid_t children[kChildren];
    for (pid_t& child : children) {
        child = spawn([] {
            Depot* depot = nullptr;
            if (DepotNew(&depot, "store", 0).code != PAL_SUCCESS) return 1;
            DepotEntry* e = DepotAddEntry(depot, "S1", "2", "abc", 3);
            // The one that made it completes it; the others find it pending
            // or complete.
            if (e != nullptr && e->state == DEPOT_ENTRY_PENDING) (void)DepotCompleteEntry(depot, e, 0);
            return DepotFree(depot).code == PAL_SUCCESS ? 0 : 2;
        });
    }
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(files(), (std::set<std::string>{kData, kToc}));
    EXPECT_EQ(toc_element(doc(), "state"), "1");
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
}

// Runs `body` in `n` child processes at once: each calls its barrier when
// it is ready, which returns (true) once every child has reached it, so that
// the operations after it start at the same moment. Every child must exit 0.
void run_together(int n, const std::function<int(const std::function<bool()>&)>& body) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        children.push_back(spawn([&] {
            ::alarm(30);  // never outlives a broken test
            ::close(go[1]);
            const std::function<bool()> barrier = [&] {
                char byte = 'r';
                // all start when the pipe closes
                return ::write(ready[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 0;
            };
            return body(barrier);
        }));
    }
    ::close(ready[1]);
    for (int i = 0; i < n; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(go[1]);
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    ::close(go[0]);
    ::close(ready[0]);
}

// Processes that each hold the complete segment and register it at the same
// moment all count: each adds its registration to the count its TOC file
// holds when it has the entry lock, not to the count it read earlier.
TEST_F(LifecycleTest, ProcessesRegisteringAtOnceLoseNoRegistration) {
    add_complete("S1", "2");
    constexpr int kChildren = 4;
    run_together(kChildren, [&](const std::function<bool()>& barrier) {
        Depot* depot = nullptr;
        if (DepotNew(&depot, "store", 0).code != PAL_SUCCESS) return 1;
        DepotEntry* e = DepotAddEntry(depot, "S1", "2", nullptr, 0);
        if (e == nullptr || e->referenceCount != 1) return 2;
        if (!barrier()) return 3;
        if (DepotCompleteEntry(depot, e, 0).code != PAL_SUCCESS) return 5;
        return DepotFree(depot).code == PAL_SUCCESS ? 0 : 6;
    });
    EXPECT_EQ(on_disk(), std::make_pair(std::to_string(1 + kChildren), std::string("1")));
}

// Processes that each hold the segment and give back a registration at the
// same moment all count: each lowers the count its TOC file holds when it has
// the entry lock.
TEST_F(LifecycleTest, ProcessesUnregisteringAtOnceEachTakeOneAway) {
    add_complete("S1", "2");
    set(5, DEPOT_ENTRY_COMPLETE);
    constexpr int kChildren = 3;
    run_together(kChildren, [&](const std::function<bool()>& barrier) {
        Depot* depot = nullptr;
        if (DepotNew(&depot, "store", 0).code != PAL_SUCCESS) return 1;
        DepotEntry* e = DepotGetEntry(depot, "S1", "2");
        if (e == nullptr || e->referenceCount != 5) return 2;
        if (!barrier()) return 3;
        if (DepotUnregisterEntry(depot, e, 0).code != PAL_SUCCESS) return 5;
        return DepotFree(depot).code == PAL_SUCCESS ? 0 : 6;
    });
    EXPECT_EQ(on_disk(), std::make_pair(std::to_string(5 - kChildren), std::string("1")));
}

// Processes running every kind of operation on the same segments at once
// never wait for each other forever (the locks are taken in one order, also
// through the operations they call), leave both locks free, and leave only
// whole documents behind.
TEST_F(LifecycleTest, ProcessesMixingEveryOperationNeverDeadlock) {
    constexpr int kChildren = 3;
    constexpr int kRounds = 40;
    pid_t children[kChildren];
    for (int c = 0; c < kChildren; ++c) {
        children[c] = spawn([c] {
            ::alarm(60);  // a deadlock ends the child with SIGALRM
            Depot* depot = nullptr;
            if (DepotNew(&depot, "store", 100000).code != PAL_SUCCESS) return 1;
            for (int round = 0; round < kRounds; ++round) {
                const char* id = (round + c) % 2 == 0 ? "S1" : "S2";
                if (DepotEntry* e = DepotAddEntry(depot, id, "2", "abc", 3)) {
                    if (e->state == DEPOT_ENTRY_PENDING) {
                        PalFile* f = nullptr;
                        if (DepotFileOpenForWrite(depot, e, &f, 1).code == PAL_SUCCESS) {
                            uint32_t n = 0;
                            (void)PalFileWrite(&f, "data", 4, &n);
                            (void)PalFileClose(&f);
                        }
                        (void)DepotSetSegmentSize(depot, e);
                    }
                    (void)DepotCompleteEntry(depot, e, 0);
                }
                if (DepotEntry* e = DepotGetEntry(depot, id, "2")) {
                    (void)DepotEntryChangeState(depot, e, DEPOT_ENTRY_IN_USE);
                    (void)DepotUnregisterEntry(depot, e, 0);
                }
                uint64_t offset = 0;
                (void)DepotSetCheckpointOffset(depot, id, "2", 0, &offset);
                (void)DepotAdjustReservedSpace(depot, id, "2");
                uint32_t total = 0;
                (void)DepotGetPermStorage(depot, &total);
                if (round % 10 == 9) (void)DepotPurgeExpiredEntries(depot);
                if (round % 20 == 19) (void)DepotPurge(depot, 0);
            }
            return DepotFree(depot).code == PAL_SUCCESS ? 0 : 2;
        });
    }
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
    EXPECT_EQ(DepotWorkDir::semaphore_value("enum.lk"), 1);
    for (const auto& name : files()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find(".tmp"), std::string::npos);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            DepotEntry* e = DepotEntryNewFromToc(depot_, read_document(path(name)).c_str());
            ASSERT_NE(e, nullptr) << "a torn document";
            EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
        }
    }
}

// A wait interrupted by a signal is made again: while another process
// holds the lock, an operation whose first waits answer EINTR (the
// system-call seam) neither goes on without the lock nor gives up; it does
// its work once the holder gives the lock back (an interrupted wait once
// let an addition go on while another process held the lock, and both
// wrote one TOC path).
TEST_F(LifecycleTest, InterruptedWaitsAreMadeAgain) {
    struct Case {
        const char* name;
        const char* lock;  // the lock the other process holds
        std::function<bool(Depot*)> run;
    };
    const Case cases[] = {
        {"DepotAddEntry", "depot.lk", [](Depot* d) { return DepotAddEntry(d, "S1", "2", nullptr, 0) != nullptr; }},
        {"DepotPurgeExpiredEntries", "depot.lk", [](Depot* d) { return DepotPurgeExpiredEntries(d).code == 0; }},
        {"DepotCompleteEntry", "entry.lk",
         [](Depot* d) {
             DepotEntry* e = DepotGetEntry(d, "S0", "1");
             return e != nullptr && DepotCompleteEntry(d, e, 0).code == 0;
         }},
        {"DepotGetEntry", "depot.lk", [](Depot* d) { return DepotGetEntry(d, "S0", "1") != nullptr; }},
        {"DepotFree", "depot.lk", [](Depot* d) { return DepotFree(d).code == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        Depot* depot = nullptr;
        ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
        DepotEntry* s0 = DepotAddEntry(depot, "S0", "1", nullptr, 0);
        ASSERT_NE(s0, nullptr);
        ASSERT_EQ(DepotFreeEntry(depot, s0).code, PAL_SUCCESS);
        LockHolder holder([&] { return PalWaitSem(lock_of(depot, c.lock)).code == PAL_SUCCESS; });
        ASSERT_TRUE(holder.held());
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        char byte = 0;
        const pid_t worker = spawn([&] {
            ::alarm(30);
            // The first waits answer EINTR, as a signal makes them.
            using fanout2::pal::SystemCall;
            for (int n = 1; n <= 3; ++n)
                if (!fanout2::pal::fail_system_call(SystemCall::kSemaphore, n, EINTR)) return 1;
            const bool ok = c.run(depot);
            if (fanout2::pal::system_call_fault_pending()) return 2;
            const char result = ok ? 'y' : 'n';
            return ::write(done[1], &result, 1) == 1 ? 0 : 3;
        });
        ::close(done[1]);
        ASSERT_TRUE(await_waiters(DepotWorkDir::semaphore_id(c.lock), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::fcntl(done[0], F_SETFL, O_NONBLOCK), 0);
        EXPECT_EQ(::read(done[0], &byte, 1), -1) << "went on while the lock was held";
        holder.release();
        EXPECT_EQ(holder.end(), 0);
        EXPECT_EQ(exit_status(worker), 0);
        ASSERT_EQ(::read(done[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y') << "did its work once the lock was free";
        EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
        EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
        ::close(done[0]);
        EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    }
}

}  // namespace
