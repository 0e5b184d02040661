// Data file access: opens counted in the entry, the TOC file written after
// each open, and the checks built on the time of the last open for writing.
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"
#include "pal/system_call.hpp"

namespace {

using namespace fanout2_test;

class DepotDataFileTest : public DepotTest {
protected:
    void SetUp() override {
        DepotTest::SetUp();
        entry_ = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
        ASSERT_NE(entry_, nullptr);
    }
    static void write_through(PalFile* f, const std::string& bytes) {
        uint32_t n = 0;
        ASSERT_EQ(PalFileWrite(&f, bytes.data(), static_cast<uint32_t>(bytes.size()), &n).code, PAL_SUCCESS);
        ASSERT_EQ(n, bytes.size());
    }
    static std::string read_through(PalFile* f) {
        char buf[256] = {};
        uint32_t n = 0;
        EXPECT_EQ(PalFileRead(&f, buf, sizeof buf, &n).code, PAL_SUCCESS);
        return std::string(buf, n);
    }
    static void close(PalFile* f) { EXPECT_EQ(PalFileClose(&f).code, PAL_SUCCESS); }
    // The entry object of the segment after its TOC file has been read again.
    DepotEntry* reloaded() {
        EXPECT_EQ(DepotFreeEntry(depot_, entry_).code, PAL_SUCCESS);
        entry_ = DepotGetEntry(depot_, "S1", "2");
        EXPECT_NE(entry_, nullptr);
        return entry_;
    }
    static uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

    DepotEntry* entry_ = nullptr;
};

TEST_F(DepotDataFileTest, OpenForReadCountsAndRewritesTheToc) {
    write_file(entry_->location, "segment bytes");
    write_file(entry_->tocPath, toc_document({"S1", "2", 0, 0, 0, 0, entry_->location}) + std::string(1, '\0'));
    const uint32_t before = now();
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForRead(depot_, entry_, &f).code, PAL_SUCCESS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_through(f), "segment bytes");
    uint32_t n = 0;
    EXPECT_NE(PalFileWrite(&f, "x", 1, &n).code, PAL_SUCCESS) << "opened read only";
    close(f);

    EXPECT_EQ(entry_->openCount, 1);
    EXPECT_EQ(entry_->writeOpenCount, 0);
    EXPECT_GE(entry_->lastOpenTime, before);
    EXPECT_LE(entry_->lastOpenTime, now());
    EXPECT_EQ(entry_->lastWriteTime, 0u);
    // The TOC file is written again, with the entry's stored fields.
    const std::string toc = read_file(entry_->tocPath);
    EXPECT_EQ(toc.substr(0, toc.find('\0')), toc_document({"S1", "2", 0, 0, 0, 0, entry_->location}));
    expect_locks_free();
}

TEST_F(DepotDataFileTest, OpenForWriteKeepsOrTruncatesTheData) {
    write_file(entry_->location, "hello world");
    const uint32_t before = now();
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 0).code, PAL_SUCCESS);
    EXPECT_EQ(read_through(f), "hello world") << "read and write, at offset 0";
    close(f);
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 0).code, PAL_SUCCESS);
    write_through(f, "J");
    close(f);
    EXPECT_EQ(read_file(entry_->location), "Jello world");

    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 1).code, PAL_SUCCESS);
    close(f);
    EXPECT_EQ(read_file(entry_->location), "");

    EXPECT_EQ(entry_->openCount, 3);
    EXPECT_EQ(entry_->writeOpenCount, 3);
    EXPECT_GE(entry_->lastWriteTime, before);
    EXPECT_LE(entry_->lastWriteTime, now());
    EXPECT_EQ(entry_->lastOpenTime, entry_->lastWriteTime);
    expect_locks_free();
}

// The data file is never created by an open: a missing one fails both opens,
// changes no counter, and hands out no handle.
TEST_F(DepotDataFileTest, OpenOfMissingDataFileFails) {
    std::filesystem::remove(entry_->location);
    PalFile* f = reinterpret_cast<PalFile*>(&f);
    const PalError r = DepotFileOpenForRead(depot_, entry_, &f);
    EXPECT_EQ(r.code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(r.nativeError, ENOENT);
    EXPECT_EQ(f, nullptr);
    for (uint8_t truncate : {uint8_t{0}, uint8_t{1}}) {
        f = reinterpret_cast<PalFile*>(&f);
        EXPECT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, truncate).code, PAL_SYSTEM_ERROR);
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_FALSE(exists(entry_->location));
    EXPECT_EQ(entry_->openCount, 0);
    EXPECT_EQ(entry_->writeOpenCount, 0);
    EXPECT_EQ(entry_->lastOpenTime, 0u);
    EXPECT_EQ(entry_->lastWriteTime, 0u);
    expect_locks_free();
}

TEST_F(DepotDataFileTest, ModifiedComparesTheLastWriteTime) {
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 1).code, PAL_SUCCESS);
    close(f);
    const uint32_t mine = entry_->lastWriteTime;
    EXPECT_EQ(DepotEntryModified(depot_, "S1", "2", mine), 0);
    EXPECT_EQ(DepotEntryModified(depot_, "S1", "2", mine + 1), 1);

    // Loaded again from its TOC file the entry has no write time.
    reloaded();
    EXPECT_EQ(DepotEntryModified(depot_, "S1", "2", mine), 1);
    EXPECT_EQ(DepotEntryModified(depot_, "S1", "2", 0), 0);
    EXPECT_EQ(DepotEntryModified(depot_, "S1", "3", 0), 0) << "no such segment";
    expect_locks_free();
}

TEST_F(DepotDataFileTest, CheckpointOffsetIsTheWritersOwnLength) {
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 1).code, PAL_SUCCESS);
    const uint32_t mine = entry_->lastWriteTime;
    uint64_t offset = 77;
    EXPECT_EQ(DepotSetCheckpointOffset(depot_, "S1", "2", mine, &offset).code, PAL_SUCCESS);
    EXPECT_EQ(offset, 0u) << "after a truncating open";
    write_through(f, std::string(5000, 'x'));
    close(f);

    EXPECT_EQ(DepotSetCheckpointOffset(depot_, "S1", "2", mine, &offset).code, PAL_SUCCESS);
    EXPECT_EQ(offset, 5000u);
    EXPECT_EQ(entry_->size, 5000u);

    offset = 77;
    EXPECT_EQ(DepotSetCheckpointOffset(depot_, "S1", "2", mine + 1, &offset).code, PAL_SUCCESS);
    EXPECT_EQ(offset, 77u) << "another writer's time leaves the offset alone";

    const PalError missing = DepotSetCheckpointOffset(depot_, "S9", "2", mine, &offset);
    EXPECT_EQ(missing.code, PAL_NO_MORE_ENTRIES);
    EXPECT_EQ(missing.location, 0);
    EXPECT_EQ(offset, 77u);
    expect_locks_free();
}

// The success path of an open for writing, line by line.
TEST_F(DepotDataFileTest, OpenForWriteLogLines) {
    LogCapture log;
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 0).code, PAL_SUCCESS);
    close(f);
    EXPECT_EQ(log.lines(), traced("DepotFileOpenForWrite", trace::reload(), trace::save()));
}

// The failure path of an open for writing, line by line: the entry lock is
// given back before the line.
TEST_F(DepotDataFileTest, OpenForWriteFailureLogLines) {
    std::filesystem::remove(entry_->location);
    LogCapture log;
    PalFile* f = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 0).code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(log.lines(),
              join(entry_of("DepotFileOpenForWrite"), trace::reload(),
                   LogCapture::Line{0, "DepotFileOpenForWrite exit.  Error -4 opening segment data file"}));
    expect_locks_free();
}

// A TOC file that cannot be written after the open does not fail the open:
// a document the open writes again (its location names the data file in the
// directory it was copied from, so the open writes its own location) whose
// write fails as a file size limit below a document's length makes it fail
// (cut short, then EFBIG), and a document that stays as it is but whose
// times cannot be set.
TEST_F(DepotDataFileTest, FailedTocWriteKeepsTheOpen) {
    using fanout2::pal::SystemCall;
    struct Case {
        const char* name;
        std::string location;  // of the document before the open
        std::function<void()> arm;
    };
    const std::string own = entry_->location;
    const Case cases[] = {
        {"rewritten", "/copied/from/00000164.0.dat",
         [] {
             ASSERT_TRUE(fanout2::pal::cut_system_call(SystemCall::kWrite, 1, 100));
             ASSERT_TRUE(fanout2::pal::fail_system_call(SystemCall::kWrite, 2, EFBIG));
         }},
        {"kept", own, [] { ASSERT_TRUE(fanout2::pal::fail_system_call(SystemCall::kChangeMode, 1, EACCES)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(entry_->tocPath, toc_document({"S1", "2", 0, 0, 0, 0, c.location}) + std::string(1, '\0'));
        const std::string before = read_file(entry_->tocPath);
        LogCapture log;
        c.arm();
        PalFile* f = nullptr;
        const int32_t opens = entry_->openCount;
        const PalError opened = DepotFileOpenForRead(depot_, entry_, &f);
        EXPECT_FALSE(fanout2::pal::system_call_fault_pending());
        fanout2::pal::clear_system_call_faults();
        ASSERT_EQ(opened.code, PAL_SUCCESS);
        ASSERT_NE(f, nullptr);
        (void)PalFileClose(&f);
        EXPECT_TRUE(log.contains("DepotFileOpenForRead error -4 updating segment attributes", 1));
        EXPECT_EQ(entry_->openCount, opens + 1);
        EXPECT_EQ(read_file(entry_->tocPath), before);
    }
}

// A segment whose TOC file has gone (its last registration was given back,
// or a purge removed it) is not opened, and its TOC file is not made again.
TEST_F(DepotDataFileTest, OpenOfASegmentWhoseTocFileHasGoneFails) {
    std::filesystem::remove(entry_->tocPath);
    PalFile* f = nullptr;
    EXPECT_EQ(DepotFileOpenForRead(depot_, entry_, &f).code, PAL_NO_MORE_ENTRIES);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(DepotFileOpenForWrite(depot_, entry_, &f, 1).code, PAL_NO_MORE_ENTRIES);
    EXPECT_FALSE(exists(entry_->tocPath));
    expect_locks_free();
}

// Every operation of the family ends at a failed entry-lock wait with the
// wait's record (or its answer) and its line, and releases nothing.
TEST_F(DepotDataFileTest, FailedWaitsEndEachOperation) {
    remove_lock_set("entry.lk");
    PalFile* f = nullptr;
    uint64_t offset = 5;
    struct Case {
        const char* line;
        std::function<int32_t()> call;
        int32_t result;
    };
    const std::vector<Case> cases{
        {"DepotFileOpenForRead exit.  Error -2(", [&] { return DepotFileOpenForRead(depot_, entry_, &f).code; },
         PAL_WAIT_TIMEOUT},
        {"DepotFileOpenForWrite exit.  Error -2(", [&] { return DepotFileOpenForWrite(depot_, entry_, &f, 1).code; },
         PAL_WAIT_TIMEOUT},
        {"DepotEntryModified exit.  Error -2(", [&] { return int32_t{DepotEntryModified(depot_, "S1", "2", 1)}; }, 0},
        {"DepotSetCheckpointOffset exit.  Error -2(",
         [&] { return DepotSetCheckpointOffset(depot_, "S1", "2", 0, &offset).code; }, PAL_WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(), c.result) << c.line;
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().first, 0);
        EXPECT_EQ(log.lines().back().second.rfind(c.line, 0), 0u) << log.lines().back().second;
        EXPECT_FALSE(log.contains("releasing lock"));
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(entry_->openCount, 0);
    reattach_locks({depot_});
}

// Each allocation of an open failing in turn: either the open fails with no
// handle and no count, or it succeeds (a failed TOC write does not fail it);
// the entry lock is always given back and nothing leaks.
TEST_F(DepotDataFileTest, AllocationFailuresLeaveNothingBehind) {
    int fired = 0;
    for (int n = 1; n < 100; ++n) {
        const int32_t opens = entry_->openCount;
        PalFile* f = nullptr;
        PalError r{};
        bool hit = false;
        {
            fanout2::pal::AllocationFault fault(n);
            r = DepotFileOpenForWrite(depot_, entry_, &f, 0);
            hit = fault.fired();
        }
        if (r.code == PAL_SUCCESS) {
            ASSERT_NE(f, nullptr);
            close(f);
            EXPECT_EQ(entry_->openCount, opens + 1);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(entry_->openCount, opens);
        }
        expect_locks_free();
        if (!hit) break;
        ++fired;
    }
    EXPECT_GT(fired, 1);
}

TEST_F(DepotDataFileTest, NullArgumentsAreRefused) {
    PalFile* f = reinterpret_cast<PalFile*>(&f);
    uint64_t offset = 0;
    EXPECT_EQ(DepotFileOpenForRead(depot_, nullptr, &f).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(DepotFileOpenForRead(depot_, entry_, nullptr).code, PAL_INVALID_ARGUMENT);
    f = reinterpret_cast<PalFile*>(&f);
    EXPECT_EQ(DepotFileOpenForWrite(nullptr, entry_, &f, 0).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(DepotEntryModified(depot_, nullptr, "2", 0), 0);
    EXPECT_EQ(DepotSetCheckpointOffset(depot_, "S1", "2", 0, nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotSetCheckpointOffset(depot_, "S1", nullptr, 0, &offset).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(entry_->openCount, 0);
    expect_locks_free();
}

}  // namespace
