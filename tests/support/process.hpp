// Child processes of a test (fork): a body run in a child whose result is
// its exit status, and a child that holds a lock until the test lets it go
// or kills it.
#pragma once

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace fanout2_test {

// Runs body in a child process, which ends with body's result.
inline pid_t spawn(const std::function<int()>& body) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// Waits for the child's end: its exit code, 128 + the signal that ended it,
// or -1 when it is no child of this process.
inline int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (bounded, about five seconds) until `n` processes wait on the
// semaphore set `semId`.
inline bool await_waiters(int semId, int n) {
    for (int i = 0; i < 5000; ++i) {
        if (::semctl(semId, 0, GETNCNT) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A child process that takes a lock and holds it. `take` runs in the child
// and obtains the lock (false: it could not, and the child ends with 1);
// the constructor returns once the child holds it (held()). Then the child
// runs `whileHeld` (its result is the child's exit status), by default
// waiting until release() or the end of this object. A child ends at the
// latest after 30 seconds (SIGALRM), and the kernel gives back the locks of
// a child that ends.
class LockHolder {
public:
    explicit LockHolder(const std::function<bool()>& take, const std::function<int()>& whileHeld = {}) {
        int held[2], go[2];
        if (::pipe(held) != 0 || ::pipe(go) != 0) return;
        pid_ = spawn([&] {
            ::alarm(30);  // never outlives a broken test
            ::close(held[0]);
            ::close(go[1]);
            if (!take()) return 1;
            const char byte = 'h';
            if (::write(held[1], &byte, 1) != 1) return 2;
            if (whileHeld) return whileHeld();
            char c = 0;
            return ::read(go[0], &c, 1) >= 0 ? 0 : 3;  // a byte or the end of the pipe
        });
        ::close(held[1]);
        ::close(go[0]);
        go_ = go[1];
        char byte = 0;
        held_ = ::read(held[0], &byte, 1) == 1;  // a child that fails early gives end of file
        ::close(held[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)exit_status(pid_);
        }
        if (go_ >= 0) ::close(go_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

    // Lets the child end (it gives the lock back by ending). A byte, not
    // only the end of the pipe: children forked since hold its other end.
    void release() {
        if (go_ < 0) return;
        const char byte = 'g';
        (void)!::write(go_, &byte, 1);
        ::close(go_);
        go_ = -1;
    }
    // Kills the child; its exit status (128 + SIGKILL).
    int kill() {
        ::kill(pid_, SIGKILL);
        return end();
    }
    // Waits for the child's end; its exit status.
    int end() {
        const int status = exit_status(pid_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

}  // namespace fanout2_test
