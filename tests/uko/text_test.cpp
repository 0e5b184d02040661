// Code-set classification and CorrectPath.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <uko/memory.h>
#include <uko/text.h>

namespace {

// "\x95\x5C" is one Shift JIS character whose second byte is a backslash.
const char kSjisWithBackslash[] = "a\x95\x5C\\b";

TEST(Nls, SingleByteByDefault) {
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nls_mbsbtype(0, kSjisWithBackslash, i), UKO_MBS_SINGLE) << i;
    EXPECT_EQ(nls_mbsbtype(0, kSjisWithBackslash, 5), UKO_MBS_INVALID);  // the terminating NUL
    EXPECT_EQ(nls_mbsbtype(0, kSjisWithBackslash, -1), UKO_MBS_INVALID);
    EXPECT_EQ(nls_mbsbtype(0, nullptr, 0), UKO_MBS_INVALID);
}

// The classification of kSjisWithBackslash and of broken pairs in the
// current code set; the number of answers that are not those of Shift JIS.
int wrong_shift_jis_answers() {
    const int expected[] = {UKO_MBS_SINGLE, UKO_MBS_LEAD, UKO_MBS_TRAIL, UKO_MBS_SINGLE, UKO_MBS_SINGLE};
    int wrong = 0;
    for (int i = 0; i < 5; ++i) wrong += nls_mbsbtype(0, kSjisWithBackslash, i) != expected[i];
    // A lead byte without a valid second byte is not a character.
    wrong += nls_mbsbtype(0, "\x95", 0) != UKO_MBS_INVALID;
    wrong += nls_mbsbtype(0,
                          "\x95"
                          "a",
                          1) != UKO_MBS_TRAIL;
    wrong += nls_mbsbtype(0, "\x95\x7F", 1) != UKO_MBS_SINGLE;
    return wrong;
}

// The code set is read from the environment on first use, so the check runs
// in a fresh run of this program (the "threadsafe" style executes it again),
// whatever tests ran before in this process.
TEST(Nls, ShiftJisFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("UKO_CODESET", "sjis", 1);
    EXPECT_EXIT(std::exit(wrong_shift_jis_answers()), ::testing::ExitedWithCode(0), "");
    ::unsetenv("UKO_CODESET");
}

std::string corrected(const char* path) {
    char* c = CorrectPath(path, 1);
    std::string s = c;
    mg_free(c);
    return s;
}

TEST(CorrectPath, LocalForm) {
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"\\", "/"},
        {"a/b", "a/b"},
        {"a\\b\\c", "a/b/c"},
        {"//a///b//", "/a/b"},
        {"C:\\work\\dir\\", "C:/work/dir"},
        {"rel/", "rel"},
        {"\\\\server\\share", "/server/share"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(corrected(in), out) << in;
    EXPECT_EQ(CorrectPath(nullptr, 1), nullptr);
}

TEST(CorrectPath, KeepsTheSecondByteOfADoubleByteCharacter) {
    uko_nls_set_codeset(UKO_CODESET_SJIS);
    EXPECT_EQ(corrected("d\\\x95\x5C\\f"), "d/\x95\x5C/f");
    uko_nls_set_codeset(UKO_CODESET_SINGLE);
    EXPECT_EQ(corrected("d\\\x95\x5C\\f"), "d/\x95/f");
}

}  // namespace
