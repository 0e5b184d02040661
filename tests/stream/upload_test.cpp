// Result upload: blocks cut at the agreed size and each acknowledged, the
// end of the upload, refusals, the block sizes the gateway may ask for, the
// window of blocks in flight, the result file of a file stream, and sending
// a file from an offset.
#include <fanout2/stream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../fileio/raises.hpp"
#include "script_channel.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

using fanout2::test::ScriptChannel;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 251);
    return s;
}

class UploadTest : public StreamTest {
protected:
    UploadTest() {
        Key key = Key::of(STREAM_NETWORK, 2, "D1");
        stream_.reset(net_stream_open(key.get()));
    }
    // (type, length) of every message sent.
    std::vector<std::pair<int32_t, int32_t>> messages() const {
        std::vector<std::pair<int32_t, int32_t>> m;
        for (const auto& s : channel_.sent) m.emplace_back(s.type, s.length);
        return m;
    }
    std::string data_sent() const {
        std::string d;
        for (const auto& s : channel_.sent)
            if (s.type == 11) d.append(s.data.begin(), s.data.end());
        return d;
    }

    ScriptChannel channel_;
    StreamPtr stream_;
};

TEST_F(UploadTest, DataIsCutIntoAcknowledgedBlocks) {
    const std::string data = pattern(40000);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(stream_->block_size, 16384);
    EXPECT_EQ(net_stream_write(stream_.get(), data.data(), 0), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), data.data(), 40000), 40000);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, 16384}, {11, 16384}}));
    EXPECT_EQ(stream_->fill, 7232);
    EXPECT_EQ(net_stream_write_end(stream_.get()), 0);
    EXPECT_EQ(messages(),
              (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, 16384}, {11, 16384}, {11, 7232}, {23, 0}}));
    EXPECT_EQ(channel_.recv_struct_types, (std::vector<int32_t>{21, 21, 21, 21}));
    EXPECT_EQ(channel_.sent[0].data, std::vector<uint8_t>(28, 0));
    for (std::size_t i = 1; i < channel_.sent.size(); ++i) EXPECT_EQ(channel_.sent[i].session, 77);
    EXPECT_EQ(data_sent(), data);
    EXPECT_EQ(stream_->write_buffer, nullptr);
    EXPECT_EQ(channel_.foreign_handles, 0);
}

TEST_F(UploadTest, AFullBlockGoesAtOnceAndEndSendsOnlyTheEnd) {
    const std::string data = pattern(16384);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), data.data(), 16384), 16384);
    EXPECT_EQ(net_stream_write_end(stream_.get()), 0);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, 16384}, {23, 0}}));
}

TEST_F(UploadTest, RefusalsEndTheUpload) {
    channel_.push_ack(-9);
    EXPECT_EQ(net_stream_write_begin(stream_.get()), -9);
    EXPECT_EQ(stream_->write_buffer, nullptr);
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), -1) << "no begin";
    EXPECT_EQ(net_stream_write_end(stream_.get()), -1);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {23, 0}}));

    channel_.sent.clear();
    channel_.push_ack(100);
    channel_.push_ack(-4);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), pattern(250).data(), 250), -4);
    // The upload has ended: what follows sends nothing and reports no success.
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), -1);
    EXPECT_EQ(net_stream_write_end(stream_.get()), -1);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, 100}, {23, 0}}));

    // A begin refused while an upload is under way ends that one too.
    channel_.sent.clear();
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), 3);
    channel_.push_ack(-9);
    EXPECT_EQ(net_stream_write_begin(stream_.get()), -9);
    EXPECT_EQ(stream_->write_buffer, nullptr);
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), -1);
    EXPECT_EQ(net_stream_write_end(stream_.get()), -1);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {20, 28}, {23, 0}}));

    // The last block's refusal is reported after the end was sent.
    channel_.sent.clear();
    channel_.push_ack(100);
    channel_.push_ack(-6);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), 3);
    EXPECT_EQ(net_stream_write_end(stream_.get()), -6);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, 3}, {23, 0}}));
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", -1), -1);
}

TEST_F(UploadTest, BlockSizeComesFromTheGatewayWithinLimits) {
    struct Case {
        int32_t reply;
        int32_t block_size;
    };
    for (const Case c : {Case{0, 16384}, Case{100, 100}, Case{300, 300}, Case{4 << 20, 1 << 20}}) {
        SCOPED_TRACE(c.reply);
        channel_.sent.clear();
        channel_.push_ack(c.reply);
        // No end in between: each begin gets a buffer of its own size.
        ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
        EXPECT_EQ(stream_->block_size, c.block_size);
        const std::string data = pattern(static_cast<std::size_t>(c.block_size) + 1);
        EXPECT_EQ(net_stream_write(stream_.get(), data.data(), static_cast<int32_t>(data.size())),
                  static_cast<int32_t>(data.size()));
        EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {11, c.block_size}}));
        EXPECT_EQ(stream_->fill, 1);
    }
}

// Where the gateway announces a window (the first word of its reply to
// 20), up to that many blocks go out before their acknowledgements are
// waited for (at most 32), and every one is waited for before the end.
TEST_F(UploadTest, BlocksGoAheadOfTheirAcknowledgementsUpToTheWindow) {
    struct Case {
        int32_t word0;
        int most_in_flight;
    };
    const std::string data = pattern(100 * 40 + 50);  // 40 blocks and a part
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{1000, 32}}) {
        SCOPED_TRACE(c.word0);
        channel_.sent.clear();
        channel_.order.clear();
        channel_.window = c.word0;
        channel_.push_ack(100);
        ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
        EXPECT_EQ(net_stream_write(stream_.get(), data.data(), 2000), 2000);
        EXPECT_EQ(net_stream_write(stream_.get(), data.data() + 2000, 2050), 2050);
        EXPECT_EQ(net_stream_write_end(stream_.get()), 0);
        ASSERT_GE(channel_.order.size(), 2u);
        EXPECT_EQ(std::vector<int32_t>(channel_.order.begin(), channel_.order.begin() + 2),
                  (std::vector<int32_t>{20, 21}));
        int in_flight = 0, most = 0;
        for (std::size_t i = 2; i < channel_.order.size(); ++i) {
            const int32_t t = channel_.order[i];
            in_flight += t == 11 ? 1 : t == 21 ? -1 : 0;
            most = std::max(most, in_flight);
            ASSERT_GE(in_flight, 0);
            if (t == 23) {
                EXPECT_EQ(in_flight, 0) << "the end before every acknowledgement";
            }
        }
        EXPECT_EQ(most, c.most_in_flight);
        EXPECT_EQ(channel_.order.back(), 23);
        EXPECT_EQ(data_sent(), data);
    }
}

// A refusal among blocks in flight ends the upload where it is found: no
// block goes out after it, the blocks still in flight are waited for, then
// 23; the first refusal is the result, of the write or of the end that
// finds it. A begin without an end before it first waits for the blocks
// that upload left in flight: their answers come before its own.
TEST_F(UploadTest, ARefusalInFlightEndsTheUploadWhereItIsFound) {
    channel_.window = 3;
    for (int32_t status : {100, 0, -4, -5}) channel_.push_ack(status);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), pattern(1000).data(), 1000), -4);
    EXPECT_EQ(channel_.order, (std::vector<int32_t>{20, 21, 11, 11, 11, 21, 11, 21, 21, 21, 23}));
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), -1);
    EXPECT_EQ(net_stream_write_end(stream_.get()), -1);

    channel_.order.clear();
    for (int32_t status : {100, -6}) channel_.push_ack(status);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), pattern(250).data(), 250), 250);
    EXPECT_EQ(net_stream_write_end(stream_.get()), -6);
    EXPECT_EQ(channel_.order, (std::vector<int32_t>{20, 21, 11, 11, 11, 21, 21, 21, 23}));

    channel_.order.clear();
    channel_.push_ack(100);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), pattern(300).data(), 300), 300);
    for (int32_t status : {0, 0, 200}) channel_.push_ack(status);
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(stream_->block_size, 200);
    EXPECT_EQ(channel_.order, (std::vector<int32_t>{20, 21, 11, 11, 11, 21, 21, 21, 20, 21}));
}

TEST_F(UploadTest, SendFileFromAnOffset) {
    const std::string data = pattern(40000);
    write_file(files_.file("r"), data);
    for (int32_t offset : {100, 0, -5}) {
        SCOPED_TRACE(offset);
        channel_.sent.clear();
        EXPECT_EQ(net_stream_send_file(stream_.get(), files_.file("r").c_str(), offset), 0);
        EXPECT_EQ(data_sent(), data.substr(static_cast<std::size_t>(std::max(offset, 0))));
        EXPECT_EQ(channel_.sent.back().type, 23);
    }
    EXPECT_TRUE(raises([&] { net_stream_send_file(stream_.get(), files_.file("none").c_str(), 0); },
                       {11, {files_.file("none")}}));
    channel_.sent.clear();
    channel_.push_ack(-2);
    EXPECT_EQ(net_stream_send_file(stream_.get(), files_.file("r").c_str(), 0), -2);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{{20, 28}, {23, 0}}));
}

TEST_F(UploadTest, CloseReleasesAnUploadInProgress) {
    ASSERT_EQ(net_stream_write_begin(stream_.get()), 0);
    EXPECT_EQ(net_stream_write(stream_.get(), "abc", 3), 3);
    net_stream_close(stream_.release());
}

class ResultFileTest : public StreamTest {
protected:
    StreamPtr open_files(const std::string& id) {
        Key key = Key::of(STREAM_FILES, 2, id + "," + files_.file("x"));
        return StreamPtr(net_stream_open(key.get()));
    }
    std::string result(const std::string& id) const { return work_.file("fanout/" + id); }
};

TEST_F(ResultFileTest, ResultGoesToAFileNamedAfterTheDistribution) {
    StreamPtr s = open_files("D1");
    const std::string data = pattern(40000);
    ASSERT_EQ(net_stream_write_begin(s.get()), 0);
    EXPECT_EQ(mode_of(result("D1")), 0400u);
    EXPECT_EQ(net_stream_write(s.get(), data.data(), 40000), 40000);
    EXPECT_EQ(net_stream_write_end(s.get()), 0);
    EXPECT_EQ(s->out_file, nullptr);
    EXPECT_EQ(read_file(result("D1")), data);
    EXPECT_EQ(mode_of(work_.file("fanout")) & 0700, 0700u);
}

TEST_F(ResultFileTest, ExistingFileOrLinkIsReplacedByANewFile) {
    std::filesystem::create_directories(work_.file("fanout"));
    write_file(files_.file("target"), "precious");
    std::filesystem::create_symlink(files_.file("target"), result("D1"));
    StreamPtr s = open_files("D1");
    ASSERT_EQ(net_stream_write_begin(s.get()), 0);
    EXPECT_EQ(net_stream_write(s.get(), "new", 3), 3);
    EXPECT_EQ(net_stream_write_end(s.get()), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(result("D1")));
    EXPECT_EQ(read_file(result("D1")), "new");
    EXPECT_EQ(read_file(files_.file("target")), "precious");

    // A second upload replaces the first result (the old file is read-only).
    ASSERT_EQ(net_stream_write_begin(s.get()), 0);
    EXPECT_EQ(net_stream_write_end(s.get()), 0);
    EXPECT_EQ(read_file(result("D1")), "");
}

TEST_F(ResultFileTest, IdentifiersThatNameNoFileAreRefused) {
    const std::vector<std::string> ids{"", ".", "..", "../D1", "sub/D1", std::string(1100, 'n')};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id.size());
        StreamPtr s = open_files(id);
        EXPECT_EQ(net_stream_write_begin(s.get()), -1);
        EXPECT_EQ(s->write_buffer, nullptr);
        EXPECT_EQ(s->out_file, nullptr);
    }
    EXPECT_EQ(names_in(work_.file("fanout")), std::set<std::string>{});
    EXPECT_EQ(names_in(work_.str()), std::set<std::string>{"fanout"});
    // A directory where the file should be cannot be replaced.
    std::filesystem::create_directories(result("D2"));
    StreamPtr s = open_files("D2");
    EXPECT_EQ(net_stream_write_begin(s.get()), -1);
}

TEST_F(ResultFileTest, CloseReleasesTheResultFile) {
    StreamPtr s = open_files("D1");
    ASSERT_EQ(net_stream_write_begin(s.get()), 0);
    EXPECT_EQ(net_stream_write(s.get(), "abc", 3), 3);
    net_stream_close(s.release());
    EXPECT_EQ(read_file(result("D1")), "") << "what was not flushed is not written";
}

}  // namespace
}  // namespace fanout2_test
