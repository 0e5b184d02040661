// Logging: capture, level filter, the sink file, positional rendering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <uko/log.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2_test::LogCapture;
using fanout2_test::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogSink : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("UKO_LOG_FILE", dir.file("uko.log").c_str(), 1); }
    void TearDown() override {
        ::unsetenv("UKO_LOG_FILE");
        ::unsetenv("UKO_LOG_LEVEL");
        uko_log_reconfigure();
    }
    void level(const char* l) {
        if (l) ::setenv("UKO_LOG_LEVEL", l, 1);
        else ::unsetenv("UKO_LOG_LEVEL");
        uko_log_reconfigure();
    }
    std::string file() { return slurp(dir.file("uko.log")); }
    TempDir dir;
};

TEST_F(LogSink, CaptureSeesEveryLineTheFilterPassesSome) {
    level(nullptr);  // default 1
    LogCapture cap;
    LogMsg(0, 0, 0, -1, "failure %1$s", "a");
    LogMsg(3, 0, 0, -1, "trace %1$s", "b");
    LogQ("fanout: %s %d", "q", 5);
    ASSERT_EQ(cap.lines().size(), 3u);
    EXPECT_EQ(cap.lines()[0], (LogCapture::Line{0, "failure a"}));
    EXPECT_EQ(cap.lines()[1], (LogCapture::Line{3, "trace b"}));
    EXPECT_EQ(cap.lines()[2], (LogCapture::Line{1, "fanout: q 5"}));
    std::string text = file();
    EXPECT_NE(text.find("failure a\n"), std::string::npos);
    EXPECT_NE(text.find("fanout: q 5\n"), std::string::npos);
    EXPECT_EQ(text.find("trace b"), std::string::npos);
    // Each line carries a time stamp and its level ahead of the text.
    EXPECT_EQ(text.find("failure a"), std::string("2026-01-01 00:00:00 [0] ").size());

    level("3");
    LogMsg(3, 0, 0, -1, "trace again");
    EXPECT_NE(file().find("trace again\n"), std::string::npos);
    level("-1");
    LogMsg(0, 0, 0, -1, "silenced");
    EXPECT_EQ(file().find("silenced"), std::string::npos);
    EXPECT_TRUE(cap.contains("silenced", 0));
}

// Whether a line is wanted follows the filter, and every level is wanted
// while a capture hook is installed (it sees every line).
TEST_F(LogSink, WantedFollowsTheFilterAndTheCapture) {
    level("1");
    EXPECT_EQ(uko_log_wanted(0), 1);
    EXPECT_EQ(uko_log_wanted(1), 1);
    EXPECT_EQ(uko_log_wanted(2), 0);
    level("-1");
    EXPECT_EQ(uko_log_wanted(0), 0);
    {
        LogCapture cap;
        EXPECT_EQ(uko_log_wanted(3), 1);
    }
    EXPECT_EQ(uko_log_wanted(3), 0);
}

TEST_F(LogSink, PositionalFormatsAndFinishedLines) {
    LogCapture cap;
    LogMsg(1, 0, 0, -1, "%2$s then %1$d, 100%%", -5, "two");
    // A finished text passed through one string conversion is not expanded again.
    LogMsg(1, 0, 0, -1, "%1$s", "id %1$s 50%% done\n");
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0].second, "two then -5, 100%");
    EXPECT_EQ(cap.lines()[1].second, "id %1$s 50%% done");
}

}  // namespace
