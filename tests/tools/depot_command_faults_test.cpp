// The depot command's release and remove-locks where other processes are at
// work: a segment being loaded has nothing to release, and only lock sets
// nobody holds or waits on are removed.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class DepotCommandFaults : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open((io.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((io.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            fanout2_test::exec_program(FANOUT2_DEPOT_TOOL, args);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fanout2_test::read_file(io.path() / "out"),
                fanout2_test::read_file(io.path() / "err")};
    }
    fanout2_test::DepotWorkDir work;
    fanout2_test::TempDir io;
};

// A release during a load once published the half-written segment (state 1,
// count -1), which get then served.
TEST_F(DepotCommandFaults, ReleaseRefusesASegmentBeingLoaded) {
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "d", 0).code, PAL_SUCCESS);
    DepotEntry* loading = DepotAddEntry(depot, "seg", "1", nullptr, 0);  // this process writes it
    ASSERT_NE(loading, nullptr);
    const std::string toc = loading->tocPath;
    const std::string before = fanout2_test::read_file(toc);

    const Outcome o = run({"-d", "d", "release", "seg", "1"});
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("seg^1 is still being loaded: it has no registration to release"), std::string::npos) << o.err;
    EXPECT_EQ(fanout2_test::read_file(toc), before) << "nothing written";
    const Outcome got = run({"-d", "d", "get", "seg", "1", (io.path() / "copy").string()});
    EXPECT_NE(got.status, 0) << "a pending segment is not served";
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

// Another process holds the depot lock (or the set of a colliding key is in
// use elsewhere): that set and its lock file are kept, and the command says
// so and fails; once nobody holds it, it goes.
TEST_F(DepotCommandFaults, RemoveLocksKeepsASetThatIsHeld) {
    Depot* depot = nullptr;
    ASSERT_EQ(DepotNew(&depot, "d", 0).code, PAL_SUCCESS);
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::alarm(30);
        if (PalWaitSem(&depot->depotLock).code != PAL_SUCCESS) ::_exit(1);
        char byte = 'h';
        if (::write(held[1], &byte, 1) != 1) ::_exit(2);
        ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 3);
    }
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    const int depotSet = depot->depotLock->semId;

    Outcome o = run({"remove-locks"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("kept the semaphore set " + std::to_string(depotSet)), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("of depot.lk: a process holds it or waits on it"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("removed entry.lk"), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists("depot.lk"));
    EXPECT_EQ(::semctl(depotSet, 0, GETVAL), 0) << "the holder still holds it";

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    o = run({"remove-locks"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("removed the semaphore set " + std::to_string(depotSet)), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists("depot.lk"));
    for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(DepotFree(depot).code, PAL_SUCCESS);
}

}  // namespace
