/*
 * Exercises path names kept in fixed 1024-byte buffers: creating, cloning, appending, tidying
 * separators, finding the last name and building file names. Buffers from the library are held in
 * an owning pointer, so a failed assertion still releases them. Expected failures go through
 * raises(), which compares the key and the complete message texts, so the texts built here must
 * match to the last byte. The capacity tests work at the edge, where 1023 bytes plus the NUL fill
 * the buffer, and also check that a refused call leaves its path unchanged.
 */
#include <fanout2/pathname.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <uko/memory.h>

#include "raises.hpp"

using fanout2_test::raises;

namespace {

// Ends ownership through the library's own delete function, also when an ASSERT leaves the test
// early.
struct PathnameFree {
    void operator()(char* p) const { pathname_delete(p); }
};
using OwnedPath = std::unique_ptr<char, PathnameFree>;

// Copies the text and its NUL straight into a new buffer, bypassing the capacity checks under
// test. The text may therefore be at most 1023 bytes long.
OwnedPath make_path(const std::string& text) {
    OwnedPath p(pathname_new());
    std::memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
}

std::string too_long_to_clone(const std::string& source) {
    return "Cannot clone the path name " + source + ". A path name holds at most 1023 bytes.\n";
}

std::string too_long_to_append(const std::string& path, const std::string& component) {
    return "Cannot append " + component + " to the path name " + path + ". A path name holds at most 1023 bytes.\n";
}

TEST(Pathname, NewIsAZeroFilledBufferOfTheReportedCapacity) {
    EXPECT_EQ(pathname_max_length(), 1024);
    EXPECT_EQ(pathname_max_component_length(), 1024);
    OwnedPath p(pathname_new());
    for (int i = 0; i < pathname_max_length(); ++i) ASSERT_EQ(p.get()[i], '\0') << i;
}

TEST(Pathname, CloneCopiesIntoAFullSizeBuffer) {
    const char* source = "/var/spool/seg";
    OwnedPath p(pathname_clone(source));
    EXPECT_STREQ(p.get(), source);
    EXPECT_NE(p.get(), source);
    p.get()[1023] = 'x';  // the whole capacity is there (checked by the sanitizer build)
    // Index 14 holds the NUL of this 14-byte source, so index 15 is the first byte behind it and
    // must still be zero.
    EXPECT_EQ(p.get()[std::strlen(source) + 1], '\0');
}

TEST(Pathname, NullArgumentsRaiseTheirMessages) {
    // Key 32 belongs to a null path and key 33 to a null component in the combined call. A direct
    // append reports 33 for either one.
    EXPECT_TRUE(raises([] { pathname_clone(nullptr); }, {32, {}}));
    EXPECT_TRUE(raises([] { pathname_clone_and_append(nullptr, "x"); }, {32, {}}));
    EXPECT_TRUE(raises([] { pathname_append(nullptr, "x"); }, {33, {}}));
    OwnedPath p = make_path("dir");
    EXPECT_TRUE(raises([&] { pathname_append(p.get(), nullptr); }, {33, {}}));
    EXPECT_STREQ(p.get(), "dir");
    // The clone made before the append fails is not left behind (leak check).
    EXPECT_TRUE(raises([] { pathname_clone_and_append("dir", nullptr); }, {33, {}}));
}

TEST(Pathname, AppendInsertsOneSeparatorWhenNeeded) {
    // The separator depends on the end of the path alone. An empty path gets one ("/x"), and a
    // component that starts with "/" still gets one, so "dir" and "/x" give "dir//x".
    struct Case {
        const char* path;
        const char* component;
        const char* joined;
    } cases[] = {
        {"dir", "x", "dir/x"}, {"dir/", "x", "dir/x"}, {"", "x", "/x"},      {"dir", "/x", "dir//x"},
        {"/", "x", "/x"},      {"a", "", "a/"},        {"a//", "b", "a//b"},
    };
    for (const Case& c : cases) {
        OwnedPath p = make_path(c.path);
        // Append returns the buffer it was given, so this compares addresses, not texts.
        EXPECT_EQ(pathname_append(p.get(), c.component), p.get());
        EXPECT_STREQ(p.get(), c.joined) << c.path << " + " << c.component;
        OwnedPath q(pathname_clone_and_append(c.path, c.component));
        EXPECT_STREQ(q.get(), c.joined);
    }
}

// The component may be a part of the pathname itself, such as its own name:
// the separator written first must not become part of the component.
TEST(Pathname, AppendOfATextInsideThePathname) {
    // The component starts at offset 4 of the same buffer. Writing "/" at index 8 overwrites the
    // NUL that ended it, so its length has to be known before that write.
    OwnedPath p = make_path("dir/name");
    pathname_append(p.get(), pathname_get_name(p.get()));
    EXPECT_STREQ(p.get(), "dir/name/name");
    OwnedPath q = make_path("abc");
    pathname_append(q.get(), q.get());
    EXPECT_STREQ(q.get(), "abc/abc");
}

TEST(Pathname, SeparatorHelpersTidyInPlace) {
    // Removal strips a whole run of trailing separators but keeps one when nothing else is left:
    // "///" becomes "/". Appending adds one unless the path already ends in one, and leaves longer
    // runs alone.
    struct Case {
        const char* path;
        const char* removed;
        const char* added;
    } cases[] = {
        {"/", "/", "/"}, {"///", "/", "///"},     {"a//", "a", "a//"},
        {"", "", "/"},   {"a/b/", "a/b", "a/b/"}, {"a", "a", "a/"},
    };
    for (const Case& c : cases) {
        OwnedPath p = make_path(c.path);
        pathname_remove_separator(p.get());
        EXPECT_STREQ(p.get(), c.removed) << c.path;
        OwnedPath q = make_path(c.path);
        pathname_append_separator(q.get());
        EXPECT_STREQ(q.get(), c.added) << c.path;
    }
    // Both helpers accept null and do nothing; an exception or a crash here would fail the test.
    pathname_remove_separator(nullptr);
    pathname_append_separator(nullptr);
}

TEST(Pathname, GetNamePointsIntoThePath) {
    // A backslash separates only when the path has no "/": "a/b\c" gives offset 2, the name "b\c",
    // while "a\b\c" gives 4. A trailing separator gives the empty name at the NUL.
    struct Case {
        const char* path;
        std::size_t offset;
    } cases[] = {
        {"name", 0}, {"dir/", 4}, {"/x/y", 3}, {"a/b\\c", 2}, {"a\\b", 2}, {"a\\b\\c", 4}, {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(pathname_get_name(c.path), c.path + c.offset) << c.path;
    EXPECT_EQ(pathname_get_name(nullptr), nullptr);
}

TEST(Pathname, BuildFilenameJoinsWithoutSeparator) {
    // The result is a separate allocation that the caller releases with mg_free. A null part gives
    // null, which leaves nothing to free.
    char* name = pathname_build_filename("dir", "/", "name");
    EXPECT_STREQ(name, "dir/name");
    mg_free(name);
    name = pathname_build_filename("a", "", "b");
    EXPECT_STREQ(name, "ab");
    mg_free(name);
    EXPECT_EQ(pathname_build_filename(nullptr, "/", "n"), nullptr);
    EXPECT_EQ(pathname_build_filename("d", nullptr, "n"), nullptr);
    EXPECT_EQ(pathname_build_filename("d", "/", nullptr), nullptr);
}

// A path must fit with its NUL: 1023 bytes is the longest.
TEST(PathnameCapacity, CloneRefusesASourceThatDoesNotFit) {
    std::string longest(1023, 'a');
    OwnedPath p(pathname_clone(longest.c_str()));
    EXPECT_EQ(std::strlen(p.get()), 1023u);

    // 1024 is the first length that leaves no room for the NUL.
    for (std::size_t size : {1024u, 5000u}) {
        std::string source = "/" + std::string(size - 1, 'b');
        EXPECT_TRUE(raises([&] { pathname_clone(source.c_str()); }, {140, {too_long_to_clone(source)}}));
        EXPECT_TRUE(
            raises([&] { pathname_clone_and_append(source.c_str(), "x"); }, {140, {too_long_to_clone(source)}}));
    }
}

TEST(PathnameCapacity, AppendRefusesAResultThatDoesNotFitAndLeavesThePathAsItWas) {
    struct Case {
        std::string path;
        std::size_t component;
        bool fits;
    } cases[] = {
        {std::string(1000, 'a'), 22, true},       // 1000 + "/" + 22 = 1023
        {std::string(1000, 'a'), 23, false},      // 1024
        {std::string(999, 'a') + "/", 23, true},  // no separator added
        {std::string(999, 'a') + "/", 24, false},
        {"", 1022, true},  // "/" + 1022
        {"", 1023, false},
        {"d", 4000, false},
    };
    for (const Case& c : cases) {
        OwnedPath p = make_path(c.path);
        std::string component(c.component, 'c');
        if (c.fits) {
            pathname_append(p.get(), component.c_str());
            // Each fitting case fills the buffer exactly, for example 999 + "/" + 23 = 1023.
            EXPECT_EQ(std::strlen(p.get()), 1023u);
        } else {
            EXPECT_TRUE(raises([&] { pathname_append(p.get(), component.c_str()); },
                               {140, {too_long_to_append(c.path, component)}}))
                << c.path.size() << " + " << c.component;
            // Comparing with a std::string compares contents, so a separator left behind by the
            // refused append would show here.
            EXPECT_EQ(p.get(), c.path);
            EXPECT_TRUE(raises([&] { pathname_clone_and_append(c.path.c_str(), component.c_str()); },
                               {140, {too_long_to_append(c.path, component)}}));
        }
    }
}

TEST(PathnameCapacity, AppendSeparatorRefusesAFullPath) {
    // 1022 bytes leave room for just the separator, while the full path below would need 1024
    // bytes without its NUL.
    OwnedPath p = make_path(std::string(1022, 'a'));
    pathname_append_separator(p.get());
    EXPECT_EQ(std::strlen(p.get()), 1023u);

    std::string full(1023, 'a');
    OwnedPath q = make_path(full);
    EXPECT_TRUE(
        raises([&] { pathname_append_separator(q.get()); },
               {140,
                {"Cannot append a separator to the path name " + full + ". A path name holds at most 1023 bytes.\n"}}));
    EXPECT_EQ(q.get(), full);
    OwnedPath r = make_path(std::string(1022, 'a') + "/");  // already ends in "/": nothing to add
    pathname_append_separator(r.get());
    EXPECT_EQ(std::strlen(r.get()), 1023u);
}

}  // namespace
