// A receiver killed with SIGKILL at random moments of a distribution (a
// fanout2-recv process against a fanout2-gateway process, through the
// socket channel): after every kill what it kept is an exact prefix of
// each segment and its status file parses; the next run resumes from that
// checkpoint, and the data at the end is the distribution's, with no octet
// lost or doubled. Into a target directory and into the endpoint depot;
// some kills fall between a segment's last write and its completion, one
// always does. A full disk at every point of a run, the completion
// included, never leaves a segment reported received that is not complete.
// FANOUT2_FAULT_ROUNDS sets the number of kills per place (CI runs more).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fanout2/depot.h>
#include <fanout2/fanout2.hpp>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/util.h>
#include <uko/exception.hpp>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "gateway_process.hpp"
#include "program.hpp"
#include "scoped_env.hpp"
#include "scripted_peer.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fanout2::test::GatewayProcess;
using fanout2_test::DepotWorkDir;
using fanout2_test::positive_setting;
using fanout2_test::read_file;

int rounds() {
    const int n = positive_setting("FANOUT2_FAULT_ROUNDS");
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

// Where one place keeps a segment: the data file and whether it is
// complete there, read from outside the tool.
struct Place {
    const char* name;
    std::vector<std::string> args;  // --target DIR or --depot DIR
    std::function<std::string()> data_file;
    std::function<bool()> complete;
    uintmax_t own_pages = 0;  // what the place keeps beside its segments
};

Place target_place(const std::string& dir, const char* segment) {
    const std::string file = dir + "/" + segment, record = dir + "/.fanout2-recv/" + segment;
    // Complete: the tool's record of the file says so.
    return {"a target directory",
            {"--target", dir},
            [file] { return file; },  // NOLINT(performance-no-automatic-move): called again
            [record] {
                const std::string bytes = read_file(record);
                try {
                    return fanout2::PropertyList::decode(
                               std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                        .get<bool>("complete");
                } catch (const uko::Exception&) {
                    return false;
                }
            }};
}

Place depot_place(const std::string& dir, const char* segment) {
    const auto entry = [dir, id = std::string(segment)]() -> std::optional<fanout2::DepotEntryInfo> {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        try {
            fanout2::DepotHandle depot(dir);
            return depot.find(id, "1");
        } catch (const fanout2::DepotError&) {
            // A full disk left no room for the depot's lock record: nothing
            // in it can be complete.
            return std::nullopt;
        }
    };
    return {"the endpoint depot",
            {"--depot", dir},
            [entry] {
                const auto e = entry();
                return e ? e->location : std::string();
            },
            [entry] {
                const auto e = entry();
                return e && e->complete();
            },
            1};  // the depot's record of its lock directory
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

    // Kills receivers at random moments, then lets one finish. `place(name)`
    // tells where a segment lies and whether it is complete, `data_dir`
    // (with `dat_only`) where the data files lie; `wipe` starts the
    // distribution afresh when little is left to receive. Returns the kills
    // made.
    int kill_and_resume(const std::vector<std::string>& args, const std::function<Place(const char*)>& place,
                        const std::string& data_dir, bool dat_only, const std::function<void()>& wipe) {
        const auto kept = [&](const char* name) { return read_file(place(name).data_file()); };
        constexpr uintmax_t kBig = 700000, kTotal = 790000;
        std::mt19937 rng(static_cast<unsigned>(::getpid()));
        int kills = 0, between = 0;
        for (int round = 0; round < rounds(); ++round) {
            uintmax_t before = kept_octets(data_dir, dat_only);
            if (kTotal - before < 60000) {
                wipe();
                before = 0;
            }
            const pid_t pid = start_recv(args, tmp_.file("recv.out"));
            if (round % 3 == 0) {
                // Any moment, the start and the hand-over included.
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
            } else if (round % 3 == 2) {
                // Once a segment's data is whole: before its completion, or
                // just after.
                const uintmax_t goal = before < kBig ? kBig : kTotal;
                fanout2::test::wait_until(
                    [&] { return kept_octets(data_dir, dat_only) >= goal || ::waitpid(pid, nullptr, WNOHANG) != 0; },
                    std::chrono::seconds(10));
            } else {
                // Inside the data: once a random part of what is left came.
                const uintmax_t goal = before + std::uniform_int_distribution<uintmax_t>(1, (kTotal - before) / 2)(rng);
                fanout2::test::wait_until(
                    [&] { return kept_octets(data_dir, dat_only) >= goal || ::waitpid(pid, nullptr, WNOHANG) != 0; },
                    std::chrono::seconds(10));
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
                if (got.size() == source.size() && !place(name).complete()) ++between;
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
        for (const char* name : {"big", "mid"}) EXPECT_TRUE(place(name).complete()) << name;
        std::printf("%d receiver kills survived (%d between a segment's last write and its completion)\n", kills,
                    between);
        return kills;
    }

    fanout2_test::TempDir tmp_;
    std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(RecvKill, IntoATargetDirectory) {
    const std::string out = tmp_.file("out");
    const int kills = kill_and_resume(
        {"D1", "--from-dir", tmp_.file("dist"), "--target", out, "--mobile"},
        [&](const char* name) { return target_place(out, name); }, out, false, [&] { fs::remove_all(out); });
    EXPECT_GT(kills, 0);
    EXPECT_NE(read_file(tmp_.file("recv.out")).find("resuming at"), std::string::npos);
}

TEST_F(RecvKill, IntoTheEndpointDepot) {
    DepotWorkDir work;  // the depot's lock files lie in the working directory
    const std::string depot = work.file("depot");
    // The stream's own lookup finds the depot through the configuration.
    std::ofstream(work.file("uko.cfg")) << "depot_dir=" << depot << "\n";
    ::setenv("UKO_CONFIG_FILE", work.file("uko.cfg").c_str(), 1);
    const int kills = kill_and_resume(
        {"D1", "--from-dir", tmp_.file("dist"), "--depot", depot},
        [&](const char* name) { return depot_place(depot, name); }, depot, true, [&] { fs::remove_all(depot); });
    EXPECT_GT(kills, 0);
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

// fanout2-recv killed after it wrote every octet of a segment and before the
// gateway ended the segment (so before the completion): the segment is not
// complete, and the next run receives its last octet and its end again and
// completes it.
TEST_F(RecvKill, BetweenTheLastWriteAndTheCompletion) {
    DepotWorkDir work;
    fs::create_directories(tmp_.file("one"));
    const std::string source = read_file(tmp_.file("dist/mid"));
    fanout2_test::write_file(tmp_.file("one/mid"), source);
    std::vector<uint8_t> script = fanout2::test::welcome();
    for (std::size_t at = 0; at < source.size(); at += 8192) {
        std::vector<uint8_t> block = {1};
        block.insert(block.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                     source.begin() + static_cast<std::ptrdiff_t>(std::min(source.size(), at + 8192)));
        using fanout2::test::operator+;
        script = script + fanout2::test::frame(uko::wire::kBlock, static_cast<uint32_t>(block.size()), block);
    }
    for (const Place& place : {target_place(work.file("out"), "mid"), depot_place(work.file("depot"), "mid")}) {
        SCOPED_TRACE(place.name);
        std::vector<std::string> args = {"D1", "--from-dir", tmp_.file("one")};
        args.insert(args.end(), place.args.begin(), place.args.end());
        {
            // Every octet, and then no end of the segment.
            fanout2::test::ScriptedPeer peer(tmp_.file("fake.sock"), script, true);
            ::setenv("UKO_GATEWAY", tmp_.file("fake.sock").c_str(), 1);
            const pid_t pid = start_recv(args, tmp_.file("whole.out"));
            EXPECT_TRUE(fanout2::test::wait_until([&] {
                std::error_code ec;
                return fs::file_size(place.data_file(), ec) == source.size() && !ec;
            }));
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status));
        }
        EXPECT_FALSE(place.complete());
        ::setenv("UKO_GATEWAY", gw_->address().c_str(), 1);
        fs::remove(tmp_.file("recv.out"));
        const pid_t pid = start_recv(args, tmp_.file("recv.out"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string out = read_file(tmp_.file("recv.out"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_NE(out.find("segment mid: resuming at 89999 of 90000 octets"), std::string::npos) << out;
        EXPECT_TRUE(gw_->log_shows("sent segment mid from 89999 to 90000 (1 octet)"));
        EXPECT_EQ(read_file(place.data_file()), source);
        EXPECT_TRUE(place.complete());
    }
}

// A small file system of its own: a tmpfs mounted in a mount namespace of
// the test process, so that nothing outside sees it and it cannot outlive
// the process. Needs the right to mount (root); the test is skipped without.
class SmallDisk {
public:
    explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    static constexpr uintmax_t kPage = 4096;
    uintmax_t free_pages() const {
        struct statvfs st {};
        return ::statvfs(dir_.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.f_bavail) * st.f_frsize / kPage : 0;
    }
    // Fills the disk but for `pages` pages.
    void leave(uintmax_t pages) {
        const uintmax_t fill = free_pages() - pages;
        std::ofstream(dir_ + "/filler", std::ios::binary) << std::string(fill * kPage, 'f');
        ASSERT_EQ(free_pages(), pages);
    }
    void empty() {
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// The disk fills up at every point of a run in turn, the completion of the
// segment included (the last page): a run that fails reports no segment
// received and completes none; freed, the next run ends with the whole
// segment.
TEST_F(RecvKill, AFullDiskAtAnyPointCompletesNothing) {
    DepotWorkDir work;  // the lock files lie outside the small disk
    SmallDisk disk(work.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs CAP_SYS_ADMIN";
    fs::create_directories(tmp_.file("one"));
    const std::string source = read_file(tmp_.file("dist/mid"));
    fanout2_test::write_file(tmp_.file("one/mid"), source);
    const uintmax_t data_pages = (source.size() + SmallDisk::kPage - 1) / SmallDisk::kPage;
    int failures = 0, points = 0;
    for (const Place& place :
         {target_place(work.file("disk/out"), "mid"), depot_place(work.file("disk/depot"), "mid")}) {
        // The record (or the TOC file) and the data fill data_pages + 1
        // pages; the completion needs one more while it replaces the record.
        const uintmax_t needed = place.own_pages + data_pages + 2;
        for (uintmax_t pages = 0; pages <= needed; ++pages) {
            SCOPED_TRACE(std::string(place.name) + ", " + std::to_string(pages) + " pages free");
            disk.empty();
            disk.leave(pages);
            std::vector<std::string> args = {"D1", "--from-dir", tmp_.file("one")};
            args.insert(args.end(), place.args.begin(), place.args.end());
            const auto run = [&] {
                fs::remove(tmp_.file("recv.out"));
                const pid_t pid = start_recv(args, tmp_.file("recv.out"));
                int status = 0;
                ::waitpid(pid, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            };
            const int first = run();
            const std::string out = read_file(tmp_.file("recv.out"));
            ++points;
            if (first != 0) {
                ++failures;
                EXPECT_EQ(first, 1) << out;
                EXPECT_NE(out.find("fanout2-recv: "), std::string::npos) << out;  // says why
                EXPECT_EQ(out.find("received D1"), std::string::npos) << out;
                EXPECT_FALSE(place.complete());
                if (pages == needed - 1) {
                    // Every octet written: the completion is what failed.
                    EXPECT_EQ(fs::file_size(place.data_file()), source.size());
                }
                fs::remove(work.file("disk/filler"));
                const int again = run();
                EXPECT_EQ(again, 0) << read_file(tmp_.file("recv.out"));
            } else {
                EXPECT_GE(pages, needed) << "a run on a disk too small for it succeeded: " << out;
            }
            EXPECT_EQ(read_file(place.data_file()), source);
            EXPECT_TRUE(place.complete());
            if (HasFailure()) return;
        }
    }
    std::printf("%d full-disk points taken, %d runs failed on them and were finished by the next\n", points, failures);
}

}  // namespace
