// File identities (file_identity.hpp).
#include "file_identity.hpp"

#include <sys/stat.h>

#include "error.hpp"
#include "system_call.hpp"

namespace fanout2::pal {

// Reads the device and inode numbers with one stat call and writes identity only once that has
// succeeded, so after a failure the caller's earlier values are still there.
PalError file_identity(const char* path, FileIdentity& identity) noexcept {
    if (path == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    struct stat st {};
    const auto status = sys_call(SystemCall::kStat, [&] { return ::stat(path, &st); });
    if (status.failed()) return system_error_from(status.error, 0);
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    return success();
}

}  // namespace fanout2::pal
