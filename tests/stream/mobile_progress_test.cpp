// Mobile endpoint progress, read back from the status file on disk: the
// write-back threshold, reaching the total, errors, pause, status and
// caller values, close, and the lines written when no file name can be
// formed.
#include <fanout2/mstat.h>
#include <fanout2/stream.h>
#include <gtest/gtest.h>
#include <uko/exception.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "stream_support.hpp"

namespace fanout2_test {
namespace {

class MobileProgressTest : public StreamTest {
protected:
    // A mobile stream (type 2 unless told) for distribution D1 with a table
    // of contents of `total` octets and counters made as the first read
    // makes them.
    StreamPtr open_mobile(int32_t total, int32_t offset = 0, uint8_t type = STREAM_NETWORK) {
        Key key = Key::of(type, 1, "D1");
        StreamPtr s(net_stream_open(key.get()));
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s->mobile, 1);
        give_toc(s.get(), {{.id = "a", .size = total - 1000, .offset = offset}, {.id = "b", .size = 1000}});
        mobile_ep_init_progress(s.get());
        return s;
    }
    std::string file() const { return status_path("D1.fos"); }
    std::optional<std::string> c_len() const { return StatusFile(file()).text("c_len"); }
};

TEST_F(MobileProgressTest, ProgressIsWrittenBackAboveTenThousandTwoHundredFortyOctets) {
    StreamPtr s = open_mobile(50000);
    for (int i = 1; i <= 10; ++i) mobile_ep_update_progress(s.get(), 1001);
    EXPECT_FALSE(exists(file())) << "10000 pending octets are not above 10240";
    mobile_ep_update_progress(s.get(), 1001);
    ASSERT_TRUE(exists(file()));
    StatusFile f(file());
    EXPECT_EQ(f.text("c_len"), "11000\n");
    EXPECT_EQ(f.text("t_len"), "50000\n");
    EXPECT_EQ(f.text("msid"), "D1");
    EXPECT_EQ(f.flag("err"), false);
    EXPECT_EQ(f.flag("close"), false);
    EXPECT_EQ(f.flag("paused"), false);
    EXPECT_EQ(s->pending, 0);
}

// The threshold itself: 10240 unreported octets stay pending, whether they
// came in one read or many; the octet that makes 10241 writes them back.
// The exported count carries a tag octet whatever the stream's type (a
// file-backed stream's own reads count their payload inside the library).
TEST_F(MobileProgressTest, TenThousandTwoHundredFortyOctetsStayPendingAndOneMoreIsWrittenBack) {
    for (const auto& [type, reads] :
         {std::pair<uint8_t, int>{STREAM_NETWORK, 1}, {STREAM_NETWORK, 10}, {STREAM_FILES, 1}, {STREAM_FILES, 10}}) {
        SCOPED_TRACE(testing::Message() << "type " << int{type} << ", " << reads << " reads");
        std::filesystem::remove(file());
        StreamPtr s = open_mobile(50000, 0, type);
        for (int i = 0; i < reads; ++i) mobile_ep_update_progress(s.get(), 10240 / reads + 1);  // payload and tag
        EXPECT_FALSE(exists(file()));
        EXPECT_EQ(s->pending, 10240);
        mobile_ep_update_progress(s.get(), 1 + 1);
        EXPECT_EQ(c_len(), "10241\n");
        EXPECT_EQ(s->pending, 0);
    }
}

TEST_F(MobileProgressTest, ReachingTheTotalWritesAtOnce) {
    StreamPtr s = open_mobile(5000, 4000);
    mobile_ep_update_progress(s.get(), 1);  // a tag and no payload
    EXPECT_FALSE(exists(file()));
    mobile_ep_update_progress(s.get(), 1000);
    EXPECT_FALSE(exists(file()));
    mobile_ep_update_progress(s.get(), 2);  // the last octet
    EXPECT_EQ(c_len(), "5000\n");
    // Counted from the checkpoint offsets: a tag alone now matches the total.
    ASSERT_EQ(std::remove(file().c_str()), 0);
    mobile_ep_update_progress(s.get(), 1);
    EXPECT_EQ(c_len(), "5000\n");
}

TEST_F(MobileProgressTest, NegativeCountMarksAnErrorAndKeepsTheCount) {
    StreamPtr s = open_mobile(50000);
    for (int i = 0; i < 11; ++i) mobile_ep_update_progress(s.get(), 1001);
    mobile_ep_update_progress(s.get(), -4);
    StatusFile f(file());
    EXPECT_EQ(f.flag("err"), true);
    EXPECT_EQ(f.text("c_len"), "11000\n");
}

TEST_F(MobileProgressTest, CountsBeforeTheCountersExistAreIgnored) {
    Key key = Key::of(STREAM_NETWORK, 1, "D1");
    StreamPtr s(net_stream_open(key.get()));
    mobile_ep_update_progress(s.get(), 20000);
    EXPECT_FALSE(exists(file()));
    EXPECT_EQ(s->pending, 0);
}

TEST_F(MobileProgressTest, CountersAreMadeOnce) {
    StreamPtr s = open_mobile(50000);
    const Int64Length* total = s->total_len;
    mobile_ep_update_progress(s.get(), 3001);
    mobile_ep_init_progress(s.get());
    mobile_ep_create_progress_done(s.get());
    EXPECT_EQ(s->total_len, total);
    EXPECT_EQ(s->pending, 3000);
}

TEST_F(MobileProgressTest, CompleteDistributionIsRecordedBeforeAnyRead) {
    Key key = Key::of(STREAM_NETWORK, 1, "D1");
    StreamPtr s(net_stream_open(key.get()));
    give_toc(s.get(), {{.id = "a", .size = 300, .offset = 300}, {.id = "b", .size = 1700, .offset = 1700}});
    mobile_ep_create_progress_done(s.get());
    StatusFile f(file());
    EXPECT_EQ(f.text("c_len"), "2000\n");
    EXPECT_EQ(f.text("t_len"), "2000\n");
}

TEST_F(MobileProgressTest, PauseStatusCallerValuesAndClose) {
    StreamPtr s = open_mobile(50000);
    mobile_ep_update_paused(s.get());
    EXPECT_EQ(StatusFile(file()).flag("paused"), true);

    net_stream_set_status(s.get(), nullptr);
    EXPECT_EQ(StatusFile(file()).flag("err"), false);
    net_stream_set_status(s.get(), "disk full");
    EXPECT_EQ(StatusFile(file()).flag("err"), true);
    EXPECT_EQ(StatusFile(file()).text("err_msg"), "disk full");

    {
        LogCapture log;
        net_stream_update_mstat(s.get(), "phase", nullptr);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_FALSE(StatusFile(file()).text("phase"));
        net_stream_update_mstat(s.get(), "phase", "install");
        EXPECT_EQ(StatusFile(file()).text("phase"), "install");
        EXPECT_EQ(log.lines(), (Lines{{1, "fanout: update mstat key=phase, value=install"}}));
    }

    net_stream_close(s.release());
    StatusFile closed(file());
    EXPECT_EQ(closed.flag("close"), true);
    EXPECT_EQ(closed.flag("paused"), true);
    EXPECT_EQ(closed.text("phase"), "install");
}

TEST_F(MobileProgressTest, StreamsThatAreNotMobileWriteNothing) {
    Key key = Key::of(STREAM_NETWORK, 2, "D1");
    StreamPtr s(net_stream_open(key.get()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mobile, 0);
    EXPECT_EQ(s->mstat, nullptr);
    net_stream_set_status(s.get(), "failed");
    net_stream_update_mstat(s.get(), "k", "v");
    net_stream_close(s.release());
    EXPECT_FALSE(exists(work_.file("mstat")));
    net_stream_set_status(nullptr, "x");
    net_stream_update_mstat(nullptr, "k", "v");
}

TEST_F(MobileProgressTest, StatusRecordThatCannotBeMadeLeavesTheStreamWithoutProgress) {
    for (uint8_t type : {STREAM_NETWORK, STREAM_FILES, STREAM_LOCAL_EP_DIR}) {
        Key key = Key::of(type, 1, "..,/segments");
        LogCapture log;
        StreamPtr s(net_stream_open(key.get()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mobile, 0);
        EXPECT_EQ(s->mstat, nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].second,
                  "fanout: No status record can be made for distribution ..; its progress is not kept.");
    }
    EXPECT_FALSE(exists(work_.file("mstat")));
}

// A status record made again replaces the first; when making it raises
// (a work directory too long for a path name), the stream holds none, and
// close neither records nor frees the first one twice.
TEST_F(MobileProgressTest, StatusRecordMadeAgainThatRaisesLeavesNone) {
    StreamPtr s = open_mobile(5000);
    {
        ScopedEnv long_work("UKO_WORK_DIR", "/" + std::string(1020, 'w'));
        EXPECT_THROW(mobile_ep_create_progress(s.get(), "D2"), uko::Exception);
    }
    EXPECT_EQ(s->mstat, nullptr);
    net_stream_close(s.release());
    EXPECT_FALSE(exists(file()));
}

// When no file name can be formed the save reports it with one of three
// lines that differ in the run of blanks before the identifier.
TEST_F(MobileProgressTest, UnsavableProgressIsLoggedWithItsOwnLine) {
    StreamPtr s = open_mobile(5000);
    mg_free(s->mstat->dist_id);
    s->mstat->dist_id = mg_strdup("a/b");
    const std::string head = "fanout: Couldn't write progress file for distribution";
    auto line = [&](int blanks) { return head + std::string(static_cast<std::size_t>(blanks), ' ') + "a/b"; };
    struct Case {
        const char* what;
        std::function<void()> call;
        int blanks;
    };
    const Case cases[] = {
        {"error count", [&] { mobile_ep_update_progress(s.get(), -1); }, 18},
        {"status", [&] { mobile_ep_update_status(s.get(), "m"); }, 18},
        {"caller value", [&] { mobile_ep_update_mstat(s.get(), "k", "v"); }, 18},
        {"progress", [&] { mobile_ep_update_progress(s.get(), 5001); }, 21},
        {"pause", [&] { mobile_ep_update_paused(s.get()); }, 14},
        {"close", [&] { mobile_ep_update_closed(s.get()); }, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        c.call();
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0], (LogCapture::Line{1, line(c.blanks)}));
    }
    LogCapture quiet;
    mobile_ep_create_progress_done(s.get());
    EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace fanout2_test
