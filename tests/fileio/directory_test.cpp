/*
 * Runs the directory functions on real entries in a temporary directory owned by the fixture. A
 * listing goes from a handle to an enumerator, whose has_more call finds the next entry and whose
 * next_element call gives the name found. Both objects are deleted separately and in either order.
 * Failures show up either as plain results, such as a null enumerator, or as raised messages,
 * which the tests compare by key and arguments.
 */
#include <fanout2/directory.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "raises.hpp"
#include "temp_dir.hpp"

using fanout2_test::raises;
using fanout2_test::TempDir;

namespace {

class DirectoryTest : public ::testing::Test {
protected:
    void touch(const std::string& name) { std::ofstream(dir.file(name)) << "x"; }

    // Every name the enumerator gives for `pattern`, in a set (the order
    // is the file system's).
    std::set<std::string> list(const std::string& path, const char* pattern) {
        DirHandle* handle = dir_new(path.c_str());
        DirEntryEnum* entries = dir_entries(handle, pattern);
        std::set<std::string> names;
        // A directory that cannot be opened gives a null enumerator, and the result is then an
        // empty set; the delete below accepts null.
        if (entries != nullptr) {
            while (dir_entry_enum_has_more_elements(entries)) names.insert(dir_entry_enum_next_element(entries));
            EXPECT_EQ(dir_entry_enum_has_more_elements(entries), 0);  // stays at the end
        }
        dir_entry_enum_delete(entries);
        dir_delete(handle);
        return names;
    }

    TempDir dir;
};

TEST_F(DirectoryTest, ListsEntriesWhoseNamesFitThePattern) {
    touch("a.toc");
    touch("b.toc");
    touch("c.itc");
    touch("a.toc.bak");
    std::filesystem::create_directory(dir.file("sub.toc"));  // directories are listed too
    // The pattern must cover the whole name, so "a.toc.bak" does not fit although it contains
    // ".toc".
    EXPECT_EQ(list(dir.str(), "*.toc"), (std::set<std::string>{"a.toc", "b.toc", "sub.toc"}));
    EXPECT_EQ(list(dir.str(), "*.itc"), (std::set<std::string>{"c.itc"}));
    EXPECT_EQ(list(dir.str(), "*"), (std::set<std::string>{"a.toc", "b.toc", "c.itc", "a.toc.bak", "sub.toc"}));
    // "?" stands for exactly one character, which leaves out "sub.toc".
    EXPECT_EQ(list(dir.str(), "?.toc"), (std::set<std::string>{"a.toc", "b.toc"}));
    EXPECT_TRUE(list(dir.str(), "[").empty());  // malformed pattern: nothing fits
}

TEST_F(DirectoryTest, EmptyDirectoryGivesNoElement) {
    EXPECT_TRUE(list(dir.str(), "*").empty());
    EXPECT_TRUE(list(dir.str(), ".*").empty());  // "." and ".." are never listed
    EXPECT_EQ(dir_entry_enum_has_more_elements(nullptr), 0);
    EXPECT_EQ(dir_entry_enum_next_element(nullptr), nullptr);
    dir_entry_enum_delete(nullptr);
    dir_delete(nullptr);
}

TEST_F(DirectoryTest, DirectoryThatCannotBeOpenedGivesNullEnumerator) {
    touch("file");
    for (const std::string& path : {dir.file("missing"), dir.file("file")}) {
        // Making the handle succeeds even for a missing path or a plain file; the failure appears
        // only when the entries are asked for.
        DirHandle* handle = dir_new(path.c_str());
        EXPECT_EQ(dir_entries(handle, "*"), nullptr) << path;
        dir_delete(handle);
    }
    EXPECT_EQ(dir_entry_enum_new(nullptr, "*"), nullptr);
}

TEST_F(DirectoryTest, AdvancingTwicePassesOverOneEntry) {
    touch("one");
    touch("two");
    DirHandle* handle = dir_new(dir.str().c_str());
    DirEntryEnum* entries = dir_entries(handle, "*");
    ASSERT_NE(entries, nullptr);
    dir_delete(handle);  // the enumerator does not need its handle
    EXPECT_EQ(dir_entry_enum_has_more_elements(entries), 1);
    // Each has_more call moves on by one entry, so the second call drops the first name. With two
    // files the third call finds nothing. Callers must therefore call it exactly once before each
    // next_element.
    EXPECT_EQ(dir_entry_enum_has_more_elements(entries), 1);
    std::string second = dir_entry_enum_next_element(entries);
    EXPECT_TRUE(second == "one" || second == "two") << second;
    EXPECT_EQ(dir_entry_enum_has_more_elements(entries), 0);
    EXPECT_EQ(dir_entry_enum_next_element(entries), second);  // the last found name stays
    dir_entry_enum_delete(entries);
}

TEST_F(DirectoryTest, LongestEntryNameIsKeptWhole) {
    // 255 bytes is the longest entry name common Linux file systems allow.
    std::string name(255, 'n');
    touch(name);
    EXPECT_EQ(list(dir.str(), "n*"), (std::set<std::string>{name}));
}

TEST_F(DirectoryTest, HandleOwnsACopyOfThePath) {
    // The added slash shows that the path is stored as given, without trimming.
    std::string path = dir.str() + "/";
    DirHandle* handle = dir_new(path.c_str());
    EXPECT_STREQ(dir_get_pathname(handle), path.c_str());
    // The getter returns the handle's own pointer, so the text must not be freed and ends with
    // dir_delete.
    EXPECT_EQ(dir_get_pathname(handle), handle->path);
    EXPECT_NE(handle->path, path.c_str());
    dir_delete(handle);
    EXPECT_EQ(dir_get_pathname(nullptr), nullptr);

    EXPECT_TRUE(raises([] { dir_new(nullptr); }, {32, {}}));
    // 1101 bytes, over the limit of 1023 named in the message.
    std::string too_long = "/" + std::string(1100, 'd');
    EXPECT_TRUE(
        raises([&] { dir_new(too_long.c_str()); },
               {140, {"Cannot clone the path name " + too_long + ". A path name holds at most 1023 bytes.\n"}}));
}

// Trimming must stop before the root: "/" consists only of separators and still counts as a
// directory, while an empty path does not.
TEST_F(DirectoryTest, IsDirectoryIgnoresTrailingSeparators) {
    touch("file");
    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {dir.str(), 1},
        {dir.str() + "///", 1},
        {"/", 1},
        {dir.file("file"), 0},
        {dir.file("file") + "/", 0},
        {dir.file("missing"), 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dir_is_directory(c.path.c_str()), c.expected) << c.path;
    EXPECT_TRUE(raises([] { dir_is_directory(nullptr); }, {32, {}}));
}

TEST_F(DirectoryTest, CreateDirectoryIsPrivateAndRefusesExistingOrNull) {
    std::string path = dir.file("made");
    dir_create_directory(path.c_str());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits together with set-id and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_TRUE(raises([&] { dir_create_directory(path.c_str()); }, {10, {path}}));
    // Missing parents are not created; the call raises the same message as for an existing path.
    std::string orphan = dir.file("no/parent");
    EXPECT_TRUE(raises([&] { dir_create_directory(orphan.c_str()); }, {10, {orphan}}));
    EXPECT_TRUE(raises([] { dir_create_directory(nullptr); }, {9, {}}));
}

}  // namespace
