// Method-runtime configuration calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <uko/config.h>
#include <uko/memory.h>

#include "temp_dir.hpp"

namespace {

using fanout2_test::TempDir;

// Takes ownership of the text and frees it. NULL becomes "(NULL)", so a missing value and an empty
// one compare as different.
std::string take(char* text) {
    std::string s = text ? text : "(NULL)";
    mg_free(text);
    return s;
}

// The temporary stream replaces the old content and is closed at the end of the statement, so the
// next call already finds the whole file.
void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// Both the saving and the clearing of settings go through this list. A test that sets another
// variable must add it here, or its value leaks into later tests.
constexpr const char* kSettings[] = {"UKO_WORK_DIR", "UKO_CONFIG_FILE", "UKO_DATDIR", "TMPDIR"};

// The settings as the test program found them, put back when a test ends:
// a test that leaves TMPDIR naming its removed directory would make every
// later test of the same program fail to make its temporary directory.
class SavedSettings {
public:
    // Copies each value, since the pointer from getenv may not survive a later setenv. An unset
    // variable is kept as nullopt, apart from an empty one.
    SavedSettings() {
        for (const char* name : kSettings) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // A variable that was unset is removed again rather than set to "", because the two are
    // different states of the environment.
    ~SavedSettings() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    // A copy would put the settings back a second time, at whatever moment it happened to be
    // destroyed.
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class Config : public ::testing::Test {
protected:
    // Runs after the members are built: the settings are already saved, and the directory was made
    // under the TMPDIR of the surrounding program.
    void SetUp() override {
        for (const char* v : kSettings) ::unsetenv(v);
    }
    SavedSettings saved;  // before `dir`: restored after it is removed
    TempDir dir;
};

TEST_F(Config, WorkDirAndTmpDir) {
    // Unset and empty count alike as no work directory, and both give NULL.
    EXPECT_EQ(take(sva_get_work_dir()), "(NULL)");
    ::setenv("UKO_WORK_DIR", "", 1);
    EXPECT_EQ(take(sva_get_work_dir()), "(NULL)");
    ::setenv("UKO_WORK_DIR", dir.str().c_str(), 1);
    EXPECT_EQ(take(sva_get_work_dir()), dir.str());

    // Compared in place and not passed to take(), because this result is not the caller's to free,
    // unlike that of sva_get_work_dir.
    EXPECT_STREQ(gux_tmpdir(0), "/tmp");
    ::setenv("TMPDIR", "", 1);
    EXPECT_STREQ(gux_tmpdir(0), "/tmp");
    ::setenv("TMPDIR", dir.str().c_str(), 1);
    EXPECT_EQ(std::string(gux_tmpdir(0)), dir.str());

    ::setenv("UKO_DATDIR", "/d", 1);
    EXPECT_STREQ(gux_getenv("UKO_DATDIR"), "/d");
    EXPECT_EQ(gux_getenv("UKO_NOT_SET_ANYWHERE"), nullptr);
    EXPECT_EQ(gux_getenv(nullptr), nullptr);
}

TEST_F(Config, FilespecFromSettingOrDataDirectory) {
    EXPECT_EQ(take(sva_get_config_filespec()), "(NULL)");
    ::setenv("UKO_DATDIR", dir.str().c_str(), 1);
    EXPECT_EQ(take(sva_get_config_filespec()), "(NULL)");  // no uko.cfg there
    // An empty file is enough: only its presence in the data directory decides, not what it holds.
    write(dir.file("uko.cfg"), "");
    EXPECT_EQ(take(sva_get_config_filespec()), dir.file("uko.cfg"));
    ::setenv("UKO_CONFIG_FILE", "/elsewhere/ep.cfg", 1);  // named: returned even if absent
    EXPECT_EQ(take(sva_get_config_filespec()), "/elsewhere/ep.cfg");
}

TEST_F(Config, KeyValueLines) {
    struct Case {
        const char* content;
        const char* value;  // NULL: key absent
    };
    // The rows fix these rules: blanks and a carriage return around key and value are dropped, the
    // last of several lines wins, an empty value is "" and not NULL, the key must match whole, and
    // only the first "=" splits, so "depot_dir=a=b" gives "a=b" even without a final newline.
    const Case cases[] = {
        {"depot_dir=/var/depot\n", "/var/depot"},
        {"# comment\n\n  depot_dir = /with spaces/d  \r\nother=1\n", "/with spaces/d"},
        {"depot_dir=/first\ndepot_dir=/second\n", "/second"},
        {"depot_dir=\n", ""},
        {"depot_dir_x=/no\n#depot_dir=/no\ndepot_dir\n", nullptr},
        {"", nullptr},
        {"depot_dir=a=b", "a=b"},
    };
    const sva_config_key keys = {"depot_dir", 0, 4, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(dir.file("ep.cfg"), c.content);
        char* result = nullptr;
        // The value is delivered through this address. The pointer starts as NULL in each round,
        // so a value from an earlier case cannot pass for this one.
        sva_config_request req = {&keys, 0, &result};
        // The result 1 means that the file was read, also when the key is not in it; 0 is for a
        // file that could not be read.
        EXPECT_EQ(sva_get_config_from_file(dir.file("ep.cfg").c_str(), &req), 1);
        if (c.value == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_STREQ(result, c.value);
        }
        mg_free(result);
    }
    char* result = nullptr;
    sva_config_request req = {&keys, 0, &result};
    EXPECT_EQ(sva_get_config_from_file(dir.file("missing.cfg").c_str(), &req), 0);
    EXPECT_EQ(sva_get_config_from_file(dir.str().c_str(), &req), 0);  // a directory
    EXPECT_EQ(sva_get_config_from_file(nullptr, &req), 0);
    EXPECT_EQ(result, nullptr);
}

// The configuration is read only from a regular file, opened without
// waiting (a FIFO's open waits for a writer: the child's alarm would end it),
// and of at most 1 MiB.
TEST_F(Config, OnlyARegularFileWithinItsLimitIsRead) {
    constexpr off_t kLimit = off_t{1} << 20;
    const sva_config_key keys = {"depot_dir", 0, 4, 0};
    // Tells apart a file that was refused, "not read", from one that was read without the key,
    // which gives "(NULL)".
    auto read = [&](const std::string& path) {
        char* result = nullptr;
        sva_config_request req = {&keys, 0, &result};
        const int got = sva_get_config_from_file(path.c_str(), &req);
        const std::string value = take(result);
        return got == 0 ? std::string("not read") : value;
    };
    ASSERT_EQ(::mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);
    // Empties the output buffers before the fork, so the child does not inherit a copy of
    // unwritten output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    // The open is tried in a child so that a hang cannot stop the test program. _exit leaves
    // without running the parent's cleanup, which would remove the directory still in use.
    if (child == 0) {
        ::alarm(10);
        ::_exit(read(dir.file("fifo.cfg")) == "not read" ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the open waited, the alarm would kill the child by a signal and WIFEXITED would be false;
    // exit code 1 means the FIFO was read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    for (off_t size : {kLimit, kLimit + 1, off_t{1} << 30}) {
        SCOPED_TRACE(size);
        write(dir.file("big.cfg"), "depot_dir=/d\n");
        // Grows the file with zero bytes after its one line, without writing them out. At 1048576
        // bytes the value is still found; one byte more and the file is refused.
        ASSERT_EQ(::truncate(dir.file("big.cfg").c_str(), size), 0);
        EXPECT_EQ(read(dir.file("big.cfg")), size <= kLimit ? "/d" : "not read");
    }
}

}  // namespace
