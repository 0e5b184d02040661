// fanout2-recv against a fanout2-gateway process: exit codes, resumption
// after the gateway was killed (into a target directory and into the
// endpoint depot), the table from a saved property-list file, the status
// file of a mobile key, and its progress on a pipe and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <fanout2/fanout2.h>
#include <fanout2/fanout2.hpp>
#include <nlohmann/json.hpp>
#include <uko/exception.hpp>
#include <uko/uko.h>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "gateway_process.hpp"
#include "program.hpp"
#include "scripted_peer.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2::test::GatewayProcess;
using fanout2_test::DepotWorkDir;
using fanout2_test::read_file;
using fanout2_test::write_file;

struct RecvRun {
    int status = -1;     // exit status
    std::string out;     // standard error, with standard output unless kept apart
    std::string result;  // standard output, when kept apart
};

// Where a run's output goes: a pipe, or a terminal of `columns` columns
// (0: a terminal that gives no size); standard output kept apart on a pipe
// of its own; settings changed (an empty value unsets one) for the run.
struct Io {
    bool terminal = false;
    unsigned short columns = 80;
    bool apart = false;
    std::vector<std::pair<std::string, std::string>> env = {};
};

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // EOF, or EIO on the terminal once the child is gone
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Runs fanout2-recv with `args`.
RecvRun recv(const std::vector<std::string>& args, const Io& io) {
    int master = -1, w = -1, r = -1;
    if (io.terminal) {
        struct winsize size {};
        size.ws_col = io.columns;
        size.ws_row = 24;
        EXPECT_EQ(::openpty(&master, &w, nullptr, nullptr, &size), 0);
        r = master;
    } else {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    int result[2] = {-1, -1};
    if (io.apart) {
        EXPECT_EQ(::pipe(result), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(io.apart ? result[1] : w, 1);
        ::dup2(w, 2);
        for (const auto& [name, value] : io.env) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        fanout2_test::exec_program(FANOUT2_RECV, args);
    }
    ::close(w);
    if (io.apart) ::close(result[1]);
    RecvRun run;
    run.out = read_all(r);  // the result is short: its pipe holds it meanwhile
    if (io.apart) run.result = read_all(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
RecvRun recv(const std::vector<std::string>& args, bool terminal = false) { return recv(args, Io{terminal}); }

class Recv : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp.file("dist"));
        std::mt19937 rng(7);
        std::string data(3 << 20, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        std::ofstream(tmp.file("dist/big"), std::ios::binary) << data;
        std::ofstream(tmp.file("dist/small"), std::ios::binary) << "small segment";
        ::setenv("UKO_LOG_FILE", tmp.file("endpoint.log").c_str(), 1);
    }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--dir", tmp.file("dist")});
        gw = std::make_unique<GatewayProcess>(FANOUT2_GATEWAY, tmp.str(), args);
        ::setenv("UKO_GATEWAY", gw->address().c_str(), 1);
    }
    std::vector<std::string> args() const {
        return {"D1", "--from-dir", tmp.file("dist"), "--target", tmp.file("out")};
    }
    bool same(const std::string& name) const {
        return read_file(tmp.file("dist/" + name)) == read_file(tmp.file("out/" + name));
    }
    // The working directory too: the depot's lock files (and their
    // semaphores, removed at the end) lie there for fanout2-recv.
    DepotWorkDir tmp;
    std::unique_ptr<GatewayProcess> gw;
};

TEST_F(Recv, ExitCodesForCancelPauseRefusalAndBadArguments) {
    const std::string dir = tmp.file("dist");
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"D1"},
                                               {"--from-dir", dir, "--target", "out"},
                                               {"D1", "--from-dir", dir, "--toc", "t", "--target", "out"},
                                               {"D1", "--from-dir", dir, "--target", "out", "--depot", "d"},
                                               {"D1", "D2", "--from-dir", dir, "--target", "out"},
                                               {"D1", "--from-dir", dir, "--target", "out", "--lifetime", "soon"},
                                               {"D1", "--from-dir", dir, "--target", "out", "--upload-offset", "-1"},
                                               {"D1", "--from-dir", dir, "--target", "out", "--frobnicate"},
                                               {"D1", "--from-dir", dir, "--target"}}) {
        RecvRun r = recv(bad);
        EXPECT_EQ(r.status, 2) << bad.back();
        EXPECT_NE(r.out.find("(fanout2-recv -h shows the usage)"), std::string::npos) << r.out;
    }
    RecvRun help = recv({"-h"});
    EXPECT_EQ(help.status, 0);
    {
        // The usage goes to standard output.
        std::string out;
        FILE* p = ::popen((std::string(FANOUT2_RECV) + " -h 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        EXPECT_EQ(::pclose(p), 0);
        EXPECT_TRUE(out == help.out);
    }
    EXPECT_NE(help.out.find("Exit status: 0 done, 1 failed, 2 bad arguments, 3 cancelled, 4 paused."),
              std::string::npos);
    for (auto [option, code] : {std::pair{"--cancel-after", 3}, std::pair{"--pause-after", 4}}) {
        start({option, "100000"});
        std::filesystem::remove_all(tmp.file("out"));
        RecvRun r = recv(args());
        EXPECT_EQ(r.status, code) << r.out;
        EXPECT_EQ(std::filesystem::file_size(tmp.file("out/big")), 100000u);  // kept as the checkpoint
        gw.reset();
    }
    start();
    RecvRun r = recv(args());  // resumes after the pause
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("segment big: resuming at 100000 of 3145728 octets"), std::string::npos);
    EXPECT_TRUE(same("big") && same("small"));
    gw.reset();

    // A refused upload fails the run, after the distribution was received.
    start({"--refuse-upload", "-7"});
    std::ofstream(tmp.file("result")) << "result";
    std::vector<std::string> upload = args();
    upload.insert(upload.end(), {"--upload", tmp.file("result")});
    RecvRun refused = recv(upload);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("fanout2-recv: the upload of " + tmp.file("result") +
                               " failed: the gateway failed with a status of its own (-7)"),
              std::string::npos)
        << refused.out;
}

TEST_F(Recv, AGatewayKilledMidStreamFailsAndTheRerunResumes) {
    start({"--rate", "2m"});
    pid_t gateway = gw->pid();
    pid_t killer = ::fork();
    if (killer == 0) {
        // Kills the gateway once the endpoint has received some octets.
        fanout2::test::wait_until([&] {
            std::error_code ec;
            auto n = std::filesystem::file_size(tmp.file("out/big"), ec);
            return !ec && n > 200000;
        });
        ::kill(gateway, SIGKILL);
        ::_exit(0);
    }
    RecvRun r = recv(args());
    ::waitpid(killer, nullptr, 0);
    EXPECT_EQ(r.status, 1) << r.out;
    gw->wait();
    auto kept = std::filesystem::file_size(tmp.file("out/big"));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 3u << 20);
    gw.reset();
    start();
    RecvRun again = recv(args());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("segment big: resuming at " + std::to_string(kept)), std::string::npos);
    EXPECT_TRUE(same("big") && same("small"));
}

// The gateway killed while fanout2-recv fills the endpoint depot: it fails
// with its exit code; the segment before is complete, the interrupted one
// pending with its checkpoint (an exact prefix); the rerun sends only the
// rest, and the depot ends with every segment whole.
TEST_F(Recv, AGatewayKilledMidStreamLeavesTheDepotConsistent) {
    fanout_init();
    std::mt19937 rng(3);
    std::string first(50000, '\0');
    for (auto& c : first) c = static_cast<char>(rng());
    std::ofstream(tmp.file("dist/a-first"), std::ios::binary) << first;
    const std::string depot = tmp.file("depot");
    const std::vector<std::string> to_depot = {"D1", "--from-dir", tmp.file("dist"), "--depot", depot};
    auto pending_octets = [&] {
        std::uintmax_t most = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(depot, ec))
            if (e.path().extension() == ".dat") most = std::max(most, e.file_size(ec));
        return most;
    };
    start({"--rate", "2m"});
    pid_t gateway = gw->pid();
    pid_t killer = ::fork();
    if (killer == 0) {
        fanout2::test::wait_until([&] { return pending_octets() > 200000; });
        ::kill(gateway, SIGKILL);
        ::_exit(0);
    }
    RecvRun r = recv(to_depot);
    ::waitpid(killer, nullptr, 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("fanout2-recv: receiving segment big failed: the gateway closed the connection, or it was "
                         "lost before (-257); running fanout2-recv again resumes from what was received"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(WIFSIGNALED(gw->wait()));
    gw.reset();

    uint64_t checkpoint = 0;
    {
        Depot* d = nullptr;
        ASSERT_EQ(DepotNew(&d, depot.c_str(), 0).code, PAL_SUCCESS);
        DepotEntry* a = DepotGetEntry(d, "a-first", "1");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->state, DEPOT_ENTRY_COMPLETE);
        EXPECT_TRUE(read_file(a->location) == first);
        DepotEntry* big = DepotGetEntry(d, "big", "1");
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->state, DEPOT_ENTRY_PENDING);
        ASSERT_EQ(DepotSetCheckpointOffset(d, "big", "1", 0, &checkpoint).code, PAL_SUCCESS);
        EXPECT_GT(checkpoint, 200000u);
        EXPECT_LT(checkpoint, 3u << 20);
        const std::string kept = read_file(big->location);
        EXPECT_EQ(kept.size(), checkpoint);
        EXPECT_TRUE(read_file(tmp.file("dist/big")).compare(0, kept.size(), kept) == 0);
        EXPECT_EQ(DepotGetEntry(d, "small", "1"), nullptr);
        (void)DepotFree(d);
    }

    start();
    RecvRun again = recv(to_depot);
    EXPECT_EQ(again.status, 0) << again.out;
    const std::string at = std::to_string(checkpoint);
    EXPECT_NE(again.out.find("segment big: resuming at " + at + " of 3145728 octets"), std::string::npos) << again.out;
    EXPECT_TRUE(gw->log_shows("session 1: segment a-first complete at the endpoint (50000 octets), skipped"));
    EXPECT_TRUE(gw->log_shows("session 1: sent segment big from " + at + " to 3145728 (" +
                              std::to_string((3u << 20) - checkpoint) + " octets)"));
    Depot* d = nullptr;
    ASSERT_EQ(DepotNew(&d, depot.c_str(), 0).code, PAL_SUCCESS);
    for (const char* name : {"a-first", "big", "small"}) {
        DepotEntry* e = DepotGetEntry(d, name, "1");
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->state, DEPOT_ENTRY_COMPLETE) << name;
        EXPECT_TRUE(read_file(e->location) == read_file(tmp.file(std::string("dist/") + name))) << name;
    }
    (void)DepotFree(d);
}

// Distributions of nothing but empty segments, and of none: received into
// the depot twice (the second time the empty segment is complete there) and
// into a target directory.
TEST_F(Recv, EmptySegmentsAndEmptyDistributions) {
    std::filesystem::create_directories(tmp.file("empty"));
    std::filesystem::create_directories(tmp.file("none"));
    write_file(tmp.file("empty/flag"), "");
    for (const char* dir : {"empty", "none"}) {
        SCOPED_TRACE(dir);
        gw = std::make_unique<GatewayProcess>(FANOUT2_GATEWAY, tmp.str(),
                                              std::vector<std::string>{"--dir", tmp.file(dir)});
        ::setenv("UKO_GATEWAY", gw->address().c_str(), 1);
        const std::vector<std::string> to_depot = {"D1", "--from-dir", tmp.file(dir), "--depot", tmp.file("depot")};
        const std::string count = std::string(dir) == "empty" ? "1 segment" : "0 segments";
        RecvRun first = recv(to_depot);
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_NE(first.out.find("received D1: " + count + ", 0 octets"), std::string::npos) << first.out;
        RecvRun again = recv(to_depot);  // complete there: registered again
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find("received D1: " + count + ", 0 octets"), std::string::npos) << again.out;
        RecvRun target = recv({"D1", "--from-dir", tmp.file(dir), "--target", tmp.file("out")});
        EXPECT_EQ(target.status, 0) << target.out;
        gw.reset();
    }
    EXPECT_EQ(std::filesystem::file_size(tmp.file("out/flag")), 0u);
}

// --upload: the result goes back in the blocks the gateway asks for and
// is stored byte for byte, from the offset given.
TEST_F(Recv, UploadsAResultByteForByte) {
    std::filesystem::create_directories(tmp.file("uploads"));
    start({"--uploads", tmp.file("uploads"), "--upload-block", "4k"});
    std::mt19937 rng(9);
    std::string result(50001, '\0');
    for (auto& c : result) c = static_cast<char>(rng());
    std::ofstream(tmp.file("result"), std::ios::binary) << result;
    for (auto [offset, stored] : {std::pair{"0", "session-1-upload-1"}, std::pair{"1000", "session-2-upload-1"}}) {
        std::vector<std::string> upload = args();
        upload.insert(upload.end(), {"--upload", tmp.file("result"), "--upload-offset", offset});
        RecvRun r = recv(upload);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string path = tmp.file("uploads/") + stored;
        ASSERT_TRUE(gw->log_shows("upload stored: " + path));
        EXPECT_TRUE(read_file(path) == result.substr(std::stoul(offset))) << offset;
    }
}

// A gateway that sends a segment short or long: fanout2-recv fails, and
// what it keeps is a prefix to resume from, never a complete segment.
TEST_F(Recv, ASegmentOfTheWrongLengthFails) {
    namespace wire = uko::wire;
    using fanout2::test::frame;
    using fanout2::test::operator+;
    std::filesystem::create_directories(tmp.file("one"));
    std::ofstream(tmp.file("one/small"), std::ios::binary) << "small segment";  // 13 octets
    struct Case {
        const char* name;
        std::string data;
        const char* says;
        std::uintmax_t kept;
    };
    for (const Case& c : {Case{"short", "small seg",
                               "fanout2-recv: segment small: ended at 9 of 13 octets; running fanout2-recv again "
                               "resumes there",
                               9},
                          Case{"long", "small segment, and more",
                               "segment small: more data than its 13 octets; none of it is kept", 0}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tmp.file("out"));
        std::vector<uint8_t> block = {1};
        block.insert(block.end(), c.data.begin(), c.data.end());
        fanout2::test::ScriptedPeer peer(tmp.file("fake.sock"),
                                         fanout2::test::welcome() +
                                             frame(wire::kBlock, static_cast<uint32_t>(block.size()), block) +
                                             frame(wire::kEnd, 0) + frame(wire::kFinish, 0),
                                         true);
        ::setenv("UKO_GATEWAY", tmp.file("fake.sock").c_str(), 1);
        RecvRun r = recv({"D1", "--from-dir", tmp.file("one"), "--target", tmp.file("out")});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(std::filesystem::file_size(tmp.file("out/small")), c.kept);
    }
}

// The status file of a mobile key: a pause is recorded with the octets
// received, and the resumed run completes it.
TEST_F(Recv, MobileKeyKeepsTheStatusFile) {
    fanout_init();
    ::setenv("UKO_WORK_DIR", tmp.file("work").c_str(), 1);
    std::vector<std::string> mobile = args();
    mobile.push_back("--mobile");
    // No work directory: the status file cannot be kept, which fails the
    // run with a line (and the close of its stream raises no further).
    start();
    RecvRun nowhere = recv(mobile);
    EXPECT_EQ(nowhere.status, 1) << nowhere.out;
    EXPECT_NE(nowhere.out.find("fanout2-recv: Cannot create the file " + tmp.file("work/mstat/D1.fos")),
              std::string::npos)
        << nowhere.out;
    EXPECT_EQ(nowhere.out.find("\n\n"), std::string::npos) << nowhere.out;
    std::filesystem::create_directory(tmp.file("work"));
    std::filesystem::remove_all(tmp.file("out"));
    gw.reset();
    start({"--pause-after", "100000", "--fault-sessions", "1"});

    auto status = [&](const char* key) -> std::string {
        Properties list{};
        std::string value;
        try {
            properties_load_without_len(&list, tmp.file("work/mstat/D1.fos").c_str());
            const std::string k = key;
            if (!properties_find(&list, key)) value = "absent";
            else if (k == "t_len" || k == "c_len")
                value = std::to_string(std::stoll(properties_get_string(&list, key)));
            else value = properties_get_boolean(&list, key) ? "true" : "false";
        } catch (const uko::Exception& e) {
            ADD_FAILURE() << e.what();
        }
        properties_delete(&list);
        return value;
    };
    RecvRun r = recv(mobile);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(status("paused"), "true");
    EXPECT_EQ(status("close"), "true");
    EXPECT_EQ(status("t_len"), "3145741");
    EXPECT_EQ(status("c_len"), "100000");

    RecvRun again = recv(mobile);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("status file: " + tmp.file("work/mstat/D1.fos")), std::string::npos) << again.out;
    EXPECT_EQ(status("paused"), "false");
    EXPECT_EQ(status("err"), "false");
    EXPECT_EQ(status("c_len"), "3145741");
    EXPECT_EQ(status("t_len"), "3145741");
    EXPECT_TRUE(same("big") && same("small"));
    ::unsetenv("UKO_WORK_DIR");
}

// --toc: the table from a property-list file, as --save-toc wrote it; a
// file that is no table, or names what is no file, fails before a stream
// is opened.
TEST_F(Recv, TableFromAPropertyListFile) {
    fanout_init();
    start();
    const std::string toc = tmp.file("D1.itc");
    RecvRun saved = recv({"D1", "--from-dir", tmp.file("dist"), "--save-toc", toc, "--target", tmp.file("out")});
    ASSERT_EQ(saved.status, 0) << saved.out;
    std::filesystem::remove_all(tmp.file("out"));
    RecvRun r = recv({"D1", "--toc", toc, "--target", tmp.file("out")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(same("big") && same("small"));

    auto save = [&](const std::string& path, const std::string& id, int32_t size) {
        Properties file{};
        PropertiesList segs{};
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, size);
        seq_add(&segs, &p, sizeof p);
        properties_put_properties_list_dup(&file, JOB_TOC_KEY, &segs);
        properties_save_improved(&file, path.c_str());
        properties_list_delete(&segs);
        properties_delete(&file);
    };
    save(tmp.file("escape.itc"), "../escape", 10);
    save(tmp.file("absent.itc"), "absent", 10);
    std::ofstream(tmp.file("garbage.itc")) << "not a property list";
    struct Case {
        const char* file;
        const char* says;
    };
    RecvRun nowhere = recv({"D1", "--toc", toc, "--depot", tmp.file("none/depot")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.out.find("fanout2-recv: there is no depot directory " + tmp.file("none/depot")),
              std::string::npos)
        << nowhere.out;
    for (const Case& c : {Case{"escape.itc", "segment id \"../escape\" cannot be a file name"},
                          Case{"absent.itc", "receiving segment absent failed: the gateway refused the request (-262)"},
                          Case{"garbage.itc", "fanout2-recv: "}, Case{"none.itc", "fanout2-recv: "}}) {
        SCOPED_TRACE(c.file);
        RecvRun bad = recv({"D1", "--toc", tmp.file(c.file), "--target", tmp.file("out2")});
        EXPECT_EQ(bad.status, 1) << bad.out;
        EXPECT_NE(bad.out.find(c.says), std::string::npos) << bad.out;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.file("escape")));
}

// A gateway script: the welcome, then data blocks of the given octets.
std::vector<uint8_t> data_blocks(std::initializer_list<std::string> blocks) {
    using fanout2::test::frame;
    using fanout2::test::operator+;
    std::vector<uint8_t> script = fanout2::test::welcome();
    for (const std::string& data : blocks) {
        std::vector<uint8_t> block = {1};
        block.insert(block.end(), data.begin(), data.end());
        script = script + frame(uko::wire::kBlock, static_cast<uint32_t>(block.size()), block);
    }
    return script;
}

// A cancel or a pause after the last segment's end, where the stream's end
// was due, stops the run with its own exit status (not as a failure), the
// segment complete.
TEST_F(Recv, ACancelOrPauseAfterTheLastSegmentKeepsItsExitStatus) {
    namespace wire = uko::wire;
    using fanout2::test::frame;
    using fanout2::test::operator+;
    std::filesystem::create_directories(tmp.file("one"));
    std::ofstream(tmp.file("one/a"), std::ios::binary) << "small segment";
    for (const auto& [tag, status] : {std::pair{UKO_BLOCK_TAG_CANCEL, 3}, std::pair{UKO_BLOCK_TAG_PAUSE, 4}}) {
        SCOPED_TRACE(status);
        std::filesystem::remove_all(tmp.file("out"));
        const std::vector<uint8_t> control = {static_cast<uint8_t>(tag)};
        fanout2::test::ScriptedPeer peer(tmp.file("fake.sock"),
                                         data_blocks({"small segment"}) + frame(wire::kEnd, 0) +
                                             frame(wire::kBlock, 1, control),
                                         true);
        ::setenv("UKO_GATEWAY", tmp.file("fake.sock").c_str(), 1);
        RecvRun r =
            recv({"D1", "--from-dir", tmp.file("one"), "--target", tmp.file("out"), "--json"}, Io{.apart = true});
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_NE(r.out.find(status == 3 ? "cancelled by the gateway" : "paused by the gateway"), std::string::npos)
            << r.out;
        const auto j = nlohmann::json::parse(r.result);
        EXPECT_EQ(j["exit_status"], status);
        EXPECT_EQ(j["segments"][0]["outcome"], "received");
        EXPECT_EQ(read_file(tmp.file("out/a")), "small segment");
    }
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whatever lies where the data goes counts as received only when this tool
// completed it there for this distribution: a segment whole on disk but
// never completed, data the tool refused, files of another distribution or
// version, files and links it did not write, and a depot entry someone else
// left pending are received again (from the last octet when what lies there
// is this tool's own prefix, else from the start). A run after that finds
// everything complete: nothing is resumed or sent.
TEST_F(Recv, OnlyWhatThisToolCompletedCountsAsReceived) {
    using fanout2::test::frame;
    using fanout2::test::operator+;
    namespace wire = uko::wire;
    namespace fs = std::filesystem;
    const std::string source = "small segment";  // dist/small, 13 octets
    fs::create_directories(tmp.file("one"));
    fs::create_directories(tmp.file("old"));
    std::ofstream(tmp.file("one/small"), std::ios::binary) << source;
    std::ofstream(tmp.file("old/small"), std::ios::binary) << "SMALL SEGMENT";
    std::ofstream(tmp.file("victim"), std::ios::binary) << "not yours!!!!";
    const std::string out = tmp.file("out"), depot = tmp.file("depot");
    enum Place { target = 1, in_depot = 2 };
    const auto run = [&](const std::string& id, const std::string& version, const std::string& dir, Place place) {
        return recv({id, "--from-dir", dir, "--segment-version", version, place == target ? "--target" : "--depot",
                     place == target ? out : depot});
    };
    // A run of another gateway, serving `dir` with `options`; its exit status.
    const auto served = [&](const std::string& id, const std::string& version, const std::string& dir, Place place,
                            std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--dir", dir});
        GatewayProcess other(FANOUT2_GATEWAY, tmp.str(), options);
        ::setenv("UKO_GATEWAY", other.address().c_str(), 1);
        return run(id, version, dir, place).status;
    };
    // A gateway's script, run once by fanout2-recv, which fails.
    const auto scripted = [&](const std::vector<uint8_t>& script, Place place) {
        fanout2::test::ScriptedPeer peer(tmp.file("fake.sock"), script, true);
        ::setenv("UKO_GATEWAY", tmp.file("fake.sock").c_str(), 1);
        EXPECT_EQ(run("D1", "1", tmp.file("one"), place).status, 1);
    };
    struct Case {
        const char* name;
        int places;
        std::function<void(Place)> leave;
        int resent_from;  // where the gateway starts sending the segment again
    };
    const std::vector<Case> cases{
        {"a drop right at the segment's end", target | in_depot,
         [&](Place p) {
             EXPECT_EQ(served("D1", "1", tmp.file("one"), p, {"--drop-after", "13"}), 1);
         },
         12},
        {"one octet more than the segment holds, in a block of its own", target | in_depot,
         [&](Place p) {
             scripted(data_blocks({"SMALL SEGMENT", "x"}) + frame(wire::kEnd, 0) + frame(wire::kFinish, 0), p);
         },
         0},
        {"one octet more than the segment holds, in its last block", target | in_depot,
         [&](Place p) {
             scripted(data_blocks({"SMALL SEGMENTx"}) + frame(wire::kEnd, 0) + frame(wire::kFinish, 0), p);
         },
         0},
        {"five octets more than the segment holds", target | in_depot,
         [&](Place p) {
             scripted(data_blocks({"SMALL SEGMENT", "extra"}) + frame(wire::kEnd, 0) + frame(wire::kFinish, 0), p);
         },
         0},
        {"the segment of another distribution", target,
         [&](Place p) { EXPECT_EQ(served("D0", "1", tmp.file("old"), p), 0); }, 0},
        {"another version of the segment", target,
         [&](Place p) { EXPECT_EQ(served("D1", "0", tmp.file("old"), p), 0); }, 0},
        {"a file of the same size it did not write", target,
         [&](Place) { fanout2_test::write_file(out + "/small", "SMALL SEGMENT"); }, 0},
        {"a part it did not write", target, [&](Place) { fanout2_test::write_file(out + "/small", "small"); }, 0},
        {"a link named like the segment", target,
         [&](Place) { fs::create_symlink(tmp.file("victim"), out + "/small"); }, 0},
        {"a pending entry another writer left full", in_depot,
         [&](Place) {
             fanout2::DepotHandle d(depot);
             ASSERT_TRUE(d.add("small", "1"));
             fanout2::DataFile file = d.open_write("small", "1");
             file.write("SMALL SEGMENT", 13);
         },
         0},
    };
    for (const Case& c : cases) {
        for (Place place : {target, in_depot}) {
            if ((c.places & place) == 0) continue;
            SCOPED_TRACE(std::string(c.name) + (place == target ? ", into a target directory" : ", into the depot"));
            fs::remove_all(out);
            fs::remove_all(depot);
            fs::create_directories(out);
            c.leave(place);
            start();
            RecvRun again = run("D1", "1", tmp.file("one"), place);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_TRUE(gw->log_shows("sent segment small from " + std::to_string(c.resent_from) + " to 13"))
                << gw->log();
            if (place == target) {
                EXPECT_FALSE(fs::is_symlink(out + "/small"));
                EXPECT_EQ(read_file(out + "/small"), source);
            } else {
                fanout2::DepotHandle d(depot);
                const auto entry = d.find("small", "1");
                ASSERT_TRUE(entry.has_value());
                EXPECT_TRUE(entry->complete());
                EXPECT_EQ(read_file(entry->location), source);
            }
            EXPECT_EQ(read_file(tmp.file("victim")), "not yours!!!!");
            const int sent = occurrences(gw->log(), "sent segment small");
            RecvRun complete = run("D1", "1", tmp.file("one"), place);
            EXPECT_EQ(complete.status, 0) << complete.out;
            EXPECT_EQ(complete.out.find("resuming"), std::string::npos) << complete.out;
            EXPECT_EQ(occurrences(gw->log(), "sent segment small"), sent) << gw->log();
            gw.reset();
        }
    }
}

// After a restart of the system only the octets this tool recorded as
// flushed count (what followed may not have reached the disk); within one
// boot every octet it wrote does. The restart is played by a record that
// names another boot, over a file whose unflushed part is garbage.
TEST_F(Recv, AfterASystemRestartOnlyTheFlushedOctetsCount) {
    const auto restarted = [](std::span<const uint8_t> bytes) {
        fanout2::PropertyList record = fanout2::PropertyList::decode(bytes);
        EXPECT_EQ(record.get<int32_t>("flushed"), 100000);
        record.put("boot", "the boot before");
        record.put("flushed", 65536);
        return record.encode();
    };
    const auto spoil_after = [](const std::string& file, std::size_t at) {
        std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(static_cast<std::streamoff>(at));
        data << std::string(100000 - at, 'x');
    };
    const std::string depot = tmp.file("depot");
    for (const char* place : {"--target", "--depot"}) {
        SCOPED_TRACE(place);
        const std::vector<std::string> run = {"D1", "--from-dir", tmp.file("dist"), place,
                                              place == std::string("--target") ? tmp.file("out") : depot};
        start({"--pause-after", "100000", "--fault-sessions", "1"});
        ASSERT_EQ(recv(run).status, 4);
        if (place == std::string("--target")) {
            const std::string record = read_file(tmp.file("out/.fanout2-recv/big"));
            fanout2::replace_file(tmp.file("out/.fanout2-recv/big"),
                                  restarted(std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size())));
            spoil_after(tmp.file("out/big"), 65536);
        } else {
            fanout2::DepotHandle d(depot);
            const auto entry = d.find("big", "1");
            ASSERT_TRUE(entry.has_value());
            d.set_properties("big", "1", restarted(entry->properties));
            spoil_after(entry->location, 65536);
        }
        RecvRun again = recv(run);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find("segment big: resuming at 65536 of 3145728 octets"), std::string::npos) << again.out;
        if (place == std::string("--target")) {
            EXPECT_TRUE(same("big"));
        } else {
            fanout2::DepotHandle d(depot);
            EXPECT_TRUE(read_file(d.find("big", "1")->location) == read_file(tmp.file("dist/big")));
        }
        gw.reset();
    }
}

// A complete depot entry whose data file is no usable copy of the segment
// (here of another size) is not taken: the run fails and says which, and
// what to do.
TEST_F(Recv, ACompleteDepotEntryThatIsNoUsableCopyIsNotTaken) {
    start();
    const std::vector<std::string> to_depot = {"D1", "--from-dir", tmp.file("dist"), "--depot", tmp.file("depot")};
    ASSERT_EQ(recv(to_depot).status, 0);
    std::string location;
    {
        fanout2::DepotHandle d(tmp.file("depot"));
        location = d.find("small", "1")->location;
    }
    std::filesystem::resize_file(location, 5);
    RecvRun r = recv(to_depot);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("fanout2-recv: segment small: the depot's copy " + location +
                         " is not usable: it is not 13 octets long"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("received D1"), std::string::npos) << r.out;
}

// A table whose sizes or offsets cannot be those of a distribution, or that
// lists a segment twice, is refused before anything is received.
TEST_F(Recv, ATableThatCannotBeTrueIsRefused) {
    fanout_init();
    start();
    struct Segment {
        const char* id;
        int32_t size;
        std::optional<int32_t> offset;
    };
    struct Case {
        std::vector<Segment> segments;
        const char* says;
    };
    for (const Case& c :
         std::vector<Case>{{{{"neg", -5, {}}}, "segment neg: a size of -5 octets"},
                           {{{"small", 13, -1}}, "segment small: an offset of -1 octets"},
                           {{{"small", 13, 20}}, "segment small: an offset of 20 octets, past its size of 13"},
                           {{{"small", 13, {}}, {"small", 13, {}}}, "segment small version 1 is listed twice"}}) {
        SCOPED_TRACE(c.says);
        fanout2::TableOfContents table;
        for (const Segment& s : c.segments) {
            fanout2::SegmentRef segment = table.add(s.id, "1", 0);
            segment.properties().put(SEGMENT_SIZE_KEY, s.size);
            if (s.offset) segment.properties().put(SEGMENT_OFFSET_KEY, *s.offset);
        }
        fanout2::PropertyList file;
        file.put(JOB_TOC_KEY, table);
        file.save(tmp.file("bad.itc"));
        RecvRun r = recv({"D1", "--toc", tmp.file("bad.itc"), "--target", tmp.file("out")});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(std::string("fanout2-recv: bad table of contents: ") + c.says), std::string::npos)
            << r.out;
    }
    EXPECT_EQ(occurrences(gw->log(), "sent segment"), 0) << gw->log();
}

// The lines of a run's output: split at newlines and, on a terminal, at
// the carriage returns that redraw the progress line.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : out) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// With the gateway's table (--save-toc), every segment is held to its
// checksum. A gateway that flips one octet of a segment makes fanout2-recv
// discard it and receive it once more from its start; when the second copy
// is flipped too the run fails naming the segment, and nothing of it is
// complete: into a target directory and into the depot.
TEST_F(Recv, AFlippedOctetIsReceivedOnceMoreAndASecondOneFailsTheRun) {
    fanout_init();
    const std::string table = tmp.file("D1.itc");
    struct Case {
        const char* what;
        const char* destination;  // "--target" or "--depot"
        bool twice;               // the second copy flipped too
    };
    for (const Case& c : {Case{"target, once", "--target", false}, Case{"target, twice", "--target", true},
                          Case{"depot, once", "--depot", false}, Case{"depot, twice", "--depot", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tmp.file("out"));
        std::vector<std::string> options = {"--save-toc", table, "--corrupt", "big@1000000"};
        if (!c.twice) options.insert(options.end(), {"--corrupt-times", "1"});
        start(options);
        const std::string sent_whole = "sent segment big from 0 to 3145728";
        const int sent_before = occurrences(gw->log(), sent_whole);  // the log goes on from gateway to gateway
        const std::vector<std::string> run_args = {"D1", "--toc", table, c.destination, tmp.file("out")};
        RecvRun r = recv(run_args);
        EXPECT_NE(r.out.find("segment big: its data does not match the table's checksum; discarded"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("segment big: received again from its start"), std::string::npos) << r.out;
        // (The gateway logs a segment right after its end: wait for the line.)
        EXPECT_TRUE(fanout2::test::wait_until([&] { return occurrences(gw->log(), sent_whole) - sent_before == 2; }))
            << gw->log();
        bool big_complete = false;
        if (std::string(c.destination) == "--depot") {
            fanout2::DepotHandle depot(tmp.file("out"));
            big_complete = depot.find("big", "1")->complete();
            EXPECT_TRUE(depot.find("small", "1")->complete());
        } else {
            big_complete = same("big");
            EXPECT_TRUE(same("small"));
        }
        if (c.twice) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("fanout2-recv: segment big: its data does not match the table's checksum a second "
                                 "time; nothing of it is kept"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("received D1"), std::string::npos) << r.out;
            EXPECT_FALSE(big_complete);
            // From a sound gateway the rerun receives it whole.
            gw.reset();
            start({"--save-toc", table});
            r = recv(run_args);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("checksums verified: 1 of the 1 segment received"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(big_complete);
            EXPECT_NE(r.out.find("checksums verified: 2 of the 2 segments received"), std::string::npos) << r.out;
        }
        gw.reset();
    }
}

// A segment resumed after a dropped connection is verified whole: the
// octets it kept are read back and hashed before the rest, so one changed
// in place meanwhile is found at the end, and the segment is received again
// from its start (the gateway sends it twice) into the target and into the
// depot.
TEST_F(Recv, AResumedSegmentIsVerifiedWhole) {
    fanout_init();
    const std::string table = tmp.file("D1.itc");
    for (const char* destination : {"--target", "--depot"}) {
        SCOPED_TRACE(destination);
        std::filesystem::remove_all(tmp.file("out"));
        start({"--save-toc", table, "--drop-after", "1m", "--fault-sessions", "1"});
        const std::string rest = "sent segment big from 1048576 to 3145728",
                          whole = "sent segment big from 0 to 3145728";
        const int rest_before = occurrences(gw->log(), rest), whole_before = occurrences(gw->log(), whole);
        const std::vector<std::string> run_args = {"D1", "--toc", table, destination, tmp.file("out")};
        ASSERT_EQ(recv(run_args).status, 1);
        std::string partial = tmp.file("out/big");
        if (std::string(destination) == "--depot")
            partial = fanout2::DepotHandle(tmp.file("out")).find("big", "1")->location;
        ASSERT_EQ(std::filesystem::file_size(partial), 1u << 20);
        {
            std::fstream in_place(partial, std::ios::in | std::ios::out | std::ios::binary);
            in_place.seekg(4096);
            const char octet = static_cast<char>(in_place.get());
            in_place.seekp(4096);
            in_place.put(static_cast<char>(octet ^ 1));
        }
        RecvRun r = recv(run_args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("segment big: resuming at 1048576 of 3145728 octets"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("segment big: its data does not match the table's checksum; discarded"), std::string::npos)
            << r.out;
        EXPECT_EQ(occurrences(gw->log(), rest) - rest_before, 1) << gw->log();
        EXPECT_EQ(occurrences(gw->log(), whole) - whole_before, 1) << gw->log();
        EXPECT_TRUE(read_file(partial) == read_file(tmp.file("dist/big")));
        gw.reset();
    }
}

// A complete depot entry whose data was changed in place is no usable copy
// when the table gives the segment's checksum: the run says so.
TEST_F(Recv, ACompleteDepotEntryWhoseContentChangedIsNotTaken) {
    fanout_init();
    const std::string table = tmp.file("D1.itc");
    start({"--save-toc", table});
    const std::vector<std::string> to_depot = {"D1", "--toc", table, "--depot", tmp.file("depot")};
    ASSERT_EQ(recv(to_depot).status, 0);
    const std::string location = fanout2::DepotHandle(tmp.file("depot")).find("small", "1")->location;
    std::ofstream(location, std::ios::binary | std::ios::trunc) << "SMALL SEGMENT";  // the same 13 octets
    RecvRun r = recv(to_depot);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("fanout2-recv: segment small: the depot's copy " + location +
                         " is not usable: content that does not match its checksum"),
              std::string::npos)
        << r.out;
}

// On a pipe: plain progress lines on standard error, one at the start and
// then at most one a second, a line for each segment, and the outcome last;
// the result alone on standard output. -q: no progress at all.
TEST_F(Recv, ProgressOnStandardErrorAndTheResultOnStandardOutput) {
    start();
    RecvRun pipe = recv(args(), Io{.apart = true});
    EXPECT_EQ(pipe.status, 0) << pipe.out;
    EXPECT_EQ(pipe.result, "received D1: 2 segments, 3145741 octets\n");
    EXPECT_EQ(pipe.out.find_first_of("\r\033"), std::string::npos);
    const std::vector<std::string> lines = lines_of(pipe.out);
    ASSERT_GE(lines.size(), 4u) << pipe.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(progress:  +\d+%  [\d.]+ (B|KiB|MiB) of 3\.0 MiB  big)")))
        << lines[0];
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail[0], "segment big done");
    EXPECT_EQ(tail[1], "segment small done");
    EXPECT_TRUE(
        std::regex_match(tail[2], std::regex(R"(progress: 100%  3\.0 MiB of 3\.0 MiB  [\d.]+ [KMG]iB/s  done  small)")))
        << tail[2];

    std::filesystem::remove_all(tmp.file("out"));
    std::vector<std::string> quiet = args();
    quiet.push_back("-q");
    RecvRun q = recv(quiet, Io{.apart = true});
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.result, "received D1: 2 segments, 3145741 octets\n");
}

// The lines a terminal shows of a redrawn progress line: each redraw, from
// its carriage return and erase.
std::vector<std::string> redraws_of(const std::string& out) {
    std::vector<std::string> redraws;
    for (const std::string& l : lines_of(out))
        if (l.rfind("\033[K", 0) == 0) redraws.push_back(l.substr(3));
    return redraws;
}

// On a terminal: one line, redrawn within the terminal's width (from its
// size, else COLUMNS), a longer segment name shortened there; the share
// grows; the time left as h:mm:ss comes only once there is a rate, never on
// the first line; the last line keeps the outcome. The run takes 1.5 s.
TEST_F(Recv, ProgressFitsTheTerminal) {
    const std::string name = "a-segment-whose-name-is-longer-than-a-narrow-terminal-has-room.bin";
    std::filesystem::rename(tmp.file("dist/big"), tmp.file("dist/" + name));
    struct Case {
        unsigned short columns;
        std::string setting;  // COLUMNS
        std::size_t width;    // the longest line that fits
        bool whole;           // the line has room for the rate and the whole name
    };
    for (const Case& c : {Case{50, "", 49, false}, Case{120, "", 119, true}, Case{0, "60", 59, false}}) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, COLUMNS=" + c.setting);
        start({"--rate", "2m"});
        std::filesystem::remove_all(tmp.file("out"));
        RecvRun tty = recv(args(), Io{.terminal = true, .columns = c.columns, .env = {{"COLUMNS", c.setting}}});
        EXPECT_EQ(tty.status, 0) << tty.out;
        EXPECT_EQ(tty.out.find("progress:"), std::string::npos);
        const std::vector<std::string> redraws = redraws_of(tty.out);
        ASSERT_GE(redraws.size(), 5u) << tty.out;
        EXPECT_EQ(redraws.front().find("left"), std::string::npos) << redraws.front();
        int last = 0;
        bool estimated = false, shortened = false;
        for (const std::string& l : redraws) {
            EXPECT_LE(l.size(), c.width) << l;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, std::regex(R"(^ *(\d+)%)"))) << l;
            EXPECT_GE(std::stoi(m[1]), last) << l;
            last = std::stoi(m[1]);
            estimated |= std::regex_search(l, std::regex(R"(  \d+:\d\d:\d\d left  )"));
            shortened |= l.find("...") != std::string::npos;
            if (c.whole && l.find("left") != std::string::npos) {
                EXPECT_TRUE(
                    std::regex_match(l, std::regex(R"( *\d+%  [\d.]+ (B|KiB|MiB) of 3\.0 MiB  [\d.]+ [KM]iB/s  )"
                                                   R"(\d+:\d\d:\d\d left  ()" +
                                                   name + "|small)")))
                    << l;
            }
        }
        EXPECT_TRUE(estimated) << tty.out;
        EXPECT_EQ(shortened, !c.whole) << tty.out;
        EXPECT_EQ(last, 100);
        EXPECT_TRUE(
            std::regex_search(tty.out, std::regex(R"(100%  3\.0 MiB of 3\.0 MiB  [\d.]+ [KM]iB/s  done  small\r\n)")))
            << tty.out;
        EXPECT_NE(tty.out.find("\nreceived D1: 2 segments, 3145741 octets"), std::string::npos) << tty.out;
        EXPECT_EQ(read_file(tmp.file("dist/" + name)), read_file(tmp.file("out/" + name)));
        gw.reset();
    }

    // Interrupted: the line ends with what happened, never with "done".
    start({"--pause-after", "100000"});
    std::filesystem::remove_all(tmp.file("out"));
    RecvRun paused = recv(args(), true);
    EXPECT_EQ(paused.status, 4);
    EXPECT_TRUE(std::regex_search(paused.out, std::regex("\033"
                                                         R"(\[K  3%  97\.7 KiB of 3\.0 MiB  .*paused  a-segment)")))
        << paused.out;
    EXPECT_EQ(paused.out.find("done"), std::string::npos);
}

// --json: one object on standard output at the end, with the run's outcome
// and exit status and, per segment, its outcome, the octets this run
// received, where from, and where it began.
TEST_F(Recv, TheResultAsOneJsonObject) {
    const std::string depot = tmp.file("depot");
    const std::vector<std::string> to_depot = {"D1", "--from-dir", tmp.file("dist"), "--depot", depot, "--json"};
    const auto run = [&](const Io& io = Io{.apart = true}) {
        RecvRun r = recv(to_depot, io);
        try {
            return nlohmann::json::parse(r.result);
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << r.result << r.out;
            return nlohmann::json();
        }
    };
    const auto segment = [](const nlohmann::json& j, std::size_t i) {
        if (!j.contains("segments") || j["segments"].size() <= i) return j.dump();
        const auto& s = j["segments"][i];
        return s.value("id", "?") + " " + s.value("outcome", "?") + " " + std::to_string(s.value("octets", -1)) +
               " from " + std::to_string(s.value("from", -1)) + " " +
               (s["source"].is_null() ? "-" : s.value("source", "?"));
    };
    start({"--pause-after", "100000", "--fault-sessions", "1"});
    nlohmann::json j = run();
    EXPECT_EQ(j["distribution"], "D1");
    EXPECT_EQ(j["depot"], depot);
    EXPECT_EQ(j["outcome"], "paused");
    EXPECT_EQ(j["exit_status"], 4);
    EXPECT_EQ(segment(j, 0), "big paused 100000 from 0 gateway");
    EXPECT_EQ(segment(j, 1), "small not received 0 from 0 -");

    j = run();
    EXPECT_EQ(j["outcome"], "done");
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(segment(j, 0), "big received 3045728 from 100000 gateway");
    EXPECT_EQ(segment(j, 1), "small received 13 from 0 gateway");
    EXPECT_EQ(j["segments"][0]["size"], 3145728);

    // Served from the depot, which the endpoint configuration names.
    std::ofstream(tmp.file("uko.cfg")) << "depot_dir=" << depot << "\n";
    j = run(Io{.apart = true, .env = {{"UKO_CONFIG_FILE", tmp.file("uko.cfg")}}});
    EXPECT_EQ(j["outcome"], "done");
    EXPECT_EQ(segment(j, 0), "big complete 3145728 from 0 endpoint depot");

    // A failure: its line is in the object too.
    j = run(Io{.apart = true, .env = {{"UKO_GATEWAY", ""}}});
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["outcome"], "done") << "complete in the depot: no gateway needed";
    std::filesystem::remove_all(depot);
    j = run(Io{.apart = true, .env = {{"UKO_GATEWAY", ""}}});
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["exit_status"], 1);
    EXPECT_NE(j.value("error", "").find("set UKO_GATEWAY"), std::string::npos) << j;
    EXPECT_EQ(segment(j, 0), "big failed 0 from 0 gateway");
}

// Every failure line says what failed, why, and what to set or run; the
// library's log lines come on standard error as the tool's own, the
// endpoint depot lookup's only when the run relies on that lookup.
TEST_F(Recv, FailuresSayWhatWhyAndWhatToDo) {
    const std::vector<std::pair<std::string, std::string>> no_log = {{"UKO_LOG_FILE", ""}, {"UKO_LOG_LEVEL", "1"}};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string says;
    };
    const std::string out = tmp.file("out");
    const std::vector<Case> cases = {
        {args(),
         {{"UKO_GATEWAY", ""}},
         1,
         "fanout2-recv: receiving segment big failed: no gateway is set (-1); set UKO_GATEWAY to the gateway's Unix "
         "socket path or host:port\n"},
        {args(),
         {{"UKO_GATEWAY", tmp.file("nobody.sock")}},
         1,
         "fanout2-recv: receiving segment big failed: cannot connect to the gateway, or the handshake failed (-256); "
         "is a gateway listening on " +
             tmp.file("nobody.sock") + " (UKO_GATEWAY)?\n"},
        {{"D1", "--from-dir", tmp.file("none"), "--target", out},
         {},
         1,
         "fanout2-recv: cannot read the directory " + tmp.file("none") + " (--from-dir): No such file or directory\n"},
        {{"D1", "--from-dir", tmp.file("dist"), "--version", "2", "--target", out},
         {},
         2,
         "fanout2-recv: --version is given alone; the segments' version is --segment-version V "
         "(fanout2-recv -h shows the usage)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Io io{.env = c.env};
        io.env.insert(io.env.end(), no_log.begin(), no_log.end());
        const RecvRun r = recv(c.args, io);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Unable to locate UKO config file."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Local depot directory is not configured."), std::string::npos) << r.out;
    }
    // Every segment complete in the depot, which no configuration names:
    // the lookup's lines say why the gateway was asked after all.
    start();
    const std::vector<std::string> to_depot = {"D1", "--from-dir", tmp.file("dist"), "--depot", tmp.file("depot")};
    ASSERT_EQ(recv(to_depot).status, 0);
    const RecvRun again = recv(to_depot, Io{.env = no_log});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("fanout2-recv: fanout: Unable to locate UKO config file.\n"), std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("every segment is complete in " + tmp.file("depot") + " already"), std::string::npos);
}

}  // namespace
