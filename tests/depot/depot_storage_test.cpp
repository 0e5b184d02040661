// Storage accounting: the budget count, measured data file sizes, and the sum
// of the data files inside the depot directory.
#include <fanout2/depot.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"

namespace {

using namespace fanout2_test;

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

TEST(ConvertDataSize, RoundsUpToWholeKilobytes) {
    struct Case {
        uint64_t bytes;
        uint32_t kilobytes;
    };
    const std::vector<Case> cases{
        {0, 0},
        {1, 1},
        {1023, 1},
        {1024, 1},
        {1025, 2},
        {2048, 2},
        {2049, 3},
        // The quotient keeps its low 32 bits before a partial kilobyte adds 1
        // (the result is 32 bits wide).
        {(uint64_t{1} << 42), 0},
        {(uint64_t{1} << 42) + 1, 1},
        {(uint64_t{1} << 42) - 1024, kMax},
        {(uint64_t{1} << 42) - 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertDataSize(c.bytes), c.kilobytes) << c.bytes;
}

class DepotStorageTest : public DepotTest {
protected:
    // A second handle on the same directory with a budget.
    Depot* budget(uint32_t capacity) {
        Depot* d = nullptr;
        EXPECT_EQ(DepotNew(&d, kDir, capacity).code, PAL_SUCCESS);
        handles_.push_back(d);
        return d;
    }
    void TearDown() override {
        for (Depot* d : handles_) (void)DepotFree(d);
        DepotTest::TearDown();
    }
    // A complete segment with `bytes` in its data file, loaded in the handle.
    DepotEntry* stored(const char* id, std::size_t bytes) {
        DepotEntry* e = DepotAddEntry(depot_, id, "1", nullptr, 0);
        EXPECT_NE(e, nullptr);
        if (e == nullptr) return nullptr;
        write_file(e->location, std::string(bytes, 'x'));
        return e;
    }
    std::vector<Depot*> handles_;
};

TEST_F(DepotStorageTest, BudgetReservations) {
    Depot* d = budget(2000);
    EXPECT_EQ(d->freeSpace, 2000u);
    EXPECT_EQ(DepotReserveDiskSpace(d, 2000).code, PAL_SUCCESS);
    EXPECT_EQ(d->freeSpace, 0u);
    const PalError full = DepotReserveDiskSpace(d, 1);
    EXPECT_EQ(full.code, DEPOT_NO_SPACE);
    EXPECT_EQ(full.nativeError, 0);
    EXPECT_EQ(d->freeSpace, 0u);
    DepotUnreserveDiskSpace(d, 5);
    EXPECT_EQ(DepotReserveDiskSpace(d, 6).code, DEPOT_NO_SPACE);
    EXPECT_EQ(DepotReserveDiskSpace(d, 5).code, PAL_SUCCESS);
    EXPECT_EQ(d->freeSpace, 0u);

    // Giving back more than was reserved goes above the budget, but the count
    // never wraps round.
    DepotUnreserveDiskSpace(d, 2500);
    EXPECT_EQ(d->freeSpace, 2500u);
    DepotUnreserveDiskSpace(d, kMax);
    EXPECT_EQ(d->freeSpace, kMax);
    expect_locks_free();
}

TEST_F(DepotStorageTest, NoBudgetCountsNothing) {
    EXPECT_EQ(DepotReserveDiskSpace(depot_, kMax).code, PAL_SUCCESS);
    DepotUnreserveDiskSpace(depot_, 7);
    EXPECT_EQ(depot_->freeSpace, 0u);
    EXPECT_EQ(depot_->capacity, 0u);
}

TEST_F(DepotStorageTest, HandlesKeepSeparateCounts) {
    Depot* a = budget(100);
    Depot* b = budget(100);
    EXPECT_EQ(DepotReserveDiskSpace(a, 60).code, PAL_SUCCESS);
    EXPECT_EQ(DepotReserveDiskSpace(b, 100).code, PAL_SUCCESS);
    EXPECT_EQ(a->freeSpace, 40u);
    EXPECT_EQ(b->freeSpace, 0u);
}

// What a stored segment did not use of its recorded size comes back; a data
// file larger than the record gives nothing back (the difference would wrap).
TEST_F(DepotStorageTest, AdjustGivesBackTheUnusedPart) {
    struct Case {
        uint64_t recorded;
        std::size_t fileBytes;
        uint32_t givenBack;
    };
    const std::vector<Case> cases{
        {10240, 3000, 8},  // 7240 bytes unused: 8 kilobytes
        {3000, 3000, 0},
        {0, 3000, 0},
        {3000, 3001, 0},
    };
    Depot* d = budget(1000);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "seg" + std::to_string(i);
        DepotEntry* e = nullptr;
        ASSERT_NE(e = DepotAddEntry(d, id.c_str(), "1", nullptr, 0), nullptr);
        write_file(e->location, std::string(cases[i].fileBytes, 'x'));
        e->size = cases[i].recorded;
        d->freeSpace = 500;
        EXPECT_EQ(DepotAdjustReservedSpace(d, id.c_str(), "1").code, PAL_SUCCESS) << i;
        EXPECT_EQ(d->freeSpace, 500u + cases[i].givenBack) << i;
    }
}

TEST_F(DepotStorageTest, AdjustOfMissingSegmentOrDataFile) {
    Depot* d = budget(1000);
    LogCapture log;
    EXPECT_EQ(DepotAdjustReservedSpace(d, "S%s1", "v%d").code, PAL_SUCCESS);
    EXPECT_TRUE(log.contains("DepotAdjustReservedSpace unable to find depot entry S%s1^v%d", 2));
    EXPECT_EQ(d->freeSpace, 1000u);

    DepotEntry* e = DepotAddEntry(d, "S1", "1", nullptr, 0);
    ASSERT_NE(e, nullptr);
    e->size = 1 << 20;
    std::filesystem::remove(e->location);
    d->freeSpace = 10;
    const PalError r = DepotAdjustReservedSpace(d, "S1", "1");
    EXPECT_EQ(r.code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(d->freeSpace, 10u);
    reattach_locks({depot_, d});
}

TEST_F(DepotStorageTest, MeasuringTheDataFile) {
    DepotEntry* e = stored("S1", 1025);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(DepotSetSegmentSize(depot_, e).code, PAL_SUCCESS);
    EXPECT_EQ(e->size, 1025u);

    write_file(e->location, std::string(5, 'x'));
    uint64_t size = 99;
    EXPECT_EQ(DepotEntryGetFileSize(depot_, e, &size).code, PAL_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(e->size, 5u);

    // A failed query changes neither the entry nor the output.
    std::filesystem::remove(e->location);
    size = 99;
    EXPECT_EQ(DepotEntryGetFileSize(depot_, e, &size).code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(e->size, 5u);
    EXPECT_EQ(DepotSetSegmentSize(depot_, e).code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(e->size, 5u);
    expect_locks_free();
}

// The total adds the data files inside the directory to what the caller
// passed; a document naming a file outside, also in a sibling whose name
// extends the depot's, is damaged: not counted, not loaded.
TEST_F(DepotStorageTest, PermanentStorageCountsFilesInsideTheDirectory) {
    segment("00000001.0", {"a", "1"}, 1025);  // 2 kilobytes
    segment("00000002.0", {"b", "1"}, 0);     // 0
    segment("00000003.0", {"c", "1"}, 3000);  // 3
    std::filesystem::create_directory("store2");
    write_file("store2/x.dat", std::string(5000, 'x'));
    segment("00000004.0", {"sibling", "1", 0, 1, 0, 0, "store2/x.dat"}, -1);
    write_file("outside.dat", std::string(5000, 'x'));
    segment("00000005.0", {"outside", "1", 0, 1, 0, 0, "outside.dat"}, -1);

    uint32_t total = 100;
    EXPECT_EQ(DepotGetPermStorage(depot_, &total).code, PAL_SUCCESS);
    EXPECT_EQ(total, 105u);
    // The walk's entries stay loaded.
    EXPECT_GE(DepotFindEntryIndex(depot_, "a", "1"), 0);
    EXPECT_EQ(DepotFindEntryIndex(depot_, "outside", "1"), -1);
    expect_locks_free();
}

TEST_F(DepotStorageTest, PermanentStorageWithATrailingSlash) {
    ASSERT_EQ(DepotSetDir(depot_, "store/").code, PAL_SUCCESS);
    segment("00000001.0", {"a", "1", 0, 1, 0, 0, "store//00000001.0.dat"}, 2048);
    uint32_t total = 0;
    EXPECT_EQ(DepotGetPermStorage(depot_, &total).code, PAL_SUCCESS);
    EXPECT_EQ(total, 2u);
}

// The success path of an adjustment, line by line: the entry is answered
// from memory after its TOC file has been read again.
TEST_F(DepotStorageTest, AdjustLogLines) {
    Depot* d = budget(1000);
    DepotEntry* e = DepotAddEntry(d, "S1", "1", nullptr, 0);
    ASSERT_NE(e, nullptr);
    e->size = 4096;
    LogCapture log;
    ASSERT_EQ(DepotAdjustReservedSpace(d, "S1", "1").code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotAdjustReservedSpace", traced("DepotGetEntry", trace::lookup_loaded()),
                                  traced("ConvertDataSize"), traced("DepotUnreserveDiskSpace")));
    EXPECT_EQ(d->freeSpace, 1004u);
}

// The failure path of the sum, line by line: a data file that cannot be
// measured ends the walk with its error; both locks are given back.
TEST_F(DepotStorageTest, PermanentStorageFailureLogLines) {
    segment("00000001.0", {"a", "1"}, -1);
    uint32_t total = 7;
    LogCapture log;
    const PalError r = DepotGetPermStorage(depot_, &total);
    EXPECT_EQ(r.code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(total, 7u);
    const LogCapture::Line failed{0, "DepotGetPermStorage error -4 obtaining file size"};
    EXPECT_EQ(log.lines(), traced("DepotGetPermStorage", trace::enum_new(), trace::next_element_read(),
                                  traced("DepotEntryGetFileSize"), failed, traced("DepotEntryEnumDelete")));
    expect_locks_free();
}

// Every operation of the family ends at a failed wait with the wait's record
// and its line, and releases nothing.
TEST_F(DepotStorageTest, FailedWaitsEndEachOperation) {
    Depot* d = budget(10);
    DepotEntry* e = DepotAddEntry(d, "S1", "1", nullptr, 0);
    ASSERT_NE(e, nullptr);
    remove_lock_set("depot.lk");
    remove_lock_set("entry.lk");
    uint64_t size = 0;
    uint32_t total = 0;
    struct Case {
        const char* line;
        std::function<int32_t()> call;
    };
    const std::vector<Case> cases{
        {"DepotReserveDiskSpace exit.  Error -2(", [&] { return DepotReserveDiskSpace(d, 1).code; }},
        {"DepotUnreserveDiskSpace exit.  Error -2(",
         [&] {
             DepotUnreserveDiskSpace(d, 1);
             return PAL_WAIT_TIMEOUT;
         }},
        {"DepotSetSegmentSize exit.  Error -2(", [&] { return DepotSetSegmentSize(d, e).code; }},
        {"DepotEntryGetFileSize exit.  Error -2(", [&] { return DepotEntryGetFileSize(d, e, &size).code; }},
        {"DepotGetPermStorage exit.  Error -2(", [&] { return DepotGetPermStorage(d, &total).code; }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(), PAL_WAIT_TIMEOUT) << c.line;
        ASSERT_EQ(log.lines().size(), 2u) << c.line;
        EXPECT_EQ(log.lines()[1].first, 0);
        EXPECT_EQ(log.lines()[1].second.rfind(c.line, 0), 0u) << log.lines()[1].second;
    }
    EXPECT_EQ(d->freeSpace, 10u);
    reattach_locks({depot_, d});
}

// Each allocation of the sum failing in turn: the total only ever grows by
// what was measured, the locks are given back and nothing leaks.
TEST_F(DepotStorageTest, PermanentStorageUnderAllocationFailures) {
    segment("00000001.0", {"a", "1"}, 1025);
    int fired = 0;
    for (int n = 1; n < 200; ++n) {
        uint32_t total = 0;
        PalError r{};
        bool hit = false;
        {
            fanout2::pal::AllocationFault fault(n);
            r = DepotGetPermStorage(depot_, &total);
            hit = fault.fired();
        }
        EXPECT_TRUE(total == 0 || total == 2) << n;
        if (r.code != PAL_SUCCESS) {
            EXPECT_EQ(total, 0u);
        }
        expect_locks_free();
        if (!hit) {
            EXPECT_EQ(total, 2u);
            break;
        }
        ++fired;
    }
    EXPECT_GT(fired, 3);
}

TEST_F(DepotStorageTest, NullArgumentsAreRefused) {
    DepotEntry* e = DepotAddEntry(depot_, "S1", "1", nullptr, 0);
    ASSERT_NE(e, nullptr);
    uint64_t size = 0;
    uint32_t total = 0;
    EXPECT_EQ(DepotReserveDiskSpace(nullptr, 1).code, PAL_INVALID_ARGUMENT);
    DepotUnreserveDiskSpace(nullptr, 1);
    EXPECT_EQ(DepotAdjustReservedSpace(nullptr, "S1", "1").code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotAdjustReservedSpace(depot_, nullptr, "1").code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotAdjustReservedSpace(depot_, "S1", nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotSetSegmentSize(depot_, nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotEntryGetFileSize(nullptr, e, &size).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotEntryGetFileSize(depot_, e, nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotGetPermStorage(depot_, nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotGetPermStorage(nullptr, &total).code, PAL_INVALID_ARGUMENT);
    expect_locks_free();
}

}  // namespace
