// Process-shared locks on System V semaphore sets of one semaphore, keyed by
// a lock file. Take and release use SEM_UNDO so that the kernel gives back
// the holds of a process that dies.
#include <fanout2/pal_memory.h>
#include <fanout2/pal_semaphore.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "error.hpp"

namespace {

using fanout2::pal::failure;
using fanout2::pal::semaphore_error;

constexpr int kProjectId = 1;
constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | 0600;

// The caller defines this union for semctl (see semctl(2)).
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

bool has_record(PalSemaphore **sem) noexcept { return sem != nullptr && *sem != nullptr; }

// One adjustment of semaphore 0 with the undo flag, without time limit.
PalError adjust(PalSemaphore **sem, short delta) noexcept {
    if (!has_record(sem)) return failure(PAL_INVALID_ARGUMENT, 0);
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    if (::semop((*sem)->semId, &op, 1) != 0) return semaphore_error(1);
    return fanout2::pal::success();
}

}  // namespace

extern "C" {

FANOUT2_API PalError PalInitSem(PalSemaphore **sem, const char *path) noexcept {
    if (sem == nullptr || path == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    auto *record = static_cast<PalSemaphore *>(PalMemoryMalloc(sizeof(PalSemaphore)));
    if (record == nullptr) return failure(PAL_NO_MEMORY, 1);

    const key_t key = ::ftok(path, kProjectId);
    if (key == static_cast<key_t>(-1)) {
        const PalError e = semaphore_error(1);
        PalMemoryFree(record);
        return e;
    }
    int id = ::semget(key, 1, kCreateFlags);
    if (id >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (::semctl(id, 0, SETVAL, arg) != 0) {
            const PalError e = semaphore_error(1);
            ::semctl(id, 0, IPC_RMID);  // do not leave a set nobody can take
            PalMemoryFree(record);
            return e;
        }
    } else if (errno == EEXIST) {
        // Attach; a set still being initialised by its creator holds 0 until
        // the creator sets it, so early takers simply wait.
        id = ::semget(key, 1, 0);
    }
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
    ::semctl((*sem)->semId, 0, IPC_RMID);
    PalMemoryFree(*sem);
    return fanout2::pal::success();
}

}  // extern "C"
