// The C++ checksum calls: a segment's expected digest, a hash fed with the
// blocks of a stream and held to it, a resumed segment that adds the octets
// it held, and a whole file checked against a segment.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::DataFile;
using fanout2::Digest;
using fanout2::SegmentHash;
using fanout2::SegmentRef;
using fanout2::TableOfContents;

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::vector<uint8_t> digest_of(const std::string& data) {
    SegmentHash hash;
    hash.add(data.data(), data.size());
    const Digest d = hash.digest();
    return {d.begin(), d.end()};
}

class CxxChecksum : public ::testing::Test {
protected:
    CxxChecksum() { fanout2::init(); }
    // A one-segment table for `path` holding `data`, with `checksum` when given.
    SegmentRef segment(const std::string& path, const std::string& data, std::optional<std::vector<uint8_t>> checksum) {
        auto s = toc.add("S", "1");
        s.properties().put(SEGMENT_DATA_PATH_KEY, path);
        s.properties().put(SEGMENT_SIZE_KEY, static_cast<int32_t>(data.size()));
        if (checksum) s.properties().put(SEGMENT_CHECKSUM_KEY, std::span<const uint8_t>(*checksum));
        return s;
    }

    fanout2_test::TempDir dir;
    TableOfContents toc;
};

TEST_F(CxxChecksum, BlocksOfAStreamAreHeldToTheSegmentsChecksum) {
    const std::string data(100000, 'd');  // several blocks of the file reader
    const std::string path = dir.file("s.dat");
    write_file(path, data);
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> checksum;
        bool checked, matches;
    } cases[] = {
        {"the data's checksum", digest_of(data), true, true},
        {"another data's checksum", digest_of(data + "x"), true, false},
        {"a checksum of 20 octets is not checked", std::vector<uint8_t>(20, 1), false, true},
        {"no checksum", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        toc = TableOfContents();
        const SegmentRef s = segment(path, data, c.checksum);
        EXPECT_EQ(fanout2::expected_digest(s).has_value(), c.checked);
        fanout2::Stream stream(fanout2::OwnedStreamKey::files("D1", {path}));
        stream.hand_over(toc);
        SegmentHash hash(s);
        EXPECT_EQ(hash.checked(), c.checked);
        std::size_t blocks = 0;
        for (const fanout2::Block& block : stream.blocks()) {
            hash.add(block);
            ++blocks;
        }
        EXPECT_GT(blocks, 1u);
        EXPECT_EQ(hash.matches(), c.matches);
        EXPECT_EQ(fanout2::verify_file(s, path), c.matches);
    }
}

// A segment resumed at a checkpoint hashes what it holds, then the rest as
// it arrives; a discarded segment starts from nothing.
TEST_F(CxxChecksum, AResumedSegmentAddsTheOctetsItHeldFirst) {
    const std::string data = "first part|second part";
    const std::string path = dir.file("partial");
    write_file(path, data.substr(0, 10) + "trailing octets beyond the checkpoint");
    const SegmentRef s = segment(path, data, digest_of(data));

    SegmentHash hash(s);
    hash.add(std::string("dropped").data(), 7);
    hash.reset();
    DataFile file;
    PalFile* raw = nullptr;
    ASSERT_EQ(PalFileOpen(&raw, path.c_str(), PAL_OPEN_READ).code, PAL_SUCCESS);
    file = DataFile(raw);
    EXPECT_EQ(hash.add_file(file, 10), 10u);
    hash.add(data.data() + 10, data.size() - 10);
    EXPECT_TRUE(hash.matches());

    // Whole files: a link is followed, a missing file throws.
    write_file(path, data);
    fs::create_symlink(path, dir.file("link"));
    EXPECT_TRUE(fanout2::verify_file(s, dir.file("link")));
    EXPECT_EQ(fanout2::file_digest(path), *fanout2::expected_digest(s));
    EXPECT_THROW(fanout2::verify_file(s, dir.file("missing")), fanout2::DepotError);
}

}  // namespace
