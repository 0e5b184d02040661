// Wildcard matching. Every case runs on heap copies of exactly the string's
// size, so that the sanitizer build catches any read past a terminator.
#include <gtest/gtest.h>

#include <fanout2/match.h>
#include <uko/text.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace {

std::unique_ptr<char[]> exact_copy(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

int match_exact(const std::string& pattern, const std::string& string) {
    auto p = exact_copy(pattern);
    auto s = exact_copy(string);
    return match(p.get(), s.get());
}

struct MatchCase {
    const char* pattern;
    const char* string;
    int expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "match(" << ::testing::PrintToString(c.pattern) << ", " << ::testing::PrintToString(c.string)
        << ") == " << c.expected;
}

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, Single) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(match_exact(c.pattern, c.string), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stars, MatchTest,
    ::testing::Values(MatchCase{"*.toc", "a.toc", 0}, MatchCase{"*.toc", "a.toc.bak", 1}, MatchCase{"*.toc", ".toc", 0},
                      MatchCase{"*", "", 0}, MatchCase{"*", "x", 0}, MatchCase{"a*", "a", 0},
                      MatchCase{"a**", "a", 1},  // only a single trailing "*" matches an empty rest
                      MatchCase{"a*b", "ab", 0}, MatchCase{"a*b", "axxb", 0}, MatchCase{"a*b", "axxbc", 1},
                      MatchCase{"*b", "", 1}, MatchCase{"**", "x", 0}, MatchCase{"*a*b*c", "xaybzc", 0},
                      MatchCase{"*a*b*c", "xaybz", 1},
                      // A "*" that finds no place for its rest ends the whole match: these
                      // are decided by the inner "*" running out, with the same results.
                      MatchCase{"*a*bc", "aaxbcabc", 0}, MatchCase{"*a*bc", "aaxbab", 1},
                      MatchCase{"*[ab]?*c*d", "xbqcyd", 0}, MatchCase{"*[ab]?*c*d", "xbqcyq", 1},
                      MatchCase{"*a**b", "aab", 0}, MatchCase{"*a*b**", "ab", 1}, MatchCase{"*a*b**", "abx", 0}));

// Many stars against a long string that fails at its end: every star would
// retry every place of the stars after it, a number of attempts beyond
// reach; a star that runs out of places ends the match instead.
TEST(Match, ManyStarsFailWithoutRetryingEveryPlace) {
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    const std::string no_match = pattern + "b";
    const std::string string(200, 'a');
    EXPECT_EQ(match_exact(no_match, string), 1);
    EXPECT_EQ(match_exact(pattern + "*", string), 0);
    EXPECT_EQ(match_exact(no_match, string + "b"), 0);
}

INSTANTIATE_TEST_SUITE_P(Plain, MatchTest,
                         ::testing::Values(MatchCase{"", "", 0}, MatchCase{"", "x", 1}, MatchCase{"x", "", 1},
                                           MatchCase{"abc", "abc", 0}, MatchCase{"abc", "abd", 1},
                                           MatchCase{"abc", "ab", 1}, MatchCase{"ab", "abc", 1},
                                           MatchCase{"a?c", "abc", 0}, MatchCase{"a?c", "ac", 1},
                                           MatchCase{"???", "ab", 1}));

INSTANTIATE_TEST_SUITE_P(Brackets, MatchTest,
                         ::testing::Values(MatchCase{"[a-c]x", "bx", 0}, MatchCase{"[^a-c]x", "bx", 1},
                                           MatchCase{"[^a-c]x", "dx", 0}, MatchCase{"[abc]", "b", 0},
                                           MatchCase{"[abc]", "d", 1}, MatchCase{"[ab][cd]", "ax", 1},
                                           MatchCase{"[ab][cd]", "ad", 0},
                                           MatchCase{"[\\]]", "]", 0},  // escaped "]" is a member
                                           MatchCase{"[\\]a]x", "ax", 0},
                                           MatchCase{"[+-]", "5", 0},   // a range from "+" to "]", and no closing "]":
                                           MatchCase{"[+-]x", "5", 0},  // "x" is one more member
                                           MatchCase{"[+-]x", "5x", 1}, MatchCase{"[-a]", "-", 0},
                                           MatchCase{"[\x80-\xff]", "\xe9", 0},  // ranges compare unsigned bytes
                                           MatchCase{"[\x80-\xff]", "e", 1},
                                           MatchCase{"[ab", "a", 0},  // unclosed: ends at the end of the pattern
                                           MatchCase{"[ab", "ab", 1}, MatchCase{"[", "a", -2}, MatchCase{"[^", "a", -2},
                                           MatchCase{"[a-", "a", -2}, MatchCase{"x[a-", "xa", -2},
                                           MatchCase{"[", "", 1},  // the string ends before the expression is reached
                                           MatchCase{"[^", "", 1}, MatchCase{"[a-", "", 1},
                                           MatchCase{"*[", "ab", 1},   // behind "*" a malformed rest is no match
                                           MatchCase{"[\\]", "]", 0},  // "\]" at the end: member "]", unclosed
                                           MatchCase{"[\\", "\\", 0}));

INSTANTIATE_TEST_SUITE_P(Backslash, MatchTest,
                         ::testing::Values(MatchCase{"a\\*", "a*", 0}, MatchCase{"a\\*", "ab", 1},
                                           MatchCase{"a\\?", "a?", 0}, MatchCase{"a\\?", "ab", 1},
                                           MatchCase{"\\[x]", "[x]", 0},
                                           MatchCase{"dir\\", "dir\\", 0},  // a trailing backslash is itself
                                           MatchCase{"dir\\", "dirx", 1}, MatchCase{"\\", "\\", 0},
                                           MatchCase{"\\\\", "\\", 0}, MatchCase{"a\\", "a", 1}));

TEST(Match, NullArguments) {
    EXPECT_EQ(match(nullptr, "x"), -1);
    EXPECT_EQ(match("x", nullptr), -1);
    EXPECT_EQ(match(nullptr, nullptr), -1);
}

// Random texts of up to `max` bytes drawn from a set of pattern syntax bytes.
class SyntaxText {
public:
    SyntaxText(unsigned seed, std::string bytes) : random_(seed), bytes_(std::move(bytes)) {}
    std::string operator()(std::size_t max) {
        std::string t(random_() % (max + 1), ' ');
        for (char& c : t) c = bytes_[random_() % bytes_.size()];
        return t;
    }

private:
    std::mt19937 random_;
    std::string bytes_;
};

// Random patterns made of the syntax bytes, on exactly sized copies: the
// sanitizer build reports any read past either string.
TEST(Match, RandomPatternsStayInBounds) {
    SyntaxText text(20261222, "ab*?[]^-\\\x95");
    for (int codeset : {UKO_CODESET_SINGLE, UKO_CODESET_SJIS}) {
        uko_nls_set_codeset(codeset);
        for (int i = 0; i < 20000; ++i) {
            const std::string pattern = text(8);
            const std::string string = text(6);
            const int result = match_exact(pattern, string);
            ASSERT_TRUE(result == 0 || result == 1 || result == -2)
                << ::testing::PrintToString(pattern) << " " << ::testing::PrintToString(string);
        }
    }
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
}

// The matching rules written out directly: "*" tries the rest from every
// position before the end of the string, recursively. The matcher must
// agree with it on every input; it only gets there without the recursion's
// exponential cost.
int reference_match(const char* start, const char* p, const char* s) {
    while (*s != '\0' && *p != '\0') {
        if (*p == '*') {
            if (p[1] == '\0') return 0;
            for (const char* t = s; *t != '\0'; ++t)
                if (reference_match(start, p + 1, t) == 0) return 0;
            return 1;
        }
        if (*p == '?') {
            ++p;
            ++s;
            continue;
        }
        if (*p == '[') {
            bool found = false, negate = false;
            ++p;
            if (*p == '\0') return -2;
            if (*p == '^') {
                negate = true;
                if (*++p == '\0') return -2;
            }
            while (*p != '\0' && *p != ']') {
                if (*p == '\\' && p[1] == ']' && nls_mbsbtype(0, start, int(p - start)) == 0) ++p;
                if (p[1] == '-') {
                    if (p[2] == '\0') return -2;
                    auto c = static_cast<unsigned char>(*s);
                    found = found || (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2]));
                    p += 3;
                } else {
                    found = found || *p == *s;
                    ++p;
                }
            }
            if (found == negate) return 1;
            if (*p == ']') ++p;
            ++s;
            continue;
        }
        if (*p == '\\' && nls_mbsbtype(0, start, int(p - start)) != 2 && p[1] != '\0') ++p;
        if (*p != *s) return 1;
        ++p;
        ++s;
    }
    return *s == '\0' && (*p == '\0' || (p[0] == '*' && p[1] == '\0')) ? 0 : 1;
}

TEST(Match, AgreesWithTheRulesWrittenOut) {
    SyntaxText text(4711, "ab**?[]^-\\\x95");
    for (int codeset : {UKO_CODESET_SINGLE, UKO_CODESET_SJIS}) {
        uko_nls_set_codeset(codeset);
        for (int i = 0; i < 50000; ++i) {
            const std::string pattern = text(9);
            const std::string string = text(7);
            ASSERT_EQ(match_exact(pattern, string), reference_match(pattern.c_str(), pattern.c_str(), string.c_str()))
                << ::testing::PrintToString(pattern) << " " << ::testing::PrintToString(string);
        }
    }
    // Longer patterns dense in lead bytes and backslashes, where the kind of
    // a backslash depends on everything before it, and stars send the
    // matcher back over them.
    SyntaxText dense(815, "a*\\\\\x95\x95\x95");
    uko_nls_set_codeset(UKO_CODESET_SJIS);
    for (int i = 0; i < 20000; ++i) {
        const std::string pattern = dense(24);
        const std::string string = dense(12);
        ASSERT_EQ(match_exact(pattern, string), reference_match(pattern.c_str(), pattern.c_str(), string.c_str()))
            << ::testing::PrintToString(pattern) << " " << ::testing::PrintToString(string);
    }
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
}

// Patterns with many "*" against long strings: trying every split of the
// string between the stars would take longer than any caller waits.
TEST(Match, ManyStarsOnALongString) {
    std::string stars;
    for (int i = 0; i < 40; ++i) stars += "*a";
    const std::string as(4000, 'a');
    EXPECT_EQ(match_exact(stars + "*b", as), 1);
    EXPECT_EQ(match_exact(stars + "*b", as + "b"), 0);
    EXPECT_EQ(match_exact(std::string(100000, '*') + "b", as), 1);
    EXPECT_EQ(match_exact(std::string(100000, '*') + "b", as + "b"), 0);
    EXPECT_EQ(match_exact(std::string(100000, '*'), "a"), 0);
    EXPECT_EQ(match_exact("a" + std::string(100000, '*'), "a"), 1);
}

// In a double-byte code set a backslash that is the second byte of a
// character is an ordinary byte. "\x95\x5c" is one Shift-JIS character.
class MatchSjis : public ::testing::Test {
protected:
    void SetUp() override { uko_nls_set_codeset(UKO_CODESET_SJIS); }
    void TearDown() override { uko_nls_set_codeset(UKO_CODESET_SINGLE); }
};

TEST_F(MatchSjis, TrailingBackslashByteIsOrdinary) {
    const struct {
        const char* pattern;
        const char* string;
        int sjis;    // result in Shift-JIS
        int single;  // result in the single-byte code set
    } cases[] = {
        // Character then "*": in single-byte the backslash escapes the "*".
        {"\x95\x5c*",
         "\x95\x5c"
         "abc",
         0, 1},
        {"\x95\x5c*", "\x95*", 1, 0},
        // Character then "?": the same.
        {"\x95\x5c?", "\x95\x5cz", 0, 1},
        // Inside brackets: only a single-byte backslash escapes "]".
        {"[\x95\x5c]]", "\x5c]", 0, 1},
        {"[\x95\x5c]]", "]", 1, 0},
        // After an ASCII prefix the character is still found by scanning
        // from the start of the pattern.
        {"ab\x95\x5c*", "ab\x95\x5cq", 0, 1},
        // A single-byte backslash escapes as usual in both code sets.
        {"a\\*", "a*", 0, 0},
        {"a\\*", "ab", 1, 1},
        // Only a trail byte is ordinary: 0x5c after a non-lead byte escapes.
        {"\x41\x5c*", "\x41*", 0, 0},
        // A star before the character: the inner call classifies correctly.
        {"*\x95\x5c*", "xx\x95\x5cyy", 0, 1},
    };
    for (const auto& c : cases) {
        uko_nls_set_codeset(UKO_CODESET_SJIS);
        EXPECT_EQ(match_exact(c.pattern, c.string), c.sjis) << "sjis: " << c.pattern;
        uko_nls_set_codeset(UKO_CODESET_SINGLE);
        EXPECT_EQ(match_exact(c.pattern, c.string), c.single) << "single: " << c.pattern;
    }
}

}  // namespace
