// Every allocation of a depot operation failing in turn: the operation fails
// cleanly (NULL or an error), leaks nothing, leaves both locks free and no
// temporary file behind, or succeeds as if nothing happened.
#include <fanout2/depot.h>
#include <gtest/gtest.h>

#include <string>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"

namespace {

using fanout2::pal::AllocationFault;
using namespace fanout2_test;
namespace fs = std::filesystem;

bool has_temporary_file(const std::string& dir) {
    for (const auto& n : names_in(dir))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
    return false;
}

constexpr int kMaxAllocations = 200;

TEST(DepotAllocationFaultTest, DepotNew) {
    DepotWorkDir work;
    for (int n = 1; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(n);
        Depot* depot = nullptr;
        bool fired = false;
        PalError e{};
        {
            AllocationFault fault(n);
            e = DepotNew(&depot, "store", 0);
            fired = fault.fired();
        }
        if (e.code == PAL_SUCCESS) {
            ASSERT_NE(depot, nullptr);
            EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
        } else {
            EXPECT_EQ(depot, nullptr);
        }
        expect_locks_free(true);
        if (!fired) break;
    }
}

TEST(DepotAllocationFaultTest, AddCompleteLookUpUnregister) {
    DepotWorkDir work;
    for (int n = 1; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(n);
        const std::string dir = "store" + std::to_string(n);
        Depot* depot = nullptr;
        ASSERT_EQ(DepotNew(&depot, dir.c_str(), 0).code, PAL_SUCCESS);
        bool fired = false;
        {
            AllocationFault fault(n);
            DepotEntry* e = DepotAddEntry(depot, "S1", "2", "abc", 3);
            if (e != nullptr) {
                EXPECT_TRUE(fs::exists(e->location));
                EXPECT_TRUE(fs::exists(e->tocPath));
                (void)DepotCompleteEntry(depot, e, 0);
                if (DepotEntry* again = DepotGetEntry(depot, "S1", "2")) {
                    EXPECT_STREQ(again->id, "S1");
                    (void)DepotUnregisterEntry(depot, again, 0);
                }
            }
            fired = fault.fired();
        }
        EXPECT_FALSE(has_temporary_file(dir));
        expect_locks_free(true);
        EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
        if (!fired) {
            EXPECT_TRUE(depot_names(dir).empty()) << "the whole life ran without a fault";
            break;
        }
    }
}

TEST(DepotAllocationFaultTest, LookupOfStoredSegment) {
    DepotWorkDir work;
    TableSize = 256;  // the file name below is that of bucket 164 of 251
    NearestPrime = 0;
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    DepotEntry* e = DepotAddEntry(depot, "S1", "2", "abc", 3);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(DepotCompleteEntry(depot, e, 0).code, PAL_SUCCESS);
    const std::string before = read_file("store/00000164.0.xml");
    ASSERT_FALSE(before.empty());
    for (int n = 1; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(n);
        bool fired = false;
        {
            AllocationFault fault(n);
            // Loaded from the file, then answered from memory after a check.
            for (int i = 0; i < 2; ++i) {
                if (DepotEntry* found = DepotGetEntry(depot, "S1", "2")) {
                    EXPECT_STREQ(found->id, "S1");
                    EXPECT_EQ(found->propertiesLength, 3u);
                }
            }
            if (DepotEntry* found = DepotGetEntry(depot, "S1", "2")) (void)DepotFreeEntry(depot, found);
            fired = fault.fired();
        }
        EXPECT_EQ(read_file("store/00000164.0.xml"), before);
        expect_locks_free(true);
        if (!fired) break;
    }
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

// A bucket with more TOC files than the list of used collision numbers
// holds at first: when that list cannot grow, a number in use would look
// free and the new segment's TOC file would replace another segment's. The
// addition fails instead, and every stored document stays as it was.
TEST(DepotAllocationFaultTest, AdditionToAFullBucketNeverTakesAUsedNumber) {
    DepotWorkDir work;
    TableSize = 3;  // one bucket for everything
    NearestPrime = 0;
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    constexpr int kStored = 65;  // one more than the list's first 64 slots
    std::vector<std::string> documents;
    for (int i = 0; i < kStored; ++i) {
        const std::string name = "00000000." + std::to_string(i);
        documents.push_back(fanout2_test::toc_document(
            {"P" + std::to_string(i), "1", 1, DEPOT_ENTRY_COMPLETE, 0, 0, "store/" + name + ".dat", ""}));
        write_file("store/" + name + ".xml", documents.back() + std::string(1, '\0'));
    }
    int fired = 0;
    for (int n = 1; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(n);
        DepotEntry* e = nullptr;
        bool hit = false;
        {
            AllocationFault fault(n);
            e = DepotAddEntry(depot, "new", "1", nullptr, 0);
            hit = fault.fired();
        }
        if (e != nullptr) {
            EXPECT_STREQ(e->tocPath, "store/00000000.65.xml");
            ASSERT_EQ(DepotRemoveEntry(depot, e, 1).code, PAL_SUCCESS);
        }
        for (std::size_t i = 0; i < documents.size(); ++i)
            ASSERT_EQ(read_document("store/00000000." + std::to_string(i) + ".xml"), documents[i]) << i;
        expect_locks_free(true);
        if (!hit) break;
        ++fired;
    }
    EXPECT_GT(fired, 3);
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    TableSize = 256;
    NearestPrime = 0;
}

}  // namespace
