// Directory operations against the real file system.
#include <fanout2/pal_dir.h>
#include <fanout2/pal_file.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "pal/alloc_fault.hpp"
#include "temp_dir.hpp"

namespace {

// Checks the three fields separately, so one run shows every field that differs. A native error of
// 0 goes with outcomes that did not come from a failed system call.
void expect_error(PalError e, int32_t code, int32_t native, int32_t location, const std::string& what) {
    EXPECT_EQ(e.code, code) << what;
    EXPECT_EQ(e.nativeError, native) << what;
    EXPECT_EQ(e.location, location) << what;
}

// Gives each test its own work directory, which is also the current directory, so relative names
// resolve inside it.
class DirTest : public ::testing::Test {
protected:
    fanout2_test::WorkDir work_;
};

TEST_F(DirTest, CreateListAndRemove) {
    ASSERT_EQ(PalDirCreateDirectory("d").code, PAL_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat("d", &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(PalDirIsDirectory("d"), 1);

    PalDir* dir = nullptr;
    ASSERT_EQ(PalDirOpen(&dir, "d").code, PAL_SUCCESS);
    // A set, because the order in which a directory lists its entries is not defined.
    std::set<std::string> names;
    char name[PAL_NAME_SIZE];
    // Declared outside the loop so that the record which ended the listing can be checked: a code
    // of its own and native error 0 tell the end from a read error.
    PalError e;
    while ((e = PalDirReadDirectory(name, &dir)).code == PAL_SUCCESS) names.insert(name);
    expect_error(e, PAL_NO_MORE_ENTRIES, 0, 3, "end of listing");
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    EXPECT_EQ(PalDirClose(&dir).code, PAL_SUCCESS);

    std::ofstream("d/a") << "x";
    ASSERT_EQ(PalDirCreateDirectory("d\\sub").code, PAL_SUCCESS);  // localized
    ASSERT_EQ(PalDirOpen(&dir, "d").code, PAL_SUCCESS);
    names.clear();
    while (PalDirReadDirectory(name, &dir).code == PAL_SUCCESS) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "sub"}));
    PalDirClose(&dir);

    // Both "a" and "sub" are still inside, so each has to go before the directory can.
    expect_error(PalDirRemoveDirectory("d"), PAL_SYSTEM_ERROR, ENOTEMPTY, 1, "not empty");
    EXPECT_EQ(PalDirRemoveDirectory("d/sub").code, PAL_SUCCESS);
    ::unlink("d/a");
    EXPECT_EQ(PalDirRemoveDirectory("d").code, PAL_SUCCESS);
    EXPECT_EQ(PalDirIsDirectory("d"), 0);
}

TEST_F(DirTest, FailureRecords) {
    std::ofstream("file") << "x";
    struct Case {
        PalError e;
        int32_t code, native, location;
        const char* what;
    };
    // The calls run while this array is built, row by row, so "file" must exist by then. Location
    // 0 marks a refused argument and location 1 a failed system call.
    const Case cases[] = {
        {PalDirCreateDirectory(nullptr), PAL_INVALID_ARGUMENT, 0, 0, "create NULL"},
        {PalDirCreateDirectory("file"), PAL_SYSTEM_ERROR, EEXIST, 1, "create existing"},
        {PalDirCreateDirectory("missing/d"), PAL_SYSTEM_ERROR, ENOENT, 1, "create below missing"},
        {PalDirRemoveDirectory(nullptr), PAL_INVALID_ARGUMENT, 0, 0, "remove NULL"},
        {PalDirRemoveDirectory("missing"), PAL_SYSTEM_ERROR, ENOENT, 1, "remove missing"},
        {PalDirRemoveDirectory("file"), PAL_SYSTEM_ERROR, ENOTDIR, 1, "remove a file"},
        {PalDirSetCurrentDirectory(nullptr), PAL_INVALID_ARGUMENT, 0, 0, "chdir NULL"},
        {PalDirSetCurrentDirectory("missing"), PAL_SYSTEM_ERROR, ENOENT, 1, "chdir missing"},
    };
    for (const Case& c : cases) expect_error(c.e, c.code, c.native, c.location, c.what);

    PalDir* dir = nullptr;
    expect_error(PalDirOpen(&dir, nullptr), PAL_INVALID_ARGUMENT, 0, 0, "open NULL");
    // The record is allocated before the directory is opened, so this failure leaves one behind
    // that still needs closing.
    expect_error(PalDirOpen(&dir, "missing"), PAL_SYSTEM_ERROR, ENOENT, 2, "open missing");
    ASSERT_NE(dir, nullptr);  // a PalDir without a stream
    char name[PAL_NAME_SIZE];
    expect_error(PalDirReadDirectory(name, &dir), PAL_INVALID_ARGUMENT, 0, 0, "read without stream");
    expect_error(PalDirClose(&dir), PAL_SUCCESS, 0, 0, "close without stream");
    expect_error(PalDirOpen(&dir, "file"), PAL_SYSTEM_ERROR, ENOTDIR, 2, "open a file");
    PalDirClose(&dir);

    PalDir* none = nullptr;
    expect_error(PalDirReadDirectory(name, &none), PAL_INVALID_ARGUMENT, 0, 0, "read empty handle");
    expect_error(PalDirClose(&none), PAL_SUCCESS, 0, 0, "close empty handle");
    expect_error(PalDirClose(nullptr), PAL_SUCCESS, 0, 0, "close NULL");

    // closedir fails when the stream's descriptor was closed behind it; the
    // PalDir is freed all the same (the sanitizer build checks for a leak).
    ::mkdir("d", 0700);
    ASSERT_EQ(PalDirOpen(&dir, "d").code, PAL_SUCCESS);
    const std::string target = work_.str() + "/d";
    int stream_fd = -1;
    // Finds the stream's descriptor by looking for the link in /proc/self/fd that points to the
    // directory. The error_code overload gives an empty path instead of throwing when an entry
    // cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == target)
            stream_fd = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(stream_fd, 0);
    ASSERT_EQ(::close(stream_fd), 0);
    expect_error(PalDirClose(&dir), PAL_SYSTEM_ERROR, EBADF, 2, "closedir");

    {
        fanout2::pal::AllocationFault fault(2);  // the path copy succeeds, the record fails
        // Location 1 is the record's allocation and location 2 the opening itself. Without a
        // record the handle stays null, unlike after opening a missing directory.
        expect_error(PalDirOpen(&none, "."), PAL_SYSTEM_ERROR, ENOMEM, 1, "record");
    }
    EXPECT_EQ(none, nullptr);
}

TEST_F(DirTest, IsDirectoryOnlyForDirectories) {
    std::ofstream("file") << "x";
    ::mkdir("d", 0700);
    // A Unix socket's type field shares the directory bit.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The relative name keeps the address short, since sun_path holds only about a hundred bytes.
    std::strcpy(addr.sun_path, "sock");
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct stat st {};
    ASSERT_EQ(::stat("sock", &st), 0);
    // On Linux a socket's type is 0xC000 and a directory's 0x4000. Testing that single bit would
    // accept the socket, so the whole type field must be compared.
    ASSERT_NE(st.st_mode & 0x4000, 0u);
    EXPECT_EQ(PalDirIsDirectory("sock"), 0);
    ::close(s);

    EXPECT_EQ(PalDirIsDirectory("d"), 1);
    EXPECT_EQ(PalDirIsDirectory("."), 1);
    EXPECT_EQ(PalDirIsDirectory("file"), 0);
    EXPECT_EQ(PalDirIsDirectory(nullptr), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(PalDirIsDirectory("missing"), 0);
    // A missing path is an ordinary "no" and must not print a diagnostic.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DirTest, CurrentDirectory) {
    char buf[PAL_NAME_SIZE];
    ASSERT_EQ(PalDirGetCurrentDirectory(buf).code, PAL_SUCCESS);
    EXPECT_EQ(std::string(buf), std::filesystem::current_path().string());
    ::mkdir("sub", 0700);
    ASSERT_EQ(PalDirSetCurrentDirectory("sub").code, PAL_SUCCESS);
    ASSERT_EQ(PalDirGetCurrentDirectory(buf).code, PAL_SUCCESS);
    // The directory was set by a relative name but is reported as an absolute path.
    EXPECT_EQ(std::string(buf), work_.str() + "/sub");
    // The working directory removed under the process.
    ASSERT_EQ(::rmdir((work_.str() + "/sub").c_str()), 0);
    expect_error(PalDirGetCurrentDirectory(buf), PAL_SYSTEM_ERROR, ENOENT, 0, "getcwd of a removed directory");
}

}  // namespace
