// Process-shared locks across real processes (fork).
#include <fanout2/pal_semaphore.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "other_user.hpp"
#include "pal/alloc_fault.hpp"
#include "pal/semaphore_hook.hpp"
#include "pal/system_call.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2_test::exit_status;
using fanout2_test::LockHolder;
using fanout2_test::spawn;

// A lock file in a fresh working directory; whatever semaphore set is keyed
// on it is removed when the test ends, and the test checks that none is left.
class SemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys come from inode numbers: skip a file whose key some other
        // program's set already uses.
        for (int i = 0; i < 16; ++i) {
            lock_ = "test" + std::to_string(i) + ".lk";
            const int fd = ::open(lock_.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            key_ = ::ftok(lock_.c_str(), 1);
            ASSERT_NE(key_, -1);
            if (::semget(key_, 1, 0) < 0) return;
        }
        FAIL() << "no lock file with an unused key";
    }
    void TearDown() override {
        const int id = ::semget(key_, 1, 0);
        if (id >= 0) ::semctl(id, 0, IPC_RMID);
        EXPECT_LT(::semget(key_, 1, 0), 0);
        EXPECT_EQ(errno, ENOENT) << "semaphore set left behind";
    }

    static int value(const PalSemaphore* s) { return ::semctl(s->semId, 0, GETVAL); }
    // After holders that each added one to "counter" under the lock: every
    // child ended well, no addition was lost, and the lock is free.
    void expect_counted(const std::vector<pid_t>& pids, int expected) const {
        for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);
        int n = 0;
        std::ifstream("counter") >> n;
        EXPECT_EQ(n, expected);
        PalSemaphore* sem = nullptr;
        ASSERT_EQ(PalInitSem(&sem, lock_.c_str()).code, PAL_SUCCESS);
        EXPECT_EQ(value(sem), 1);
        PalDestSem(&sem);
    }
    static int waiters(const PalSemaphore* s) { return ::semctl(s->semId, 0, GETNCNT); }

    // Waits (bounded) until n processes are blocked on the semaphore.
    static bool await_waiters(const PalSemaphore* s, int n) { return fanout2_test::await_waiters(s->semId, n); }
    // A handle on the lock file's set, and the lock taken through it.
    void take(PalSemaphore** sem) const {
        ASSERT_EQ(PalInitSem(sem, lock_.c_str()).code, PAL_SUCCESS);
        ASSERT_EQ(PalWaitSem(sem).code, PAL_SUCCESS);
    }
    // A child that attaches to the lock and runs `body` with its handle and
    // the write end of a pipe whose read end `report` is this process's;
    // body's result is the child's exit status (1: it could not attach).
    pid_t attached_child(int* report, const std::function<int(PalSemaphore**, int)>& body) const {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t pid = spawn([&] {
            ::close(fds[0]);
            PalSemaphore* mine = nullptr;
            if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 1;
            const int result = body(&mine, fds[1]);
            PalCloseSem(&mine);
            return result;
        });
        ::close(fds[1]);
        *report = fds[0];
        return pid;
    }

    fanout2_test::WorkDir work_;
    std::string lock_;
    key_t key_ = -1;
};

TEST_F(SemaphoreTest, FirstInitCreatesFreeLockLaterInitsAttach) {
    PalSemaphore* a = nullptr;
    PalError e = PalInitSem(&a, lock_.c_str());
    ASSERT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(e.nativeError, 0);
    EXPECT_EQ(e.location, 0);
    EXPECT_EQ(value(a), 1);
    ASSERT_EQ(PalWaitSem(&a).code, PAL_SUCCESS);
    EXPECT_EQ(value(a), 0);

    // Attaching, here and from another process, leaves the value alone.
    PalSemaphore* b = nullptr;
    ASSERT_EQ(PalInitSem(&b, lock_.c_str()).code, PAL_SUCCESS);
    EXPECT_EQ(b->semId, a->semId);
    EXPECT_EQ(value(a), 0);
    const int child_id = a->semId;
    const pid_t pid = spawn([this, child_id] {
        PalSemaphore* c = nullptr;
        if (PalInitSem(&c, lock_.c_str()).code != PAL_SUCCESS) return 1;
        const bool same = c->semId == child_id;
        PalCloseSem(&c);
        return same ? 0 : 2;
    });
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(value(a), 0);

    // Closing keeps the set: a later init finds it with its value.
    EXPECT_EQ(PalCloseSem(&b).code, PAL_SUCCESS);
    ASSERT_EQ(PalInitSem(&b, lock_.c_str()).code, PAL_SUCCESS);
    EXPECT_EQ(b->semId, a->semId);
    EXPECT_EQ(PalPostSem(&b).code, PAL_SUCCESS);
    EXPECT_EQ(value(a), 1);
    PalCloseSem(&b);
    EXPECT_EQ(PalDestSem(&a).code, PAL_SUCCESS);
}

TEST_F(SemaphoreTest, SecondTakerBlocksUntilTheHolderPosts) {
    PalSemaphore* sem = nullptr;
    ASSERT_NO_FATAL_FAILURE(take(&sem));
    int report = -1;
    const pid_t pid = attached_child(&report, [](PalSemaphore** mine, int out) {
        if (PalWaitSem(mine).code != PAL_SUCCESS) return 2;
        const char got = 'g';
        if (::write(out, &got, 1) != 1) return 3;
        return PalPostSem(mine).code == PAL_SUCCESS ? 0 : 4;
    });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(await_waiters(sem, 1)) << "child never blocked";
    // The child is blocked in its take: nothing has come through the pipe.
    ASSERT_EQ(::fcntl(report, F_SETFL, O_NONBLOCK), 0);
    char got = 0;
    EXPECT_EQ(::read(report, &got, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(PalPostSem(&sem).code, PAL_SUCCESS);
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(::read(report, &got, 1), 1);
    EXPECT_EQ(got, 'g');
    ::close(report);
    EXPECT_EQ(value(sem), 1);
    PalDestSem(&sem);
}

TEST_F(SemaphoreTest, KilledHolderLeavesTheLockFree) {
    PalSemaphore* sem = nullptr;
    ASSERT_EQ(PalInitSem(&sem, lock_.c_str()).code, PAL_SUCCESS);
    LockHolder holder([&] {
        PalSemaphore* mine = nullptr;
        return PalInitSem(&mine, lock_.c_str()).code == PAL_SUCCESS && PalWaitSem(&mine).code == PAL_SUCCESS;
    });
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(value(sem), 0);
    EXPECT_EQ(holder.kill(), 128 + SIGKILL);
    EXPECT_EQ(value(sem), 1);  // the kernel undid the dead holder's take
    EXPECT_EQ(PalWaitSem(&sem).code, PAL_SUCCESS);
    EXPECT_EQ(PalPostSem(&sem).code, PAL_SUCCESS);
    PalDestSem(&sem);
}

TEST_F(SemaphoreTest, DestroyedSetFailsWaits) {
    PalSemaphore* sem = nullptr;
    ASSERT_NO_FATAL_FAILURE(take(&sem));
    // A child blocked in its take when another process removes the set.
    int report = -1;
    const pid_t pid = attached_child(&report, [](PalSemaphore** mine, int out) {
        const PalError e = PalWaitSem(mine);
        const int32_t fields[3] = {e.code, e.nativeError, e.location};
        return ::write(out, fields, sizeof fields) == sizeof fields ? 0 : 3;
    });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(await_waiters(sem, 1));
    const int id = sem->semId;
    EXPECT_EQ(PalDestSem(&sem).code, PAL_SUCCESS);
    int32_t fields[3] = {};
    ASSERT_EQ(::read(report, fields, sizeof fields), static_cast<ssize_t>(sizeof fields));
    ::close(report);
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(fields[0], PAL_WAIT_TIMEOUT);
    EXPECT_EQ(fields[1], EIDRM);
    EXPECT_EQ(fields[2], 1);

    // A wait started after the removal, on a handle still naming the set.
    PalSemaphore stale{id};
    PalSemaphore* handle = &stale;
    const PalError late = PalWaitSem(&handle);
    EXPECT_EQ(late.code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(late.nativeError, EINVAL);
    EXPECT_EQ(late.location, 1);
    EXPECT_EQ(PalPostSem(&handle).code, PAL_WAIT_TIMEOUT);
}

// A wait interrupted by a signal (semop answering EINTR, three times) is
// made again: the waiter gets the lock only once the holder gives it back,
// and then with code 0.
TEST_F(SemaphoreTest, InterruptedWaitIsMadeAgain) {
    PalSemaphore* sem = nullptr;
    ASSERT_EQ(PalInitSem(&sem, lock_.c_str()).code, PAL_SUCCESS);
    ASSERT_EQ(PalWaitSem(&sem).code, PAL_SUCCESS);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = spawn([&] {
        ::close(pipefd[0]);
        using fanout2::pal::SystemCall;
        PalSemaphore* mine = nullptr;
        if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 3;
        for (int n = 1; n <= 3; ++n)
            if (!fanout2::pal::fail_system_call(SystemCall::kSemaphore, n, EINTR)) return 1;
        const PalError e = PalWaitSem(&mine);
        if (fanout2::pal::system_call_fault_pending()) return 2;
        const int32_t fields[3] = {e.code, e.nativeError, e.location};
        if (::write(pipefd[1], fields, sizeof fields) != sizeof fields) return 4;
        if (e.code == PAL_SUCCESS && PalPostSem(&mine).code != PAL_SUCCESS) return 5;
        PalCloseSem(&mine);
        return 0;
    });
    ::close(pipefd[1]);
    ASSERT_TRUE(await_waiters(sem, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::fcntl(pipefd[0], F_SETFL, O_NONBLOCK), 0);
    int32_t fields[3] = {-9, -9, -9};
    EXPECT_EQ(::read(pipefd[0], fields, sizeof fields), -1) << "the wait ended while the lock was held";
    ASSERT_EQ(PalPostSem(&sem).code, PAL_SUCCESS);
    EXPECT_EQ(exit_status(pid), 0);
    ASSERT_EQ(::read(pipefd[0], fields, sizeof fields), static_cast<ssize_t>(sizeof fields));
    ::close(pipefd[0]);
    EXPECT_EQ(fields[0], PAL_SUCCESS);
    EXPECT_EQ(fields[1], 0);
    EXPECT_EQ(value(sem), 1);
    PalDestSem(&sem);
}

// A process killed at any step of making or attaching a lock (stopped there,
// then killed) leaves a lock that the next process can take at once.
TEST_F(SemaphoreTest, ProcessKilledWhileMakingTheLockLeavesAUsableLock) {
    using fanout2::pal::kSemaphoreFileLocked;
    using fanout2::pal::kSemaphoreSetMade;
    using fanout2::pal::kSemaphoreSetReady;
    for (const bool setExists : {false, true}) {
        for (const int stopAt : {kSemaphoreFileLocked, kSemaphoreSetMade, kSemaphoreSetReady}) {
            SCOPED_TRACE(std::string(setExists ? "attaching" : "creating") + ", step " + std::to_string(stopAt));
            if (!setExists) {
                const int id = ::semget(key_, 1, 0);
                if (id >= 0) ::semctl(id, 0, IPC_RMID);
            }
            static int stopStep = 0;
            stopStep = stopAt;
            const pid_t maker = ::fork();
            if (maker == 0) {
                fanout2::pal::set_semaphore_step_hook([](int step) {
                    if (step == stopStep) ::raise(SIGSTOP);
                });
                PalSemaphore* mine = nullptr;
                (void)PalInitSem(&mine, lock_.c_str());
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(maker, &status, WUNTRACED), maker);
            ASSERT_TRUE(WIFSTOPPED(status));
            ASSERT_EQ(::kill(maker, SIGKILL), 0);
            ASSERT_EQ(::waitpid(maker, &status, 0), maker);

            // The next process takes the lock and gives it back (bounded:
            // a lock nobody can take ends it with SIGALRM).
            const pid_t next = spawn([&] {
                ::alarm(5);
                PalSemaphore* mine = nullptr;
                if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 1;
                if (PalWaitSem(&mine).code != PAL_SUCCESS) return 2;
                if (PalPostSem(&mine).code != PAL_SUCCESS) return 3;
                PalCloseSem(&mine);
                return 0;
            });
            EXPECT_EQ(exit_status(next), 0);
            PalSemaphore* sem = nullptr;
            ASSERT_EQ(PalInitSem(&sem, lock_.c_str()).code, PAL_SUCCESS);
            EXPECT_EQ(value(sem), 1) << "free, and never above 1";
            PalCloseSem(&sem);
        }
    }
}

TEST_F(SemaphoreTest, SimultaneousInitsShareOneFreeSet) {
    // Children released together all create-or-attach; one set, value 1.
    constexpr int kChildren = 6;
    int go[2], ids[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ids), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pids.push_back(spawn([&] {
            char byte;
            if (::read(go[0], &byte, 1) != 1) return 1;
            PalSemaphore* mine = nullptr;
            if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 2;
            const int32_t id = mine->semId;
            PalCloseSem(&mine);
            return ::write(ids[1], &id, sizeof id) == sizeof id ? 0 : 3;
        }));
    }
    const std::string release(kChildren, 'g');
    ASSERT_EQ(::write(go[1], release.data(), release.size()), static_cast<ssize_t>(release.size()));
    std::set<int32_t> seen;
    for (int i = 0; i < kChildren; ++i) {
        int32_t id = -1;
        ASSERT_EQ(::read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
        seen.insert(id);
    }
    for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);
    for (int fd : {go[0], go[1], ids[0], ids[1]}) ::close(fd);
    ASSERT_EQ(seen.size(), 1u);
    PalSemaphore* sem = nullptr;
    ASSERT_EQ(PalInitSem(&sem, lock_.c_str()).code, PAL_SUCCESS);
    EXPECT_EQ(sem->semId, *seen.begin());
    EXPECT_EQ(value(sem), 1);
    PalDestSem(&sem);
}

TEST_F(SemaphoreTest, HoldersExcludeEachOther) {
    // Each child adds to a counter file under the lock with a read, a pause
    // and a write; without exclusion updates would be lost.
    constexpr int kChildren = 4, kRounds = 50;
    { std::ofstream("counter") << 0; }
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pids.push_back(spawn([this] {
            PalSemaphore* mine = nullptr;
            if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 1;
            for (int r = 0; r < kRounds; ++r) {
                if (PalWaitSem(&mine).code != PAL_SUCCESS) return 2;
                int n = 0;
                { std::ifstream("counter") >> n; }
                std::this_thread::yield();
                { std::ofstream("counter") << n + 1; }
                if (PalPostSem(&mine).code != PAL_SUCCESS) return 3;
            }
            PalCloseSem(&mine);
            return 0;
        }));
    }
    expect_counted(pids, kChildren * kRounds);
}

// A wait tries for a short while before it sleeps; beside processes that
// take and release the set with plain semop calls (a blocking decrement and
// an increment, both with SEM_UNDO, as a process that follows only the
// semaphore's rules does), holders still exclude each other, and a plain
// taker sleeping in its wait is served too.
TEST_F(SemaphoreTest, HoldersExcludeEachOtherBesidePlainSemaphoreTakers) {
    constexpr int kChildren = 6, kRounds = 60;
    { std::ofstream("counter") << 0; }
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const bool plain = i % 2 == 0;
        pids.push_back(spawn([this, plain] {
            PalSemaphore* mine = nullptr;
            if (PalInitSem(&mine, lock_.c_str()).code != PAL_SUCCESS) return 1;
            const int id = mine->semId;
            auto plain_op = [id](short delta) {
                sembuf op{0, delta, SEM_UNDO};
                int r;
                while ((r = ::semop(id, &op, 1)) != 0 && errno == EINTR) {
                }
                return r == 0;
            };
            for (int r = 0; r < kRounds; ++r) {
                if (plain ? !plain_op(-1) : PalWaitSem(&mine).code != PAL_SUCCESS) return 2;
                int n = 0;
                { std::ifstream("counter") >> n; }
                // Long enough, now and then, for the others to give up
                // trying and sleep in their waits.
                std::this_thread::sleep_for(std::chrono::microseconds(r % 10 == 0 ? 2000 : 50));
                { std::ofstream("counter") << n + 1; }
                if (plain ? !plain_op(+1) : PalPostSem(&mine).code != PAL_SUCCESS) return 3;
            }
            PalCloseSem(&mine);
            return 0;
        }));
    }
    expect_counted(pids, kChildren * kRounds);
}

// Another user who makes the set of a lock file first (after a reboot, or
// once the sets were removed) could hold it at 0, and every take would wait
// for ever, or raise it, and several holders would pass at once. Only a set
// of one semaphore that this user made and owns with no access for others
// is attached; anything else is refused (-2, EACCES, location 2) and left
// as it is. So is a lock file of another user's, who can replace it and
// with it the key.
TEST_F(SemaphoreTest, LockFileOrSetNotThisUsersAloneIsRefused) {
    struct Case {
        const char* what;
        bool otherUser;  // the set is made by the other user, else by this one
        int mode;
        int value;
    };
    const Case cases[] = {
        {"another user's set held at 0", true, 0666, 0},           {"another user's set at 50", true, 0666, 50},
        {"another user's set closed to others", true, 0600, 1},    {"this user's set open to others", false, 0666, 1},
        {"this user's set readable by its group", false, 0640, 1},
    };
    const auto refused = [](const PalError& e) {
        EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
        EXPECT_EQ(e.nativeError, EACCES);
        EXPECT_EQ(e.location, 2);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int id = -1;
        if (c.otherUser) {
            id = fanout2_test::other_users_set(lock_, c.mode, c.value);
        } else {
            id = ::semget(key_, 1, IPC_CREAT | IPC_EXCL | c.mode);
            if (id >= 0) ::semctl(id, 0, SETVAL, c.value);
        }
        ASSERT_GE(id, 0);
        PalSemaphore* sem = nullptr;
        refused(PalInitSem(&sem, lock_.c_str()));
        EXPECT_EQ(sem, nullptr);
        EXPECT_EQ(::semctl(id, 0, GETVAL), c.value) << "the set is left as it is";
        ::semctl(id, 0, IPC_RMID);
    }

    const std::string planted = work_.file("planted.lk");
    ASSERT_TRUE(fanout2_test::other_users_file(work_.str(), planted));
    PalSemaphore* sem = nullptr;
    refused(PalInitSem(&sem, planted.c_str()));
    EXPECT_EQ(sem, nullptr);
}

TEST_F(SemaphoreTest, InitFailures) {
    PalSemaphore* sem = nullptr;
    PalSemaphore* const untouched = reinterpret_cast<PalSemaphore*>(0x1);
    sem = untouched;
    PalError e = PalInitSem(&sem, "missing.lk");
    EXPECT_EQ(e.code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(e.nativeError, ENOENT);
    EXPECT_EQ(e.location, 1);
    EXPECT_EQ(sem, untouched);
    {
        fanout2::pal::AllocationFault fault(1);
        e = PalInitSem(&sem, lock_.c_str());
    }
    EXPECT_EQ(e.code, PAL_NO_MEMORY);
    EXPECT_EQ(e.nativeError, 0);
    EXPECT_EQ(e.location, 1);
    EXPECT_EQ(sem, untouched);
    EXPECT_LT(::semget(key_, 1, 0), 0);  // nothing created on the way

    EXPECT_EQ(PalInitSem(nullptr, lock_.c_str()).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(PalInitSem(&sem, nullptr).code, PAL_INVALID_ARGUMENT);
    PalSemaphore* empty = nullptr;
    for (auto op : {PalWaitSem, PalPostSem, PalCloseSem, PalDestSem}) {
        EXPECT_EQ(op(nullptr).code, PAL_INVALID_ARGUMENT);
        EXPECT_EQ(op(&empty).code, PAL_INVALID_ARGUMENT);
    }
}

}  // namespace
