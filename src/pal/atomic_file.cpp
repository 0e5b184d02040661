// AtomicFile: a temporary file beside the target, renamed over it whole.
#include "atomic_file.hpp"

#include <fanout2/pal_file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "system_call.hpp"

namespace fanout2::pal {

namespace {
constexpr const char *kTemporarySuffix = ".tmp";
}  // namespace

PalError AtomicFile::open(const char *target) noexcept {
    discard();
    if (target == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    // "<target>." is the prefix of the unique name.
    const size_t length = std::strlen(target);
    if (length + 1 >= name_.size()) return system_error_from(ENAMETOOLONG, 1);
    std::array<char, kNameCapacity> prefix;
    std::memcpy(prefix.data(), target, length);
    prefix[length] = '.';
    prefix[length + 1] = '\0';
    const PalError made = create_unique(prefix.data(), kTemporarySuffix, name_.data(),
                                        static_cast<uint32_t>(name_.size()), fd_);
    if (made.code != PAL_SUCCESS) {
        name_[0] = '\0';
        return made;
    }
    target_ = target;
    return success();
}

PalError AtomicFile::write(const void *data, uint32_t length) noexcept {
    if (!fd_.valid()) return failure(PAL_INVALID_ARGUMENT, 1);
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint32_t done = 0;
    while (done < length) {
        const int fd = fd_.get();
        const auto n = sys_transfer(SystemCall::kWrite, length - done,
                                    [&](size_t count) { return ::write(fd, bytes + done, count); });
        if (n.failed() || n.value == 0) {
            // A write that makes no progress: the disk is full.
            const PalError e = n.failed() ? system_error_from(n.error, 2) : system_error_from(ENOSPC, 0);
            discard();
            return e;
        }
        done += static_cast<uint32_t>(n.value);
    }
    return success();
}

PalError AtomicFile::commit(Commit how) noexcept {
    if (!fd_.valid()) return failure(PAL_INVALID_ARGUMENT, 1);
    if (fd_.close() != 0) {
        const PalError e = system_error(2);  // errno of the close, read right after it
        discard();
        return e;
    }
    const PalError renamed = how == Commit::kReplace ? PalFileRename(name_.data(), target_)
                                                     : PalFileRenameNoReplace(name_.data(), target_);
    if (renamed.code != PAL_SUCCESS) {
        discard();
        return renamed;
    }
    name_[0] = '\0';
    target_ = nullptr;
    return success();
}

void AtomicFile::discard() noexcept {
    (void)fd_.close();
    if (name_[0] != '\0') (void)sys_call(SystemCall::kRemove, [this] { return ::unlink(name_.data()); });
    name_[0] = '\0';
    target_ = nullptr;
}

}  // namespace fanout2::pal
