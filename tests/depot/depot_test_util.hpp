// Helpers of the depot tests: a fixture with a fresh working directory and a
// depot in it, file helpers to read what lies on disk, and child processes.
#pragma once

#include <fanout2/depot.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "depot_fixture.hpp"
#include "log_capture.hpp"

namespace depot_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The document of a TOC file: its bytes up to the first NUL.
inline std::string read_document(const std::string &path) {
    const std::string bytes = read_file(path);
    return bytes.substr(0, bytes.find('\0'));
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The lines captured, as (level, text) pairs.
using Lines = std::vector<fanout2_test::LogCapture::Line>;

// Runs body in a child process; its result is the child's exit status.
inline pid_t spawn(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}
inline int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (bounded) until `n` processes wait on the semaphore set `id`.
inline bool await_waiters(int id, int n) {
    for (int i = 0; i < 5000; ++i) {
        if (::semctl(id, 0, GETNCNT) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A fresh working directory with a depot "store" in it; the depot is freed
// and the semaphores removed when the test ends. The bucket count starts
// from its defaults.
class DepotTest : public ::testing::Test {
protected:
    void SetUp() override {
        TableSize = 256;
        NearestPrime = 0;
        ASSERT_EQ(DepotNew(&depot_, "store", 0).code, PAL_SUCCESS);
        ASSERT_NE(depot_, nullptr);
    }
    void TearDown() override {
        if (depot_ != nullptr) {
            EXPECT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
        }
        depot_ = nullptr;
    }

    std::string dir() const { return work_.file("store"); }
    std::string path(const std::string &name) const { return dir() + "/" + name; }
    // The TOC files of the depot directory.
    std::vector<std::string> toc_files() const {
        std::vector<std::string> tocs;
        for (const auto &n : names_in(dir()))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) tocs.push_back(n);
        return tocs;
    }
    // An entry added and completed; the depot loads it again on the next lookup.
    void add_complete(const char *id, const char *version, uint32_t deadline = 0) {
        DepotEntry *e = DepotAddEntry(depot_, id, version, nullptr, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(DepotCompleteEntry(depot_, e, deadline).code, PAL_SUCCESS);
    }

    fanout2_test::DepotWorkDir work_;
    Depot *depot_ = nullptr;
};

}  // namespace depot_test
