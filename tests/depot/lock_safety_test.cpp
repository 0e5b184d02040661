// Locks nobody else can take or hold for ever: sets another user made first
// are refused, a wait for a lock that does not come ends at its bound,
// naming the lock file, and a depot is used only from the working directory
// whose lock files guard it.
#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "other_user.hpp"
#include "scoped_env.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

std::string in_working_directory(const std::string& name) { return (fs::current_path() / name).string(); }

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
            Depot* depot = nullptr;
            const bool enumerating = file == "enum.lk";
            if (enumerating) {
                ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
            }
            write_file(file, "");
            const int id = other_users_set(file, 0666, value);
            ASSERT_GE(id, 0);

            LogCapture log;
            DepotEnum* walk = reinterpret_cast<DepotEnum*>(0x1);
            const PalError e = enumerating ? DepotEnumNew(depot, &walk) : DepotNew(&depot, "store", 0);
            EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
            EXPECT_EQ(e.nativeError, EACCES);
            EXPECT_EQ(e.location, 2);
            EXPECT_EQ(enumerating ? static_cast<void*>(walk) : static_cast<void*>(depot), nullptr);
            const std::string op = enumerating ? "DepotEnumNew" : "DepotNew";
            EXPECT_TRUE(log.contains(op + " lock file " + in_working_directory(file) + ": semaphore set " +
                                         std::to_string(id) +
                                         " (owner 65534, creator 65534, mode 666, semaphores 1) is not this user's "
                                         "(0) alone: remove it (ipcrm -s " +
                                         std::to_string(id) + ") once no process uses it",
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
    Depot* depot = nullptr;
    LogCapture log;
    const PalError e = DepotNew(&depot, "store", 0);
    EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(e.nativeError, EACCES);
    EXPECT_EQ(depot, nullptr);
    EXPECT_TRUE(log.contains("DepotNew lock file " + file +
                                 " belongs to user 65534, not to this user (0): remove it once no process uses it",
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
        const char* what;
        bool creationLock;
    };
    for (const Case c : {Case{"the depot lock", false}, Case{"the creation lock of depot.lk", true}}) {
        SCOPED_TRACE(c.what);
        DepotWorkDir work;
        Depot* depot = nullptr;
        if (!c.creationLock) {
            ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
        }
        write_file("depot.lk", "");
        LockHolder holder([&] {
            if (c.creationLock) {
                const int fd = ::open("depot.lk", O_RDONLY);
                return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
            }
            static PalSemaphore* lock = nullptr;  // held until the child ends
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
        const std::string holderText =
            c.creationLock ? "" : " (last taken by process " + std::to_string(holder.pid()) + ")";
        const Lines& lines = log.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], entry_of(op));
        EXPECT_EQ(lines[1].first, 1);
        EXPECT_TRUE(lines[1].second.starts_with(op + " waiting for lock file " + file + holderText + " for "))
            << lines[1].second;
        EXPECT_TRUE(lines[1].second.ends_with(" ms; gives up after 400 ms (UKO_DEPOT_LOCK_TIMEOUT)"))
            << lines[1].second;
        EXPECT_EQ(lines[2], (LogCapture::Line{0, op + " gave up waiting for lock file " + file +
                                                     " after 400 ms (UKO_DEPOT_LOCK_TIMEOUT)"}));
        const Lines failure = c.creationLock
                                  ? Lines{{0, "DepotNew PalInitSem failed"},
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
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "store", 0).code, PAL_SUCCESS);
    LockHolder holder([] {
        static PalSemaphore* lock = nullptr;  // held until the child ends
        return PalInitSem(&lock, "depot.lk").code == PAL_SUCCESS && PalWaitSem(&lock).code == PAL_SUCCESS;
    });
    ASSERT_TRUE(holder.held());

    struct Watch {
        LockHolder* holder;
        Lines lines;
        static void hook(int level, const char* line, void* context) {
            auto* w = static_cast<Watch*>(context);
            w->lines.emplace_back(level, line);
            if (std::string(line).find(" waiting for lock file ") != std::string::npos) w->holder->release();
        }
    } watch{&holder, {}};
    uko_log_set_capture(&Watch::hook, &watch);
    DepotEntry* entry = DepotGetEntry(depot, "S1", "2");
    uko_log_set_capture(nullptr, nullptr);
    EXPECT_EQ(entry, nullptr);  // not in the depot: the lookup ran
    EXPECT_EQ(holder.end(), 0);
    ASSERT_GE(watch.lines.size(), 2u);
    EXPECT_EQ(watch.lines[1].first, 1);
    EXPECT_NE(watch.lines[1].second.find("; gives up after 1000 ms (UKO_DEPOT_LOCK_TIMEOUT)"), std::string::npos);
    EXPECT_EQ(watch.lines.back(), exit_of("DepotGetEntry"));
    for (const auto& [level, line] : watch.lines) EXPECT_EQ(line.find("gave up"), std::string::npos) << line;
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
    expect_locks_free();
}

// ---- the working directory whose lock files guard a depot -----------------

// Runs body in a child process working in `dir`; its status is body's.
int in_directory(const std::string& dir, const std::function<int()>& body) {
    return exit_status(spawn([&] { return ::chdir(dir.c_str()) == 0 ? body() : 100; }));
}

std::string boot_id() {
    std::string id = read_file("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('\n'));
}

// The locks are keyed by files in each process's working directory, so
// processes that used one depot from two working directories would not
// exclude each other. The first handle on a depot records its working
// directory in the depot ("lock-directory"); processes of that directory
// share the depot, and a handle from another one is refused with
// DEPOT_OTHER_LOCKS and a line that says where to run (DepotNew), or the
// directory is not taken (DepotSetDir: the handle keeps its own).
TEST(LockSafetyTest, ADepotServesOnlyTheWorkingDirectoryWhoseLockFilesGuardIt) {
    DepotWorkDir first;
    const std::string here = fs::current_path().string();
    TempDir shared;
    const std::string depotDir = shared.file("depot");
    Depot* mine = nullptr;
    ASSERT_EQ(DepotNew(&mine, depotDir.c_str(), 0).code, PAL_SUCCESS);
    const std::string record = read_file(depotDir + "/lock-directory");
    EXPECT_TRUE(record.ends_with("\ndirectory=" + here + "\n")) << record;

    // Another process of this working directory shares the depot.
    EXPECT_EQ(in_directory(here,
                           [&] {
                               Depot* theirs = nullptr;
                               if (DepotNew(&theirs, depotDir.c_str(), 0).code != PAL_SUCCESS) return 1;
                               return DepotAddEntry(theirs, "S1", "2", nullptr, 0) != nullptr &&
                                              DepotFree(theirs).code == 0
                                          ? 0
                                          : 2;
                           }),
              0);

    OtherWorkDir second;
    const std::string there = fs::canonical(second.path()).string();
    const std::string refusal = "Depot " + depotDir + " is guarded by the lock files of the working directory " + here +
                                ", not by those of this one (" + there + "): run in " + here +
                                "; once no process runs there any more, removing " + depotDir +
                                "/lock-directory lets another working directory guard it";
    EXPECT_EQ(in_directory(there,
                           [&] {
                               LogCapture log;
                               Depot* theirs = reinterpret_cast<Depot*>(0x1);
                               const PalError e = DepotNew(&theirs, depotDir.c_str(), 0);
                               if (e.code != DEPOT_OTHER_LOCKS || e.location != 0 || theirs != nullptr) return 1;
                               if (log.lines() != Lines{entry_of("DepotNew"),
                                                        entry_of("DepotSetDir"),
                                                        exit_of("DepotSetDir"),
                                                        {0, "DepotNew exit.  " + refusal}})
                                   return 2;
                               // A handle of that directory keeps its own depot.
                               if (DepotNew(&theirs, "own", 0).code != PAL_SUCCESS) return 3;
                               if (DepotSetDir(theirs, depotDir.c_str()).code != DEPOT_OTHER_LOCKS) return 4;
                               if (std::string(DepotGetDir(theirs)) != "own" ||
                                   !log.contains("DepotSetDir exit.  " + refusal, 0))
                                   return 5;
                               return DepotFree(theirs).code == PAL_SUCCESS ? 0 : 6;
                           }),
              0);
    EXPECT_NE(DepotGetEntry(mine, "S1", "2"), nullptr) << "the segment of the first directory's process is there";
    EXPECT_EQ(read_file(depotDir + "/lock-directory"), record);
    EXPECT_EQ(DepotFree(mine).code, PAL_SUCCESS);
}

// Processes of two working directories that make the first handles on a new
// depot at once: one directory's processes get it, the other's are refused
// (the record is created exclusively, never replaced by a second one).
TEST(LockSafetyTest, FirstHandlesFromTwoWorkingDirectoriesAtOnceLeaveOneGuard) {
    DepotWorkDir first;
    OtherWorkDir second;
    TempDir shared;
    const std::string depotDir = shared.file("depot");
    const std::string dirs[2] = {fs::current_path().string(), fs::canonical(second.path()).string()};
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    constexpr int kChildren = 8;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(spawn([&, i] {
            if (::chdir(dirs[i % 2].c_str()) != 0) return 100;
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 0) return 101;  // all start when the pipe closes
            Depot* depot = nullptr;
            const PalError e = DepotNew(&depot, depotDir.c_str(), 0);
            if (e.code == DEPOT_OTHER_LOCKS) return 10 + i % 2;
            if (e.code != PAL_SUCCESS) return 102;
            (void)DepotFree(depot);
            return 20 + i % 2;
        }));
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<int> statuses;
    for (const pid_t pid : children) statuses.insert(exit_status(pid));
    const std::string record = read_file(depotDir + "/lock-directory");
    const int winner = record.ends_with("directory=" + dirs[0] + "\n") ? 0 : 1;
    EXPECT_TRUE(record.ends_with("directory=" + dirs[winner] + "\n")) << record;
    EXPECT_EQ(statuses, (std::set<int>{20 + winner, 10 + (1 - winner)}));
}

// What the record may hold when a handle is made: the directory itself
// under another device number after a reboot (taken, and the record made
// anew), an earlier directory of this name (refused: processes may still
// run in the removed one), or something damaged (refused).
TEST(LockSafetyTest, RecordsOfAnotherBootAnEarlierDirectoryOrDamageAreJudgedSafely) {
    struct Case {
        const char* what;
        std::string record;  // "@" stands for this working directory
        int32_t code;
        int32_t location;
        std::string line;  // a level-0 line that must be there
    };
    const std::string thisBoot = boot_id();
    const Case cases[] = {
        {"this directory before a reboot", "device=1\ninode=2\nboot=an-earlier-boot\ndirectory=@\n", PAL_SUCCESS, 0,
         ""},
        {"an earlier directory of this name", "device=1\ninode=2\nboot=" + thisBoot + "\ndirectory=@\n",
         DEPOT_OTHER_LOCKS, 0,
         "DepotNew exit.  Depot store is guarded by the lock files of an earlier working directory @ (device 1, "
         "inode 2), not by those of the one there now"},
        {"damaged", "device=1\ninode=x\n", DEPOT_OTHER_LOCKS, 1,
         "DepotNew exit.  store/lock-directory is damaged: it names the working directory whose lock files guard "
         "the depot; remove it once no process uses the depot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DepotWorkDir work;
        const std::string here = fs::current_path().string();
        const auto with_here = [&](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, here);
            return text;
        };
        fs::create_directory("store");
        write_file("store/lock-directory", with_here(c.record));
        Depot* depot = nullptr;
        LogCapture log;
        const PalError e = DepotNew(&depot, "store", 0);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.location, c.location);
        if (c.code == PAL_SUCCESS) {
            const std::string now = read_file("store/lock-directory");
            EXPECT_TRUE(now.starts_with("device=")) << now;
            EXPECT_TRUE(now.ends_with("\nboot=" + thisBoot + "\ndirectory=" + here + "\n")) << now;
            EXPECT_NE(now, with_here(c.record));
            EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
        } else {
            EXPECT_EQ(depot, nullptr);
            bool found = false;
            for (const auto& [level, line] : log.lines()) found |= level == 0 && line.starts_with(with_here(c.line));
            EXPECT_TRUE(found) << with_here(c.line);
            EXPECT_EQ(read_file("store/lock-directory"), with_here(c.record)) << "left as it was";
        }
    }
}

}  // namespace
