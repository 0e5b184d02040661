// The exported checksum calls: a context over blocks (reset, a hash after
// final), what a file must be to be hashed (a link is followed, a FIFO is
// never waited on), the check rule, and the refusals of NULL arguments and
// of an allocation that fails.
#include <sys/stat.h>

#include <fanout2/checksum.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "file_bytes.hpp"
#include "pal/alloc_fault.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2_test::TempDir;
using fanout2_test::write_file;

using Digest = std::array<uint8_t, FANOUT2_CHECKSUM_SIZE>;

// Lowercase digits, two per octet, to match the constants below.
std::string hex(const Digest& digest) {
    std::string out;
    char two[3];
    for (uint8_t octet : digest) {
        std::snprintf(two, sizeof two, "%02x", octet);
        out += two;
    }
    return out;
}

// The SHA-256 digests of no data and of "abc".
const char* const kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Owns one checksum handle for the length of a test. Creation is checked in the constructor and
// the handle is deleted even when an ASSERT leaves the test early.
struct Context {
    Fanout2Checksum* hash = nullptr;
    Context() { EXPECT_EQ(fanout2_checksum_new(&hash).code, PAL_SUCCESS); }
    ~Context() { fanout2_checksum_delete(hash); }
    // A copy would delete the same handle a second time.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    void add(const std::string& data) {
        EXPECT_EQ(fanout2_checksum_update(hash, data.data(), data.size()).code, PAL_SUCCESS);
    }
    // Ends the current hash but not the context: the handle can take new data at once, with no
    // reset in between.
    std::string final() {
        Digest digest{};
        EXPECT_EQ(fanout2_checksum_final(hash, digest.data()).code, PAL_SUCCESS);
        return hex(digest);
    }
};

TEST(ChecksumTest, AContextHashesBlocksAsTheyArriveAndStartsAgainAfterFinalOrReset) {
    Context c;
    c.add("a");
    // An empty block is accepted and must not change the digest.
    c.add("");
    c.add("bc");
    EXPECT_EQ(c.final(), kAbc);
    // The octets after a final begin a new hash; a final of nothing is the
    // hash of nothing.
    c.add("abc");
    EXPECT_EQ(c.final(), kAbc);
    EXPECT_EQ(c.final(), kEmpty);
    // A reset drops what was added (a segment received again).
    c.add("part of a segment that is received again");
    fanout2_checksum_reset(c.hash);
    c.add("abc");
    EXPECT_EQ(c.final(), kAbc);
}

TEST(ChecksumTest, FilesAreHashedWhenRegularThroughALinkAndRefusedOtherwise) {
    TempDir dir;
    write_file(dir.file("data"), "abc");
    std::filesystem::create_symlink(dir.file("data"), dir.file("link"));
    // Opening a FIFO to read normally blocks until a writer appears. No writer exists here, so an
    // implementation that waited would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        // For the other names, the errno value expected in nativeError. The link is hashed here,
        // whereas sha256_file in sha256_test.cpp refuses one with ELOOP.
        int native;  // 0: hashed to "abc"'s digest
    } cases[] = {{"data", 0}, {"link", 0}, {"fifo", EINVAL}, {".", EISDIR}, {"missing", ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Digest digest{};
        // A marker that shows whether a refused call wrote to the digest.
        digest.fill(0x5a);
        const PalError e = fanout2_checksum_file(dir.file(c.name).c_str(), digest.data());
        if (c.native == 0) {
            EXPECT_EQ(e.code, PAL_SUCCESS);
            EXPECT_EQ(hex(digest), kAbc);
        } else {
            EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
            EXPECT_EQ(e.nativeError, c.native);
            EXPECT_EQ(digest[0], 0x5a);  // untouched
        }
    }
    // An open file from its position on.
    write_file(dir.file("prefixed"), "xyzabc");
    PalFile* file = nullptr;
    ASSERT_EQ(PalFileOpen(&file, dir.file("prefixed").c_str(), PAL_OPEN_READ).code, PAL_SUCCESS);
    // Skips "xyz", so only "abc" is left to hash; starting from the beginning would give another
    // digest.
    ASSERT_EQ(PalFileSetLocation(&file, 3, PAL_SEEK_START).code, PAL_SUCCESS);
    Digest digest{};
    EXPECT_EQ(fanout2_checksum_pal_file(&file, digest.data()).code, PAL_SUCCESS);
    EXPECT_EQ(hex(digest), kAbc);
    (void)PalFileClose(&file);
}

TEST(ChecksumTest, OnlyA32OctetChecksumIsChecked) {
    Digest digest{};
    digest.fill(7);
    Digest other = digest;
    // Only the last octet differs, so a comparison that stops early would report a match.
    other[31] = 8;
    // The lists point into the local digests and own nothing, so they must not be freed. The
    // 31-octet list is a true prefix of the digest and still counts as unchecked, not as a
    // mismatch.
    QRV_Types_OctetList same{32, 32, digest.data()}, differs{32, 32, other.data()}, shorter{31, 31, digest.data()},
        empty{0, 0, nullptr};
    const struct {
        const char* what;
        const QRV_Types_OctetList* checksum;
        int result;
    } cases[] = {
        {"equal", &same, FANOUT2_CHECKSUM_MATCH},
        {"one octet differs", &differs, FANOUT2_CHECKSUM_MISMATCH},
        {"31 octets", &shorter, FANOUT2_CHECKSUM_UNCHECKED},
        {"empty", &empty, FANOUT2_CHECKSUM_UNCHECKED},
        {"none", nullptr, FANOUT2_CHECKSUM_UNCHECKED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fanout2_checksum_check(c.checksum, digest.data()), c.result) << c.what;
        // This call looks at the checksum's length alone, so it gives 1 for the mismatch as well
        // as for the match.
        EXPECT_EQ(fanout2_checksum_is_sha256(c.checksum), c.result != FANOUT2_CHECKSUM_UNCHECKED ? 1 : 0) << c.what;
    }
    // With a usable checksum but no digest to compare, the answer is a mismatch and not unchecked,
    // so a missing digest cannot pass for a file without a checksum.
    EXPECT_EQ(fanout2_checksum_check(&same, nullptr), FANOUT2_CHECKSUM_MISMATCH);
}

TEST(ChecksumTest, NullArgumentsAndAFailedAllocationAreRefused) {
    Digest digest{};
    EXPECT_EQ(fanout2_checksum_new(nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(fanout2_checksum_update(nullptr, "a", 1).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(fanout2_checksum_final(nullptr, digest.data()).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(fanout2_checksum_file(nullptr, digest.data()).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(fanout2_checksum_pal_file(nullptr, digest.data()).code, PAL_INVALID_ARGUMENT);
    // Neither call returns a result; the test is that null is accepted without a crash.
    fanout2_checksum_reset(nullptr);
    fanout2_checksum_delete(nullptr);
    {
        // A live context is needed to show that the other null arguments are refused too. It is
        // created before the fault below, which would otherwise hit its allocation.
        Context c;
        EXPECT_EQ(fanout2_checksum_update(c.hash, nullptr, 1).code, PAL_INVALID_ARGUMENT);
        EXPECT_EQ(fanout2_checksum_final(c.hash, nullptr).code, PAL_INVALID_ARGUMENT);
    }
    fanout2::pal::AllocationFault fault(1);
    // Any non-null address serves here and it is never read through. It shows that a failed call
    // sets the handle to null, so deleting it afterwards does nothing.
    Fanout2Checksum* hash = reinterpret_cast<Fanout2Checksum*>(&digest);
    EXPECT_EQ(fanout2_checksum_new(&hash).code, PAL_NO_MEMORY);
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(hash, nullptr);
}

}  // namespace
