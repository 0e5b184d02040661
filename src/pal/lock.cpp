// Process-shared locks on System V semaphore sets of one semaphore, keyed by
// a lock file. Take and release use SEM_UNDO so that the kernel gives back
// the holds of a process that dies.
//
// A new set holds 0 until it is initialised, and a process killed between
// making the set and initialising it would leave a lock nobody can take.
// So a set is made and initialised under an advisory lock on the lock file
// (flock), which the kernel releases when its holder dies, and a set that
// has never been operated on (sem_otime 0) with value 0 is one whose creator
// died before initialising it: whoever holds the file lock next initialises
// it. The initial release is made without SEM_UNDO, so that it outlives the
// process that made it.
//
// A key is derived from a file, and anybody who can look at the file can
// make a set with that key before this user does, or plant the file. So a
// lock is attached only when the lock file belongs to this effective user
// and its set is one semaphore that this user made and owns with no access
// for others (as this layer makes them): any other user could hold such a
// set at 0 for ever, or raise it so that two holders pass at once.
#include <fanout2/pal_memory.h>
#include <fanout2/pal_semaphore.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "error.hpp"
#include "file_descriptor.hpp"
#include "lock_wait.hpp"
#include "semaphore_hook.hpp"
#include "system_call.hpp"

namespace {

using fanout2::pal::failure;
using fanout2::pal::FileDescriptor;
using fanout2::pal::LockWait;
using fanout2::pal::semaphore_error;
using fanout2::pal::SystemCall;
using Clock = std::chrono::steady_clock;

constexpr int kProjectId = 1;
constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | 0600;
// How long a wait keeps trying to take a held lock before it sleeps: a few
// of the depot's longer holds (an addition holds the depot lock for some
// 50 to 150 us when others work at once).
constexpr auto kSpin = std::chrono::microseconds(400);

// The caller defines this union for semctl (see semctl(2)).
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

bool has_record(PalSemaphore** sem) noexcept { return sem != nullptr && *sem != nullptr; }

void (*step_hook)(int) = nullptr;
void step(int reached) noexcept {
    if (step_hook != nullptr) step_hook(reached);
}

constexpr PalError refused() noexcept {
    return fanout2::pal::PalErrorCreate(PAL_WAIT_TIMEOUT, EACCES, fanout2::pal::kLockRefusedLocation);
}
constexpr PalError timed_out() noexcept {
    return fanout2::pal::PalErrorCreate(PAL_WAIT_TIMEOUT, ETIMEDOUT, fanout2::pal::kLockTimedOutLocation);
}

// The course of one wait: where it stops next to look (the notice, until
// it is given, then the bound), and whether the bound has passed.
class WaitClock {
public:
    explicit WaitClock(const LockWait& wait) noexcept
        : wait_(wait), start_(Clock::now()), noticed_(wait.notice == nullptr || wait.notice_ms == 0) {}

    bool unbounded() const noexcept { return wait_.bound_ms == 0 && noticed_; }
    // The next stop, or none when the wait may last as long as it takes.
    std::optional<Clock::time_point> next_stop() const noexcept {
        if (!noticed_ && (wait_.bound_ms == 0 || wait_.notice_ms < wait_.bound_ms))
            return start_ + std::chrono::milliseconds(wait_.notice_ms);
        if (wait_.bound_ms == 0) return std::nullopt;
        return start_ + std::chrono::milliseconds(wait_.bound_ms);
    }
    // At a stop: gives the notice once it is due; true once the bound passed.
    bool expired() noexcept {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        if (!noticed_ && waited >= wait_.notice_ms) {
            noticed_ = true;
            wait_.notice(wait_.context, static_cast<uint32_t>(waited));
        }
        return wait_.bound_ms != 0 && waited >= wait_.bound_ms;
    }

private:
    LockWait wait_;
    Clock::time_point start_;
    bool noticed_;
};

timespec until(Clock::time_point stop) noexcept {
    const auto left = std::max(Clock::duration::zero(), stop - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

// One adjustment of semaphore 0, without time limit, or giving up at `stop`
// (EAGAIN). A wait interrupted by a signal is made again: only a failure of
// the set itself (removed, no longer accessible) ends it.
int semop_once(int id, short delta, short flags, std::optional<Clock::time_point> stop = std::nullopt) noexcept {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    return fanout2::pal::sys_call(SystemCall::kSemaphore,
                                  [&] {
                                      if (!stop) return ::semop(id, &op, 1);
                                      const timespec left = until(*stop);
                                      return ::semtimedop(id, &op, 1, &left);
                                  })
        .value;
}

// ftok(path, 1) of the file: the project identifier, the low 8 bits of the
// device and the low 16 bits of the inode number. Derived from the open file
// so that the key and the file lock name the same file.
key_t key_of(const struct stat& st) noexcept {
    return static_cast<key_t>((static_cast<unsigned>(kProjectId) & 0xffu) << 24 |
                              (static_cast<unsigned>(st.st_dev) & 0xffu) << 16 |
                              (static_cast<unsigned>(st.st_ino) & 0xffffu));
}

// semget or semctl through the system-call seam; errno is set on failure.
template <class Call>
int set_call(Call call) noexcept {
    return fanout2::pal::sys_call(SystemCall::kSemaphoreSet, call).value;
}

bool stat_set(int id, semid_ds& ds) noexcept {
    SemArg arg{};
    arg.buf = &ds;
    return set_call([&] { return ::semctl(id, 0, IPC_STAT, arg); }) == 0;
}

// A set this layer would have made for this user: one semaphore, made and
// owned by the effective user, no access for group or others.
bool own_set(const semid_ds& ds) noexcept {
    const uid_t me = ::geteuid();
    return ds.sem_perm.uid == me && ds.sem_perm.cuid == me && (ds.sem_perm.mode & 077) == 0 && ds.sem_nsems == 1;
}

// The lock file, open from the constructor to the end of the scope, and its
// creation lock once lock() has taken it (the kernel releases it if the
// process dies meanwhile).
class CreationLock {
public:
    explicit CreationLock(const char* path) noexcept
        : fd_(FileDescriptor::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)) {}
    bool opened() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // Takes the creation lock within `wait`: 0, or -1 with errno
    // (ETIMEDOUT when the bound passed). Without a bound or a notice the
    // wait is one blocking call; otherwise tries are made with growing
    // pauses (1 ms doubling to 64 ms): a creation lock is held only while a
    // set is made.
    int lock(const LockWait& wait) noexcept {
        const int fd = fd_.get();
        WaitClock clock(wait);
        if (clock.unbounded())
            return fanout2::pal::sys_call(SystemCall::kFlock, [fd] { return ::flock(fd, LOCK_EX); }).value;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (fanout2::pal::sys_call(SystemCall::kFlock, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }).value == 0)
                return 0;
            if (errno != EWOULDBLOCK) return -1;
            if (clock.expired()) {
                errno = ETIMEDOUT;
                return -1;
            }
            auto stop = Clock::now() + pause;
            if (const auto next = clock.next_stop()) stop = std::min(stop, *next);
            const timespec left = until(stop);
            (void)::nanosleep(&left, nullptr);
            pause = std::min(pause * 2, std::chrono::milliseconds(64));
        }
    }

private:
    FileDescriptor fd_;
};

// Makes the set or attaches to it, refuses one that is not this user's
// alone, and initialises a set whose creator never did (or died before it
// did). The caller holds the creation lock. The set's identifier in `id`.
PalError make_or_attach(key_t key, int& id) noexcept {
    id = set_call([key] { return ::semget(key, 1, kCreateFlags); });
    if (id < 0) {
        if (errno != EEXIST) return semaphore_error(1);
        id = set_call([key] { return ::semget(key, 1, 0); });
        if (id < 0) return semaphore_error(1);
    }
    step(fanout2::pal::kSemaphoreSetMade);
    semid_ds ds{};
    if (!stat_set(id, ds)) return semaphore_error(1);
    if (!own_set(ds)) return refused();
    // Never operated on and held by nobody: not initialised yet. Once any
    // take or release has been made, sem_otime is no longer 0.
    if (ds.sem_otime == 0 && set_call([&] { return ::semctl(id, 0, GETVAL); }) == 0) {
        if (semop_once(id, +1, IPC_NOWAIT) != 0) return semaphore_error(1);
    }
    step(fanout2::pal::kSemaphoreSetReady);
    return fanout2::pal::success();
}

struct RecordFree {
    void operator()(PalSemaphore* record) const noexcept { PalMemoryFree(record); }
};

}  // namespace

namespace fanout2::pal {

void set_semaphore_step_hook(void (*hook)(int step)) noexcept { step_hook = hook; }

PalError init_semaphore(PalSemaphore** sem, const char* path, const LockWait& wait) noexcept {
    if (sem == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    std::unique_ptr<PalSemaphore, RecordFree> record(static_cast<PalSemaphore*>(PalMemoryMalloc(sizeof(PalSemaphore))));
    if (record == nullptr) return failure(PAL_NO_MEMORY, 1);

    CreationLock file(path);
    struct stat st {};
    if (!file.opened() || sys_call(SystemCall::kStat, [&] { return ::fstat(file.fd(), &st); }).failed())
        return semaphore_error(1);
    // Whoever owns the file can replace it, and with it the key.
    if (st.st_uid != ::geteuid()) return refused();
    if (file.lock(wait) != 0) return errno == ETIMEDOUT ? timed_out() : semaphore_error(1);
    step(kSemaphoreFileLocked);
    int id = -1;
    const PalError made = make_or_attach(key_of(st), id);
    if (made.code != PAL_SUCCESS) return made;
    record->semId = id;
    *sem = record.release();
    return success();
}

PalError wait_semaphore(PalSemaphore** sem, const LockWait& wait) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    const int id = (*sem)->semId;
    WaitClock clock(wait);
    // Tries first, for a short while, before sleeping: a release hands the
    // lock to a process sleeping in the wait, which owns it before it runs
    // again, so every hand-over would add a wake-up to the lock's busy time.
    // A waiter that is still running takes the lock as soon as it is free.
    const auto spin_end = Clock::now() + kSpin;
    do {
        if (semop_once(id, -1, SEM_UNDO | IPC_NOWAIT) == 0) return success();
        if (errno != EAGAIN) return semaphore_error(1);
        (void)::sched_yield();
    } while (Clock::now() < spin_end);
    for (;;) {
        if (semop_once(id, -1, SEM_UNDO, clock.next_stop()) == 0) return success();
        if (errno != EAGAIN) return semaphore_error(1);
        if (clock.expired()) return timed_out();
    }
}

key_t lock_file_key(const char* path) noexcept {
    struct stat st {};
    if (path == nullptr || sys_call(SystemCall::kStat, [&] { return ::stat(path, &st); }).failed()) return -1;
    return key_of(st);
}

LockOwners lock_owners(const char* path) noexcept {
    LockOwners owners;
    struct stat st {};
    if (path == nullptr || sys_call(SystemCall::kStat, [&] { return ::stat(path, &st); }).failed()) return owners;
    owners.file_found = true;
    owners.file_uid = st.st_uid;
    owners.key = key_of(st);
    const key_t key = owners.key;
    const int id = set_call([key] { return ::semget(key, 0, 0); });
    semid_ds ds{};
    if (id < 0 || !stat_set(id, ds)) return owners;
    owners.set_found = true;
    owners.set_id = id;
    owners.uid = ds.sem_perm.uid;
    owners.cuid = ds.sem_perm.cuid;
    owners.mode = ds.sem_perm.mode & 0777;
    owners.semaphores = static_cast<unsigned>(ds.sem_nsems);
    return owners;
}

key_t semaphore_key(const PalSemaphore* sem) noexcept {
    semid_ds ds{};
    if (sem == nullptr || !stat_set(sem->semId, ds)) return -1;
    return ds.sem_perm.__key;
}

int semaphore_last_process(const PalSemaphore* sem) noexcept {
    if (sem == nullptr) return -1;
    const int id = sem->semId;
    return set_call([id] { return ::semctl(id, 0, GETPID); });
}

}  // namespace fanout2::pal

extern "C" {

FANOUT2_API PalError PalInitSem(PalSemaphore** sem, const char* path) noexcept {
    return fanout2::pal::init_semaphore(sem, path, LockWait{});
}

FANOUT2_API PalError PalWaitSem(PalSemaphore** sem) noexcept { return fanout2::pal::wait_semaphore(sem, LockWait{}); }

FANOUT2_API PalError PalPostSem(PalSemaphore** sem) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    if (semop_once((*sem)->semId, +1, SEM_UNDO) != 0) return semaphore_error(1);
    return fanout2::pal::success();
}

FANOUT2_API PalError PalCloseSem(PalSemaphore** sem) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    PalMemoryFree(*sem);
    return fanout2::pal::success();
}

FANOUT2_API PalError PalDestSem(PalSemaphore** sem) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    const int id = (*sem)->semId;
    (void)set_call([id] { return ::semctl(id, 0, IPC_RMID); });
    PalMemoryFree(*sem);
    return fanout2::pal::success();
}

}  // extern "C"
