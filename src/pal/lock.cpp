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
#include <fanout2/pal_memory.h>
#include <fanout2/pal_semaphore.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>

#include "error.hpp"
#include "file_descriptor.hpp"
#include "semaphore_hook.hpp"
#include "system_call.hpp"

namespace {

using fanout2::pal::failure;
using fanout2::pal::semaphore_error;
using fanout2::pal::FileDescriptor;

constexpr int kProjectId = 1;
constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | 0600;

// The caller defines this union for semctl (see semctl(2)).
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

bool has_record(PalSemaphore **sem) noexcept { return sem != nullptr && *sem != nullptr; }

void (*step_hook)(int) = nullptr;
void step(int reached) noexcept {
    if (step_hook != nullptr) step_hook(reached);
}

// One adjustment of semaphore 0, without time limit. A wait interrupted by a
// signal is made again: only a failure of the set itself (removed, no
// longer accessible) ends it.
int semop_once(int id, short delta, short flags) noexcept {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    return fanout2::pal::sys_call(fanout2::pal::SystemCall::kSemaphore, [&] { return ::semop(id, &op, 1); }).value;
}

PalError adjust(PalSemaphore **sem, short delta) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    if (semop_once((*sem)->semId, delta, SEM_UNDO) != 0) return semaphore_error(1);
    return fanout2::pal::success();
}

// ftok(path, 1) of the file behind fd: the project identifier, the low 8
// bits of the device and the low 16 bits of the inode number. Derived from
// the open file so that the key and the file lock name the same file.
key_t key_of(const struct stat &st) noexcept {
    return static_cast<key_t>((static_cast<unsigned>(kProjectId) & 0xffu) << 24 |
                              (static_cast<unsigned>(st.st_dev) & 0xffu) << 16 |
                              (static_cast<unsigned>(st.st_ino) & 0xffffu));
}

// Holds the lock file's creation lock from the constructor to the end of
// the scope (the kernel releases it if the process dies meanwhile).
class CreationLock {
public:
    explicit CreationLock(const char *path) noexcept
        : fd_(FileDescriptor::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)) {
        if (!fd_.valid()) return;
        const int fd = fd_.get();
        if (fanout2::pal::sys_call(fanout2::pal::SystemCall::kFlock, [fd] { return ::flock(fd, LOCK_EX); }).failed()) {
            const int saved = errno;
            fd_ = FileDescriptor();
            errno = saved;
        }
    }
    bool held() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

private:
    FileDescriptor fd_;
};

// semget or semctl through the system-call seam; errno is set on failure.
template <class Call>
int set_call(Call call) noexcept {
    return fanout2::pal::sys_call(fanout2::pal::SystemCall::kSemaphoreSet, call).value;
}

// Makes the set or attaches to it, and initialises a set whose creator never
// did (or died before it did). The caller holds the creation lock.
int make_or_attach(key_t key) noexcept {
    int id = set_call([key] { return ::semget(key, 1, kCreateFlags); });
    if (id < 0) {
        if (errno != EEXIST) return -1;
        id = set_call([key] { return ::semget(key, 1, 0); });
        if (id < 0) return -1;
    }
    step(fanout2::pal::kSemaphoreSetMade);
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (set_call([&] { return ::semctl(id, 0, IPC_STAT, arg); }) != 0) return -1;
    // Never operated on and held by nobody: not initialised yet. Once any
    // take or release has been made, sem_otime is no longer 0.
    if (ds.sem_otime == 0 && set_call([id] { return ::semctl(id, 0, GETVAL); }) == 0) {
        if (semop_once(id, +1, IPC_NOWAIT) != 0) return -1;
    }
    step(fanout2::pal::kSemaphoreSetReady);
    return id;
}

}  // namespace

namespace fanout2::pal {
void set_semaphore_step_hook(void (*hook)(int step)) noexcept { step_hook = hook; }
}  // namespace fanout2::pal

extern "C" {

FANOUT2_API PalError PalInitSem(PalSemaphore **sem, const char *path) noexcept {
    if (sem == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    auto *record = static_cast<PalSemaphore *>(PalMemoryMalloc(sizeof(PalSemaphore)));
    if (record == nullptr) return failure(PAL_NO_MEMORY, 1);

    const CreationLock creation(path);
    struct stat st{};
    if (!creation.held() ||
        fanout2::pal::sys_call(fanout2::pal::SystemCall::kStat, [&] { return ::fstat(creation.fd(), &st); }).failed()) {
        const PalError e = semaphore_error(1);
        PalMemoryFree(record);
        return e;
    }
    step(fanout2::pal::kSemaphoreFileLocked);
    const int id = make_or_attach(key_of(st));
    if (id < 0) {
        const PalError e = semaphore_error(1);
        PalMemoryFree(record);
        return e;
    }
    record->semId = id;
    *sem = record;
    return fanout2::pal::success();
}

FANOUT2_API PalError PalWaitSem(PalSemaphore **sem) noexcept { return adjust(sem, -1); }

FANOUT2_API PalError PalPostSem(PalSemaphore **sem) noexcept { return adjust(sem, +1); }

FANOUT2_API PalError PalCloseSem(PalSemaphore **sem) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    PalMemoryFree(*sem);
    return fanout2::pal::success();
}

FANOUT2_API PalError PalDestSem(PalSemaphore **sem) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    const int id = (*sem)->semId;
    (void)set_call([id] { return ::semctl(id, 0, IPC_RMID); });
    PalMemoryFree(*sem);
    return fanout2::pal::success();
}

}  // extern "C"
