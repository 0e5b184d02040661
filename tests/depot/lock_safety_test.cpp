// Locks nobody else can take or hold for ever: sets another user made first
// are refused, and a wait for a lock that does not come ends at its bound,
// naming the lock file.
#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "depot_disk.hpp"
#include "other_user.hpp"
#include "scoped_env.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

std::string in_working_directory(const std::string &name) { return (fs::current_path() / name).string(); }

// Another user who makes a lock file's set before this user does (after a
// reboot, or once the sets were removed) could hold it at 0 and stop every
// depot operation for ever, or raise it to 50 and let 50 holders in at
// once. The handle (depot.lk, entry.lk) and the enumerator (enum.lk) refuse
// such a set with a line that names the lock file and how to remove it, and
// leave the set as it is.
TEST(LockSafetyTest, SetsAnotherUserMadeFirstAreRefusedNamingTheLockFile) {
    for (const std::string file : {"depot.lk", "entry.lk", "enum.lk"}) {
        for (const int value : {0, 50}) {
            SCOPED_TRACE(file + " at " + std::to_string(value));
            DepotWorkDir work;
            Depot *depot = nullptr;
            const bool enumerating = file == "enum.lk";
            if (enumerating) {
                ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
            }
            write_file(file, "");
            const int id = other_users_set(file, 0666, value);
            ASSERT_GE(id, 0);

            LogCapture log;
            DepotEnum *walk = reinterpret_cast<DepotEnum *>(0x1);
            const PalError e = enumerating ? DepotEnumNew(depot, &walk) : DepotNew(&depot, "store", 0);
            EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
            EXPECT_EQ(e.nativeError, EACCES);
            EXPECT_EQ(e.location, 2);
            EXPECT_EQ(enumerating ? static_cast<void *>(walk) : static_cast<void *>(depot), nullptr);
            const std::string op = enumerating ? "DepotEnumNew" : "DepotNew";
            EXPECT_TRUE(log.contains(op + " lock file " + in_working_directory(file) + ": semaphore set " +
                                         std::to_string(id) +
                                         " (owner 65534, creator 65534, mode 666, semaphores 1) is not this user's "
                                         "(0) alone: remove it (ipcrm -s " + std::to_string(id) +
                                         ") once no process uses it",
                                     0));
            EXPECT_EQ(::semctl(id, 0, GETVAL), value) << "the set is left as it is";
            if (enumerating) {
                EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
            }
        }
    }
}

// A lock file another user planted could be replaced by its owner, and with
// it the set the processes of the directory share: refused too.
TEST(LockSafetyTest, LockFileOfAnotherUserIsRefused) {
    DepotWorkDir work;
    const std::string file = in_working_directory("depot.lk");
    ASSERT_TRUE(other_users_file(fs::current_path().string(), file));
    Depot *depot = nullptr;
    LogCapture log;
    const PalError e = DepotNew(&depot, "store", 0);
    EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(e.nativeError, EACCES);
    EXPECT_EQ(depot, nullptr);
    EXPECT_TRUE(log.contains(
        "DepotNew lock file " + file + " belongs to user 65534, not to this user (0): remove it once no process uses it",
        0));
}

// A wait for a lock that does not come ends at the bound the setting gives
// (UKO_DEPOT_LOCK_TIMEOUT, milliseconds) with PAL_WAIT_TIMEOUT and
// ETIMEDOUT, after a line while it waits and one when it gives up, both
// naming the lock file: whether another process holds the lock itself (an
// operation's wait) or the creation lock of its file (DepotNew's).
TEST(LockSafetyTest, AWaitForALockThatDoesNotComeEndsAtTheBoundNamingTheLockFile) {
    const ScopedEnv bound("UKO_DEPOT_LOCK_TIMEOUT", "400");
    struct Case {
        const char *what;
        bool creationLock;
    };
    for (const Case c : {Case{"the depot lock", false}, Case{"the creation lock of depot.lk", true}}) {
        SCOPED_TRACE(c.what);
        DepotWorkDir work;
        Depot *depot = nullptr;
        if (!c.creationLock) {
            ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
        }
        write_file("depot.lk", "");
        LockHolder holder([&] {
            if (c.creationLock) {
                const int fd = ::open("depot.lk", O_RDONLY);
                return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
            }
            PalSemaphore *lock = nullptr;
            return PalInitSem(&lock, "depot.lk").code == PAL_SUCCESS && PalWaitSem(&lock).code == PAL_SUCCESS;
        });
        ASSERT_TRUE(holder.held());

        LogCapture log;
        const std::string op = c.creationLock ? "DepotNew" : "DepotSetDir";
        const PalError e = c.creationLock ? DepotNew(&depot, "store", 0) : DepotSetDir(depot, "store");
        EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
        EXPECT_EQ(e.nativeError, ETIMEDOUT);
        EXPECT_EQ(e.location, 3);
        if (c.creationLock) {
            EXPECT_EQ(depot, nullptr);
        }

        const std::string file = in_working_directory("depot.lk");
        const std::string holderText = c.creationLock ? "" : " (last taken by process " + std::to_string(holder.pid()) + ")";
        const Lines &lines = log.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], entry_of(op));
        EXPECT_EQ(lines[1].first, 1);
        EXPECT_TRUE(lines[1].second.starts_with(op + " waiting for lock file " + file + holderText + " for "))
            << lines[1].second;
        EXPECT_TRUE(lines[1].second.ends_with(" ms; gives up after 400 ms (UKO_DEPOT_LOCK_TIMEOUT)")) << lines[1].second;
        EXPECT_EQ(lines[2],
                  (LogCapture::Line{0, op + " gave up waiting for lock file " + file + " after 400 ms (UKO_DEPOT_LOCK_TIMEOUT)"}));
        const Lines failure = c.creationLock ? Lines{{0, "DepotNew PalInitSem failed"},
                                                     {0, "DepotNew exit.  Error -2(110) creating depot synchronization object"}}
                                             : Lines{{0, "DepotSetDir exit.  Error -2(110) obtaining lock"}};
        EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), failure);
        holder.release();
        EXPECT_EQ(holder.end(), 0);
        if (depot != nullptr) {
            EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
        }
    }
}

// A wait that lasts says so and goes on: the lookup gets the lock as soon as
// its holder lets go (here: told to by the waiting line itself).
TEST(LockSafetyTest, AWaitThatLastsIsLoggedAndEndsWithTheLockOnceItIsFree) {
    const ScopedEnv bound("UKO_DEPOT_LOCK_TIMEOUT", "1000");
    DepotWorkDir work;
    Depot *depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    LockHolder holder([] {
        PalSemaphore *lock = nullptr;
        return PalInitSem(&lock, "depot.lk").code == PAL_SUCCESS && PalWaitSem(&lock).code == PAL_SUCCESS;
    });
    ASSERT_TRUE(holder.held());

    struct Watch {
        LockHolder *holder;
        Lines lines;
        static void hook(int level, const char *line, void *context) {
            auto *w = static_cast<Watch *>(context);
            w->lines.emplace_back(level, line);
            if (std::string(line).find(" waiting for lock file ") != std::string::npos) w->holder->release();
        }
    } watch{&holder, {}};
    uko_log_set_capture(&Watch::hook, &watch);
    DepotEntry *entry = DepotGetEntry(depot, "S1", "2");
    uko_log_set_capture(nullptr, nullptr);
    EXPECT_EQ(entry, nullptr);  // not in the depot: the lookup ran
    EXPECT_EQ(holder.end(), 0);
    ASSERT_GE(watch.lines.size(), 2u);
    EXPECT_EQ(watch.lines[1].first, 1);
    EXPECT_NE(watch.lines[1].second.find("; gives up after 1000 ms (UKO_DEPOT_LOCK_TIMEOUT)"), std::string::npos);
    EXPECT_EQ(watch.lines.back(), exit_of("DepotGetEntry"));
    for (const auto &[level, line] : watch.lines) EXPECT_EQ(line.find("gave up"), std::string::npos) << line;
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    expect_locks_free();
}

}  // namespace
