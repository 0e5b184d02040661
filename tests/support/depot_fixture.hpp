// A fresh temporary working directory for one depot test. When the test
// ends, the semaphore sets keyed by the lock files that lie in it
// ("depot.lk", "entry.lk", "enum.lk") are removed from the system before the
// directory goes: those made since the directory was, so that a set of
// another program's whose key a lock file here shares stays.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>

#include "temp_dir.hpp"

namespace fanout2_test {

class DepotWorkDir : public WorkDir {
public:
    static constexpr std::array<const char*, 3> kLockFiles{"depot.lk", "entry.lk", "enum.lk"};

    DepotWorkDir() = default;
    ~DepotWorkDir() { remove_own_semaphores(); }
    DepotWorkDir(const DepotWorkDir&) = delete;
    DepotWorkDir& operator=(const DepotWorkDir&) = delete;

    // The sets of this directory's lock files made since it was; a test
    // that replaces a lock file removes them first (sets are found by the
    // keys of their files).
    void remove_own_semaphores() const { remove_semaphores(path(), made_); }

    // Removes the semaphore sets of the lock files that exist in `dir` (the
    // working directory when empty) and were made at `since` or later;
    // safe to call more than once.
    static void remove_semaphores(const std::filesystem::path& dir = {}, std::time_t since = 0) {
        for (const char* name : kLockFiles) {
            const std::string file = dir.empty() ? std::string(name) : (dir / name).string();
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) continue;
            const key_t key = ::ftok(file.c_str(), 1);
            if (key == -1) continue;
            const int id = ::semget(key, 0, 0);
            semid_ds ds{};
            if (id >= 0 && ::semctl(id, 0, IPC_STAT, &ds) == 0 && ds.sem_ctime >= since) ::semctl(id, 0, IPC_RMID);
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

private:
    std::time_t made_ = std::time(nullptr);
};

// A temporary directory in which child processes work (this process stays
// where it is); the sets of the lock files they made there go with it.
class OtherWorkDir : public TempDir {
public:
    OtherWorkDir() = default;
    ~OtherWorkDir() { DepotWorkDir::remove_semaphores(path(), made_); }
    OtherWorkDir(const OtherWorkDir&) = delete;
    OtherWorkDir& operator=(const OtherWorkDir&) = delete;

private:
    std::time_t made_ = std::time(nullptr);
};

}  // namespace fanout2_test
