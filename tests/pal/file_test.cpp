// File operations against the real file system, with the error record
// (code, native error, location) of each failure that can be provoked.
#include <dirent.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "pal/alloc_fault.hpp"
#include "pal/temp_name_hook.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2::pal::AllocationFault;

// The location tells which step failed, numbered separately for each function. A native error of 0
// means that no system error was recorded.
void expect_error(PalError e, int32_t code, int32_t native, int32_t location, const std::string& what) {
    EXPECT_EQ(e.code, code) << what;
    EXPECT_EQ(e.nativeError, native) << what;
    EXPECT_EQ(e.location, location) << what;
}

// Returns the whole file unchanged. A file that cannot be opened also gives an empty string, so an
// empty result alone does not show that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the contents. The temporary stream closes at the end of the statement, so the data is
// in the file before the next call looks at it.
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The count includes ".", ".." and the descriptor opened for the listing itself. That surplus is
// the same each time, so compare two results rather than reading one as a total.
int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

class FileTest : public ::testing::Test {
protected:
    // Gives the full path for direct system calls. Tests also pass bare names, which mean the same
    // files because the work directory is the current one.
    std::string path(const std::string& name) const { return work_.file(name); }
    fanout2_test::WorkDir work_;
};

TEST_F(FileTest, OpenFlagsSelectAccessMode) {
    spit(path("existing"), "data");
    struct Case {
        uint32_t flags;
        const char* name;
        bool can_read, can_write;
    };
    // The rows run in order and share "existing", so the last row's write decides the contents
    // checked further down.
    const Case cases[] = {
        {0x001, "existing", true, false}, {0x8001, "existing", true, false}, {0x102, "new-wo", false, true},
        {0x104, "new-rw", true, true},    {0x004, "existing", true, true},
    };
    for (const Case& c : cases) {
        PalFile* f = nullptr;
        ASSERT_EQ(PalFileOpen(&f, path(c.name).c_str(), c.flags).code, PAL_SUCCESS) << c.flags;
        char byte;
        // A marker value that shows whether a failed read touched the count.
        uint32_t n = 99;
        const PalError r = PalFileRead(&f, &byte, 1, &n);
        if (c.can_read) {
            EXPECT_EQ(r.code, PAL_SUCCESS) << c.flags;
        } else {
            expect_error(r, PAL_SYSTEM_ERROR, EBADF, 2, "read on write-only");
            EXPECT_EQ(n, 99u);  // count not written on failure
        }
        const PalError w = PalFileWrite(&f, "x", 1, &n);
        if (c.can_write) EXPECT_EQ(w.code, PAL_SUCCESS) << c.flags;
        else expect_error(w, PAL_SYSTEM_ERROR, EBADF, 2, "write on read-only");
        EXPECT_EQ(PalFileClose(&f).code, PAL_SUCCESS);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("new-rw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // new files get 0600

    // Truncate, append and exclusive.
    PalFile* f = nullptr;
    // Opens for writing at the end, so the two bytes follow the old contents instead of replacing
    // them.
    ASSERT_EQ(PalFileOpen(&f, path("existing").c_str(), 0x002 | 0x008).code, PAL_SUCCESS);
    uint32_t n = 0;
    PalFileWrite(&f, "++", 2, &n);
    PalFileClose(&f);
    // The read-write row read "d" and then wrote "x" over the "a", turning "data" into "dxta"
    // before the two plus signs were added.
    EXPECT_EQ(slurp(path("existing")), "dxta++");  // read-write case wrote at offset 1
    // The failed open still leaves a record in f, which is why a close follows.
    expect_error(PalFileOpen(&f, path("existing").c_str(), 0x102 | 0x400), PAL_SYSTEM_ERROR, EEXIST, 3, "exclusive");
    PalFileClose(&f);
    ASSERT_EQ(PalFileOpen(&f, path("existing").c_str(), 0x202).code, PAL_SUCCESS);
    PalFileClose(&f);
    // Opening with truncation empties the file although nothing was written.
    EXPECT_EQ(slurp(path("existing")), "");
}

TEST_F(FileTest, OpenFailuresAndTheRecordTheyLeave) {
    // A path refused for its form leaves the handle null, while a failure of the open itself
    // leaves a record with descriptor -1 that the caller must close. Locations 1, 2 and 3 stand
    // for a null path, a refused form and the system call.
    PalFile* f = nullptr;
    expect_error(PalFileOpen(&f, nullptr, 1), PAL_INVALID_ARGUMENT, 0, 1, "NULL path");
    expect_error(PalFileOpen(&f, "D:\\x", 1), PAL_INVALID_ARGUMENT, 0, 2, "drive form");
    expect_error(PalFileOpen(&f, "\\\\srv\\share\\x", 1), PAL_INVALID_ARGUMENT, 0, 2, "network form");
    EXPECT_EQ(f, nullptr);

    expect_error(PalFileOpen(&f, "missing", 1), PAL_SYSTEM_ERROR, ENOENT, 3, "missing file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fd, -1);
    // The close reports the bad descriptor but releases the record all the same, so callers must
    // not close it a second time.
    expect_error(PalFileClose(&f), PAL_SYSTEM_ERROR, EBADF, 2, "close of fd -1");  // and freed

    PalFile* none = nullptr;
    // Both a null handle pointer and a handle holding null are refused at location 1, before any
    // system call.
    for (auto e : {PalFileClose(&none), PalFileClose(nullptr), PalFileSetSize(&none, 0), PalFileFlushBuffers(&none),
                   PalFileSetLocation(&none, 0, 1)})
        expect_error(e, PAL_INVALID_ARGUMENT, 0, 1, "empty handle");
    uint32_t n;
    int64_t size;
    char buf[4];
    expect_error(PalFileRead(&none, buf, 4, &n), PAL_INVALID_ARGUMENT, 0, 1, "read");
    expect_error(PalFileWrite(&none, buf, 4, &n), PAL_INVALID_ARGUMENT, 0, 1, "write");
    expect_error(PalFileGetSize(&none, &size), PAL_INVALID_ARGUMENT, 0, 1, "size");
}

TEST_F(FileTest, BackslashPathsAreLocalizedOnACopy) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    std::string p = "sub\\file";
    PalFile* f = nullptr;
    ASSERT_EQ(PalFileOpen(&f, p.c_str(), 0x104).code, PAL_SUCCESS);
    EXPECT_EQ(p, "sub\\file");  // the caller's string is not changed
    PalFileClose(&f);
    EXPECT_EQ(::access(path("sub/file").c_str(), F_OK), 0);
    // Rename converts both of its names, and the check below uses the forward-slash form.
    EXPECT_EQ(PalFileRename("sub\\file", "sub\\moved").code, PAL_SUCCESS);
    EXPECT_EQ(PalFileRemove("sub\\moved").code, PAL_SUCCESS);
    EXPECT_NE(::access(path("sub/moved").c_str(), F_OK), 0);
}

TEST_F(FileTest, AllocationFailuresLeakNothing) {
    spit(path("f"), "x");
    // Taken before the first fault, so that each failing round must give back whatever it opened.
    const int before = open_descriptors();
    for (int n = 1; n <= 2; ++n) {  // the path copy, then the record
        PalFile* f = nullptr;
        AllocationFault fault(n);
        expect_error(PalFileOpen(&f, "f", 1), PAL_NO_MEMORY, 0, 0, "allocation " + std::to_string(n));
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(f, nullptr);
        // The fault strikes once, at the nth allocation. The same handle then opens normally while
        // the fault object is still in scope.
        expect_error(PalFileOpen(&f, "new", 0x104), PAL_SUCCESS, 0, 0, "after the fault");
        PalFileClose(&f);
        ::unlink("new");
    }
    {
        // The record has to be allocated before the file is created. In the other order a failed
        // second allocation would leave "created" in the directory without a handle for it.
        PalFile* f = nullptr;
        AllocationFault fault(2);
        PalFileOpen(&f, "created", 0x104);
        EXPECT_NE(::access("created", F_OK), 0);  // no record, no file
    }
    for (int n = 1; n <= 2; ++n) {  // OpenTemporary: the path copy, then the record
        PalFile* f = nullptr;
        AllocationFault fault(n);
        expect_error(PalFileOpenTemporary(".", &f), PAL_NO_MEMORY, 0, 0, "temporary " + std::to_string(n));
        // "new" was unlinked after each round and "created" was not made, so "f" is the one entry
        // expected. A second one would be a temporary file that outlived the failure.
        const auto entries = std::distance(std::filesystem::directory_iterator(work_.path()), {});
        EXPECT_EQ(entries, 1) << "only f: no temporary name left behind";
    }
    EXPECT_EQ(open_descriptors(), before);  // nothing left open
    AllocationFault fault(1);
    PalFile* f = nullptr;
    // Standard streams have no path to copy, so the record is already the first allocation.
    expect_error(PalFileGetStdOut(&f), PAL_NO_MEMORY, 0, 0, "std stream record");
}

TEST_F(FileTest, ReadWriteSizeAndPosition) {
    PalFile* f = nullptr;
    ASSERT_EQ(PalFileOpen(&f, "data", 0x104).code, PAL_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(PalFileWrite(&f, "0123456789", 10, &n).code, PAL_SUCCESS);
    EXPECT_EQ(n, 10u);
    int64_t value = 0;
    ASSERT_EQ(PalFileGetSize(&f, &value).code, PAL_SUCCESS);
    EXPECT_EQ(value, 10);
    ASSERT_EQ(PalFileGetLocation(&f, &value).code, PAL_SUCCESS);
    EXPECT_EQ(value, 10);

    char buf[16] = {};
    struct Seek {
        int64_t offset;
        int32_t selector;
        int64_t at;
    };
    // Selector 1 counts from the start, 2 from the current position and 3 from the end. The rows
    // build on each other: 2, then 2 + 3 = 5, then 10 - 1 = 9.
    for (const Seek& s : {Seek{2, 1, 2}, Seek{3, 2, 5}, Seek{-1, 3, 9}}) {
        ASSERT_EQ(PalFileSetLocation(&f, s.offset, s.selector).code, PAL_SUCCESS);
        ASSERT_EQ(PalFileGetLocation(&f, &value).code, PAL_SUCCESS);
        EXPECT_EQ(value, s.at);
    }
    // Sixteen bytes are asked for at position 9 of 10, so one arrives. The next read succeeds with
    // a count of 0, which is how the end of the file is reported.
    ASSERT_EQ(PalFileRead(&f, buf, sizeof buf, &n).code, PAL_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], '9');
    ASSERT_EQ(PalFileRead(&f, buf, sizeof buf, &n).code, PAL_SUCCESS);
    EXPECT_EQ(n, 0u);  // end of file

    // The values just outside the valid range 1 to 3. They are refused at location 1, before the
    // position can move.
    for (int32_t bad : {0, 4}) {
        expect_error(PalFileSetLocation(&f, 0, bad), PAL_INVALID_ARGUMENT, 0, 1, "selector");
        PalFileGetLocation(&f, &value);
        EXPECT_EQ(value, 10);  // not moved
    }
    // The selector is valid here, so the system call itself rejects the position and the failure
    // carries location 2.
    expect_error(PalFileSetLocation(&f, -20, 1), PAL_SYSTEM_ERROR, EINVAL, 2, "negative position");

    ASSERT_EQ(PalFileSetSize(&f, 4).code, PAL_SUCCESS);
    PalFileGetSize(&f, &value);
    EXPECT_EQ(value, 4);
    // This is 21474836480 bytes, whose low 32 bits are all zero. A size cut to 32 bits anywhere on
    // the way would come back as 0.
    ASSERT_EQ(PalFileSetSize(&f, int64_t{5} << 32).code, PAL_SUCCESS);  // beyond 32 bits
    PalFileGetSize(&f, &value);
    EXPECT_EQ(value, int64_t{5} << 32);
    expect_error(PalFileSetSize(&f, -1), PAL_SYSTEM_ERROR, EINVAL, 2, "negative size");
    // The flush writes the file's data through to the disk.
    expect_error(PalFileFlushBuffers(&f), PAL_SUCCESS, 0, 0, "flush");
    PalFileClose(&f);
    struct stat st {};
    ASSERT_EQ(::stat(path("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, int64_t{5} << 32);
}

// The regular-only open refuses links, directories, FIFOs and devices with
// the record of a failed open, never blocks, and never touches what a link
// points to; a regular file (or a new one) opens as usual.
TEST_F(FileTest, RegularOnlyOpenRefusesEverythingButRegularFiles) {
    spit(path("target"), "precious");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    spit(path("plain"), "x");
    // Includes create and truncate on purpose: following "link" would empty the target, and
    // following "dangling" would create the missing file.
    constexpr uint32_t kWrite = PAL_OPEN_REGULAR_ONLY | PAL_OPEN_CREATE | PAL_OPEN_WRITE | PAL_OPEN_TRUNCATE;
    constexpr uint32_t kRead = PAL_OPEN_REGULAR_ONLY | PAL_OPEN_READ;
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t native;  // 0: opens
    };
    // Links are rejected by the open with ELOOP. A directory can normally be opened for reading,
    // so EISDIR needs a check of the file's type, and EINVAL stands for the other kinds. An
    // ordinary open of this FIFO would wait for a partner.
    const Case cases[] = {
        {"link", kWrite, ELOOP},      {"link", kRead, ELOOP},   {"dangling", kWrite, ELOOP},
        {"fifo", kRead, EINVAL},      {"fifo", kWrite, EINVAL}, {"dir", kRead, EISDIR},
        {"/dev/null", kRead, EINVAL}, {"plain", kRead, 0},      {"new", kWrite, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        PalFile* f = nullptr;
        const std::string p = c.name[0] == '/' ? std::string(c.name) : path(c.name);
        const PalError e = PalFileOpen(&f, p.c_str(), c.flags);
        // Successful and refused opens alike leave a record, so the close at the end of the loop
        // applies to each row.
        ASSERT_NE(f, nullptr);
        if (c.native == 0) {
            expect_error(e, PAL_SUCCESS, 0, 0, "open");
            // The descriptor must not pass to programs started with exec.
            EXPECT_EQ(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // Non-blocking mode must not stay on an opened file, where it could change how later
            // reads and writes behave.
            EXPECT_EQ(::fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0);
        } else {
            expect_error(e, PAL_SYSTEM_ERROR, c.native, 3, "open");
            EXPECT_EQ(f->fd, -1);
        }
        PalFileClose(&f);
    }
    EXPECT_EQ(slurp(path("target")), "precious");
    EXPECT_FALSE(std::ifstream(path("nowhere")).good()) << "nothing made through a dangling link";
}

TEST_F(FileTest, FailuresOnBadDescriptorsAndPipes) {
    // Records on the stack let the test choose the descriptor. They must not go to PalFileClose,
    // which frees the record it is given, so the pipe's ends are closed directly.
    PalFile closed{-1};
    PalFile* f = &closed;
    int64_t size = 7;
    expect_error(PalFileGetSize(&f, &size), PAL_SYSTEM_ERROR, EBADF, 2, "fstat");
    // A failed size query overwrites the caller's value with -1, unlike a failed read, which
    // leaves its count alone.
    EXPECT_EQ(size, -1);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    PalFile reader{pipefd[0]};
    f = &reader;
    int64_t at = 0;
    expect_error(PalFileGetLocation(&f, &at), PAL_SYSTEM_ERROR, ESPIPE, 1, "position of a pipe");

    // A short write is a success with the smaller count: a non-blocking pipe
    // takes only what fits.
    PalFile writer{pipefd[1]};
    f = &writer;
    ASSERT_EQ(::fcntl(pipefd[1], F_SETFL, O_NONBLOCK), 0);
    const int capacity = ::fcntl(pipefd[1], F_GETPIPE_SZ);
    // Larger than the pipe, so the write cannot complete. With a 65536-byte pipe, 69632 bytes are
    // offered and 65536 taken.
    std::string big(static_cast<size_t>(capacity) + 4096, 'x');
    uint32_t n = 0;
    ASSERT_EQ(PalFileWrite(&f, big.data(), static_cast<uint32_t>(big.size()), &n).code, PAL_SUCCESS);
    EXPECT_EQ(n, static_cast<uint32_t>(capacity));
    // With no room left not even a partial write is possible, and the result turns from a short
    // success into an error.
    expect_error(PalFileWrite(&f, "y", 1, &n), PAL_SYSTEM_ERROR, EAGAIN, 2, "full pipe");
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST_F(FileTest, PrintfWritesOnlyWhatFits) {
    PalFile* f = nullptr;
    ASSERT_EQ(PalFileOpen(&f, "out", 0x104).code, PAL_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(PalFilePrintf(&f, &n, "%s=%d\n", "depot", 7).code, PAL_SUCCESS);
    // "depot=7" and the newline make 8 bytes; the terminating NUL is not counted.
    EXPECT_EQ(n, 8u);
    // The text is formatted in memory first, and 4095 bytes is the longest accepted. One byte more
    // is refused as a whole instead of being cut.
    const std::string fits(4095, 'a'), too_long(4096, 'b');
    ASSERT_EQ(PalFilePrintf(&f, &n, "%s", fits.c_str()).code, PAL_SUCCESS);
    EXPECT_EQ(n, 4095u);
    n = 0;
    expect_error(PalFilePrintf(&f, &n, "%s", too_long.c_str()), PAL_TOO_BIG, 0, 0, "4096 bytes");
    EXPECT_EQ(n, 0u);
    {
        AllocationFault fault(1);
        expect_error(PalFilePrintf(&f, &n, "x"), PAL_NO_MEMORY, 0, 0, "buffer");
    }
    PalFile* none = nullptr;
    expect_error(PalFilePrintf(&none, &n, "x"), PAL_INVALID_ARGUMENT, 0, 1, "empty handle");
    PalFileClose(&f);
    // The refused text and the call without a buffer must have left nothing in the file.
    EXPECT_EQ(slurp(path("out")), "depot=7\n" + fits);
}

TEST_F(FileTest, RemoveAndRenameFailures) {
    struct Case {
        PalError e;
        int32_t code, native, location;
        const char* what;
    };
    spit(path("here"), "x");
    // The calls run while the array is built, before the first check. Locations 1, 2 and 3 are a
    // null name, a refused form and the system call, and for a rename either name can cause the
    // first two.
    const Case cases[] = {
        {PalFileRemove(nullptr), PAL_INVALID_ARGUMENT, 0, 1, "remove NULL"},
        {PalFileRemove("D:\\here"), PAL_INVALID_ARGUMENT, 0, 2, "remove drive form"},
        {PalFileRemove("missing"), PAL_SYSTEM_ERROR, ENOENT, 3, "remove missing"},
        {PalFileRename(nullptr, "x"), PAL_INVALID_ARGUMENT, 0, 1, "rename NULL old"},
        {PalFileRename("here", nullptr), PAL_INVALID_ARGUMENT, 0, 1, "rename NULL new"},
        {PalFileRename("here", "D:\\x"), PAL_INVALID_ARGUMENT, 0, 2, "rename to drive form"},
        {PalFileRename("\\\\h\\s", "x"), PAL_INVALID_ARGUMENT, 0, 2, "rename from network form"},
        {PalFileRename("missing", "x"), PAL_SYSTEM_ERROR, ENOENT, 3, "rename missing"},
        {PalFileRename("here", "nodir/x"), PAL_SYSTEM_ERROR, ENOENT, 3, "rename into missing dir"},
    };
    for (const Case& c : cases) expect_error(c.e, c.code, c.native, c.location, c.what);
    // The failed calls above, several of which named this file, must not have moved or changed it.
    EXPECT_EQ(slurp(path("here")), "x");
    EXPECT_EQ(PalFileRename("here", "there").code, PAL_SUCCESS);
    EXPECT_EQ(slurp(path("there")), "x");
    // remove(3) takes empty directories too.
    ASSERT_EQ(::mkdir(path("empty").c_str(), 0700), 0);
    EXPECT_EQ(PalFileRemove("empty").code, PAL_SUCCESS);
    ASSERT_EQ(::mkdir(path("full").c_str(), 0700), 0);
    spit(path("full/x"), "x");
    expect_error(PalFileRemove("full"), PAL_SYSTEM_ERROR, ENOTEMPTY, 3, "remove non-empty directory");
}

TEST_F(FileTest, InfoAndPermissions) {
    spit(path("f"), "12345");
    ASSERT_EQ(::chmod(path("f").c_str(), 0640), 0);
    // The second name raises the link count to 2.
    ASSERT_EQ(::link(path("f").c_str(), path("g").c_str()), 0);
    PalFileInfo info;
    ASSERT_EQ(PalFileGetInfo("f", &info).code, PAL_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat("f", &st), 0);
    EXPECT_EQ(info.size, 5);
    // These bits are not grouped like the octal mode. Mode 0640 reads as 0x013, and 0x011 below
    // sets 0600, so 0x002 is group read while 0x001 and 0x010 together are the owner's read and
    // write.
    EXPECT_EQ(info.permissions, 0x013u);
    EXPECT_EQ(info.linkCount, 2u);
    // Times are in milliseconds but come from whole seconds, so the last three digits are zero.
    EXPECT_EQ(info.modifyTime, static_cast<int64_t>(st.st_mtime) * 1000);
    EXPECT_EQ(info.accessTime, static_cast<int64_t>(st.st_atime) * 1000);
    EXPECT_EQ(info.changeTime, static_cast<int64_t>(st.st_ctime) * 1000);
    EXPECT_EQ(info.device, static_cast<uint32_t>(st.st_dev));
    // Zero for a regular file; the device case below expects the number of the device that the
    // node stands for.
    EXPECT_EQ(info.specialDevice, 0u);
    EXPECT_STREQ(info.owner, ::getpwuid(st.st_uid)->pw_name);
    EXPECT_NE(info.group[0], '\0');

    uint32_t bits = 0;
    ASSERT_EQ(PalFileGetPermissions(&bits, "f").code, PAL_SUCCESS);
    EXPECT_EQ(bits, 0x013u);
    ASSERT_EQ(PalFileSetPermissions(0x777, "f").code, PAL_SUCCESS);
    ASSERT_EQ(::stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(PalFileSetPermissions(0x1000 | 0x011, "f").code, PAL_SUCCESS);  // unknown bits dropped
    ASSERT_EQ(::stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    PalFileInfo dev;
    ASSERT_EQ(PalFileGetInfo("/dev/null", &dev).code, PAL_SUCCESS);
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_EQ(dev.specialDevice, static_cast<uint32_t>(st.st_rdev));

    // A marker that the failing queries below must leave in place.
    bits = 0xdead;
    expect_error(PalFileGetInfo(nullptr, &info), PAL_INVALID_ARGUMENT, 0, 1, "info NULL");
    expect_error(PalFileGetInfo("missing", &info), PAL_SYSTEM_ERROR, ENOENT, 2, "info missing");
    expect_error(PalFileGetPermissions(&bits, nullptr), PAL_INVALID_ARGUMENT, 0, 1, "get perms NULL");
    expect_error(PalFileGetPermissions(&bits, "missing"), PAL_SYSTEM_ERROR, ENOENT, 2, "get perms missing");
    EXPECT_EQ(bits, 0xdeadu);
    expect_error(PalFileSetPermissions(1, nullptr), PAL_INVALID_ARGUMENT, 0, 1, "set perms NULL");
    expect_error(PalFileSetPermissions(1, "D:\\f"), PAL_INVALID_ARGUMENT, 0, 2, "set perms drive form");
    // Setting has a separate step for the path's form at location 2, so the system call is
    // location 3, whereas the queries above report a missing file at 2.
    expect_error(PalFileSetPermissions(1, "missing"), PAL_SYSTEM_ERROR, ENOENT, 3, "set perms missing");
}

TEST_F(FileTest, OwnerAndGroup) {
    spit(path("f"), "x");
    struct stat st {};
    ASSERT_EQ(::stat("f", &st), 0);
    const passwd* me = ::getpwuid(st.st_uid);
    ASSERT_NE(me, nullptr);
    const std::string user = me->pw_name;
    char name[PAL_NAME_SIZE];
    ASSERT_EQ(PalFileGetOwner(name, "f", sizeof name).code, PAL_SUCCESS);
    EXPECT_EQ(name, user);
    ASSERT_EQ(PalFileGetGroup(name, "f", sizeof name).code, PAL_SUCCESS);
    const std::string group = name;
    EXPECT_FALSE(group.empty());
    // With a size of 2 the copy fills both bytes and adds no NUL: "root" gives "ro" and the third
    // byte stays "#". The size passed is therefore a hard limit, and a name that reaches it is not
    // terminated.
    char small[3] = {'#', '#', '#'};
    ASSERT_EQ(PalFileGetOwner(small, "f", 2).code, PAL_SUCCESS);  // bounded copy
    EXPECT_EQ(std::string(small, 3), user.substr(0, 2) + "#");

    // Setting the owner and group that the file already has needs no special rights, so this also
    // works without root.
    EXPECT_EQ(PalFileSetOwner(user.c_str(), "f").code, PAL_SUCCESS);
    EXPECT_EQ(PalFileSetGroup(group.c_str(), "f").code, PAL_SUCCESS);

    struct Case {
        PalError e;
        int32_t code, native, location;
        const char* what;
    };
    // The getters number their steps as arguments, path form, file lookup and name lookup; the
    // setters as arguments, name lookup, path form and change. An unknown user and a missing file
    // both give ENOENT, so the location is what tells them apart.
    const Case cases[] = {
        {PalFileGetOwner(nullptr, "f", 8), PAL_INVALID_ARGUMENT, 0, 1, "owner out NULL"},
        {PalFileGetOwner(name, nullptr, 8), PAL_INVALID_ARGUMENT, 0, 1, "owner path NULL"},
        {PalFileGetOwner(name, "D:\\f", 8), PAL_INVALID_ARGUMENT, 0, 2, "owner drive form"},
        {PalFileGetOwner(name, "missing", 8), PAL_SYSTEM_ERROR, ENOENT, 3, "owner missing"},
        {PalFileGetGroup(name, "D:\\f", 8), PAL_INVALID_ARGUMENT, 0, 2, "group drive form"},
        {PalFileGetGroup(name, "missing", 8), PAL_SYSTEM_ERROR, ENOENT, 3, "group missing"},
        {PalFileSetOwner(nullptr, "f"), PAL_INVALID_ARGUMENT, 0, 1, "set owner NULL"},
        {PalFileSetOwner("no-such-user-x", "f"), PAL_SYSTEM_ERROR, ENOENT, 2, "unknown user"},
        {PalFileSetOwner(user.c_str(), "D:\\f"), PAL_INVALID_ARGUMENT, 0, 3, "set owner drive form"},
        {PalFileSetOwner(user.c_str(), "missing"), PAL_SYSTEM_ERROR, ENOENT, 4, "chown missing"},
        {PalFileSetGroup(group.c_str(), nullptr), PAL_INVALID_ARGUMENT, 0, 1, "set group NULL"},
        {PalFileSetGroup("no-such-group-x", "f"), PAL_SYSTEM_ERROR, ENOENT, 2, "unknown group"},
        {PalFileSetGroup(group.c_str(), "\\\\h\\f"), PAL_INVALID_ARGUMENT, 0, 3, "set group network form"},
        {PalFileSetGroup(group.c_str(), "missing"), PAL_SYSTEM_ERROR, ENOENT, 4, "chgrp missing"},
    };
    for (const Case& c : cases) expect_error(c.e, c.code, c.native, c.location, c.what);
}

TEST_F(FileTest, OwnerWithoutUserEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file an unknown owner";
    constexpr uid_t kNobodyKnown = 54321;
    // The id must have no entry on this machine, otherwise the missing-name case would not be
    // reached.
    ASSERT_EQ(::getpwuid(kNobodyKnown), nullptr);
    ASSERT_EQ(::getgrgid(kNobodyKnown), nullptr);
    spit(path("orphan"), "x");
    ASSERT_EQ(::chown(path("orphan").c_str(), kNobodyKnown, kNobodyKnown), 0);
    PalFileInfo info;
    // The combined query succeeds with empty names, while asking for the owner or group alone
    // treats the same condition as an error at location 4.
    ASSERT_EQ(PalFileGetInfo("orphan", &info).code, PAL_SUCCESS);
    EXPECT_STREQ(info.owner, "");
    EXPECT_STREQ(info.group, "");
    char name[PAL_NAME_SIZE];
    expect_error(PalFileGetOwner(name, "orphan", sizeof name), PAL_SYSTEM_ERROR, ENOENT, 4, "no user entry");
    expect_error(PalFileGetGroup(name, "orphan", sizeof name), PAL_SYSTEM_ERROR, ENOENT, 4, "no group entry");
}

TEST_F(FileTest, TemporaryNames) {
    char name[PAL_NAME_SIZE];
    ASSERT_EQ(PalFileTempFilename(work_.str().c_str(), name, sizeof name).code, PAL_SUCCESS);
    const std::string made = name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with this text.
    EXPECT_EQ(made.rfind(work_.str() + "/file", 0), 0u) << made;
    // "/file" is 5 characters, followed by 6 that vary.
    EXPECT_EQ(made.size(), work_.str().size() + 11);
    EXPECT_NE(::access(name, F_OK), 0);  // a name, not a file
    // Trailing separators are dropped first, so the name has a single "/" after the directory.
    ASSERT_EQ(PalFileTempFilename((work_.str() + "///").c_str(), name, sizeof name).code, PAL_SUCCESS);
    EXPECT_EQ(std::string(name).rfind(work_.str() + "/file", 0), 0u) << name;
    ASSERT_EQ(PalFileTempFilename(".", name, sizeof name).code, PAL_SUCCESS);
    EXPECT_EQ(std::string(name).rfind("./file", 0), 0u) << name;

    // The directory asked for, even when TMPDIR names another one.
    fanout2_test::TempDir other;
    ::setenv("TMPDIR", other.str().c_str(), 1);
    // The result is kept and checked after TMPDIR is unset, so a failed assertion cannot leave the
    // variable set for later tests.
    const PalError e = PalFileTempFilename(work_.str().c_str(), name, sizeof name);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(std::string(name).rfind(work_.str() + "/", 0), 0u) << name;

    expect_error(PalFileTempFilename(nullptr, name, sizeof name), PAL_INVALID_ARGUMENT, 0, 1, "NULL dir");
    expect_error(PalFileTempFilename("D:\\tmp", name, sizeof name), PAL_INVALID_ARGUMENT, 0, 1, "drive form");
    // A missing directory and a plain file give the same record, with no native error to tell them
    // apart.
    expect_error(PalFileTempFilename("missing", name, sizeof name), PAL_NO_MORE_ENTRIES, 0, 2, "missing dir");
    spit(path("plain"), "x");
    expect_error(PalFileTempFilename("plain", name, sizeof name), PAL_NO_MORE_ENTRIES, 0, 2, "not a dir");
}

TEST_F(FileTest, OpenTemporaryLeavesNoName) {
    PalFile* f = nullptr;
    ASSERT_EQ(PalFileOpenTemporary(work_.str().c_str(), &f).code, PAL_SUCCESS);
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd, &st), 0);
    // The name is already gone while the descriptor stays usable, so the system reclaims the file
    // once it is closed.
    EXPECT_EQ(st.st_nlink, 0u);  // no name left in the directory
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    uint32_t n = 0;
    ASSERT_EQ(PalFileWrite(&f, "abc", 3, &n).code, PAL_SUCCESS);
    // Writing left the position at 3, so without this step the read would find the end of the
    // file.
    ASSERT_EQ(PalFileSetLocation(&f, 0, PAL_SEEK_START).code, PAL_SUCCESS);
    char buf[4] = {};
    ASSERT_EQ(PalFileRead(&f, buf, 3, &n).code, PAL_SUCCESS);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(PalFileClose(&f).code, PAL_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_empty(work_.path()));

    expect_error(PalFileOpenTemporary(nullptr, &f), PAL_INVALID_ARGUMENT, 0, 1, "NULL dir");
    expect_error(PalFileOpenTemporary("missing", &f), PAL_NO_MORE_ENTRIES, 0, 2, "missing dir");
    // A single component of 1020 bytes exceeds the usual 255-byte limit, so no such directory can
    // exist.
    const std::string deep = work_.str() + "/" + std::string(1020, 'd');
    expect_error(PalFileOpenTemporary(deep.c_str(), &f), PAL_NO_MORE_ENTRIES, 0, 2, "overlong dir");

    // An existing directory whose temporary names do not fit the 1024-byte
    // name buffer: the cut name is never created.
    std::string nested;
    // Five names of 250 bytes and four separators make 1254 bytes, more than the name buffer
    // holds, while each name stays within the usual limit for one component.
    for (int level = 0; level < 5; ++level) {
        nested += (level == 0 ? "" : "/") + std::string(250, 'n');
        ASSERT_EQ(::mkdir(nested.c_str(), 0700), 0);
    }
    // Cleared so that the check after the call shows that no record was handed out.
    f = nullptr;
    expect_error(PalFileOpenTemporary(nested.c_str(), &f), PAL_SYSTEM_ERROR, ENAMETOOLONG, 2, "name too long");
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(nested));
}

// Another user takes each name in the window between making it and opening
// it, with a link to a file of theirs: the temporary file must still be new.
std::string planted_target;
// Kept at file scope because the hook is a plain function that receives nothing but the name. The
// test resets the counter before it installs the hook.
int plants = 0;
// Counts each call but plants a link in the first three alone, so the fourth name stays free and
// the counter shows how many names were tried.
void plant_link(const char* name) {
    if (plants++ < 3) ::symlink(planted_target.c_str(), name);
}

TEST_F(FileTest, OpenTemporaryNeverUsesATakenName) {
    planted_target = path("victim");
    spit(planted_target, "precious");
    plants = 0;
    fanout2::pal::set_temp_name_hook(plant_link);
    PalFile* f = nullptr;
    const PalError e = PalFileOpenTemporary(work_.str().c_str(), &f);
    // Removed before the first assertion, so that a failure here does not leave the hook active
    // for other tests.
    fanout2::pal::set_temp_name_hook(nullptr);
    ASSERT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(plants, 4);  // three names taken, the fourth used
    uint32_t n = 0;
    PalFileWrite(&f, "temp", 4, &n);
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    PalFileClose(&f);
    // Creating the file must fail when the name exists, even as a link. Following a planted link
    // would have put "temp" into this file.
    EXPECT_EQ(slurp(planted_target), "precious");
    int links = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work_.path()))
        if (entry.is_symlink()) ++links;
    EXPECT_EQ(links, 3);  // the planted links are not ours to remove
}

TEST_F(FileTest, StandardStreamsAndUnsupportedCalls) {
    PalFile* f = nullptr;
    int fd = 0;
    // The order matters: the descriptors are compared with 0, 1 and 2 in turn.
    for (auto get : {PalFileGetStdIn, PalFileGetStdOut, PalFileGetStdErr}) {
        ASSERT_EQ(get(&f).code, PAL_SUCCESS);
        EXPECT_EQ(f->fd, fd++);
        PalMemoryFree(f);  // closing would close the process's stream
    }
    void* acl = nullptr;
    // The calls run while the list is built, and each must report that it is unsupported instead
    // of pretending to succeed.
    for (PalError e : {PalFileGrantPermission("f", "user", 1), PalFileRevokePermission("f", "user", 1),
                       PalFileGetAcl("f", &acl), PalFileSetAcl("f", acl)})
        expect_error(e, PAL_NOT_SUPPORTED, 0, 0, "ACL");
    EXPECT_EQ(PalFileAccessType(), 2);
}

}  // namespace
