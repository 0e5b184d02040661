// SHA-256 helper: the standard test vectors fed whole and in pieces, the
// context's states, and whole files (several chunks, a position, refusals,
// a failed allocation).
#include <fanout2/pal_file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "codecs/sha256.hpp"
#include "depot/depot_files.hpp"
#include "file_bytes.hpp"
#include "pal/alloc_fault.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2::codecs::kSha256FileChunk;
using fanout2::codecs::sha256_file;
using fanout2::codecs::Sha256Context;
using fanout2::codecs::Sha256Digest;
using fanout2_test::TempDir;
using fanout2_test::write_file;

std::string hex(const Sha256Digest& digest) {
    std::string out;
    char two[3];
    for (std::uint8_t octet : digest) {
        std::snprintf(two, sizeof two, "%02x", octet);
        out += two;
    }
    return out;
}

// The hash of `data` fed to one context in pieces of `piece` octets.
std::string hash_in_pieces(const std::string& data, std::size_t piece) {
    Sha256Context hash;
    EXPECT_EQ(hash.begin().code, PAL_SUCCESS);
    for (std::size_t at = 0; at < data.size(); at += piece)
        EXPECT_EQ(hash.update(std::string_view(data).substr(at, piece)).code, PAL_SUCCESS);
    Sha256Digest digest{};
    EXPECT_EQ(hash.final(digest).code, PAL_SUCCESS);
    return hex(digest);
}

struct Vector {
    std::string data;
    const char* sha256;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.data.substr(0, 20) + " (" + std::to_string(v.data.size()) + " octets)");
        // Pieces that cut the 64-octet blocks of the hash at every offset.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, v.data.size() + 1})
            EXPECT_EQ(hash_in_pieces(v.data, piece), v.sha256) << "pieces of " << piece;
    }
    // Octets given as unsigned octets hash the same as characters.
    Sha256Context hash;
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(hash.update(std::span<const std::uint8_t>(abc)).code, PAL_SUCCESS);
    Sha256Digest digest{};
    ASSERT_EQ(hash.final(digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), kVectors[1].sha256);
}

TEST(Sha256Test, ContextStates) {
    const std::string empty = kVectors[0].sha256, abc = kVectors[1].sha256;
    Sha256Context hash;
    Sha256Digest digest{};
    digest.fill(0x5a);
    const Sha256Digest untouched = digest;
    // Nothing begun: refused, nothing written.
    EXPECT_EQ(hash.update(std::string_view("abc")).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(hash.final(digest).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(digest, untouched);

    // begin() in the middle of a hash drops what it held; after final() the
    // context needs begin() again, and then gives a fresh hash.
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    ASSERT_EQ(hash.update(std::string_view("dropped")).code, PAL_SUCCESS);
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    ASSERT_EQ(hash.update(std::string_view("abc")).code, PAL_SUCCESS);
    ASSERT_EQ(hash.final(digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), abc);
    EXPECT_EQ(hash.final(digest).code, PAL_INVALID_ARGUMENT);
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    ASSERT_EQ(hash.final(digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), empty);

    // A move carries the hash begun; the moved-from context is empty.
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    ASSERT_EQ(hash.update(std::string_view("ab")).code, PAL_SUCCESS);
    Sha256Context moved(std::move(hash));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(hash.update(std::string_view("c")).code, PAL_INVALID_ARGUMENT);
    ASSERT_EQ(moved.update(std::string_view("c")).code, PAL_SUCCESS);
    Sha256Context assigned;
    assigned = std::move(moved);
    ASSERT_EQ(assigned.final(digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), abc);
    // The moved-from context works again after begin().
    ASSERT_EQ(hash.begin().code, PAL_SUCCESS);
    ASSERT_EQ(hash.final(digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), empty);
}

TEST(Sha256Test, FilesOfSeveralChunks) {
    TempDir dir;
    static_assert(1000000 > 2 * kSha256FileChunk, "the file spans several chunks and ends in a partial one");
    const struct {
        std::string name, content;
        const char* sha256;
    } files[] = {
        {"empty", kVectors[0].data, kVectors[0].sha256},
        {"million", kVectors[3].data, kVectors[3].sha256},
    };
    for (const auto& f : files) {
        write_file(dir.file(f.name), f.content);
        Sha256Digest digest{};
        ASSERT_EQ(sha256_file(dir.file(f.name).c_str(), digest).code, PAL_SUCCESS) << f.name;
        EXPECT_EQ(hex(digest), f.sha256) << f.name;
    }

    // An open file is hashed from its position to its end.
    write_file(dir.file("prefixed"), "xyzabc");
    fanout2::depot::FileGuard file;
    ASSERT_EQ(file.open(dir.file("prefixed").c_str(), PAL_OPEN_READ).code, PAL_SUCCESS);
    ASSERT_EQ(PalFileSetLocation(file.handle(), 3, PAL_SEEK_START).code, PAL_SUCCESS);
    Sha256Digest digest{};
    ASSERT_EQ(sha256_file(file.handle(), digest).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), kVectors[1].sha256);
}

TEST(Sha256Test, FileFailures) {
    TempDir dir;
    write_file(dir.file("data"), "abc");
    std::filesystem::create_symlink(dir.file("data"), dir.file("link"));
    const struct {
        const char* name;
        int native;
    } refused[] = {{"missing", ENOENT}, {"link", ELOOP}, {".", EISDIR}};
    Sha256Digest digest{};
    digest.fill(0x5a);
    const Sha256Digest untouched = digest;
    for (const auto& r : refused) {
        const PalError e = sha256_file(dir.file(r.name).c_str(), digest);
        EXPECT_EQ(e.code, PAL_SYSTEM_ERROR) << r.name;
        EXPECT_EQ(e.nativeError, r.native) << r.name;
    }
    EXPECT_EQ(sha256_file(static_cast<PalFile**>(nullptr), digest).code, PAL_INVALID_ARGUMENT);

    // The chunk buffer cannot be allocated.
    fanout2::depot::FileGuard file;
    ASSERT_EQ(file.open(dir.file("data").c_str(), PAL_OPEN_READ).code, PAL_SUCCESS);
    {
        fanout2::pal::AllocationFault fault(1);
        const PalError e = sha256_file(file.handle(), digest);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(e.code, PAL_NO_MEMORY);
    }
    EXPECT_EQ(digest, untouched);
}

}  // namespace
