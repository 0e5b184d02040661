// fanout2-recv against a fanout2-gateway process: exit codes, resumption
// after the gateway was killed, and its progress on a pipe and on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gateway_process.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2::test::GatewayProcess;
using fanout2_test::TempDir;

struct RecvRun {
    int status = -1;  // exit status
    std::string out;
};

// Runs fanout2-recv with `args`, its output on a pipe or on a terminal.
RecvRun recv(const std::vector<std::string>& args, bool terminal = false) {
    int master = -1, w = -1, r = -1;
    if (terminal) {
        EXPECT_EQ(::openpty(&master, &w, nullptr, nullptr, nullptr), 0);
        r = master;
    } else {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(w, 1);
        ::dup2(w, 2);
        std::vector<std::string> argv = {FANOUT2_RECV};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(w);
    RecvRun run;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(r, buf, sizeof buf);
        if (n <= 0) break;  // EOF, or EIO on the terminal once the child is gone
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(r);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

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
        std::ifstream a(tmp.file("dist/" + name), std::ios::binary), b(tmp.file("out/" + name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(a), {}) == std::string(std::istreambuf_iterator<char>(b), {});
    }
    TempDir tmp;
    std::unique_ptr<GatewayProcess> gw;
};

TEST_F(Recv, ExitCodesForCancelPauseAndBadArguments) {
    EXPECT_EQ(recv({"D1"}).status, 2);
    RecvRun help = recv({"-h"});
    EXPECT_EQ(help.status, 0);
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

TEST_F(Recv, ProgressOnAPipeAndOnATerminal) {
    start();
    RecvRun pipe = recv(args());
    EXPECT_EQ(pipe.status, 0);
    EXPECT_NE(pipe.out.find("segment big done\n"), std::string::npos);
    EXPECT_EQ(pipe.out.find('\r'), std::string::npos);  // plain lines only

    std::filesystem::remove_all(tmp.file("out"));
    RecvRun tty = recv(args(), true);
    EXPECT_EQ(tty.status, 0);
    EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos);  // one line, redrawn
    EXPECT_NE(tty.out.find("of 3145741 octets"), std::string::npos);
    EXPECT_NE(tty.out.find("done"), std::string::npos);
    EXPECT_EQ(tty.out.find("segment big done"), std::string::npos);
    EXPECT_TRUE(same("big"));
}

}  // namespace
