// The depot command run as a program: its listings and description of a
// depot with a segment in each state compared with the expected text, its
// wrong calls as a table, and -w.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/catalog.h>
#include <fanout2/fanout2.hpp>
#include <nlohmann/json.hpp>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::DepotHandle;
using fanout2::PropertyList;
using fanout2_test::read_file;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Starts the command with `args` in `cwd` (the test's working directory
// when empty), its output going to files in `io`.
pid_t start(const std::vector<std::string>& args, const fs::path& io, const fs::path& cwd = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("UKO_LOG_FILE");
        ::unsetenv("UKO_LOG_LEVEL");
        fanout2_test::exec_program(FANOUT2_DEPOT_TOOL, args);
    }
    return pid;
}
Outcome finish(pid_t pid, const fs::path& io) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(io / "out"), read_file(io / "err")};
}

class DepotCommand : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        return finish(start(args, io.path(), cwd), io.path());
    }
    // The output with the working directory's path and the times replaced.
    std::string normal(std::string text) const {
        text = std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "<time>");
        for (std::size_t at; (at = text.find(work.str())) != std::string::npos;)
            text.replace(at, work.str().size(), "<work>");
        return text;
    }

    fanout2_test::DepotWorkDir work;
    fanout2_test::TempDir io;
};

// A segment with `bytes` of data whose description says `expected` bytes.
void put_segment(DepotHandle& depot, const std::string& id, const std::string& version, std::size_t bytes,
                 int32_t expected) {
    PropertyList description;
    description.put(SEGMENT_ID_KEY, id);
    description.put(SEGMENT_VERSION_KEY, version);
    description.put(SEGMENT_SIZE_KEY, expected);
    ASSERT_TRUE(depot.add(id, version, description.encode()));
    fanout2::DataFile file = depot.open_write(id, version);
    const std::string data(bytes, 'x');
    file.write(data.data(), data.size());
}

// A pending segment whose description gives no size.
void put_unsized_segment(DepotHandle& depot, const std::string& id, std::size_t bytes) {
    ASSERT_TRUE(depot.add(id, "1"));
    fanout2::DataFile file = depot.open_write(id, "1");
    const std::string data(bytes, 'x');
    file.write(data.data(), data.size());
}

// A segment in use whose reader is gone (the handle that set it in use was
// let go, and with it its mark) is told apart from one that a reader holds,
// and delete takes it as complete; a pending one without a known size shows
// no share.
TEST_F(DepotCommand, ListsAndDescribesASegmentInEachState) {
    fanout2::init();
    {
        fs::create_directory("d");
        DepotHandle depot("d");
        put_segment(depot, "alpha", "1", 1500, 1500);
        depot.complete("alpha", "1", 0);
        put_segment(depot, "beta", "2", 300, 1200);  // still pending
        put_segment(depot, "delta", "1", 1024, 1024);
        depot.complete("delta", "1", 0);
        depot.change_state("delta", "1", DEPOT_ENTRY_IN_USE);
        put_unsized_segment(depot, "epsilon", 100);
        put_segment(depot, "gamma", "1", 2048, 2048);
        depot.complete("gamma", "1", 0);
        depot.complete("gamma", "1", 0);
    }
    DepotHandle reader("d");  // marks gamma while the command runs
    reader.change_state("gamma", "1", DEPOT_ENTRY_IN_USE);

    Outcome o = run({"-d", "d", "list"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(normal(o.out),
              "Name     Version  Type                  Size (KB)  Update time\n"
              "alpha    1        complete              2          <time>\n"
              "beta     2        pending               1          <time>\n"
              "delta    1        in use (reader gone)  1          <time>\n"
              "epsilon  1        pending               1          <time>\n"
              "gamma    1        in use                2          <time>\n");

    o = run({"-d", "d", "list", "-l"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string times =
        "File  change time:\t<time>\n"
        "File  modify time:\t<time>\n"
        "Depot create time:\t<time>\n"
        "Depot access time:\t<time>\n"
        "Depot modify time:\t<time>\n";
    const std::string beta =
        "Id: \t\t\tbeta\n"
        "Version: \t\t2\n"
        "Bytes received: \t300(25%)\n"
        "Location: \t\t<work>/d/00000029.0.dat\n" +
        times +
        "Reference count: \t0\n"
        "Storage status: \tpending\n";
    EXPECT_EQ(normal(o.out),
              "\nEntry #1: \n"
              "Id: \t\t\talpha\n"
              "Version: \t\t1\n"
              "Bytes received: \t1500(100%)\n"
              "Location: \t\t<work>/d/00000069.0.dat\n" +
                  times +
                  "Reference count: \t1\n"
                  "Storage status: \tcomplete\n"
                  "\nEntry #2: \n" +
                  beta +
                  "\nEntry #3: \n"
                  "Id: \t\t\tdelta\n"
                  "Version: \t\t1\n"
                  "Bytes received: \t1024(100%)\n"
                  "Location: \t\t<work>/d/00000103.0.dat\n" +
                  times +
                  "Reference count: \t1\n"
                  "Storage status: \tin use (reader gone)\n"
                  "\nEntry #4: \n"
                  "Id: \t\t\tepsilon\n"
                  "Version: \t\t1\n"
                  "Bytes received: \t100\n"
                  "Location: \t\t<work>/d/00000242.0.dat\n" +
                  times +
                  "Reference count: \t0\n"
                  "Storage status: \tpending\n"
                  "\nEntry #5: \n"
                  "Id: \t\t\tgamma\n"
                  "Version: \t\t1\n"
                  "Bytes received: \t2048(100%)\n"
                  "Location: \t\t<work>/d/00000067.0.dat\n" +
                  times +
                  "Reference count: \t2\n"
                  "Storage status: \tin use\n");

    o = run({"-d", "d", "list", "beta^2", "-l"});
    EXPECT_EQ(normal(o.out), "\nEntry #1: \n" + beta);

    // Temporary: the pending segments' kilobytes; permanent: the others.
    o = run({"-d", "d", "-b", "100", "describe"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(normal(o.out),
              "Depot Location = \t<work>/d\n"
              "Depot Size = \t\t100 (KB)\n"
              "Temporary Storage = \t2 (KB)\n"
              "Permanent Storage = \t5 (KB)\n"
              "Total Storage = \t7 (KB)\n"
              "Free Space = \t\t93 (KB)\n");

    // delete: the three refusals, and two removals (delta counts as complete).
    EXPECT_EQ(run({"-d", "d", "delete", "beta^2"}).err,
              "fanout2-depot: Cannot delete the entry beta^2 because the segment is locked.\n");
    EXPECT_EQ(run({"-d", "d", "delete", "gamma^1"}).err,
              "fanout2-depot: Cannot delete the entry gamma^1 because the entry is in use.\n");
    EXPECT_EQ(run({"-d", "d", "delete", "zeta^1"}).err,
              "fanout2-depot: Cannot delete the entry zeta^1 because the entry does not exist.\n");
    for (const char* id : {"alpha", "delta"}) {
        o = run({"-d", "d", "delete", std::string(id) + "^1"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "deleted " + std::string(id) + "^1\n");
        EXPECT_FALSE(DepotHandle("d").find(id, "1"));
    }
}

// purge --expired takes a segment in use whose reader is gone as complete,
// as the depot does, and keeps one that a reader holds.
TEST_F(DepotCommand, PurgeTakesASegmentWhoseReaderIsGoneAsComplete) {
    fanout2::init();
    fs::create_directory("d");
    {
        DepotHandle depot("d");
        for (const char* id : {"gone", "held"}) {
            put_segment(depot, id, "1", 10, 10);
            depot.complete(id, "1", 1);  // expired long ago
        }
        depot.change_state("gone", "1", DEPOT_ENTRY_IN_USE);
    }
    DepotHandle reader("d");
    reader.change_state("held", "1", DEPOT_ENTRY_IN_USE);
    const Outcome o = run({"-d", "d", "purge", "--expired"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(DepotHandle("d").find("gone", "1"));
    EXPECT_TRUE(DepotHandle("d").find("held", "1"));
}

// Every wrong call: one line on standard error, nothing on standard output,
// status 2 for a call the command cannot take, 1 for one that fails.
TEST_F(DepotCommand, WrongCallsGiveOneLineAndAStatus) {
    std::ofstream("file") << "data";
    ASSERT_EQ(run({"-d", "d", "add", "seg^1", "file"}).status, 0);
    const std::string hint = " (fanout2-depot -h lists the commands)\n";
    const std::string bad_name = std::string("fanout2-depot: ") + Fanout2Catalog[166];
    const std::string list_usage = "list [ID^VERSION] [-l] [-H] [--json]";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 2, "fanout2-depot: no command given" + hint},
        {{"frob"}, 2, "fanout2-depot: unknown command frob" + hint},
        {{"-x", "list"}, 2, "fanout2-depot: unknown option -x" + hint},
        {{"-d"}, 2, "fanout2-depot: -d needs a value" + hint},
        {{"-b", "ten", "list"}, 2, "fanout2-depot: the budget (-b) must be a number, not ten" + hint},
        {{"-b", "-1", "list"}, 2, "fanout2-depot: the budget (-b) must be a number, not -1" + hint},
        {{"describe", "x"}, 2, "fanout2-depot: wrong arguments for describe, usage: describe [-H] [--json]" + hint},
        {{"describe", "-l"}, 2, "fanout2-depot: wrong arguments for describe, usage: describe [-H] [--json]" + hint},
        {{"list", "a^1", "b^1"}, 2, "fanout2-depot: wrong arguments for list, usage: " + list_usage + hint},
        {{"list", "-l", "-l"}, 2, "fanout2-depot: wrong arguments for list, usage: " + list_usage + hint},
        {{"add", "seg^1"}, 2, "fanout2-depot: wrong arguments for add, usage: add ID^VERSION FILE" + hint},
        {{"load", "dist", "soon"}, 2, "fanout2-depot: the lifetime must be a number, not soon" + hint},
        {{"load", "dist", "@noon"}, 2, "fanout2-depot: the deadline must be a number, not noon" + hint},
        {{"purge", "--all"}, 2, "fanout2-depot: unknown purge option --all" + hint},
        {{"add", "seg", "file"}, 2, bad_name},
        {{"add", "^1", "file"}, 2, bad_name},
        {{"delete", "seg^"}, 2, bad_name},
        {{"list", "^"}, 2, bad_name},
        {{"-d", "d", "list", "seg^2"}, 1, "fanout2-depot: seg^2 was not found in the depot.\n"},
        {{"-d", "d", "get", "seg", "2", "out"}, 1, "fanout2-depot: seg^2 was not found in the depot.\n"},
        {{"-d", "d", "add", "other^1", "missing"},
         1,
         "fanout2-depot: cannot open " + work.file("missing") + ": No such file or directory\n"},
        {{"-d", "nowhere", "list"},
         1,
         "fanout2-depot: there is no depot directory " + work.file("nowhere") + " (-d names it)\n"},
        {{"-w", work.file("none"), "list"},
         1,
         "fanout2-depot: cannot use the working directory " + work.file("none") + " (-w): No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(o.status, c.status) << what;
        EXPECT_EQ(o.err, c.err) << what;
        EXPECT_EQ(o.out, "") << what;
    }
    // The refused addition made no entry.
    EXPECT_FALSE(DepotHandle("d").find("other", "1"));
    for (const char* help : {"-h", "help"}) {
        const Outcome o = run({help});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind("usage: fanout2-depot", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("-w DIR"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
}

// A call that fails on its arguments leaves nothing behind: no depot
// directory, no lock files, no distribution directory. Each runs in an
// empty directory of its own, which stays empty.
TEST_F(DepotCommand, ACallThatFailsOnItsArgumentsLeavesNothingBehind) {
    fs::create_directories("prep/source");
    std::ofstream("prep/source/seg") << "data";
    ASSERT_EQ(run({"pack", "prep/source", "prep/dist"}).status, 0);
    fs::copy("prep/dist", "prep/broken", fs::copy_options::recursive);
    fs::remove("prep/broken/seg");  // described, but its data file is gone
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"add", "a^1", "/nonexistent"}, 1, "cannot open /nonexistent: No such file or directory"},
        {{"-d", "sub", "add", "a^1", "/nonexistent"}, 1, "cannot open /nonexistent"},
        {{"add", "a", work.file("prep/source/seg")}, 2, "The specified segment spec is invalid."},
        {{"load", work.file("prep/none")}, 1, "cannot read the distribution directory " + work.file("prep/none")},
        {{"load", work.file("prep/broken")}, 1, "cannot open " + work.file("prep/broken/seg")},
        {{"load", work.file("prep/dist"), "soon"}, 2, "the lifetime must be a number, not soon"},
        {{"pack", "none", "dist"}, 1, "cannot read the source directory "},
        {{"list"}, 1, "there is no depot directory depot"},
        {{"describe", "-x"}, 2, "wrong arguments for describe"},
        {{"delete", "seg"}, 2, "The specified segment spec is invalid."},
        {{"purge", "--all"}, 2, "unknown purge option --all"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = work.file("case-" + std::to_string(++n));
        fs::create_directory(dir);
        const Outcome o = run(c.args, dir);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// -H gives sizes as du -h does, in the layout of the catalog's texts;
// --json gives list and describe as one object each; and counts read
// as counts ("1 segment").
TEST_F(DepotCommand, HumanSizesJsonAndCounts) {
    fs::create_directories("source");
    std::ofstream("source/one") << std::string(1536, 'x');
    Outcome o = run({"pack", "source", "dist"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "packed one version 1 (1536 bytes)\n1 segment in " + work.file("dist") + "\n");
    o = run({"-d", "d", "load", "dist"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("added one version 1 (1536 bytes)\n1 segment loaded into "), std::string::npos) << o.out;

    o = run({"-d", "d", "list", "-H"});
    EXPECT_EQ(normal(o.out),
              "Name  Version  Type      Size  Update time\n"
              "one   1        complete  1.5K  <time>\n");
    o = run({"-d", "d", "list", "-l", "-H"});
    EXPECT_NE(o.out.find("Bytes received: \t1.5K(100%)\n"), std::string::npos) << o.out;
    o = run({"-d", "d", "-b", "3000", "describe", "-H"});
    EXPECT_EQ(normal(o.out),
              "Depot Location = \t<work>/d\n"
              "Depot Size = \t\t3.0M\n"
              "Temporary Storage = \t0\n"
              "Permanent Storage = \t2.0K\n"
              "Total Storage = \t2.0K\n"
              "Free Space = \t\t3.0M\n");

    o = run({"-d", "d", "list", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto list = nlohmann::json::parse(o.out);
    EXPECT_EQ(list["depot"], work.file("d"));
    ASSERT_EQ(list["segments"].size(), 1u);
    const auto& one = list["segments"][0];
    EXPECT_EQ(one["id"], "one");
    EXPECT_EQ(one["state"], "complete");
    EXPECT_EQ(one["bytes"], 1536);
    EXPECT_EQ(one["expected_bytes"], 1536);
    EXPECT_EQ(one["percent"], 100);
    EXPECT_EQ(one["reference_count"], 1);
    EXPECT_TRUE(std::regex_match(one["description_modified"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    o = run({"-d", "d", "-b", "3000", "describe", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(nlohmann::json::parse(o.out), nlohmann::json({{"location", work.file("d")},
                                                            {"budget_kb", 3000},
                                                            {"temporary_kb", 0},
                                                            {"permanent_kb", 2},
                                                            {"total_kb", 2},
                                                            {"free_kb", 2998}}));
}

// The data file a new segment gets may be an older, longer file of the same
// name left behind: the copy is cut to its own length.
TEST_F(DepotCommand, AStaleLongerDataFileIsCutToTheCopy) {
    std::ofstream("long") << std::string(100000, 'L');
    std::ofstream("short") << "short";
    ASSERT_EQ(run({"-d", "d", "add", "seg^1", "long"}).status, 0);
    fanout2::init();
    const auto entry = DepotHandle("d").find("seg", "1");
    ASSERT_TRUE(entry);
    fs::remove(entry->toc_path);  // the data file stays behind
    Outcome o = run({"-d", "d", "add", "seg^1", "short"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(DepotHandle("d").find("seg", "1")->location, entry->location);  // the same file
    o = run({"-d", "d", "get", "seg", "1", "out"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(work.file("out")), "short");
}

// pack records each copy's checksum in its description, load keeps it with
// the segment, and verify holds the data files to it: a data file changed
// in place, one that is gone, and named segments that are missing or
// pending fail, one line each; a segment added without a checksum is only
// counted.
TEST_F(DepotCommand, VerifyFindsADataFileChangedInPlace) {
    fs::create_directory("src");
    std::ofstream("src/a") << std::string(70000, 'a');
    std::ofstream("src/b") << "bbb";
    std::ofstream("plain") << "no checksum";
    ASSERT_EQ(run({"pack", "src", "dist"}).status, 0);
    fanout2::init();
    const PropertyList description = PropertyList::load("dist/a.itc");
    const auto segment = description.get<fanout2::PropertyListRef>("segment");
    EXPECT_EQ(fanout2::expected_digest(fanout2::SegmentRef(segment.get())), fanout2::file_digest("src/a"));
    ASSERT_EQ(run({"-d", "d", "load", "dist"}).status, 0);
    ASSERT_EQ(run({"-d", "d", "add", "plain^1", "plain"}).status, 0);
    Outcome o = run({"-d", "d", "verify"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "verify: 2 checked, 1 without a checksum, 0 failed\n");

    DepotHandle depot("d");
    // The command names the data files by the absolute path of its -d.
    const std::string a = work.file(depot.find("a", "1")->location), b = work.file(depot.find("b", "1")->location);
    {
        std::fstream in_place(a, std::ios::in | std::ios::out | std::ios::binary);
        in_place.seekp(40000);
        in_place.put('A');
    }
    ASSERT_TRUE(depot.add("pending", "1"));
    o = run({"-d", "d", "verify"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "a^1: its data file " + a + " does not match its checksum\n" +
                         "verify: 2 checked, 1 without a checksum, 1 failed\n");
    // Only the segments named: b is whole; a missing or pending one fails.
    EXPECT_EQ(run({"-d", "d", "verify", "b^1"}).status, 0);
    fs::remove(b);
    o = run({"-d", "d", "verify", "b^1", "gone^1", "pending^1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "gone^1: not in the depot\nb^1: its data file " + b +
                         " cannot be read (code -4 (system error: No such file or directory), location 3)\n"
                         "pending^1: not complete (pending)\n"
                         "verify: 1 checked, 0 without a checksum, 3 failed\n");
}

// A segment another process is still writing: the loader waits for it and
// registers it once it is complete.
TEST_F(DepotCommand, ALoaderWaitsForASegmentBeingWritten) {
    std::ofstream("file") << "data";
    fanout2::init();
    fs::create_directory("d");
    DepotHandle depot("d");
    ASSERT_TRUE(depot.add("seg", "1"));  // pending: this process is writing it
    const pid_t pid = start({"-d", "d", "add", "seg^1", "file"}, io.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the loader did not wait";
    depot.complete("seg", "1", 0);
    const Outcome o = finish(pid, io.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "registered seg version 1 again\n");
    EXPECT_EQ(depot.find("seg", "1")->reference_count, 2);
}

// -w: run from elsewhere, the command works in the given directory, takes
// its locks (it waits while this process holds the depot lock) and reads
// the paths it is given from where it was started.
TEST_F(DepotCommand, WorkingDirectoryOptionSharesTheLocks) {
    fanout2_test::TempDir elsewhere;
    std::ofstream(elsewhere.file("data")) << "12345";
    Outcome o = run({"-w", work.str(), "add", "seg^1", "data"}, elsewhere.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_directory(work.file("depot")));
    EXPECT_FALSE(fs::exists(elsewhere.file("depot.lk")));
    fanout2::init();
    EXPECT_TRUE(DepotHandle().find("seg", "1"));

    PalSemaphore* lock = nullptr;
    ASSERT_EQ(PalInitSem(&lock, "depot.lk").code, PAL_SUCCESS);
    ASSERT_EQ(PalWaitSem(&lock).code, PAL_SUCCESS);
    const pid_t pid = start({"-w", work.str(), "list"}, io.path(), elsewhere.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the command did not wait for the depot lock";
    ASSERT_EQ(PalPostSem(&lock).code, PAL_SUCCESS);
    o = finish(pid, io.path());
    PalCloseSem(&lock);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\nseg   1        complete"), std::string::npos) << o.out;
}

// Run from another working directory without -w, the command would take
// other locks than the endpoint's methods working on the depot: it is
// refused, and says where to run, with the library's line (its log is
// quiet otherwise) and its own error line.
TEST_F(DepotCommand, ElsewhereWithoutTheWorkingDirectoryOptionTheDepotIsRefused) {
    fanout2::init();
    const std::string depotDir = work.file("depot");
    { DepotHandle here("depot"); }  // a method of this working directory has used it
    fanout2_test::OtherWorkDir elsewhere;
    const std::string there = fs::canonical(elsewhere.path()).string();
    const Outcome o = run({"-d", depotDir, "list"}, elsewhere.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "fanout2-depot: DepotNew exit.  Depot " + depotDir +
                         " is guarded by the lock files of the working directory " + fs::current_path().string() +
                         ", not by those of this one (" + there + "): run in " + fs::current_path().string() +
                         "; once no process runs there any more, removing " + depotDir +
                         "/lock-directory lets another working directory guard it\n"
                         "fanout2-depot: DepotNew: code 27 (depot guarded by another working directory's lock "
                         "files), location 0\n");
    EXPECT_EQ(run({"-w", work.str(), "-d", depotDir, "list"}, elsewhere.path()).status, 0);
}

}  // namespace
