// Which working directory's lock files guard a depot. The locks are keyed by
// files in each process's working directory, so two processes that use one
// depot from two working directories would not exclude each other. The
// first handle made on a depot records its working directory in the file
// "lock-directory" of the depot directory; a handle made from another
// working directory is refused and told where to run.
#include <fanout2/depot.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_file.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "depot/depot_files.hpp"
#include "depot/depot_internal.hpp"
#include "pal/atomic_file.hpp"
#include "pal/file_identity.hpp"

namespace fanout2::depot {
namespace {

using fanout2::pal::AtomicFile;
using fanout2::pal::FileIdentity;

constexpr int32_t kOtherDirectoryLocation = 0;
constexpr int32_t kDamagedRecordLocation = 1;
// The record is a few lines and a path.
constexpr uint32_t kMaxRecordSize = 256 + PAL_NAME_SIZE;
// Changes at every boot: after a reboot no process of before runs, and a
// working directory may come back with another device number.
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

// A working directory as the record names it.
struct Guard {
    FileIdentity identity;
    char boot[64] = "";
    char directory[PAL_NAME_SIZE] = "";
};

// Reads a small regular file whole into `buffer` (NUL-terminated); false
// when it is missing (`missing` set), not regular, larger than `size` - 1
// bytes or unreadable (`error` holds why).
bool read_small_file(const char* path, char* buffer, uint32_t size, bool& missing, PalError& error) noexcept {
    missing = false;
    FileGuard file;
    error = file.open(path, PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
    if (failed(error)) {
        missing = error.code == PAL_SYSTEM_ERROR && error.nativeError == ENOENT;
        return false;
    }
    uint32_t total = 0;
    for (;;) {
        uint32_t got = 0;
        error = PalFileRead(file.handle(), buffer + total, size - total, &got);
        if (failed(error)) return false;
        if (got == 0) break;
        total += got;
        if (total == size) {
            error = PalErrorCreate(PAL_TOO_BIG, 0, 0);
            return false;
        }
    }
    buffer[total] = '\0';
    return true;
}

// This process's working directory (its boot is read only when needed).
PalError this_directory(Guard& guard) noexcept {
    const PalError e = PalDirGetCurrentDirectory(guard.directory);
    return failed(e) ? e : fanout2::pal::file_identity(".", guard.identity);
}

// The boot this process runs in, into guard.boot ("" when unknown: then no
// reboot is assumed).
void read_boot(Guard& guard) noexcept {
    bool missing = false;
    PalError unread;
    if (read_small_file(kBootIdFile, guard.boot, sizeof guard.boot, missing, unread))
        guard.boot[std::strcspn(guard.boot, "\n")] = '\0';
    else guard.boot[0] = '\0';
}

// "device=N\ninode=N\nboot=ID\ndirectory=PATH\n": the path comes last and
// runs to the final line feed, so it may hold any character.
bool parse(std::string_view text, Guard& guard) noexcept {
    const auto number = [&](std::string_view key, uint64_t& value) {
        if (!text.starts_with(key)) return false;
        text.remove_prefix(key.size());
        const std::size_t end = text.find('\n');
        if (end == 0 || end == std::string_view::npos) return false;
        value = 0;
        for (const char c : text.substr(0, end)) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        text.remove_prefix(end + 1);
        return true;
    };
    if (!number("device=", guard.identity.device) || !number("inode=", guard.identity.inode)) return false;
    if (!text.starts_with("boot=")) return false;
    text.remove_prefix(5);
    const std::size_t end = text.find('\n');
    if (end >= sizeof guard.boot) return false;  // also no line end (npos)
    std::memcpy(guard.boot, text.data(), end);
    guard.boot[end] = '\0';
    text.remove_prefix(end + 1);
    if (!text.starts_with("directory=") || !text.ends_with('\n')) return false;
    text.remove_prefix(10);
    text.remove_suffix(1);
    if (text.empty() || text.size() >= sizeof guard.directory) return false;
    std::memcpy(guard.directory, text.data(), text.size());
    guard.directory[text.size()] = '\0';
    return true;
}

PalError write_record(const char* path, Guard& guard, AtomicFile::Commit how) noexcept {
    if (guard.boot[0] == '\0') read_boot(guard);
    char text[kMaxRecordSize];
    const int length =
        std::snprintf(text, sizeof text, "device=%" PRIu64 "\ninode=%" PRIu64 "\nboot=%s\ndirectory=%s\n",
                      guard.identity.device, guard.identity.inode, guard.boot, guard.directory);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) return PalErrorCreate(PAL_TOO_BIG, 0, 0);
    AtomicFile file;
    PalError e = file.open(path);
    if (!failed(e)) e = file.write(text, static_cast<uint32_t>(length));
    if (!failed(e)) e = file.commit(how);
    return e;
}

// The recorded directory is this one, seen after a reboot under another
// identity (a device numbered anew): no process of before runs.
bool same_directory_since_reboot(const Guard& recorded, Guard& mine) noexcept {
    read_boot(mine);
    if (recorded.boot[0] == '\0' || mine.boot[0] == '\0' || std::strcmp(recorded.boot, mine.boot) == 0) return false;
    FileIdentity now;
    return !failed(fanout2::pal::file_identity(recorded.directory, now)) && now == mine.identity;
}

void unwritable(const Operation& op, const PalError& e, const char* recordPath) noexcept {
    op.fail("Error %d(%d) recording in %s the working directory whose lock files guard the depot\n", e.code,
            e.nativeError, recordPath);
}

// Whether the record read from `recordPath` lets this process use the
// depot: it names this working directory, or names it from before a
// reboot (then it is made anew). The refusal's line otherwise.
PalError judge(const Operation& op, const char* directory, const char* recordPath, const Guard& recorded,
               Guard& mine) noexcept {
    if (recorded.identity == mine.identity) return success();
    if (same_directory_since_reboot(recorded, mine)) {
        const PalError e = write_record(recordPath, mine, AtomicFile::Commit::kReplace);
        if (failed(e)) unwritable(op, e, recordPath);
        return e;
    }
    if (std::strcmp(recorded.directory, mine.directory) == 0)
        op.fail("Depot %s is guarded by the lock files of an earlier working directory %s (device %" PRIu64
                ", inode %" PRIu64
                "), not by those of the one there now: once no process runs in the earlier one "
                "any more, removing %s lets this one guard it\n",
                directory, recorded.directory, recorded.identity.device, recorded.identity.inode, recordPath);
    else
        op.fail(
            "Depot %s is guarded by the lock files of the working directory %s, not by those of this one (%s): "
            "run in %s; once no process runs there any more, removing %s lets another working directory guard "
            "it\n",
            directory, recorded.directory, mine.directory, recorded.directory, recordPath);
    return PalErrorCreate(DEPOT_OTHER_LOCKS, 0, kOtherDirectoryLocation);
}

}  // namespace

PalError check_lock_directory(const Operation& op, const char* directory) noexcept {
    // A directory that is not there holds nothing to guard yet.
    if (directory == nullptr || PalDirIsDirectory(directory) == 0) return success();
    Guard mine;
    PalError e = this_directory(mine);
    if (failed(e)) {
        op.fail("Error %d(%d) reading the working directory, whose lock files guard the depot\n", e.code,
                e.nativeError);
        return e;
    }
    // The record's name is as long as the shortest name of a TOC file: a
    // directory too deep to hold the record holds no segment either.
    static_assert(std::string_view(kLockDirectoryFile).size() == std::string_view("00000000.0.xml").size());
    PathBuffer record;
    if (failed(build_file_path(record, directory, kLockDirectoryFile))) return success();
    // Twice at most: a record another process made first is read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        char text[kMaxRecordSize];
        bool missing = false;
        if (read_small_file(record.text, text, sizeof text, missing, e)) {
            Guard recorded;
            if (parse(text, recorded)) return judge(op, directory, record.text, recorded, mine);
            op.fail(
                "%s is damaged: it names the working directory whose lock files guard the depot; remove it once "
                "no process uses the depot\n",
                record.text);
            return PalErrorCreate(DEPOT_OTHER_LOCKS, 0, kDamagedRecordLocation);
        }
        if (!missing) break;
        e = write_record(record.text, mine, AtomicFile::Commit::kNoReplace);
        if (!failed(e)) return success();
        if (e.code != PAL_SYSTEM_ERROR || e.nativeError != EEXIST) {
            unwritable(op, e, record.text);
            return e;
        }
    }
    op.fail("Error %d(%d) reading %s, which names the working directory whose lock files guard the depot\n", e.code,
            e.nativeError, record.text);
    return e;
}

}  // namespace fanout2::depot
