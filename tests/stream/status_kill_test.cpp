// A status file is never torn: a process that saves a mobile stream's
// progress over and over is killed with SIGKILL at random moments, and
// after every kill the file on disk parses and is one whole record (its
// values agree with each other). FANOUT2_FAULT_ROUNDS sets the number of
// kills (CI runs more).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/types.h>
#include <uko/exception.hpp>

#include "stream_support.hpp"

namespace fanout2_test {
namespace {

int rounds() {
    const char* text = std::getenv("FANOUT2_FAULT_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? 10 * n : 40;
}

class StatusKill : public StreamTest {
protected:
    static void SetUpTestSuite() { fanout_init(); }
};

// The writer: saves record after record; "c_len" and "check" always agree,
// and "pad" makes each save a few kilobytes long.
[[noreturn]] void save_forever() {
    Mstat* m = mstat_new("D1", 0);
    if (m == nullptr) _exit(2);
    for (long i = 1;; ++i) {
        const std::string n = std::to_string(i);
        Properties* p = mstat_get_properties(m);
        properties_put_string_dup(p, "c_len", n.c_str());
        properties_put_string_dup(p, "pad", std::string(static_cast<std::size_t>(1000 + i % 3000), 'p').c_str());
        properties_put_string_dup(p, "check", ("c" + n).c_str());
        (void)mstat_save(m);
    }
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

}  // namespace
}  // namespace fanout2_test
