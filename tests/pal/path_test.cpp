// Path forms: classification, localization, prefix, name, parent and the
// absolute form.
#include <fanout2/pal_path.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "temp_dir.hpp"

namespace {

// Runs the path functions on tables of inputs and checks both what they return and the bytes they
// leave in the caller's buffer. Buffers are filled with '#' where a test must tell a written byte
// from one left alone. The absolute-form tests also depend on the process's current directory, so
// they start in a fresh working directory and move from there.
TEST(PalPath, ClassifiesForms) {
    struct Case {
        const char* path;
        int absolute, native;
    };
    // A drive letter makes a path absolute only with its backslash: D:\x is, D:x is not. It also
    // counts after a component, as in a/D:\x, yet a leading slash keeps /D:\x native. The empty
    // path is absolute and not native, the reverse of null below.
    const Case cases[] = {
        {"/x", 1, 1},     {"\\\\h", 1, 0}, {"\\\\srv\\share", 1, 0}, {"D:\\x", 1, 0}, {"a/D:\\x", 1, 0},
        {"x/y", 0, 1},    {"D:x", 0, 1},   {"x\\y", 0, 1},           {"", 1, 0},      {"\\x", 0, 1},
        {"/D:\\x", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PalPathIsPathAbsolute(c.path), c.absolute) << c.path;
        EXPECT_EQ(PalPathIsPrefixNative(c.path), c.native) << c.path;
    }
    EXPECT_EQ(PalPathIsPathAbsolute(nullptr), 0);
    EXPECT_EQ(PalPathIsPrefixNative(nullptr), 1);
}

TEST(PalPath, LocalizeRewritesNativePathsOnly) {
    char rel[] = "a\\b\\c";
    EXPECT_EQ(PalPathLocalize(rel), rel);
    EXPECT_STREQ(rel, "a/b/c");
    char rooted[] = "/a\\b";
    EXPECT_EQ(PalPathLocalize(rooted), rooted);
    EXPECT_STREQ(rooted, "/a/b");
    for (std::string foreign : {"D:\\a", "\\\\srv\\share", ""}) {
        const std::string before = foreign;
        EXPECT_EQ(PalPathLocalize(foreign.data()), nullptr) << before;
        EXPECT_EQ(foreign, before);
    }
    EXPECT_EQ(PalPathLocalize(nullptr), nullptr);
}

TEST(PalPath, Prefix) {
    struct Case {
        const char* path;
        uint32_t size;
        const char* prefix;  // nullptr: no prefix
    };
    // The size includes the terminator: 3 leaves room for "/u" and 1 only for the empty string.
    const Case cases[] = {
        {"/usr/lib", 64, "/usr"},
        {"/usr/lib", 3, "/u"},
        {"/usr/lib", 1, ""},
        {"/", 64, "/"},
        {"/usr", 64, "/usr"},
        {"\\\\srv\\share", 64, "\\\\srv"},
        {"\\\\srv", 64, "\\\\srv"},
        {"D:\\dir", 64, "D:"},
        {"", 64, ""},
        {"rel/x", 64, nullptr},
        {"D:x", 64, nullptr},
    };
    for (const Case& c : cases) {
        std::array<char, 64> out;
        out.fill('#');
        char* r = PalPathGetPrefix(out.data(), c.path, c.size);
        if (c.prefix == nullptr) {
            EXPECT_EQ(r, nullptr) << c.path;
            EXPECT_EQ(out[0], '#') << c.path;  // untouched
        } else {
            // Ends the test on a wrong pointer, since a buffer still full of '#' has no terminator
            // to stop the string comparison.
            ASSERT_EQ(r, out.data()) << c.path;
            EXPECT_STREQ(out.data(), c.prefix) << c.path << " size " << c.size;
        }
    }
    // The empty path in a buffer of exactly one byte: nothing past its
    // terminator is read (the sanitizer build checks the accesses).
    auto empty = std::make_unique<char[]>(1);
    std::array<char, 8> got;
    got.fill('#');
    EXPECT_EQ(PalPathGetPrefix(got.data(), empty.get(), got.size()), got.data());
    EXPECT_STREQ(got.data(), "");
    char out[4];
    EXPECT_EQ(PalPathGetPrefix(out, nullptr, 4), nullptr);
    EXPECT_EQ(PalPathGetPrefix(nullptr, "/a", 4), nullptr);
}

TEST(PalPath, NameAndParent) {
    struct Case {
        const char *path, *name, *parent;
    };
    // The last separator of either kind splits the path, so dir/sub\file gives file and dir/sub.
    // With no separator the name is the literal text Failure, while the parent is the whole input.
    const Case cases[] = {
        {"dir/file", "file", "dir"},
        {"dir\\sub/file", "file", "dir\\sub"},
        {"a\\b/c", "c", "a\\b"},
        {"dir/sub\\file", "file", "dir/sub"},
        {"file", "Failure", "file"},
        {"/a", "a", ""},
        {"a/", "", "a"},
        {"", "Failure", ""},
    };
    for (const Case& c : cases) {
        std::array<char, 64> out;
        EXPECT_STREQ(PalPathGetName(out.data(), c.path, out.size()), c.name) << c.path;
        EXPECT_STREQ(PalPathGetParent(out.data(), c.path, out.size()), c.parent) << c.path;
    }
}

TEST(PalPath, ParentOfPathLongerThanBufferStaysInside) {
    // The copy fills the buffer without a terminator; the separator search
    // must not leave the buffer (the sanitizer build checks this).
    std::array<char, 6> out;
    PalPathGetParent(out.data(), "ab/cdefgh", out.size());
    // The six bytes copied are ab/cde, and the slash at index 2 becomes the terminator; comparing
    // three bytes includes it.
    EXPECT_EQ(std::string(out.data(), 3), std::string("ab\0", 3));
    PalPathGetParent(out.data(), "abcdefgh", out.size());
    // No separator lies in the first six bytes, so nothing is cut and no terminator exists; the
    // length has to be given.
    EXPECT_EQ(std::string(out.data(), out.size()), "abcdef");
}

TEST(PalPath, MakeAbsolute) {
    fanout2_test::WorkDir work;
    char cwd[1024];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::array<char, 1024> out;
    EXPECT_STREQ(PalPathMakeAbsolute(out.data(), "x/y", out.size()), (std::string(cwd) + "/x/y").c_str());
    EXPECT_STREQ(PalPathMakeAbsolute(out.data(), "/abs", out.size()), "/abs");
    EXPECT_STREQ(PalPathMakeAbsolute(out.data(), "D:\\abs", out.size()), "D:\\abs");

    // Cut to fit: text and terminator within the size.
    const std::string full = std::string(cwd) + "/name";
    // With a current directory of /t the sizes are 8, 7, 4 and 3, and the results /t/name, /t/nam,
    // /t/ and /t.
    for (size_t size : {full.size() + 1, full.size(), std::string(cwd).size() + 2, std::string(cwd).size() + 1}) {
        out.fill('#');
        ASSERT_EQ(PalPathMakeAbsolute(out.data(), "name", static_cast<uint32_t>(size)), out.data()) << size;
        EXPECT_EQ(std::string(out.data()), full.substr(0, size - 1));
        EXPECT_EQ(out[size], '#');
    }
    // The current directory does not fit: NULL and the empty string.
    out.fill('#');
    EXPECT_EQ(PalPathMakeAbsolute(out.data(), "name", 2), nullptr);
    EXPECT_EQ(out[0], '\0');

    ASSERT_EQ(::chdir("/"), 0);
    // The joining slash is added even when the directory already ends in one, so the root yields
    // two.
    EXPECT_STREQ(PalPathMakeAbsolute(out.data(), "etc", out.size()), "//etc");
}

TEST(PalPath, MakeAbsoluteFailsWhenTheCurrentDirectoryIsGone) {
    fanout2_test::WorkDir work;
    ASSERT_EQ(::mkdir("gone", 0700), 0);
    ASSERT_EQ(::chdir("gone"), 0);
    // The full path is needed because the process now stands inside the directory, where its
    // relative name would not be found.
    ASSERT_EQ(::rmdir((work.str() + "/gone").c_str()), 0);
    std::array<char, 1024> out;
    out.fill('#');
    EXPECT_EQ(PalPathMakeAbsolute(out.data(), "x", out.size()), nullptr);
    EXPECT_EQ(out[0], '\0');
}

}  // namespace
