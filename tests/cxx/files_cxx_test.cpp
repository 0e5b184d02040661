// Files through the C++ interface: which identifiers can name a file, which
// files can serve as a segment's local copy, files opened through the
// platform layer, and a file replaced whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fanout2.hpp>

#include "file_bytes.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::DataFile;
using fanout2::DepotError;
using fanout2::LocalCopy;
using fanout2_test::read_file;
using fanout2_test::write_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(CxxFiles, FileNamesStayInTheirDirectory) {
    for (const char* name : {"a", "...", ".hidden", "a b", "a^1"}) EXPECT_TRUE(fanout2::is_file_name(name)) << name;
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("/a"), std::string("..\\x"), std::string("a\0b", 3)})
        EXPECT_FALSE(fanout2::is_file_name(name)) << name;
}

TEST(CxxFiles, ALocalCopyIsARegularFileOfTheSegmentsSize) {
    fanout2_test::TempDir tmp;
    write_file(tmp.file("five"), "12345");
    write_file(tmp.file("with,comma"), "12345");
    fs::create_directory(tmp.file("dir"));
    fs::create_symlink(tmp.file("five"), tmp.file("link"));
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int64_t size;
        LocalCopy expected;
    };
    for (const Case& c : {Case{"five", 5, LocalCopy::usable}, Case{"five", 0, LocalCopy::usable},  // size not known
                          Case{"link", 5, LocalCopy::usable},  // followed, as the stream side does
                          Case{"five", 6, LocalCopy::wrong_size}, Case{"none", 5, LocalCopy::missing},
                          Case{"dir", 5, LocalCopy::not_regular}, Case{"fifo", 5, LocalCopy::not_regular},
                          Case{"with,comma", 5, LocalCopy::comma_in_path}}) {
        EXPECT_EQ(fanout2::check_local_copy(tmp.file(c.name), c.size), c.expected)
            << c.name << ", " << c.size << ": "
            << fanout2::describe(fanout2::check_local_copy(tmp.file(c.name), c.size));
    }
}

// Opened through the platform layer: only a regular file when asked (a link
// or a FIFO is refused at once, never followed or waited on), an existing
// name refused for an exclusive create; a new file is written and flushed.
TEST(CxxFiles, DataFilesOpenThroughThePlatformLayer) {
    fanout2_test::TempDir tmp;
    write_file(tmp.file("victim"), "keep");
    fs::create_symlink(tmp.file("victim"), tmp.file("link"));
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    constexpr uint32_t kRegular = PAL_OPEN_READ_WRITE | PAL_OPEN_REGULAR_ONLY;
    struct Case {
        const char* name;
        uint32_t flags;
        int error;
    };
    for (const Case& c :
         {Case{"link", kRegular, ELOOP}, Case{"fifo", kRegular, EINVAL},
          Case{"victim", kRegular | PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE, EEXIST}, Case{"none", kRegular, ENOENT}}) {
        try {
            (void)DataFile::open(tmp.file(c.name), c.flags);
            ADD_FAILURE() << c.name << " was opened";
        } catch (const DepotError& e) {
            ASSERT_TRUE(e.record().has_value()) << c.name;
            EXPECT_EQ(e.record()->nativeError, c.error) << c.name << ": " << e.what();
        }
    }
    DataFile file = DataFile::open(tmp.file("new"), kRegular | PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE);
    file.write("data", 4);
    file.flush();
    file.close();
    EXPECT_EQ(read_file(tmp.file("new")), "data");
    EXPECT_EQ(read_file(tmp.file("victim")), "keep");
}

// A file replaced whole: the new contents, a link at the name replaced and
// not followed, and on a failure the old contents and no new file left.
TEST(CxxFiles, ReplaceFileIsWholeOrNothing) {
    fanout2_test::TempDir tmp;
    const auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    fanout2::replace_file(tmp.file("record"), bytes("first"));
    fanout2::replace_file(tmp.file("record"), bytes("second"));
    EXPECT_EQ(read_file(tmp.file("record")), "second");

    write_file(tmp.file("victim"), "keep");
    fs::create_symlink(tmp.file("victim"), tmp.file("link"));
    fanout2::replace_file(tmp.file("link"), bytes("new"));
    EXPECT_FALSE(fs::is_symlink(tmp.file("link")));
    EXPECT_EQ(read_file(tmp.file("link")), "new");
    EXPECT_EQ(read_file(tmp.file("victim")), "keep");

    // A directory at the name: the rename fails, and its file goes.
    fs::create_directories(tmp.file("dir/inside"));
    EXPECT_THROW(fanout2::replace_file(tmp.file("dir"), bytes("x")), DepotError);
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"record", "victim", "link", "dir"}));
    EXPECT_THROW(fanout2::replace_file(tmp.file("none/record"), bytes("x")), DepotError);
}

}  // namespace
