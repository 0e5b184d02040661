// A fresh temporary working directory for one depot test. When the test
// ends, the semaphore sets keyed by the lock files that lie in it
// ("depot.lk", "entry.lk", "enum.lk") are removed from the system before the
// directory goes.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <array>

#include "temp_dir.hpp"

namespace fanout2_test {

class DepotWorkDir : public WorkDir {
public:
    static constexpr std::array<const char*, 3> kLockFiles{"depot.lk", "entry.lk", "enum.lk"};

    DepotWorkDir() = default;
    ~DepotWorkDir() { remove_semaphores(); }

    // Removes the semaphore sets of the lock files that exist in the working
    // directory; safe to call more than once.
    static void remove_semaphores() {
        for (const char* name : kLockFiles) {
            struct stat st {};
            if (::stat(name, &st) != 0) continue;
            const key_t key = ::ftok(name, 1);
            if (key == -1) continue;
            const int id = ::semget(key, 1, 0);
            if (id >= 0) ::semctl(id, 0, IPC_RMID);
        }
    }

    // The identifier of the set keyed by a lock file, or -1 when there is none.
    static int semaphore_id(const char* name) {
        const key_t key = ::ftok(name, 1);
        return key == -1 ? -1 : ::semget(key, 1, 0);
    }
    // The set's value (1 free, 0 held), or -1.
    static int semaphore_value(const char* name) {
        const int id = semaphore_id(name);
        return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
    }
};

}  // namespace fanout2_test
