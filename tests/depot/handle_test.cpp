// The depot handle: creation with its locks, the directory, release, Logger,
// and the depot lock shared by processes of one working directory.
#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "depot_disk.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

TEST(DepotNewTest, NullDirectoryMakesDepotInWorkingDirectoryAndLeavesLocksFree) {
    DepotWorkDir work;
    Depot* depot = nullptr;
    LogCapture log;
    ASSERT_EQ(DepotNew(&depot, nullptr, 2000).code, PAL_SUCCESS);
    ASSERT_NE(depot, nullptr);
    EXPECT_EQ(log.lines(), traced("DepotNew", traced("DepotSetDir")));
    EXPECT_TRUE(fs::is_directory("depot"));
    EXPECT_STREQ(DepotGetDir(depot), "depot");
    EXPECT_EQ(depot->capacity, 2000u);
    EXPECT_EQ(depot->freeSpace, 2000u);
    // The lock files lie in the working directory; both locks are free.
    EXPECT_TRUE(fs::exists("depot.lk"));
    EXPECT_TRUE(fs::exists("entry.lk"));
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
    EXPECT_NE(DepotWorkDir::semaphore_id("depot.lk"), DepotWorkDir::semaphore_id("entry.lk"));

    log.clear();
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotFree"));
    // The semaphores outlive the handle.
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
}

TEST(DepotNewTest, ExistingDirectoryIsUsedAsItIs) {
    DepotWorkDir work;
    fs::create_directory("mine");
    write_file("mine/keep", "x");
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "mine", 0).code, PAL_SUCCESS);
    EXPECT_EQ(depot_names("mine"), std::set<std::string>{"keep"});
    EXPECT_FALSE(fs::exists("depot"));
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

// A lock file that cannot be made (a directory of that name) fails the
// creation with the open's error; nothing is left but the files made so far.
TEST(DepotNewTest, LockFileThatCannotBeCreatedFailsWithNullHandle) {
    struct Case {
        const char* blocked;
        Lines lines;
    };
    const Case cases[] = {
        {"depot.lk", {{3, "DepotNew entry"}, {0, "DepotNew exit.  Error -4 creating semaphore path"}}},
        {"entry.lk", {{3, "DepotNew entry"}, {0, "DepotNew exit.  Error -4 creating semaphore path"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        DepotWorkDir work;
        fs::create_directory(c.blocked);
        Depot* depot = reinterpret_cast<Depot*>(0x1);
        LogCapture log;
        const PalError e = DepotNew(&depot, "store", 0);
        EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
        EXPECT_EQ(e.nativeError, EISDIR);
        EXPECT_EQ(depot, nullptr);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_FALSE(fs::exists("store"));
    }
}

// Lock files with one ftok key (here: one file under two names) would make
// the depot lock and the entry lock one semaphore: refused.
TEST(DepotNewTest, LocksThatResolveToOneSemaphoreSetAreRefused) {
    DepotWorkDir work;
    write_file("depot.lk", "");
    ASSERT_EQ(::link("depot.lk", "entry.lk"), 0);
    Depot* depot = nullptr;
    LogCapture log;
    const PalError e = DepotNew(&depot, "store", 0);
    EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(e.nativeError, EDEADLK);
    EXPECT_EQ(depot, nullptr);
    EXPECT_EQ(log.lines(), (Lines{{3, "DepotNew entry"},
                                  {0, "DepotNew entry.lk and depot.lk resolve to the same semaphore set"},
                                  {0, "DepotNew exit.  Error -4(35) creating entry synchronization object"}}));
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
}

TEST(DepotSetDirTest, ExistingMissingAndUnmakeableDirectories) {
    DepotWorkDir work;
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "a", 0).code, PAL_SUCCESS);

    LogCapture log;
    EXPECT_EQ(DepotSetDir(depot, "a").code, PAL_SUCCESS);
    // The public operation and its internal twin write the same lines.
    EXPECT_EQ(log.lines(), traced("DepotSetDir", traced("DepotSetDir")));

    EXPECT_EQ(DepotSetDir(depot, "b").code, PAL_SUCCESS);
    EXPECT_TRUE(fs::is_directory("b"));
    EXPECT_STREQ(DepotGetDir(depot), "b");

    const PalError e = DepotSetDir(depot, "missing/c");
    EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(e.nativeError, ENOENT);
    EXPECT_STREQ(DepotGetDir(depot), "missing/c");
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

TEST(DepotFreeTest, NullHandleIsLoggedAndSucceeds) {
    LogCapture log;
    EXPECT_EQ(DepotFree(nullptr).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), (Lines{{3, "DepotFree entry"}, {0, "DepotFree exit.  Invalid parameter"}}));
}

// A wait that fails with -2 (here: the semaphore set was removed) is taken as
// a time-out: the handle and its entries are still freed, and no lock is
// released that was not taken.
TEST(DepotFreeTest, WaitTimeoutStillFreesTheHandle) {
    DepotWorkDir work;
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    ASSERT_NE(DepotAddEntry(depot, "S1", "2", "abc", 3), nullptr);
    ASSERT_EQ(::semctl(depot->depotLock->semId, 0, IPC_RMID), 0);
    LogCapture log;
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    EXPECT_EQ(log.lines(), traced("DepotFree", trace::free_without_lock()));
    EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
}

TEST(LoggerTest, FormatLengthLimitPercentSignsAndLongLines) {
    LogCapture log;
    // The finished text is not expanded a second time.
    Logger(2, "%s", "S%s%d%n");
    EXPECT_EQ(log.lines(), (Lines{{2, "S%s%d%n"}}));
    log.clear();

    const std::string kept(974, 'k');
    Logger(1, kept.c_str(), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], (LogCapture::Line{1, kept}));
    log.clear();
    Logger(1, std::string(975, 'd').c_str(), 0);
    EXPECT_TRUE(log.lines().empty());

    // Percent signs in the arguments reach the log unchanged.
    Logger(2, "DepotAdjustReservedSpace unable to find depot entry %s^%s\n", "S%d%s%1$s", "100%");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              (LogCapture::Line{2, "DepotAdjustReservedSpace unable to find depot entry S%d%s%1$s^100%"}));
    log.clear();

    // A line longer than its 1024 bytes is cut to 1023.
    const std::string path(2000, 'p');
    Logger(1, "DepotGetEntry_internal error %d opening file %s\n", -4, path.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string expected = ("DepotGetEntry_internal error -4 opening file " + path).substr(0, 1023);
    EXPECT_EQ(log.lines()[0].second, expected);
}

// Two processes in one working directory share the depot lock although their
// depots lie in different directories: the child's lookup waits until the
// parent releases the lock.
TEST(DepotLockTest, ProcessesOfOneWorkingDirectorySerialiseOnTheDepotLock) {
    DepotWorkDir work;
    Depot* mine = nullptr;
    ASSERT_EQ(DepotNew(&mine, "one", 0).code, PAL_SUCCESS);
    ASSERT_EQ(PalWaitSem(&mine->depotLock).code, PAL_SUCCESS);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = spawn([&] {
        Depot* theirs = nullptr;
        if (DepotNew(&theirs, "two", 0).code != PAL_SUCCESS) return 1;
        (void)DepotGetEntry(theirs, "S1", "2");  // takes and releases the depot lock
        const char byte = 'x';
        if (::write(done[1], &byte, 1) != 1) return 2;
        return DepotFree(theirs).code == PAL_SUCCESS ? 0 : 3;
    });
    ::close(done[1]);
    EXPECT_TRUE(await_waiters(mine->depotLock->semId, 1)) << "the child does not wait";
    char byte = 0;
    ASSERT_EQ(PalPostSem(&mine->depotLock).code, PAL_SUCCESS);
    EXPECT_EQ(::read(done[0], &byte, 1), 1);
    EXPECT_EQ(exit_status(child), 0);
    ::close(done[0]);
    EXPECT_EQ(DepotFree(mine).code, PAL_SUCCESS);
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
}

// A process killed while it holds the depot lock does not leave it held.
TEST(DepotLockTest, ChildKilledWhileHoldingTheDepotLockLeavesItFree) {
    DepotWorkDir work;
    LockHolder holder([] {
        Depot* depot = nullptr;
        return DepotNew(&depot, "store", 0).code == PAL_SUCCESS && PalWaitSem(&depot->depotLock).code == PAL_SUCCESS;
    });
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 0);
    EXPECT_EQ(holder.kill(), 128 + SIGKILL);

    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotGetEntry(depot, "S1", "2"), nullptr);
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

}  // namespace
