// Memory exhaustion at every allocation of an operation, through the
// runtime's allocator seam. The runtime's allocator never returns NULL:
// exhaustion writes "uko: out of memory (N bytes)" and aborts the process.
// So each attempt runs in a child process: `prepare` first (not counted),
// then the operation with its n-th runtime allocation meeting exhaustion,
// for n = 1, 2, ... until the operation completes. The child must end by
// that abort and nothing else (no fault on a NULL, no other exit, no
// raise). `check` runs in the parent after every child, to look at what
// the dead child left on disk (files, depot entries, locks).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <uko/log.h>

#include "uko/alloc_fault.hpp"

namespace fanout2_test {

struct ExhaustionSweep {
    static constexpr int kMaxAllocations = 5000;

    std::string what;
    std::function<void()> operation;
    std::function<void()> prepare = [] {};
    std::function<void()> check = [] {};

    // Child exit codes other than the abort.
    static constexpr int kCompleted = 0;
    static constexpr int kRaised = 3;
    static constexpr int kPipeLost = 4;

    struct ChildEnd {
        int status = 0;
        std::string log;
    };

    // Runs the sweep; returns the number of exhaustion points taken (the
    // allocations the operation makes), and prints it.
    int run() const {
        for (int n = 1; n < kMaxAllocations; ++n) {
            SCOPED_TRACE(what + ", allocation " + std::to_string(n));
            const ChildEnd end = run_child(n);
            check();
            if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == kCompleted) {
                std::printf("%s: %d exhaustion points\n", what.c_str(), n - 1);
                return n - 1;
            }
            EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT)
                << "status " << end.status << ", log:\n"
                << end.log;
            EXPECT_NE(end.log.find("uko: out of memory ("), std::string::npos) << end.log;
            if (testing::Test::HasFailure()) return n;
        }
        ADD_FAILURE() << what << ": the operation never completed";
        return kMaxAllocations;
    }

private:
    static void send_line(int, const char* line, void* context) {
        const int fd = *static_cast<int*>(context);
        const std::size_t n = std::strlen(line);
        if (::write(fd, line, n) < 0 || ::write(fd, "\n", 1) < 0) _exit(kPipeLost);
    }

    ChildEnd run_child(int n) const {
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            static int out;
            out = fds[1];
            uko_log_set_capture(send_line, &out);
            try {
                prepare();
            } catch (...) {
                _exit(kRaised + 10);  // the preparation itself failed
            }
            uko::seam::fail_allocation_after(n);
            try {
                operation();
            } catch (...) {
                _exit(kRaised);  // exhaustion must never be turned into a raise
            }
            _exit(kCompleted);
        }
        ::close(fds[1]);
        ChildEnd end;
        char buf[512];
        ssize_t got;
        while ((got = ::read(fds[0], buf, sizeof buf)) > 0) end.log.append(buf, static_cast<std::size_t>(got));
        ::close(fds[0]);
        ::waitpid(pid, &end.status, 0);
        return end;
    }
};

}  // namespace fanout2_test
