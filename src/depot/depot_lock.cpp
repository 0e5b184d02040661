// The depot's lock files: attaching their locks, and waits for them that
// are bounded by a setting and say which lock file they wait on.
#include <fanout2/depot.h>
#include <fanout2/pal_dir.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "depot/depot_internal.hpp"
#include "depot/depot_lock.hpp"
#include "pal/lock_wait.hpp"

namespace fanout2::depot {
namespace {

using fanout2::pal::LockWait;

constexpr uint32_t kDefaultLockTimeoutMs = 300000;
// A wait that lasts this long is logged (or half the bound, when shorter).
constexpr uint32_t kNoticeMs = 5000;

// UKO_DEPOT_LOCK_TIMEOUT: milliseconds, 0 for no bound; read at every wait,
// an unusable value gives the default.
uint32_t lock_timeout_ms() noexcept {
    const char* text = std::getenv("UKO_DEPOT_LOCK_TIMEOUT");
    if (text == nullptr || *text == '\0') return kDefaultLockTimeoutMs;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-' || v > UINT32_MAX) return kDefaultLockTimeoutMs;
    return static_cast<uint32_t>(v);
}

// "<working directory>/<name>", or the bare name when the working directory
// cannot be had.
void absolute_lock_path(PathBuffer& out, const char* name) noexcept {
    char cwd[PAL_NAME_SIZE];
    if (failed(PalDirGetCurrentDirectory(cwd)) ||
        std::snprintf(out.text, sizeof out.text, "%s/%s", cwd, name) >= static_cast<int>(sizeof out.text))
        std::snprintf(out.text, sizeof out.text, "%s", name);
}

// The lock file of an attached set, found among the depot's lock files of
// the working directory by its key; otherwise a description of the set.
void lock_file_of(PathBuffer& out, const PalSemaphore* semaphore) noexcept {
    const key_t key = fanout2::pal::semaphore_key(semaphore);
    for (const char* name : {kDepotLockFile, kEntryLockFile, kEnumLockFile}) {
        if (key != -1 && fanout2::pal::lock_file_key(name) == key) {
            absolute_lock_path(out, name);
            return;
        }
    }
    std::snprintf(out.text, sizeof out.text, "of semaphore set %d (key 0x%08x), not one in this working directory",
                  semaphore != nullptr ? semaphore->semId : -1, static_cast<unsigned>(key));
}

// What a wait tells while it lasts and when it gives up. The lock file of a
// set being waited on is looked up only then.
struct Waiter {
    const char* owner;
    const PalSemaphore* semaphore;  // NULL while a lock is being attached
    uint32_t bound_ms;
    PathBuffer file{};

    const char* file_name() noexcept {
        if (file.text[0] == '\0') lock_file_of(file, semaphore);
        return file.text;
    }
};

void notice(void* context, uint32_t waited_ms) noexcept {
    auto* w = static_cast<Waiter*>(context);
    char holder[64] = "";
    const int last = w->semaphore != nullptr ? fanout2::pal::semaphore_last_process(w->semaphore) : -1;
    if (last > 0) std::snprintf(holder, sizeof holder, " (last taken by process %d)", last);
    if (w->bound_ms == 0)
        Logger(1, "%s waiting for lock file %s%s for %u ms; waits without bound (UKO_DEPOT_LOCK_TIMEOUT 0)\n", w->owner,
               w->file_name(), holder, waited_ms);
    else
        Logger(1, "%s waiting for lock file %s%s for %u ms; gives up after %u ms (UKO_DEPOT_LOCK_TIMEOUT)\n", w->owner,
               w->file_name(), holder, waited_ms, w->bound_ms);
}

LockWait wait_policy(Waiter& waiter) noexcept {
    LockWait wait;
    wait.bound_ms = waiter.bound_ms;
    wait.notice_ms = waiter.bound_ms != 0 && waiter.bound_ms / 2 < kNoticeMs ? waiter.bound_ms / 2 : kNoticeMs;
    wait.notice = notice;
    wait.context = &waiter;
    return wait;
}

void gave_up(Waiter& waiter) noexcept {
    Logger(0, "%s gave up waiting for lock file %s after %u ms (UKO_DEPOT_LOCK_TIMEOUT)\n", waiter.owner,
           waiter.file_name(), waiter.bound_ms);
}

bool timed_out(const PalError& e) noexcept {
    return e.code == PAL_WAIT_TIMEOUT && e.location == fanout2::pal::kLockTimedOutLocation;
}

// The line of a lock file or set that is not this user's alone.
void refused(const Operation& op, const char* path) noexcept {
    const auto owners = fanout2::pal::lock_owners(path);
    const unsigned me = static_cast<unsigned>(::geteuid());
    if (owners.file_found && owners.file_uid != me) {
        op.note(0, "lock file %s belongs to user %u, not to this user (%u): remove it once no process uses it\n", path,
                static_cast<unsigned>(owners.file_uid), me);
    } else if (owners.set_found) {
        op.note(0,
                "lock file %s: semaphore set %d (owner %u, creator %u, mode %03o, semaphores %u) is not this "
                "user's (%u) alone: remove it (ipcrm -s %d) once no process uses it\n",
                path, owners.set_id, static_cast<unsigned>(owners.uid), static_cast<unsigned>(owners.cuid), owners.mode,
                owners.semaphores, me, owners.set_id);
    } else {
        op.note(0, "lock file %s or its semaphore set is not this user's (%u) alone\n", path, me);
    }
}

}  // namespace

PalError wait_for_lock(PalSemaphore** semaphore, const char* owner) noexcept {
    if (semaphore == nullptr || *semaphore == nullptr) return PalWaitSem(semaphore);
    Waiter waiter{owner != nullptr ? owner : "Depot", *semaphore, lock_timeout_ms()};
    const PalError e = fanout2::pal::wait_semaphore(semaphore, wait_policy(waiter));
    if (timed_out(e)) gave_up(waiter);
    return e;
}

PalError init_lock(const Operation& op, const char* file, PalSemaphore** lock) noexcept {
    Waiter waiter{op.name(), nullptr, lock_timeout_ms()};
    absolute_lock_path(waiter.file, file);
    const PalError e = fanout2::pal::init_semaphore(lock, file, wait_policy(waiter));
    if (failed(e)) {
        *lock = nullptr;
        if (timed_out(e)) gave_up(waiter);
        else if (e.code == PAL_WAIT_TIMEOUT && e.location == fanout2::pal::kLockRefusedLocation)
            refused(op, waiter.file.text);
    }
    return e;
}

}  // namespace fanout2::depot
