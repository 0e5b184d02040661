// SHA-256 through libcrypto (EVP). libcrypto's failures have no errno: they
// become PAL_NOT_SUPPORTED, and its error queue is cleared so that no
// failure of ours is left for another caller of libcrypto to find.
#include "sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "depot/depot_files.hpp"
#include "pal_block.hpp"

namespace fanout2::codecs {

namespace {

// Wraps one libcrypto digest context as a restartable hash and builds file hashing on top of it.
// The started_ flag is the gate: begin sets it once libcrypto is ready, adding and finishing are
// refused without it, and final clears it. The path form of the file hash opens the file and
// passes its handle to the other form, which feeds chunks to the hash.
constexpr PalError kSuccess{PAL_SUCCESS, 0, 0};

PalError libcrypto_failure(int32_t location) noexcept {
    ERR_clear_error();
    return PalError{PAL_NOT_SUPPORTED, 0, location};
}

bool failed(const PalError& e) noexcept { return e.code != PAL_SUCCESS; }

}  // namespace

void Sha256Context::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

PalError Sha256Context::begin() noexcept {
    // Cleared first, so that after a failed begin update and final are refused instead of
    // continuing the old hash.
    started_ = false;
    if (!context_) {
        context_.reset(EVP_MD_CTX_new());
        if (!context_) return PalError{PAL_NO_MEMORY, 0, 1};
    }
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) return libcrypto_failure(2);
    started_ = true;
    return kSuccess;
}

PalError Sha256Context::add(const void* data, std::size_t size) noexcept {
    if (!started_) return PalError{PAL_INVALID_ARGUMENT, 0, 1};
    // Tested after started_, so an empty update without begin is still an error; the possibly null
    // pointer of an empty span does not reach libcrypto.
    if (size == 0) return kSuccess;
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) return libcrypto_failure(2);
    return kSuccess;
}

PalError Sha256Context::update(std::span<const std::uint8_t> data) noexcept { return add(data.data(), data.size()); }

PalError Sha256Context::update(std::span<const char> data) noexcept { return add(data.data(), data.size()); }

PalError Sha256Context::final(Sha256Digest& digest) noexcept {
    if (!started_) return PalError{PAL_INVALID_ARGUMENT, 0, 1};
    // Cleared before the libcrypto call, so a failed final also needs a new begin.
    started_ = false;
    Sha256Digest result{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), result.data(), &length) != 1 || length != result.size())
        return libcrypto_failure(2);
    digest = result;
    return kSuccess;
}

PalError sha256_file(PalFile** file, Sha256Digest& digest) noexcept {
    if (file == nullptr || *file == nullptr) return PalError{PAL_INVALID_ARGUMENT, 0, 1};
    PalBlock<std::uint8_t> chunk(static_cast<std::uint8_t*>(PalMemoryMalloc(kSha256FileChunk)));
    if (!chunk) return PalError{PAL_NO_MEMORY, 0, 2};
    Sha256Context hash;
    PalError e = hash.begin();
    while (!failed(e)) {
        std::uint32_t got = 0;
        e = PalFileRead(file, chunk.get(), kSha256FileChunk, &got);
        // A successful read of zero bytes marks the end. With full reads, 100000 octets arrive as
        // 65536, 34464 and then 0.
        if (failed(e) || got == 0) break;
        e = hash.update(std::span<const std::uint8_t>(chunk.get(), got));
    }
    // A failure from begin, a read or an update arrives here in e and is returned without
    // finishing the hash.
    return failed(e) ? e : hash.final(digest);
}

PalError sha256_file(const char* path, Sha256Digest& digest) noexcept {
    depot::FileGuard file;
    const PalError opened = file.open(path, PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
    if (failed(opened)) return opened;
    return sha256_file(file.handle(), digest);
}

}  // namespace fanout2::codecs
