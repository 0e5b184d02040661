// Temporary file names and anonymous temporary files.
//
// Names are made here rather than with tempnam(3): glibc's tempnam puts the
// name in $TMPDIR, or in /tmp when the directory is missing, instead of the
// directory asked for, and the linker flags every use of it. The form is the
// same: "<directory>/file" and six letters or digits.
#include <fanout2/pal_file.h>
#include <fanout2/pal_string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "atomic_file.hpp"
#include "error.hpp"
#include "file_descriptor.hpp"
#include "file_record.hpp"
#include "local_path.hpp"
#include "system_call.hpp"
#include "temp_name_hook.hpp"

namespace {

using namespace fanout2::pal;

constexpr std::string_view kNamePrefix = "/file";
constexpr size_t kRandomChars = 6;
constexpr int kNameAttempts = 100;
constexpr size_t kMaxPath = 4096;
constexpr mode_t kTemporaryMode = 0700;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Random bytes from the kernel; a clock-and-pid mix when it has none to give.
void random_bytes(unsigned char* out, size_t n) noexcept {
    if (::getrandom(out, n, GRND_NONBLOCK) == static_cast<ssize_t>(n)) return;
    static uint64_t counter = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i < n; ++i) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 29;
        out[i] = static_cast<unsigned char>(x);
    }
}

// A candidate name in dir, not taken at the time of the call, into out
// (kMaxPath bytes, terminated). False when dir is not a directory, the name
// would not fit, or every attempt found a taken name.
bool make_temp_name(const char* dir, std::array<char, kMaxPath>& out) noexcept {
    struct stat st {};
    if (sys_call(SystemCall::kStat, [&] { return ::stat(dir, &st); }).failed() || !S_ISDIR(st.st_mode)) return false;
    std::string_view d(dir);
    while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
    if (d == "/") d = "";
    const size_t len = d.size() + kNamePrefix.size() + kRandomChars;
    if (len >= out.size()) return false;
    std::memcpy(out.data(), d.data(), d.size());
    std::memcpy(out.data() + d.size(), kNamePrefix.data(), kNamePrefix.size());
    char* tail = out.data() + d.size() + kNamePrefix.size();
    out[len] = '\0';
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::array<unsigned char, kRandomChars> r{};
        random_bytes(r.data(), r.size());
        for (size_t i = 0; i < kRandomChars; ++i) tail[i] = kAlphabet[r[i] % kAlphabet.size()];
        const auto looked = sys_call(SystemCall::kStat, [&] { return ::lstat(out.data(), &st); });
        if (looked.failed() && looked.error == ENOENT) return true;
    }
    return false;
}

void (*temp_name_hook)(const char*) = nullptr;

}  // namespace

namespace fanout2::pal {

void set_temp_name_hook(void (*hook)(const char* name)) noexcept { temp_name_hook = hook; }

PalError take_unique_name(const char* prefix, const char* suffix, char* name, uint32_t size,
                          int (*take)(const char* name, void* context), void* context) noexcept {
    const std::string_view head(prefix), tail(suffix);
    const size_t length = head.size() + kRandomChars + tail.size();
    if (length >= size) return system_error_from(ENAMETOOLONG, 1);
    std::memcpy(name, head.data(), head.size());
    std::memcpy(name + head.size() + kRandomChars, tail.data(), tail.size());
    name[length] = '\0';
    char* letters = name + head.size();
    for (int attempt = 0;; ++attempt) {
        std::array<unsigned char, kRandomChars> r{};
        random_bytes(r.data(), r.size());
        for (size_t i = 0; i < kRandomChars; ++i) letters[i] = kAlphabet[r[i] % kAlphabet.size()];
        if (temp_name_hook != nullptr) temp_name_hook(name);
        const int error = take(name, context);
        if (error == 0) return success();
        if (error != EEXIST || attempt + 1 >= kNameAttempts) return system_error_from(error, 2);
    }
}

PalError create_unique(const char* prefix, const char* suffix, char* name, uint32_t size, FileDescriptor& fd) noexcept {
    return take_unique_name(
        prefix, suffix, name, size,
        [](const char* candidate, void* context) {
            auto& out = *static_cast<FileDescriptor*>(context);
            out = FileDescriptor::open(candidate, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
            return out.valid() ? 0 : errno;
        },
        &fd);
}

}  // namespace fanout2::pal

extern "C" {

FANOUT2_API PalError PalFileTempFilename(const char* directory, char* name, uint32_t size) noexcept {
    if (directory == nullptr || name == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    const LocalPath local = LocalPath::of(directory);
    if (!local.copied()) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    if (!local.native()) return failure(PAL_INVALID_ARGUMENT, 1);
    std::array<char, kMaxPath> made;
    if (!make_temp_name(local.c_str(), made)) return failure(PAL_NO_MORE_ENTRIES, 2);
    PalStringNCpy(name, made.data(), size);
    return success();
}

FANOUT2_API PalError PalFileCreateUnique(PalFile** file, const char* prefix, const char* suffix, char* name,
                                         uint32_t size) noexcept {
    if (file == nullptr || prefix == nullptr || suffix == nullptr || name == nullptr || size == 0)
        return failure(PAL_INVALID_ARGUMENT, 0);
    if (std::strlen(prefix) + kRandomChars + std::strlen(suffix) >= size) return system_error_from(ENAMETOOLONG, 1);
    PalFile* record = new_file_record(-1);
    if (record == nullptr) return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    *file = record;
    FileDescriptor fd;
    const PalError made = create_unique(prefix, suffix, name, size, fd);
    record->fd = fd.release();
    return made;
}

FANOUT2_API PalError PalFileOpenTemporary(const char* directory, PalFile** file) noexcept {
    if (directory == nullptr || file == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    // Created exclusively and never through a link: a name that someone else
    // took (or planted a link on) since it was made means a new name.
    constexpr int kFlags = O_CREAT | O_RDWR | O_EXCL | O_NOFOLLOW;
    std::array<char, PAL_NAME_SIZE> name{};
    FileDescriptor fd;
    for (int attempt = 0;; ++attempt) {
        const PalError made = PalFileTempFilename(directory, name.data(), name.size());
        if (made.code != PAL_SUCCESS) return made;
        if (name.back() != '\0') return system_error_from(ENAMETOOLONG, 2);  // cut name: never open it
        if (temp_name_hook != nullptr) temp_name_hook(name.data());
        fd = FileDescriptor::open(name.data(), kFlags, kTemporaryMode);
        const int open_errno = errno;
        if (fd.valid()) break;
        if (open_errno != EEXIST || attempt + 1 >= kNameAttempts) return system_error_from(open_errno, 2);
    }
    PalFile* record = new_file_record(-1);
    if (record == nullptr) {
        (void)sys_call(SystemCall::kRemove, [&] { return ::unlink(name.data()); });
        return failure(PAL_NO_MEMORY, kNoMemoryLocation);
    }
    record->fd = fd.release();
    *file = record;
    const auto unlinked = sys_call(SystemCall::kRemove, [&] { return ::unlink(name.data()); });
    if (unlinked.failed()) return system_error_from(unlinked.error, 3);
    return success();
}

}  // extern "C"
