// The stop and the control signals.
#include "signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "log.hpp"

namespace fanout2::gateway {

namespace {

// Turns signals into state that the server and the session threads look up for themselves. A stop
// signal sets atomics and writes to a pipe the server polls; a control signal only raises a
// counter. Notifying the condition variable is left to stop(), since a signal handler may not do
// it.
int stop_pipe[2] = {-1, -1};
std::atomic<bool> stopping_flag{false};
std::atomic<int> stopped_by{0};
std::atomic<uint32_t> cancels{0};
std::atomic<uint32_t> pauses{0};
// A handler may interrupt a thread in the middle of an access, so a lock behind these atomics
// could deadlock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

std::mutex sleep_mutex;
std::condition_variable sleep_cv;

extern "C" void on_signal(int sig) {
    // Stored before the flag, so that whoever sees the stop also finds its signal number.
    stopped_by = sig;
    stopping_flag = true;
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(stop_pipe[1], &c, 1);
}

// Sessions compare the count with the one they last saw, so none has to clear a request that
// others still need to see.
extern "C" void on_control_signal(int sig) { (sig == SIGUSR1 ? cancels : pauses).fetch_add(1); }

}  // namespace

void catch_signals() {
    // The pipe comes before the handlers, which write to it, and is non-blocking so that a full
    // pipe cannot hang one.
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure{std::string("pipe: ") + std::strerror(errno)};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_control_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool stopping() noexcept { return stopping_flag.load(); }
int stop_signal() noexcept { return stopped_by.load(); }
int stop_fd() noexcept { return stop_pipe[0]; }

void stop() noexcept {
    stopping_flag = true;
    sleep_cv.notify_all();
}

void sleep_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(sleep_mutex);
    sleep_cv.wait_until(lock, until, [] { return stopping_flag.load(); });
}

uint32_t cancel_requests() noexcept { return cancels.load(); }
uint32_t pause_requests() noexcept { return pauses.load(); }

}  // namespace fanout2::gateway
