// A status file is never torn: a process that saves a mobile stream's
// progress over and over is killed with SIGKILL at random moments, and
// after every kill the file on disk parses and is one whole record (its
// values agree with each other); so does every read of it while the saves
// go on; a kill at each step of a save leaves the last whole one; a reader
// that holds an old status file keeps it as it was; an open that reaches a
// spare under its rewrite waits until it is the status file; and a load
// never takes a file its name no longer shows.
// FANOUT2_FAULT_ROUNDS sets the number of kills (CI runs more).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/types.h>
#include <uko/exception.hpp>

#include "pal/system_call.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

int rounds() {
    const int n = positive_setting("FANOUT2_FAULT_ROUNDS");
    return n > 0 ? 10 * n : 40;
}

class StatusKill : public StreamTest {
protected:
    static void SetUpTestSuite() { fanout_init(); }
};

// Saves the record of the i-th save: "c_len" and "check" always agree, and
// "pad" makes each save a few kilobytes long, of another length each time.
void save_number(Mstat* m, long i) {
    const std::string n = std::to_string(i);
    Properties* p = mstat_get_properties(m);
    properties_put_string_dup(p, "c_len", n.c_str());
    properties_put_string_dup(p, "pad", std::string(static_cast<std::size_t>(1000 + i % 3000), 'p').c_str());
    properties_put_string_dup(p, "check", ("c" + n).c_str());
    (void)mstat_save(m);
}

// The writer: saves record after record.
[[noreturn]] void save_forever() {
    Mstat* m = mstat_new("D1", 0);
    if (m == nullptr) _exit(2);
    for (long i = 1;; ++i) save_number(m, i);
}

// The number of the whole record `bytes` holds, or a failure.
::testing::AssertionResult whole_record(const std::string& bytes, long* number = nullptr) {
    Properties list{};
    try {
        properties_decode(TC_QRV_Fanout2_Properties, bytes.data(), static_cast<uint32_t>(bytes.size()), &list);
    } catch (const uko::Exception& e) {
        return ::testing::AssertionFailure() << bytes.size() << " octets that do not parse: " << e.what();
    }
    const char* c_len = properties_get_string2(&list, "c_len", nullptr);
    const char* check = properties_get_string2(&list, "check", nullptr);
    const bool agree = c_len != nullptr && check != nullptr && std::string("c") + c_len == check;
    if (agree && number != nullptr) *number = std::strtol(c_len, nullptr, 10);
    properties_delete(&list);
    if (!agree) return ::testing::AssertionFailure() << "values that do not agree";
    return ::testing::AssertionSuccess();
}

// The file's octets, read as any reader does: open, read to the end.
std::string read_whole(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    char piece[8192];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

TEST_F(StatusKill, AWriterKilledAtAnyMomentLeavesAWholeStatusFile) {
    const std::string path = status_path("D1.fos");
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    int kills = 0, leftovers = 0;
    for (int round = 0; round < rounds(); ++round) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) save_forever();
        // The first save must have been made before the kill.
        while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        ++kills;

        Properties list{};
        try {
            properties_load_without_len(&list, path.c_str());
        } catch (const uko::Exception& e) {
            ADD_FAILURE() << "torn after kill " << round << ": " << e.what();
        }
        const char* c_len = properties_get_string2(&list, "c_len", nullptr);
        const char* check = properties_get_string2(&list, "check", nullptr);
        ASSERT_TRUE(c_len != nullptr && check != nullptr) << "after kill " << round;
        EXPECT_EQ(std::string("c") + c_len, check);
        EXPECT_EQ(properties_get_string2(&list, "msid", nullptr), std::string("D1"));
        properties_delete(&list);

        // A kill between naming the new file and the rename leaves it (whole);
        // the next status record of the distribution removes it.
        const auto temporaries = [&] {
            int n = 0;
            for (const auto& e : std::filesystem::directory_iterator(work_.file("mstat")))
                n += e.path().filename().string().rfind(".D1.fos.", 0) == 0 ? 1 : 0;
            return n;
        };
        if (temporaries() > 0) {
            ++leftovers;
            mstat_free(mstat_new("D1", 0));
            EXPECT_EQ(temporaries(), 0) << "after kill " << round;
        }
    }
    std::printf("%d status writer kills survived (%d left a temporary file, removed by the next record)\n", kills,
                leftovers);
}

// Every read of the status file while another process saves it over and
// over finds one whole record, and never an older one than a read before.
TEST_F(StatusKill, EveryReadDuringTheSavesFindsAWholeRecord) {
    const std::string path = status_path("D1.fos");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) save_forever();
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    long last = 0;
    const int reads = 500 * rounds();
    for (int i = 0; i < reads && !HasFailure(); ++i) {
        long number = 0;
        EXPECT_TRUE(whole_record(read_whole(path), &number)) << "read " << i;
        EXPECT_GE(number, last) << "read " << i;
        last = number;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::printf("%d reads during %ld saves, each a whole record\n", reads, last);
}

// A writer killed at a step of a save (before its rewrite of the spare,
// between that and the exchange, before the rename of a first save) leaves
// the status file it saved before, or none; what the killed save left
// beside it is removed by the next record of the distribution, whose saves
// go on.
TEST_F(StatusKill, AKillAtAnyStepOfASaveLeavesTheLastWholeOne) {
    using fanout2::pal::SystemCall;
    const std::string path = status_path("D1.fos");
    struct Step {
        const char* what;
        SystemCall call;
        int saves_before;  // 0: the kill comes in the first save, which renames
    };
    for (const Step step : {Step{"the rewrite", SystemCall::kWrite, 2}, Step{"the exchange", SystemCall::kRename, 2},
                            Step{"the rename of a first save", SystemCall::kRename, 0}}) {
        SCOPED_TRACE(step.what);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            Mstat* m = mstat_new("D1", 0);
            for (int i = 1; i <= step.saves_before; ++i) save_number(m, i);
            fanout2::pal::kill_at_system_call(step.call, 1);
            save_number(m, 100);
            _exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        long number = 0;
        if (step.saves_before > 0) {
            EXPECT_TRUE(whole_record(read_whole(path), &number));
            EXPECT_EQ(number, step.saves_before);
        } else {
            EXPECT_FALSE(exists(path));
        }

        Mstat* next = mstat_new("D1", 0);
        EXPECT_EQ(names_in(work_.str()), std::set<std::string>{"mstat"}) << "the killed save's spare stays";
        save_number(next, 200);
        save_number(next, 201);
        EXPECT_TRUE(whole_record(read_whole(path), &number));
        EXPECT_EQ(number, 201);
        mstat_free(next);
        std::filesystem::remove(path);
    }
}

// A reader that opened the status file and reads it later finds what it
// opened, whole, however many saves came since: the file it holds is
// written no more (the saver leaves it to the reader and writes a new one).
TEST_F(StatusKill, AReaderHoldingAnOldStatusFileKeepsWhatItOpened) {
    const std::string path = status_path("D1.fos");
    Mstat* m = mstat_new("D1", 0);
    for (long i = 1; i <= 3; ++i) save_number(m, i);
    const int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    for (long i = 4; i <= 9; ++i) save_number(m, i);
    std::string bytes;
    char piece[8192];
    for (ssize_t n; (n = ::read(held, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(n));
    ::close(held);
    long number = 0;
    EXPECT_TRUE(whole_record(bytes, &number));
    EXPECT_EQ(number, 3);
    EXPECT_TRUE(whole_record(read_whole(path), &number));
    EXPECT_EQ(number, 9);
    mstat_free(m);
    EXPECT_EQ(names_in(work_.str()), std::set<std::string>{"mstat"});
}

// The names in the spares' directory of the status file D1.fos.
std::vector<std::string> spares(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("D1.fos.", 0) == 0) names.push_back(e.path().string());
    return names;
}

// A saver held between its rewrite of the spare and the exchange: an open
// of the spare (as a reader's open that found the status file's name just
// before the last exchange) waits until the spare is the status file, and
// then reads the status file's content.
TEST_F(StatusKill, AnOpenOfTheSpareUnderItsRewriteWaitsForTheExchange) {
    using fanout2::pal::SystemCall;
    const std::string path = status_path("D1.fos");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        Mstat* m = mstat_new("D1", 0);
        for (long i = 1; i <= 3; ++i) save_number(m, i);
        fanout2::pal::stop_at_system_call(SystemCall::kRename, 1);
        save_number(m, 4);
        ::pause();
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    const std::vector<std::string> spare = spares(work_.file(".mstat"));
    ASSERT_EQ(spare.size(), 1u);
    std::atomic<bool> opened{false};
    std::atomic<pid_t> reader_id{0};
    std::string seen;
    std::thread reader([&] {
        reader_id = static_cast<pid_t>(::syscall(SYS_gettid));
        const int fd = ::open(spare[0].c_str(), O_RDONLY);
        opened = true;
        if (fd < 0) return;
        char piece[8192];
        for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) seen.append(piece, static_cast<std::size_t>(n));
        ::close(fd);
    });
    // The reader is inside its open (or past it) before the saver goes on:
    // a thread that is slow to start would otherwise open the name only
    // after the exchange, when it holds the older file.
    const auto in_open = [&] {
        const pid_t id = reader_id.load();
        if (id == 0) return false;
        std::ifstream calls("/proc/self/task/" + std::to_string(id) + "/syscall");
        long number = -1;
        calls >> number;
        return number == SYS_openat;
    };
    for (int i = 0; i < 6000 && !opened.load() && !in_open(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(in_open() || opened.load()) << "the reader did not reach its open";
    // Not a measure of speed: an open that returns while the saver is held
    // before its exchange is the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened.load()) << "the spare was opened before it was the status file";
    ::kill(pid, SIGCONT);
    reader.join();
    long number = 0;
    EXPECT_TRUE(whole_record(seen, &number));
    EXPECT_EQ(number, 4);
    EXPECT_EQ(read_whole(path), seen);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A load whose open found a file that the name shows no more (here: the
// file is replaced by a new one while the loading process is held right
// after its open, and the old one is then overwritten, as a spare whose
// saver died in its rewrite) opens the name again and loads what it shows.
TEST_F(StatusKill, ALoadTakesOnlyAFileItsNameStillShows) {
    using fanout2::pal::SystemCall;
    const std::string path = status_path("D1.fos");
    Mstat* m = mstat_new("D1", 0);
    save_number(m, 1);
    mstat_free(m);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The open makes two of these calls (the name's, the file's); the
        // third is the load's own look at what it opened.
        fanout2::pal::stop_at_system_call(SystemCall::kStat, 3);
        Properties list{};
        try {
            properties_load_without_len(&list, path.c_str());
        } catch (const uko::Exception&) {
            _exit(3);
        }
        const char* c_len = properties_get_string2(&list, "c_len", nullptr);
        _exit(c_len != nullptr && std::string(c_len) == "2" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    const std::string old = path + ".old";
    ASSERT_EQ(::rename(path.c_str(), old.c_str()), 0);
    m = mstat_new("D1", 0);
    save_number(m, 2);
    mstat_free(m);
    {
        const int fd = ::open(old.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "torn", 4, 0), 4);
        ::close(fd);
    }
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove(old);
}

}  // namespace
}  // namespace fanout2_test
