// How the gateway stops, and what an operator asks of it by signal.
// SIGINT and SIGTERM stop it: the handler marks the stop and wakes the
// server's poll through a pipe. SIGUSR1 asks every connected session for a
// cancel block, SIGUSR2 for a pause block: the handler only counts, and
// each session sends one block for each signal that came while it was
// connected.
#pragma once

#include <chrono>
#include <cstdint>

namespace fanout2::gateway {

// How long a waiting session sleeps before it looks for a control block
// asked for, or for the stop.
constexpr int kControlCheckMs = 50;

// Makes the stop pipe and installs the handlers (SIGPIPE is ignored: a
// lost endpoint is seen as a failed write). Raises Failure.
void catch_signals();

// Whether the gateway is stopping (a signal, or stop()).
bool stopping() noexcept;
// The signal that stopped the gateway; 0 when none did.
int stop_signal() noexcept;
// The end of the stop pipe that becomes readable at a stop signal.
int stop_fd() noexcept;
// Stops the gateway from within: stopping() is true from now on, and every
// session sleeping in sleep_until wakes.
void stop() noexcept;

// Sleeps until `until` or the stop, whichever comes first.
void sleep_until(std::chrono::steady_clock::time_point until);

// How many SIGUSR1 (cancel) and SIGUSR2 (pause) have come so far.
uint32_t cancel_requests() noexcept;
uint32_t pause_requests() noexcept;

}  // namespace fanout2::gateway
