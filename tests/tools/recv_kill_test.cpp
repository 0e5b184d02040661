// A receiver killed with SIGKILL at random moments of a distribution (a
// fanout2-recv process against a fanout2-gateway process, through the
// socket channel): after every kill what it kept is an exact prefix of
// each segment and its status file parses; the next run resumes from that
// checkpoint, and the data at the end is the distribution's, with no octet
// lost or doubled. Into a target directory and into the endpoint depot.
// FANOUT2_FAULT_ROUNDS sets the number of kills per place (CI runs more).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fanout2/depot.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/util.h>
#include <uko/exception.hpp>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "gateway_process.hpp"
#include "program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::test::GatewayProcess;
using fanout2_test::DepotWorkDir;
using fanout2_test::read_file;

int rounds() {
    const char* text = std::getenv("FANOUT2_FAULT_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}

// Starts fanout2-recv with `args`, its output to a file; its pid.
pid_t start_recv(const std::vector<std::string>& args, const std::string& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        fanout2_test::exec_program(FANOUT2_RECV, args);
    }
    return pid;
}

class RecvKill : public ::testing::Test {
protected:
    void SetUp() override {
        fanout_init();
        fs::create_directories(tmp_.file("dist"));
        std::mt19937 rng(11);
        for (auto [name, size] : {std::pair{"big", 700000}, std::pair{"mid", 90000}}) {
            std::string data(static_cast<std::size_t>(size), '\0');
            for (auto& c : data) c = static_cast<char>(rng());
            std::ofstream(tmp_.file(std::string("dist/") + name), std::ios::binary) << data;
        }
        ::setenv("UKO_LOG_FILE", tmp_.file("endpoint.log").c_str(), 1);
        ::setenv("UKO_WORK_DIR", tmp_.str().c_str(), 1);
        ::unsetenv("UKO_CONFIG_FILE");
        ::unsetenv("UKO_DATDIR");
        // Slow enough that a kill falls inside a segment.
        gw_ = std::make_unique<GatewayProcess>(FANOUT2_GATEWAY, tmp_.str(),
                                               std::vector<std::string>{"--dir", tmp_.file("dist"), "--rate", "4m",
                                                                        "--block-size", "8k"});
        ::setenv("UKO_GATEWAY", gw_->address().c_str(), 1);
    }
    void TearDown() override {
        gw_.reset();
        for (const char* name : {"UKO_LOG_FILE", "UKO_WORK_DIR", "UKO_GATEWAY", "UKO_CONFIG_FILE"}) ::unsetenv(name);
    }

    // The status file, when there is one, parses.
    void expect_status_parses() const {
        for (const char* name : {"mstat/D1.fos", "mstat/D1.fof"}) {
            const std::string path = tmp_.file(name);
            if (!fs::exists(path)) continue;
            Properties list{};
            try {
                properties_load_without_len(&list, path.c_str());
            } catch (const uko::Exception& e) {
                ADD_FAILURE() << name << " is torn: " << e.what();
            }
            properties_delete(&list);
        }
    }

    // Octets kept in the data files of `dir` (files named *.dat only, when
    // `dat_only`).
    static uintmax_t kept_octets(const std::string& dir, bool dat_only) {
        uintmax_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (dat_only && e.path().extension() != ".dat") continue;
            n += e.is_regular_file(ec) ? e.file_size(ec) : 0;
        }
        return n;
    }

    // Kills receivers at random moments, then lets one finish. `kept(name)`
    // is what lies on disk for a segment, `data_dir` (with `dat_only`) where
    // it lies; `wipe` starts the distribution afresh when little is left
    // to receive. Returns the kills made.
    int kill_and_resume(const std::vector<std::string>& args, const std::function<std::string(const char*)>& kept,
                        const std::string& data_dir, bool dat_only, const std::function<void()>& wipe) {
        constexpr uintmax_t kTotal = 790000;
        std::mt19937 rng(static_cast<unsigned>(::getpid()));
        int kills = 0;
        for (int round = 0; round < rounds(); ++round) {
            uintmax_t before = kept_octets(data_dir, dat_only);
            if (kTotal - before < 60000) {
                wipe();
                before = 0;
            }
            const pid_t pid = start_recv(args, tmp_.file("recv.out"));
            if (round % 2 == 0) {
                // Any moment, the start and the hand-over included.
                std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
            } else {
                // Inside the data: once a random part of what is left came.
                const uintmax_t goal =
                    before + std::uniform_int_distribution<uintmax_t>(1, (kTotal - before) / 2)(rng);
                fanout2::test::wait_until([&] {
                    return kept_octets(data_dir, dat_only) >= goal || ::waitpid(pid, nullptr, WNOHANG) != 0;
                }, std::chrono::seconds(10));
            }
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFSIGNALED(status)) ++kills;
            for (const char* name : {"big", "mid"}) {
                const std::string source = read_file(tmp_.file(std::string("dist/") + name));
                const std::string got = kept(name);
                EXPECT_LE(got.size(), source.size()) << name;
                EXPECT_EQ(got, source.substr(0, got.size())) << name << ": not a prefix after kill " << round;
            }
            expect_status_parses();
            if (HasFailure()) return kills;
        }
        const pid_t pid = start_recv(args, tmp_.file("recv.out"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(tmp_.file("recv.out"));
        for (const char* name : {"big", "mid"})
            EXPECT_EQ(kept(name), read_file(tmp_.file(std::string("dist/") + name))) << name;
        expect_status_parses();
        std::printf("%d receiver kills survived\n", kills);
        return kills;
    }

    fanout2_test::TempDir tmp_;
    std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(RecvKill, IntoATargetDirectory) {
    const std::string out = tmp_.file("out");
    const int kills = kill_and_resume({"D1", "--from-dir", tmp_.file("dist"), "--target", out, "--mobile"},
                                      [&](const char* name) { return read_file(out + "/" + name); }, out, false,
                                      [&] { fs::remove_all(out); });
    EXPECT_GT(kills, 0);
    EXPECT_NE(read_file(tmp_.file("recv.out")).find("resuming at"), std::string::npos);
}

TEST_F(RecvKill, IntoTheEndpointDepot) {
    DepotWorkDir work;  // the depot's lock files lie in the working directory
    const std::string depot = work.file("depot");
    // The stream's own lookup finds the depot through the configuration.
    std::ofstream(work.file("uko.cfg")) << "depot_dir=" << depot << "\n";
    ::setenv("UKO_CONFIG_FILE", work.file("uko.cfg").c_str(), 1);
    const auto kept = [&](const char* name) -> std::string {
        Depot* d = nullptr;
        if (DepotNew(&d, depot.c_str(), 0).code != PAL_SUCCESS) return {};
        std::string data;
        if (DepotEntry* e = DepotGetEntry(d, name, "1")) data = read_file(e->location);
        (void)DepotFree(d);
        return data;
    };
    const int kills = kill_and_resume({"D1", "--from-dir", tmp_.file("dist"), "--depot", depot}, kept, depot, true,
                                      [&] { fs::remove_all(depot); });
    EXPECT_GT(kills, 0);
    for (const char* name : {"big", "mid"}) {
        Depot* d = nullptr;
        ASSERT_EQ(DepotNew(&d, depot.c_str(), 0).code, PAL_SUCCESS);
        DepotEntry* e = DepotGetEntry(d, name, "1");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->state, DEPOT_ENTRY_COMPLETE) << name;
        (void)DepotFree(d);
    }
    // Readers of the depot-served distribution killed at any moment: the
    // segments they marked in use serve the next one all the same.
    std::mt19937 rng(5);
    const std::vector<std::string> args{"D1", "--from-dir", tmp_.file("dist"), "--depot", depot};
    int reader_kills = 0;
    for (int round = 0; round < rounds(); ++round) {
        const pid_t pid = start_recv(args, tmp_.file("recv.out"));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
        ::kill(pid, SIGKILL);
        int killed = 0;
        ::waitpid(pid, &killed, 0);
        reader_kills += WIFSIGNALED(killed) ? 1 : 0;
    }
    std::printf("%d depot reader kills survived\n", reader_kills);
    fs::remove(tmp_.file("recv.out"));
    const pid_t pid = start_recv(args, tmp_.file("recv.out"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(read_file(tmp_.file("recv.out")).find("served from the endpoint depot"), std::string::npos)
        << read_file(tmp_.file("recv.out"));
}

}  // namespace
