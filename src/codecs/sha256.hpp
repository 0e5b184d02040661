// SHA-256 through libcrypto's digest interface: an incremental hash and a
// whole-file one. Nothing throws; failures come back as PalError records
// (codes and locations in docs/codecs.md). Internal to libfanout2.
#pragma once

#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX; its headers stay in sha256.cpp

namespace fanout2::codecs {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
// What sha256_file reads at a time.
inline constexpr std::uint32_t kSha256FileChunk = 64 * 1024;

// The owner of one libcrypto digest context computing SHA-256. Empty until
// begin(); begin() -> update()... -> final() gives the hash of the data, and
// begin() starts again on the same context. Move-only; a moved-from context
// is empty. Not for use by two threads at once.
class Sha256Context {
public:
    Sha256Context() noexcept = default;
    ~Sha256Context() = default;
    Sha256Context(Sha256Context&& other) noexcept
        : context_(std::move(other.context_)), started_(std::exchange(other.started_, false)) {}
    Sha256Context& operator=(Sha256Context&& other) noexcept {
        context_ = std::move(other.context_);
        started_ = std::exchange(other.started_, false);
        return *this;
    }
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    // Starts an empty hash (making the context on first use); what an
    // unfinished hash held is dropped.
    [[nodiscard]] PalError begin() noexcept;
    // Adds the octets to the hash begun.
    [[nodiscard]] PalError update(std::span<const std::uint8_t> data) noexcept;
    [[nodiscard]] PalError update(std::span<const char> data) noexcept;
    // Ends the hash and writes it to `digest` (untouched on failure); the
    // next hash needs begin() again.
    [[nodiscard]] PalError final(Sha256Digest& digest) noexcept;

private:
    PalError add(const void* data, std::size_t size) noexcept;

    struct Free {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
    bool started_ = false;
};

// The SHA-256 of an open file from its position to its end, read in
// chunks of kSha256FileChunk octets. The file stays open, at its end.
[[nodiscard]] PalError sha256_file(PalFile** file, Sha256Digest& digest) noexcept;
// The SHA-256 of the regular file at `path`, opened for reading as
// PAL_OPEN_REGULAR_ONLY says (no symbolic link, FIFO or device; callers
// that follow links open the file themselves and use the form above).
[[nodiscard]] PalError sha256_file(const char* path, Sha256Digest& digest) noexcept;

}  // namespace fanout2::codecs
