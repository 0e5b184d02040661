// What another local user can do to a working directory's locks, done by a
// forked child that drops to that user (the tests run as root): make the
// semaphore set keyed by a lock file before this user does, or plant the
// lock file itself.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.hpp"

namespace fanout2_test {

inline constexpr uid_t kOtherUser = 65534;

// Runs body in a child that has become kOtherUser; the child's status is
// body's result (100: it could not drop to the user).
inline int as_other_user(const std::function<int()>& body) {
    return exit_status(spawn([&] {
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0) return 100;
        if (::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) return 100;
        return body();
    }));
}

// The other user makes the set keyed by the existing file `path` (one
// semaphore, permission bits `mode`, holding `value`). Its identifier, or -1.
// Keys come from inode numbers: while some other program's set has the
// file's key, the file is replaced by a new one (made before the old one
// goes, so its inode differs).
inline int other_users_set(const std::string& path, int mode, int value) {
    key_t key = ::ftok(path.c_str(), 1);
    for (int tries = 0; key != -1 && ::semget(key, 1, 0) >= 0 && tries < 16; ++tries) {
        const std::string next = path + ".next";
        const int fd = ::open(next.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0 || ::close(fd) != 0 || ::rename(next.c_str(), path.c_str()) != 0) return -1;
        key = ::ftok(path.c_str(), 1);
    }
    if (key == -1) return -1;
    const int status = as_other_user([&] {
        const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
        return id >= 0 && ::semctl(id, 0, SETVAL, value) == 0 ? 0 : 1;
    });
    return status == 0 ? ::semget(key, 1, 0) : -1;
}

// The other user plants the file `path` (mode 0644) in `dir`, which is
// opened to everybody for the purpose. True when the file is there.
inline bool other_users_file(const std::string& dir, const std::string& path) {
    if (::chmod(dir.c_str(), 0777) != 0) return false;
    const int status = as_other_user([&] {
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
    });
    ::chmod(dir.c_str(), 0700);
    return status == 0;
}

}  // namespace fanout2_test
