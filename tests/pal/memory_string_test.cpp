// The platform allocator, memory helpers, string helpers and build stamps.
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>
#include <fanout2/pal_version.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>

#include "pal/alloc_fault.hpp"

namespace {

using fanout2::pal::AllocationFault;

TEST(PalMemory, ZeroSizesAllocateNothing) {
    EXPECT_EQ(PalMemoryMalloc(0), nullptr);
    EXPECT_EQ(PalMemoryCalloc(0, 8), nullptr);
    EXPECT_EQ(PalMemoryCalloc(8, 0), nullptr);
    // 4 elements of 16 bytes, so all 64 bytes have to read as zero.
    auto* zeroed = static_cast<unsigned char*>(PalMemoryCalloc(4, 16));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
    PalMemoryFree(zeroed);
    PalMemoryFree(nullptr);
}

TEST(PalMemory, ReallocToZeroKeepsTheBlock) {
    auto* block = static_cast<char*>(PalMemoryMalloc(8));
    ASSERT_NE(block, nullptr);
    // Eight bytes include the terminator, which lets the later checks compare the block as a
    // string.
    std::memcpy(block, "abcdefg", 8);
    // Null here does not mean that the block was freed: the caller still owns it and has to free
    // it or resize it again.
    EXPECT_EQ(PalMemoryRealloc(block, 0), nullptr);
    EXPECT_STREQ(block, "abcdefg");  // still allocated and unchanged
    block = static_cast<char*>(PalMemoryRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abcdefg");
    PalMemoryFree(block);
    void* fresh = PalMemoryRealloc(nullptr, 16);  // realloc of NULL allocates
    EXPECT_NE(fresh, nullptr);
    PalMemoryFree(fresh);
}

TEST(PalMemory, CompareNullRules) {
    const char a[] = "abc", b[] = "abd";
    // Null equals null and sorts before any other pointer. The comparisons below cover only the
    // given count: "abc" and "abd" differ in the third byte, so a count of 2 finds them equal.
    EXPECT_EQ(PalMemoryCmp(nullptr, nullptr, 3), 0);
    EXPECT_EQ(PalMemoryCmp(nullptr, a, 3), -1);
    EXPECT_EQ(PalMemoryCmp(a, nullptr, 3), 1);
    EXPECT_EQ(PalMemoryCmp(a, a, 3), 0);
    EXPECT_LT(PalMemoryCmp(a, b, 3), 0);
    EXPECT_EQ(PalMemoryCmp(a, b, 2), 0);
}

TEST(PalMemory, CopyAndMoveIgnoreEmptyRequests) {
    // Both functions follow the same rules for zero and negative sizes and null pointers, so one
    // body checks them through a function pointer.
    for (auto op : {PalMemoryCpy, PalMemoryMove}) {
        char dst[8] = "xxxxxxx";
        op(dst, "abc", 0);
        op(dst, "abc", -5);
        op(dst, nullptr, 3);
        op(nullptr, "abc", 3);
        EXPECT_STREQ(dst, "xxxxxxx");
        // Three bytes without the terminator, so the rest of the old text stays: "abc" followed by
        // "xxxx".
        op(dst, "abc", 3);
        EXPECT_STREQ(dst, "abcxxxx");
    }
    char overlap[] = "0123456789";
    // Source bytes 0 to 4 and target bytes 2 to 6 overlap. "01234" has to arrive intact between
    // the untouched "01" and "789", which a plain memcpy does not promise.
    PalMemoryMove(overlap + 2, overlap, 5);
    EXPECT_STREQ(overlap, "0101234789");
}

TEST(PalMemory, SetRefusesNothingToFill) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    PalError e = PalMemorySet(buf, 0, 'z');
    EXPECT_EQ(e.code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(e.nativeError, 0);
    EXPECT_EQ(e.location, 1);
    EXPECT_EQ(PalMemorySet(buf, -1, 'z').code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(PalMemorySet(nullptr, 4, 'z').code, PAL_INVALID_ARGUMENT);
    // All three refused calls left the buffer alone. It has no terminator, hence the explicit
    // length of 4.
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // Fills three of the four bytes; the remaining 'd' shows that the count is respected.
    e = PalMemorySet(buf, 3, 'z');
    EXPECT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(e.nativeError, 0);
    EXPECT_EQ(e.location, 0);
    EXPECT_EQ(std::string(buf, 4), "zzzd");
}

TEST(PalAllocationFault, FailsExactlyTheNthAllocation) {
    {
        // One counter runs across the different functions: Malloc is the first allocation, Calloc
        // the second, and the copy made by PalStringDup the third, which fails.
        AllocationFault fault(3);
        void* first = PalMemoryMalloc(8);
        void* second = PalMemoryCalloc(1, 8);
        EXPECT_FALSE(fault.fired());
        char* third = PalStringDup("x");
        EXPECT_EQ(third, nullptr);
        EXPECT_TRUE(fault.fired());
        void* fourth = PalMemoryMalloc(8);  // only one failure is injected
        EXPECT_NE(fourth, nullptr);
        PalMemoryFree(first);
        PalMemoryFree(second);
        PalMemoryFree(fourth);
    }
    {
        void* block = PalMemoryMalloc(8);
        // Armed after the block exists, so the realloc is the first allocation it counts. The old
        // block stays with the caller and is freed below.
        AllocationFault fault(1);
        EXPECT_EQ(PalMemoryRealloc(block, 64), nullptr);  // block survives a failed realloc
        PalMemoryFree(block);
    }
    {
        AllocationFault fault(1);
        EXPECT_EQ(PalMemoryMalloc(0), nullptr);  // no allocation: the fault stays armed
        EXPECT_FALSE(fault.fired());
    }
    EXPECT_FALSE(fanout2::pal::allocation_fault_pending());  // scope disarmed it
    void* block = PalMemoryMalloc(8);
    EXPECT_NE(block, nullptr);
    PalMemoryFree(block);
}

TEST(PalString, ComparisonsNullRules) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    // A NULL first argument gives 1 even when both are NULL.
    const Case cases[] = {{nullptr, nullptr, 1}, {nullptr, "a", 1},  {"a", nullptr, -1},
                          {"abc", "abc", 0},     {"abc", "abd", -1}, {"b", "a", 1}};
    // Reduces a result to -1, 0 or 1, because the table fixes only the direction of a difference
    // and not its size.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(PalStringCmp(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(PalStringNCmp(c.a, c.b, 8)), c.sign);
        EXPECT_EQ(sign(PalStringICmp(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(PalStringNICmp(c.a, c.b, 8)), c.sign);
    }
    EXPECT_EQ(PalStringCmp(nullptr, nullptr), 1);
    // The limit stops before the differing third character. The last check works the same way:
    // five characters match without regard to case, and the sixth is not looked at.
    EXPECT_EQ(PalStringNCmp("abc", "abd", 2), 0);
    EXPECT_EQ(PalStringICmp("DePoT", "depot"), 0);
    EXPECT_EQ(PalStringNICmp("DePoTx", "depotY", 5), 0);
}

TEST(PalString, CopyAndConcatenate) {
    std::array<char, 8> buf{};
    EXPECT_EQ(PalStringCpy(nullptr, "x"), nullptr);
    EXPECT_EQ(PalStringNCpy(nullptr, "x", 2), nullptr);
    EXPECT_EQ(PalStringCat(nullptr, "x"), nullptr);
    EXPECT_EQ(PalStringNCat(nullptr, "x", 1), nullptr);

    // The '#' filling makes every byte that a call writes, or leaves alone, visible.
    buf.fill('#');
    // A null source counts as an empty string: only the terminator is written, and buf[1] keeps
    // its filling.
    EXPECT_EQ(PalStringCpy(buf.data(), nullptr), buf.data());
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    buf.fill('#');
    PalStringNCpy(buf.data(), nullptr, 4);
    EXPECT_EQ(buf[0], '\0');

    buf.fill('#');
    PalStringNCpy(buf.data(), "abcdef", 4);  // no terminator when the source is long
    // Five characters are read although four were copied: the '#' at the end shows that nothing
    // was written past the limit.
    EXPECT_EQ(std::string(buf.data(), 5), "abcd#");
    buf.fill('#');
    PalStringNCpy(buf.data(), "ab", 4);  // the rest of the n bytes becomes NUL
    // The length is given explicitly because the expected text contains NULs, at which a plain
    // literal would end.
    EXPECT_EQ(std::string(buf.data(), 5), std::string("ab\0\0#", 5));

    PalStringCpy(buf.data(), "ab");
    EXPECT_EQ(PalStringCat(buf.data(), nullptr), buf.data());
    EXPECT_STREQ(buf.data(), "ab");
    PalStringCat(buf.data(), "cd");
    EXPECT_STREQ(buf.data(), "abcd");
    // The limit counts the characters taken from the source: two of "efgh" are appended, followed
    // by a terminator.
    PalStringNCat(buf.data(), "efgh", 2);
    EXPECT_STREQ(buf.data(), "abcdef");
    PalStringCpy(buf.data(), "ab");
    PalStringNCat(buf.data(), "xyz", 100);  // n larger than the source: all of it
    EXPECT_STREQ(buf.data(), "abxyz");
    PalStringNCat(buf.data(), nullptr, 3);
    EXPECT_STREQ(buf.data(), "abxyz");
}

TEST(PalString, DupLengthAndSearch) {
    EXPECT_EQ(PalStringDup(nullptr), nullptr);
    char* copy = PalStringDup("depot.lk");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "depot.lk");
    // The copy belongs to the caller and is released with the platform allocator's own free.
    PalMemoryFree(copy);

    EXPECT_EQ(PalStringLen(nullptr), 0u);
    EXPECT_EQ(PalStringLen("abc"), 3u);

    const char* s = "a/b/c";
    EXPECT_EQ(PalStringChr(nullptr, '/'), nullptr);
    EXPECT_EQ(PalStringRChr(nullptr, '/'), nullptr);
    // The slashes are at index 1 and 3: the forward search finds the first, the backward search
    // the last.
    EXPECT_EQ(PalStringChr(s, '/'), s + 1);
    EXPECT_EQ(PalStringRChr(s, '/'), s + 3);
    EXPECT_EQ(PalStringChr(s, 'x'), nullptr);

    EXPECT_EQ(PalStringStr(nullptr, "b"), nullptr);
    EXPECT_EQ(PalStringStr(s, nullptr), nullptr);
    EXPECT_EQ(PalStringStr(s, "b/"), s + 2);
    EXPECT_EQ(PalStringStrpbrk(nullptr, "/"), nullptr);
    EXPECT_EQ(PalStringStrpbrk(s, nullptr), nullptr);
    // The position in the searched text decides, not the order in the set: 'b' at index 2 comes
    // before 'c' at index 4.
    EXPECT_EQ(PalStringStrpbrk(s, "cb"), s + 2);

    // A null text gives -1. A null set acts as an empty one: nothing stops the first count, which
    // reaches the full length 5, and nothing is accepted by the second, which stays 0.
    EXPECT_EQ(PalStringStrcspn(nullptr, "/"), -1);
    EXPECT_EQ(PalStringStrcspn(s, nullptr), 5);
    EXPECT_EQ(PalStringStrcspn(s, "/"), 1);
    EXPECT_EQ(PalStringStrspn(nullptr, "a"), -1);
    EXPECT_EQ(PalStringStrspn(s, nullptr), 0);
    // 'a', '/', 'b' and '/' are all in the set, and 'c' ends the count at 4.
    EXPECT_EQ(PalStringStrspn(s, "a/b"), 4);
}

TEST(PalString, SprintfReturnsBytesWritten) {
    char buf[32];
    // Five letters, the dash and two digits make 8; the terminator is not counted.
    EXPECT_EQ(PalStringSprintf(buf, "%s-%d", "depot", 42), 8);
    EXPECT_STREQ(buf, "depot-42");
}

TEST(PalBuildStamps, HaveTheirFixedForms) {
    const std::string level = qrvver_get_level_name();
    const std::string date = qrvver_get_bld_date();
    // regex_match has to cover the whole text, so anything before or after the stamp fails too.
    EXPECT_TRUE(std::regex_match(level, std::regex(R"(\$BLD: .+_LEVEL_\d{8} \$)"))) << level;
    EXPECT_TRUE(std::regex_match(
        date, std::regex(R"(\$BLD: BLD_DATE_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d  sid: %I% src/pal/qrvver\.cpp  \$)")))
        << date;
    // Both stamps carry the same build day.
    const std::string day = level.substr(level.size() - 10, 8);
    // The day starts after the 15 characters of "$BLD: BLD_DATE_" and has the form YYYY-MM-DD. In
    // the level stamp the eight digits start ten from the end, before a space and a dollar sign.
    const std::string stamped = date.substr(15, 10);
    // Joins year, month and day without the dashes to get the eight-digit form of the level stamp.
    EXPECT_EQ(day, stamped.substr(0, 4) + stamped.substr(5, 2) + stamped.substr(8, 2));
    EXPECT_EQ(qrvver_get_level_name(), qrvver_get_level_name());  // constant text
}

}  // namespace
