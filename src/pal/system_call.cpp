// The fault table of the system-call seam (system_call.hpp).
#include "system_call.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>

namespace fanout2::pal {
namespace {

// The errors of slots that kill or stop the process.
constexpr int kKill = -1;
constexpr int kStop = -2;

struct Slot {
    std::atomic<int> countdown{0};  // calls left before it fires; 0: free
    SystemCall call = SystemCall::kOpen;
    int error = 0;          // 0: a cut; kKill: a kill; kStop: a stop
    std::size_t bytes = 0;  // the cut's limit
};
Slot slots[kFaultSlots];

bool arm(SystemCall call, int n, int error, std::size_t bytes) noexcept {
    if (n <= 0) return false;
    for (Slot& slot : slots) {
        if (slot.countdown.load() != 0) continue;
        slot.call = call;
        slot.error = error;
        slot.bytes = bytes;
        slot.countdown.store(n);
        return true;
    }
    return false;
}

}  // namespace

bool fail_system_call(SystemCall call, int n, int error) noexcept { return error != 0 && arm(call, n, error, 0); }

bool cut_system_call(SystemCall call, int n, std::size_t bytes) noexcept { return arm(call, n, 0, bytes); }

bool kill_at_system_call(SystemCall call, int n) noexcept { return arm(call, n, kKill, 0); }

bool stop_at_system_call(SystemCall call, int n) noexcept { return arm(call, n, kStop, 0); }

void clear_system_call_faults() noexcept {
    for (Slot& slot : slots) slot.countdown.store(0);
}

bool system_call_fault_pending() noexcept {
    return std::any_of(std::begin(slots), std::end(slots), [](const Slot& s) { return s.countdown.load() > 0; });
}

bool system_call_fault(SystemCall call, int& error, std::size_t& limit) noexcept {
    bool fails = false;
    for (Slot& slot : slots) {
        if (slot.call != call) continue;
        int left = slot.countdown.load(std::memory_order_relaxed);
        while (left > 0 && !slot.countdown.compare_exchange_weak(left, left - 1)) {
        }
        if (left != 1) continue;
        if (slot.error == kKill) (void)std::raise(SIGKILL);
        if (slot.error == kStop) {
            (void)std::raise(SIGSTOP);  // the call is made once the process goes on
            continue;
        }
        if (slot.error != 0) {
            error = slot.error;
            fails = true;
        } else {
            limit = std::min(limit, slot.bytes);
        }
    }
    return fails;
}

}  // namespace fanout2::pal
