// The C++ depot handle: entries as values, data files, errors carrying
// their records, and nothing held or leaked when an exception leaves a
// loop over a depot.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>

#include "depot_fixture.hpp"

namespace {

using fanout2::DataFile;
using fanout2::DepotError;
using fanout2::DepotHandle;
using fanout2_test::DepotWorkDir;

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The number of entry objects the handle holds.
int listed(::Depot* depot) {
    PalList1Iterator it{};
    if (PalList1IteratorCreate(&depot->entries, &it).code != PAL_SUCCESS) return -1;
    int count = 0;
    int32_t descriptor = 0;
    void* value = nullptr;
    while (it.next(&it.state, &descriptor, &value).code == PAL_SUCCESS) ++count;
    it.end(&it.state);
    return count;
}

void expect_locks_free() {
    for (const char* name : DepotWorkDir::kLockFiles) {
        if (std::filesystem::is_regular_file(name)) {
            EXPECT_EQ(DepotWorkDir::semaphore_value(name), 1) << name;
        }
    }
}

// Adds a complete segment holding `data`.
void store(DepotHandle& depot, const std::string& id, const std::string& data) {
    const std::vector<uint8_t> block{'p'};
    ASSERT_TRUE(depot.add(id, "1", block).has_value());
    {
        DataFile file = depot.open_write(id, "1");
        file.write(data.data(), data.size());
        file.close();
    }
    depot.complete(id, "1", 0);
}

class CxxDepot : public ::testing::Test {
protected:
    CxxDepot() { std::filesystem::create_directory("d"); }
    DepotWorkDir work;
};

TEST_F(CxxDepot, EntriesAreValuesThatOutliveTheirObjects) {
    DepotHandle depot("d", 100);
    EXPECT_EQ(depot.capacity(), 100u);
    const auto added = depot.add("s1", "1", std::vector<uint8_t>{1, 2});
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->pending());
    EXPECT_EQ(added->properties, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(std::filesystem::exists(added->location));

    // Pending: a second addition is refused without an error.
    EXPECT_FALSE(depot.add("s1", "1").has_value());
    depot.complete("s1", "1", 0);  // ends the C object; the value stays
    EXPECT_TRUE(added->pending());
    const auto found = depot.find("s1", "1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->complete());
    EXPECT_EQ(found->reference_count, 1);
    // Complete: the addition hands the segment back.
    EXPECT_TRUE(depot.add("s1", "1")->complete());
    EXPECT_FALSE(depot.find("s1", "2"));

    store(depot, "s2", "hello");
    const auto all = depot.entries();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& e : all) EXPECT_EQ(e.size, e.id == "s2" ? 5u : 0u) << e.id;
    // The walk let its objects go: the handle lists only what lookups loaded.
    EXPECT_LE(listed(depot.get()), 2);

    depot.unregister("s2", "1");  // the last registration removes the files
    EXPECT_FALSE(depot.find("s2", "1"));
    expect_locks_free();
}

TEST_F(CxxDepot, FailuresCarryTheirRecords) {
    {
        DepotHandle depot("d");
        try {
            depot.complete("missing", "1", 0);
            FAIL() << "no error";
        } catch (const DepotError& e) {
            EXPECT_TRUE(e.not_found());
            EXPECT_EQ(e.operation(), "DepotCompleteEntry");
            EXPECT_STREQ(e.what(), "DepotCompleteEntry: code 2 (no such entry), location 0");
        }
        store(depot, "s1", "x");
        std::filesystem::remove(depot.find("s1", "1")->location);
        try {
            (void)depot.open_read("s1", "1");
            FAIL() << "no error";
        } catch (const DepotError& e) {
            ASSERT_TRUE(e.record());
            EXPECT_EQ(e.code(), PAL_SYSTEM_ERROR);
            EXPECT_EQ(e.record()->nativeError, ENOENT);
            EXPECT_NE(std::string(e.what()).find("system error: No such file or directory"), std::string::npos)
                << e.what();
        }
        // A budget that does not fit is an answer, not an error.
        DepotHandle small("d", 10);
        EXPECT_TRUE(small.reserve(10));
        EXPECT_FALSE(small.reserve(1));
        small.unreserve(1);
        EXPECT_TRUE(small.reserve(1));
    }
    // A handle that cannot be made: the lock file is a directory. The set of
    // the file it replaces goes first (the fixture finds sets by their files).
    ASSERT_EQ(::semctl(DepotWorkDir::semaphore_id("depot.lk"), 0, IPC_RMID), 0);
    std::filesystem::remove("depot.lk");
    std::filesystem::create_directory("depot.lk");
    EXPECT_THROW(DepotHandle("d"), DepotError);
    expect_locks_free();
}

// An exception thrown out of a loop over a data file and out of a loop over
// the entries: the file is closed, no lock stays held, and (in the
// sanitizer build) nothing leaks; the depot is usable afterwards.
TEST_F(CxxDepot, AThrowInsideAReadLoopLeavesNothingBehind) {
    int fd = -1;
    {
        DepotHandle depot("d");
        store(depot, "s1", std::string(100000, 'x'));
        store(depot, "s2", "y");
        try {
            DataFile file = depot.open_read("s1", "1");
            fd = file.fd();
            char buffer[4096];
            for (int blocks = 0; file.read(buffer, sizeof buffer) > 0; ++blocks)
                if (blocks == 3) throw std::runtime_error("stop");
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(fd_open(fd));
        expect_locks_free();

        EXPECT_THROW(
            {
                for (const auto& entry : depot.entries())
                    if (entry.id == "s1") throw std::runtime_error("stop");
            },
            std::runtime_error);
        expect_locks_free();
        EXPECT_TRUE(depot.find("s1", "1")->complete());
        EXPECT_EQ(depot.measure("s1", "1"), 100000u);
    }
    expect_locks_free();
}

TEST_F(CxxDepot, HandlesAndFilesMove) {
    DepotHandle a("d");
    ::Depot* const c = a.get();
    DepotHandle b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), c);
    store(b, "s1", "abc");

    DataFile file = b.open_read("s1", "1");
    const int fd = file.fd();
    DataFile moved = std::move(file);
    EXPECT_FALSE(file);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.fd(), fd);
    moved = DataFile();  // assigning over an open file closes it
    EXPECT_FALSE(fd_open(fd));

    // release() hands the C objects over.
    DataFile again = b.open_read("s1", "1");
    PalFile* raw = again.release();
    EXPECT_EQ(PalFileClose(&raw).code, PAL_SUCCESS);
    ::Depot* handle = b.release();
    EXPECT_EQ(DepotFree(handle).code, PAL_SUCCESS);
}

// The caller's block of a pending segment is replaced and written with its
// TOC file: another handle reads it back; a segment that is not there is
// not_found() and nothing changes.
TEST_F(CxxDepot, PropertiesAreReplacedInTheTocFile) {
    DepotHandle depot("d");
    ASSERT_TRUE(depot.add("s1", "1", std::vector<uint8_t>{'a'}));
    depot.set_properties("s1", "1", std::vector<uint8_t>{'b', 'c'});
    EXPECT_EQ(DepotHandle("d").find("s1", "1")->properties, (std::vector<uint8_t>{'b', 'c'}));
    depot.set_properties("s1", "1", {});
    EXPECT_TRUE(DepotHandle("d").find("s1", "1")->properties.empty());
    try {
        depot.set_properties("s2", "1", std::vector<uint8_t>{'x'});
        FAIL() << "no error";
    } catch (const DepotError& e) {
        EXPECT_TRUE(e.not_found());
    }
    expect_locks_free();
}

TEST_F(CxxDepot, WritingResumesAtTheCheckpoint) {
    DepotHandle depot("d");
    ASSERT_TRUE(depot.add("s1", "1"));
    const auto opened = static_cast<uint32_t>(::time(nullptr));
    {
        DataFile file = depot.open_write("s1", "1");
        file.write("12345", 5);
    }
    // A time other than that of the last open gives no offset.
    EXPECT_FALSE(depot.checkpoint("s1", "1", opened - 100));
    const auto at = depot.checkpoint("s1", "1", opened);
    if (!depot.modified("s1", "1", opened)) {  // the clock did not move between the two reads
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, 5u);
    }
}

}  // namespace
