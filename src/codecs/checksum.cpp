// The exported segment checksum calls (fanout2/checksum.h) over the
// internal SHA-256 helper. A context begins its hash lazily, at the first
// octets after it was made, reset or finished, so that reset and a new hash
// after final cannot fail.
#include <fanout2/checksum.h>
#include <fanout2/pal_memory.h>
#include <uko/config.h>

#include <cstring>
#include <new>

#include "codecs/sha256.hpp"
#include "pal/file_descriptor.hpp"
#include "pal/local_path.hpp"

using fanout2::codecs::kSha256Size;
using fanout2::codecs::Sha256Context;
using fanout2::codecs::Sha256Digest;

// Offers C callers a hash fed piece by piece through an opaque context, and one-shot digests of a
// file given by path or by open handle. Update and final both pass through one helper that starts
// the hash if needed; final and reset just clear a flag, leaving the context ready for reuse.
// Digests are built in a local and copied out on success. The remaining calls compare a stored
// octet list with a digest and read the setting for verifying copies.
static_assert(FANOUT2_CHECKSUM_SIZE == kSha256Size);

struct Fanout2Checksum {
    Sha256Context hash;
    // True from a successful begin until the next final or reset. While it is false, whatever hash
    // still holds is stale and is dropped by the next begin.
    bool begun = false;
};

namespace {

constexpr PalError kSuccess{PAL_SUCCESS, 0, 0};
constexpr PalError kInvalid{PAL_INVALID_ARGUMENT, 0, 1};

PalError begin_if_needed(Fanout2Checksum& checksum) noexcept {
    if (checksum.begun) return kSuccess;
    const PalError e = checksum.hash.begin();
    // A failed begin leaves the flag false, so the next update or final tries again.
    checksum.begun = e.code == PAL_SUCCESS;
    return e;
}

void copy_out(const Sha256Digest& digest, uint8_t* out) noexcept { std::memcpy(out, digest.data(), digest.size()); }

}  // namespace

extern "C" {

FANOUT2_API PalError fanout2_checksum_new(Fanout2Checksum** checksum) noexcept {
    if (checksum == nullptr) return kInvalid;
    *checksum = nullptr;
    // The object is built by placement new in platform memory, so it must be released by
    // fanout2_checksum_delete, which pairs the destructor with PalMemoryFree; a plain delete would
    // not match.
    void* memory = PalMemoryMalloc(sizeof(Fanout2Checksum));
    if (memory == nullptr) return PalError{PAL_NO_MEMORY, 0, 2};
    *checksum = new (memory) Fanout2Checksum;
    return kSuccess;
}

FANOUT2_API PalError fanout2_checksum_update(Fanout2Checksum* checksum, const void* data, size_t length) noexcept {
    // Null data is accepted with length 0. Such a call still begins the hash, and so can report a
    // failure to begin.
    if (checksum == nullptr || (data == nullptr && length > 0)) return kInvalid;
    const PalError begun = begin_if_needed(*checksum);
    if (begun.code != PAL_SUCCESS || length == 0) return begun;
    return checksum->hash.update(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
}

FANOUT2_API PalError fanout2_checksum_final(Fanout2Checksum* checksum, uint8_t digest[FANOUT2_CHECKSUM_SIZE]) noexcept {
    if (checksum == nullptr || digest == nullptr) return kInvalid;
    // With no update before it, this begins a hash here and yields the digest of empty input.
    const PalError begun = begin_if_needed(*checksum);
    if (begun.code != PAL_SUCCESS) return begun;
    checksum->begun = false;  // ended, whatever final answers
    Sha256Digest result{};
    const PalError e = checksum->hash.final(result);
    if (e.code == PAL_SUCCESS) copy_out(result, digest);
    return e;
}

FANOUT2_API void fanout2_checksum_reset(Fanout2Checksum* checksum) noexcept {
    if (checksum != nullptr) checksum->begun = false;
}

FANOUT2_API void fanout2_checksum_delete(Fanout2Checksum* checksum) noexcept {
    if (checksum == nullptr) return;
    // Must come before the memory is freed: the destructor releases the libcrypto context that
    // hash owns.
    checksum->~Fanout2Checksum();
    PalMemoryFree(checksum);
}

FANOUT2_API PalError fanout2_checksum_file(const char* path, uint8_t digest[FANOUT2_CHECKSUM_SIZE]) noexcept {
    if (path == nullptr || digest == nullptr) return kInvalid;
    // Backslash separators are taken as the platform layer takes them.
    const fanout2::pal::LocalPath local = fanout2::pal::LocalPath::of(path);
    if (!local.copied()) return PalError{PAL_NO_MEMORY, 0, 2};
    if (!local.native()) return PalError{PAL_INVALID_ARGUMENT, 0, 2};
    int error = 0;
    // Symbolic links are followed here, unlike in the path form of sha256_file, so the file is
    // opened first and hashed through its handle.
    fanout2::pal::FileDescriptor fd =
        fanout2::pal::open_regular(local.c_str(), O_RDONLY, fanout2::pal::Links::follow, error);
    if (!fd.valid()) return PalError{PAL_SYSTEM_ERROR, error, 3};
    PalFile record{fd.get()};  // read through the platform layer; the guard closes it
    PalFile* file = &record;
    return fanout2_checksum_pal_file(&file, digest);
}

FANOUT2_API PalError fanout2_checksum_pal_file(PalFile** file, uint8_t digest[FANOUT2_CHECKSUM_SIZE]) noexcept {
    if (file == nullptr || *file == nullptr || digest == nullptr) return kInvalid;
    // On failure the caller's digest keeps its earlier contents.
    Sha256Digest result{};
    const PalError e = fanout2::codecs::sha256_file(file, result);
    if (e.code == PAL_SUCCESS) copy_out(result, digest);
    return e;
}

FANOUT2_API int fanout2_checksum_is_sha256(const QRV_Types_OctetList* checksum) noexcept {
    return checksum != nullptr && checksum->_length == FANOUT2_CHECKSUM_SIZE && checksum->_buffer != nullptr ? 1 : 0;
}

FANOUT2_API int fanout2_checksum_check(const QRV_Types_OctetList* checksum,
                                       const uint8_t digest[FANOUT2_CHECKSUM_SIZE]) noexcept {
    // The stored checksum is judged first: one that is absent or not 32 octets long is unchecked
    // even if digest is null. A null digest against a well-formed checksum counts as a mismatch.
    if (fanout2_checksum_is_sha256(checksum) == 0) return FANOUT2_CHECKSUM_UNCHECKED;
    if (digest == nullptr || std::memcmp(checksum->_buffer, digest, FANOUT2_CHECKSUM_SIZE) != 0)
        return FANOUT2_CHECKSUM_MISMATCH;
    return FANOUT2_CHECKSUM_MATCH;
}

FANOUT2_API int fanout2_checksum_verify_copies(void) noexcept {
    const char* setting = gux_getenv("UKO_VERIFY_COPIES");
    // Only the exact text "0" turns verification off; a null setting, "no" or "00" leaves it on.
    return setting == nullptr || std::strcmp(setting, "0") != 0 ? 1 : 0;
}

}  // extern "C"
