// The tools' texts for people (tools/cli.hpp): sizes as du -h writes them,
// rounded up so that none is shown smaller than it is, and moving to the
// next unit where rounding reaches 1024; binary sizes of the progress line;
// counted nouns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli.hpp"

namespace {

using fanout2::cli::binary_size;
using fanout2::cli::counted;
using fanout2::cli::human_size;

TEST(CliText, HumanSizesAsDuWritesThem) {
    struct Case {
        uint64_t bytes;
        const char* shown;
    };
    constexpr uint64_t kKi = 1024;
    for (const Case& c :
         {Case{0, "0"}, Case{1023, "1023"}, Case{1024, "1.0K"}, Case{1025, "1.1K"}, Case{1536, "1.5K"},
          Case{10 * kKi - 1, "10K"}, Case{10 * kKi, "10K"}, Case{10 * kKi + 1, "11K"}, Case{kKi * kKi - 1, "1.0M"},
          Case{3000000, "2.9M"}, Case{uint64_t{5} << 30, "5.0G"}, Case{UINT64_MAX, "16E"}})
        EXPECT_EQ(human_size(c.bytes), c.shown) << c.bytes;
}

TEST(CliText, BinarySizesAndCounts) {
    EXPECT_EQ(binary_size(0), "0 B");
    EXPECT_EQ(binary_size(1023), "1023 B");
    EXPECT_EQ(binary_size(1024), "1.0 KiB");
    EXPECT_EQ(binary_size(1024 * 1024 - 1), "1.0 MiB");  // never "1024.0 KiB"
    EXPECT_EQ(binary_size(3145741), "3.0 MiB");
    EXPECT_EQ(binary_size(uint64_t{3} << 30), "3.0 GiB");
    EXPECT_EQ(counted(0, "segment"), "0 segments");
    EXPECT_EQ(counted(1, "segment"), "1 segment");
    EXPECT_EQ(counted(2, "session"), "2 sessions");
}

}  // namespace
