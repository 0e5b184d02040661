/*
 * Checks the file handle functions on real files in a temporary directory, mostly comparing their
 * effect with what plain streams and system calls see. A handle goes from create or open through
 * reads, writes and seeks to an optional close, and ends with a delete that frees the record.
 * Failures are raised as numbered messages whose arguments the tests compare, while a few queries
 * report them as a return value instead. One test injects faults into the write system call to
 * reach a partial write.
 */
#include <fanout2/fileio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "pal/system_call.hpp"
#include "raises.hpp"
#include "temp_dir.hpp"

using fanout2_test::raises;
using fanout2_test::TempDir;

namespace {

class FileHandleTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the function returns.
    void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static mode_t permissions(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // F_GETFD changes nothing and fails for a number that is not an open descriptor.
    static bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

    TempDir dir;
};

TEST_F(FileHandleTest, CreateWriteSeekReadRoundTrip) {
    std::string path = dir.file("data");
    // O_CREAT is not passed here; file_create adds it.
    FileHandle* out = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
    EXPECT_STREQ(out->path, path.c_str());
    EXPECT_NE(out->path, path.c_str());
    EXPECT_EQ(file_is_open(out), 1);
    file_write(out, "hello world", 11);
    file_close(out);
    // -1 marks a closed handle. The record and its path stay until file_delete, which then has
    // nothing left to close.
    EXPECT_EQ(out->fd, -1);
    EXPECT_EQ(file_is_open(out), 0);
    file_delete(out);
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(file_get_size(path.c_str()), 11);

    FileHandle* in = file_open(path.c_str(), O_RDONLY);
    char buffer[16] = {};
    EXPECT_EQ(file_read(in, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(file_seek(in, 6), 6);
    // Asks for 16 bytes with 5 left after offset 6: a short count is a normal result, not an
    // error.
    EXPECT_EQ(file_read(in, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(file_read(in, buffer, sizeof buffer), 0);  // end of file: no raise
    EXPECT_EQ(file_read(in, buffer, 0), 0);
    // Saved first, because the record is gone after the delete.
    int fd = in->fd;
    file_delete(in);  // closes the open descriptor
    EXPECT_FALSE(descriptor_open(fd));
}

TEST_F(FileHandleTest, CreateAddsOnlyTheCreateFlag) {
    std::string path = dir.file("kept");
    write_text(path, "0123456789");
    // Without O_TRUNC the two bytes written replace "01" and the other eight stay.
    FileHandle* h = file_create(path.c_str(), O_WRONLY, 0600);  // no truncate added
    file_write(h, "ab", 2);
    file_delete(h);
    EXPECT_EQ(read_text(path), "ab23456789");

    std::string result = dir.file("result");
    h = file_create(result.c_str(), O_WRONLY | O_TRUNC, 0400);
    file_write(h, "r", 1);  // the open descriptor may write a read-only file
    file_delete(h);
    EXPECT_EQ(permissions(result), 0400u);
    EXPECT_EQ(read_text(result), "r");
}

TEST_F(FileHandleTest, OpenWithCreateFlagMakesAPrivateFile) {
    std::string path = dir.file("made");
    // file_open has no mode parameter, so a file it creates gets 0600.
    FileHandle* h = file_open(path.c_str(), O_WRONLY | O_CREAT);
    file_delete(h);
    EXPECT_EQ(permissions(path), 0600u);
}

// With no handle there is no path to report, so each operation raises its own message without
// arguments. file_is_open is the exception and answers 0.
TEST_F(FileHandleTest, NullHandleRaisesTheOperationsMessage) {
    char byte = 0;
    struct Case {
        int key;
        std::function<void()> call;
    } cases[] = {
        {13, [] { file_close(nullptr); }},
        {15, [] { file_remove(nullptr); }},
        {17, [] { file_delete(nullptr); }},
        {18, [&] { file_read(nullptr, &byte, 1); }},
        {20, [&] { file_write(nullptr, &byte, 1); }},
        {22, [] { file_seek(nullptr, 0); }},
    };
    for (const Case& c : cases) EXPECT_TRUE(raises(c.call, {c.key, {}}));
    EXPECT_EQ(file_is_open(nullptr), 0);
}

TEST_F(FileHandleTest, FailedOpenAndCreateNameThePath) {
    std::string missing = dir.file("missing");
    EXPECT_TRUE(raises([&] { file_open(missing.c_str(), O_RDONLY); }, {11, {missing}}));
    std::string nowhere = dir.file("no/such/dir");
    // The create message also carries errno as a decimal, while the open message above has only
    // the path.
    EXPECT_TRUE(raises([&] { file_create(nowhere.c_str(), O_WRONLY, 0600); }, {12, {nowhere, std::to_string(ENOENT)}}));
    // With O_EXCL an existing file makes the creation fail with EEXIST.
    std::string exists = dir.file("exists");
    write_text(exists, "x");
    EXPECT_TRUE(
        raises([&] { file_create(exists.c_str(), O_WRONLY | O_EXCL, 0600); }, {12, {exists, std::to_string(EEXIST)}}));
    EXPECT_TRUE(raises([] { file_open(nullptr, O_RDONLY); }, {11, {"(null)"}}));
}

TEST_F(FileHandleTest, ReadWriteAndSeekFailuresCarryPathCountAndErrno) {
    std::string path = dir.file("f");
    write_text(path, "content");
    char buffer[8];

    FileHandle* writer = file_open(path.c_str(), O_WRONLY);
    // Reading through a write-only descriptor fails with EBADF; the count in the message is the
    // one asked for.
    EXPECT_TRUE(raises([&] { file_read(writer, buffer, 4); }, {19, {path, "4", std::to_string(EBADF)}}));
    file_delete(writer);

    FileHandle* reader = file_open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(raises([&] { file_write(reader, "abcde", 5); }, {21, {path, "5"}}));
    EXPECT_TRUE(raises([&] { file_seek(reader, -1); }, {23, {path, std::to_string(EINVAL)}}));
    file_close(reader);
    // The closed handle holds -1, so the read fails with EBADF just as on a descriptor of the
    // wrong mode.
    EXPECT_TRUE(raises([&] { file_read(reader, buffer, 2); }, {19, {path, "2", std::to_string(EBADF)}}));
    file_delete(reader);
    EXPECT_EQ(read_text(path), "content");
}

TEST_F(FileHandleTest, NegativeCountsAreRefused) {
    std::string path = dir.file("f");
    write_text(path, "content");
    FileHandle* h = file_open(path.c_str(), O_RDWR);
    char buffer[8];
    // The count appears in the message as an unsigned 32-bit number: -1 becomes 4294967295, and -2
    // below becomes 4294967294.
    EXPECT_TRUE(raises([&] { file_read(h, buffer, -1); }, {19, {path, "4294967295", std::to_string(EINVAL)}}));
    EXPECT_TRUE(raises([&] { file_write(h, buffer, -2); }, {21, {path, "4294967294"}}));
    file_delete(h);
    EXPECT_EQ(read_text(path), "content");
}

// The system writes only part of the count, then refuses the rest (as a
// file size limit makes it: cut short, then EFBIG).
TEST_F(FileHandleTest, WriteCutShortRaisesAlthoughBytesWereWritten) {
    using fanout2::pal::SystemCall;
    std::string path = dir.file("limited");
    FileHandle* h = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
    // The first write call takes 10 of the 16 bytes and the second fails with EFBIG, so the
    // failure is reached only if file_write goes on with the remaining 6.
    ASSERT_TRUE(fanout2::pal::cut_system_call(SystemCall::kWrite, 1, 10));
    ASSERT_TRUE(fanout2::pal::fail_system_call(SystemCall::kWrite, 2, EFBIG));
    // The message names the 16 bytes asked for, not the 10 written, so a caller cannot learn from
    // it how much reached the file.
    bool raised = raises([&] { file_write(h, "0123456789abcdef", 16); }, {21, {path, "16"}});
    // No fault left over proves that both write calls were made.
    EXPECT_FALSE(fanout2::pal::system_call_fault_pending());
    // Cleared before the handle is deleted, so no leftover fault can reach later system calls.
    fanout2::pal::clear_system_call_faults();
    EXPECT_TRUE(raised);
    file_delete(h);
    EXPECT_EQ(read_text(path), "0123456789");
}

TEST_F(FileHandleTest, CloseTwiceRaisesAndDeleteOfAClosedHandleOnlyFrees) {
    std::string path = dir.file("f");
    FileHandle* h = file_create(path.c_str(), O_WRONLY, 0600);
    file_close(h);
    EXPECT_TRUE(raises([&] { file_close(h); }, {14, {path}}));
    EXPECT_EQ(h->fd, -1);
    file_delete(h);  // nothing to close: no raise
}

// Linux releases a descriptor even when close reports an error, so the
// handle forgets it and a later delete does not close a reused number.
TEST_F(FileHandleTest, FailedCloseForgetsTheDescriptor) {
    std::string path = dir.file("f");
    FileHandle* h = file_create(path.c_str(), O_WRONLY, 0600);
    // Makes the close inside file_close fail, because the number no longer refers to an open
    // descriptor.
    ASSERT_EQ(::close(h->fd), 0);  // closed behind the handle's back
    EXPECT_TRUE(raises([&] { file_close(h); }, {14, {path}}));
    EXPECT_EQ(h->fd, -1);
    file_delete(h);
}

// The close error is raised before anything is freed, so the caller still owns the record. The
// descriptor is already forgotten by then, so the second delete closes nothing and only frees;
// skipping it would leak the record.
TEST_F(FileHandleTest, DeleteOfAHandleWhoseCloseFailsKeepsItForASecondDelete) {
    std::string path = dir.file("f");
    FileHandle* h = file_create(path.c_str(), O_WRONLY, 0600);
    ASSERT_EQ(::close(h->fd), 0);
    EXPECT_TRUE(raises([&] { file_delete(h); }, {14, {path}}));
    EXPECT_STREQ(h->path, path.c_str());  // record and path still there
    file_delete(h);
}

TEST_F(FileHandleTest, RemoveUnlinksButKeepsTheHandleOpen) {
    std::string path = dir.file("f");
    write_text(path, "abc");
    FileHandle* h = file_open(path.c_str(), O_RDONLY);
    // Only the name goes away. The open descriptor keeps the contents alive, so the read below
    // still gets all 3 bytes.
    EXPECT_EQ(file_remove(h), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(file_is_open(h), 1);
    char buffer[4];
    EXPECT_EQ(file_read(h, buffer, 4), 3);
    // The name is already gone, so a second remove raises, yet the handle stays open and must
    // still be deleted.
    EXPECT_TRUE(raises([&] { file_remove(h); }, {16, {path}}));
    EXPECT_EQ(file_is_open(h), 1);
    file_delete(h);
}

TEST_F(FileHandleTest, SizeAccessAndTimesOfPaths) {
    std::string path = dir.file("f");
    write_text(path, "12345");
    std::string missing = dir.file("missing");
    EXPECT_EQ(file_get_size(path.c_str()), 5);
    EXPECT_TRUE(raises([&] { file_get_size(missing.c_str()); }, {24, {missing}}));
    EXPECT_TRUE(raises([] { file_get_size(nullptr); }, {24, {"(null)"}}));

    EXPECT_EQ(file_access(path.c_str(), R_OK | W_OK), 0);
    // The second argument is the access mode that was asked for, not errno.
    EXPECT_TRUE(raises([&] { file_access(missing.c_str(), R_OK); }, {25, {missing, std::to_string(R_OK)}}));
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    if (::geteuid() != 0) {  // root may write anything
        EXPECT_TRUE(raises([&] { file_access(path.c_str(), W_OK); }, {25, {path, std::to_string(W_OK)}}));
    }

    struct stat st {};
    // stat_ex and file_get_mtime return -1 for a missing or null path, unlike file_get_size and
    // file_access, which raise.
    ASSERT_EQ(stat_ex(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(file_get_mtime(path.c_str()), static_cast<int32_t>(st.st_mtime));
    EXPECT_EQ(file_get_mtime(missing.c_str()), -1);
    EXPECT_EQ(file_get_mtime(nullptr), -1);
    EXPECT_EQ(stat_ex(missing.c_str(), &st), -1);
    EXPECT_EQ(stat_ex(nullptr, &st), -1);
    EXPECT_EQ(stat_ex(path.c_str(), nullptr), -1);
}

TEST_F(FileHandleTest, SizeThatDoesNotFit32BitsIsRefused) {
    std::string path = dir.file("sparse");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(fd, -1);
    // 2147483648 bytes, one more than the largest int32_t. The shift is done in off_t because the
    // result does not fit an int.
    bool sized = ::ftruncate(fd, off_t{1} << 31) == 0;  // sparse: no disk space used
    ::close(fd);
    // The descriptor is closed before this point, so skipping leaves nothing open.
    if (!sized) GTEST_SKIP() << "file system refuses a 2 GiB sparse file";
    EXPECT_TRUE(raises([&] { file_get_size(path.c_str()); }, {24, {path}}));
}

}  // namespace
