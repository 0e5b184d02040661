// The gateway channel calls: the dispatcher's rules with no channel and
// with an installed one, and the scripted channel the stream tests use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <uko/channel.h>
#include <uko/memory.h>

#include "log_capture.hpp"
#include "script_channel.hpp"

namespace {

using fanout2::test::ScriptChannel;
using fanout2_test::LogCapture;

// Gives an empty string for a count of zero or less, so the block is not read then. It copies by
// length, not up to a NUL, and leaves the block to the caller, who must still release it with
// mg_free.
std::string text_of(void* block, int32_t count) {
    return count > 0 ? std::string(static_cast<const char*>(block), static_cast<std::size_t>(count)) : std::string();
}

class NoChannel : public ::testing::Test {
protected:
    // The setting is removed as well as the table: with it present, the calls would have a gateway
    // address to go by and would not report "UKO_GATEWAY is not set". Installing NULL also gives
    // each test a fresh start for the message that polls log once.
    void SetUp() override {
        ::unsetenv("UKO_GATEWAY");
        uko_channel_install(nullptr, nullptr);
    }
};

TEST_F(NoChannel, EveryCallFailsWithOneLine) {
    // The pointer and the ack start with values no failed call may leave behind, so the checks
    // after the loop show that the calls themselves wrote NULL and -1.
    void* block = reinterpret_cast<void*>(0x1);
    uko_methstat st{};
    uko_ack ack{5, 5};
    // The calls differ in arguments and result, so each is wrapped to give an int32_t. The one
    // that returns a handle maps NULL to -1, which lets one "below zero" check serve the whole
    // table.
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"ep_fanout_recv", [&] { return ep_fanout_recv(&block, nullptr); }},
        {"ep_fanout_poll", [&] { return ep_fanout_poll(&block); }},
        {"ecp_get_ipc_handle", [&] { return ecp_get_ipc_handle() == nullptr ? -1 : 0; }},
        {"ep_session_id", [&] { return ep_session_id(); }},
        {"send_methstat", [&] { return send_methstat(nullptr, UKO_MSG_UPLOAD_BEGIN, &st); }},
        {"recv_struct", [&] { return recv_struct(nullptr, UKO_MSG_ACK, &ack); }},
        {"net_send_protected", [&] { return net_send_protected(nullptr, "x", 1, UKO_MSG_DATA, 1); }},
    };
    for (const auto& [name, call] : calls) {
        // A new capture for each call makes the count of one line belong to that call alone.
        LogCapture log;
        EXPECT_LT(call(), 0) << name;
        ASSERT_EQ(log.lines().size(), 1u) << name;
        EXPECT_TRUE(log.contains(name, 0)) << name;
        EXPECT_TRUE(log.contains("UKO_GATEWAY is not set")) << name;
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(ack.status, -1);
    LogCapture log;
    // Closing a NULL handle with no channel must be silent. It shares a capture with the repeated
    // poll below, so the check for no lines covers both.
    iom_close(nullptr);
    // A stream polls before every block: the polls after the first failed
    // one say it no more, until the channel changes.
    EXPECT_EQ(ep_fanout_poll(&block), -1);
    EXPECT_TRUE(log.lines().empty());
    // Installing NULL over NULL still counts as a change of channel: the next poll logs its line
    // again, while the failure itself was returned every time.
    uko_channel_install(nullptr, nullptr);
    EXPECT_EQ(ep_fanout_poll(&block), -1);
    EXPECT_EQ(log.lines().size(), 1u);
}

// An installed C table whose functions do what each case tells them.
struct Fake {
    int32_t result = 0;
    bool place = false;  // place a 4-octet block whatever the result
    int calls = 0;
    void** seen_block_address = nullptr;
    // What the caller's pointer held when the fake was entered; it shows whether the dispatcher
    // cleared a stale pointer before the call.
    void* block_on_entry = nullptr;
};

// Places the block independently of the result, so a case can pair a failure or an end with a
// block, or a count with none. The block comes from mg_malloc because whoever drops it, dispatcher
// or test, releases it with mg_free.
int32_t fake_recv(void* self, void** block, const QRV_Types_OctetList*) {
    auto& f = *static_cast<Fake*>(self);
    ++f.calls;
    f.block_on_entry = *block;
    if (f.place) {
        *block = mg_malloc(4);
        // Copies four octets, the tag 1 and "abc", and leaves out the literal's closing NUL.
        std::memcpy(*block, "\1abc", 4);
    }
    return f.result;
}
// Does not touch the ack, so a status seen after a failure must have been set by recv_struct
// itself.
int32_t fake_recv_struct(void* self, void*, int32_t, uko_ack*) {
    ++static_cast<Fake*>(self)->calls;
    return static_cast<Fake*>(self)->result;
}

class Installed : public ::testing::Test {
protected:
    // Only these three functions are filled in. The rest of the table stays NULL, which the test
    // of missing functions relies on, so adding one here can change what that test sees.
    void SetUp() override {
        ops.recv = &fake_recv;
        ops.poll = &fake_recv_poll;
        ops.recv_struct = &fake_recv_struct;
        uko_channel_install(&ops, &fake);
    }
    // The installed channel points at members of this fixture, so it has to be removed before they
    // are destroyed.
    void TearDown() override { uko_channel_install(nullptr, nullptr); }
    // Passes on to fake_recv without a table of contents, so receive and poll obey the same Fake
    // and one case can drive both.
    static int32_t fake_recv_poll(void* self, void** block) { return fake_recv(self, block, nullptr); }

    uko_channel_ops ops{};
    Fake fake;
};

TEST_F(Installed, BlocksFollowTheResult) {
    struct Case {
        int32_t result;
        bool place;
        // The two results differ only for a count that comes without a block: receive turns 4 into
        // -1, while poll turns it into 0, as if nothing were waiting.
        int32_t recv_gives, poll_gives;
        bool block_kept;
    };
    const Case cases[] = {
        {4, true, 4, 4, true},       // a block handed over
        {0, true, 0, 0, false},      // the end: a block left there is freed
        {-9, true, -9, -9, false},   // a failure: freed too
        {-9, false, -9, -9, false},  // a failure without a block
        {4, false, -1, 0, false},    // a count without a block: recv fails, poll finds nothing
    };
    for (const auto& c : cases) {
        fake.result = c.result;
        fake.place = c.place;
        for (bool poll : {false, true}) {
            void* block = reinterpret_cast<void*>(0x10);  // stale pointer: set to NULL before the call
            int32_t r = poll ? ep_fanout_poll(&block) : ep_fanout_recv(&block, nullptr);
            EXPECT_EQ(r, poll ? c.poll_gives : c.recv_gives) << c.result << " poll " << poll;
            EXPECT_EQ(fake.block_on_entry, nullptr);
            EXPECT_EQ(block != nullptr, c.block_kept) << c.result << " poll " << poll;
            if (block) {
                EXPECT_EQ(text_of(block, r), std::string("\1abc", 4));
            }
            // A block that was kept belongs to the caller. In the other cases the pointer is NULL
            // here, because the dispatcher has already freed what the fake placed.
            mg_free(block);
        }
    }
}

TEST_F(Installed, BadArgumentsNeverReachTheChannel) {
    LogCapture log;
    uint8_t octet = 0;
    // Claims four octets but has no buffer, so reading it by its length would follow a NULL
    // pointer.
    QRV_Types_OctetList no_octets{4, 4, nullptr};
    void* block = nullptr;
    EXPECT_EQ(ep_fanout_recv(nullptr, nullptr), -1);
    EXPECT_EQ(ep_fanout_poll(nullptr), -1);
    EXPECT_EQ(ep_fanout_recv(&block, &no_octets), -1);
    EXPECT_EQ(send_methstat(nullptr, 20, nullptr), -1);
    EXPECT_EQ(recv_struct(nullptr, 21, nullptr), -1);
    EXPECT_EQ(net_send_protected(nullptr, &octet, -1, 11, 1), -1);
    EXPECT_EQ(net_send_protected(nullptr, nullptr, 1, 11, 1), -1);
    EXPECT_EQ(fake.calls, 0);
    // Seven refused calls, one line each: a bad argument is reported and not just returned as -1.
    EXPECT_EQ(log.lines().size(), 7u);
}

TEST_F(Installed, FailedReplySetsTheStatusAndMissingFunctionsFail) {
    // Starts with a positive status, so the -5 found afterwards can only come from the failed
    // reply.
    uko_ack ack{1, 2};
    fake.result = -5;
    EXPECT_EQ(recv_struct(nullptr, 21, &ack), -5);
    EXPECT_EQ(ack.status, -5);

    LogCapture log;
    uko_methstat st{};
    EXPECT_EQ(send_methstat(nullptr, 20, &st), -1);  // not in the table
    EXPECT_EQ(ecp_get_ipc_handle(), nullptr);
    // One line for the missing send_methstat and one for the missing handle function; the NULL
    // handle is reported too.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.contains("has no send_methstat"));
    iom_close(&fake);  // no close in the table: nothing happens

    ::unsetenv("UKO_GATEWAY");
    uko_channel_install(nullptr, nullptr);
    EXPECT_EQ(ep_session_id(), -1);
    EXPECT_TRUE(log.contains("UKO_GATEWAY is not set"));
}

// The scripted channel keeps its contract.
TEST(ScriptChannelContract, HandsOutTheScriptInOrder) {
    // No install call follows: creating the object is enough for the channel calls below to reach
    // it.
    ScriptChannel ch;
    ch.push_data("abc");
    ch.push_block(7);
    ch.push_count(-4);
    ch.push_end();
    ch.push_data("");
    QRV_Types_OctetList toc{3, 3, reinterpret_cast<uint8_t*>(const_cast<char*>("TOC"))};

    void* block = nullptr;
    // The count includes the tag: one octet for the tag 1 and three for "abc".
    ASSERT_EQ(ep_fanout_recv(&block, &toc), 4);
    EXPECT_EQ(text_of(block, 4), std::string("\1abc"));
    mg_free(block);
    ASSERT_EQ(ep_fanout_recv(&block, nullptr), 1);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], 7);
    mg_free(block);
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), -4);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), 0);
    // Empty data still arrives as a block of one octet, its tag, so its count of 1 cannot be
    // confused with the 0 that marks an end.
    ASSERT_EQ(ep_fanout_recv(&block, nullptr), 1);
    mg_free(block);
    EXPECT_EQ(ch.pending(), 0u);
    EXPECT_EQ(ep_fanout_recv(&block, nullptr), 0);  // used up

    // Every receive is recorded, including the one made after the script ran out: five scripted
    // results and that one make six.
    ASSERT_EQ(ch.recv_tocs.size(), 6u);
    ASSERT_TRUE(ch.recv_tocs[0].has_value());
    EXPECT_EQ(*ch.recv_tocs[0], (std::vector<uint8_t>{'T', 'O', 'C'}));
    EXPECT_FALSE(ch.recv_tocs[1].has_value());
}

TEST(ScriptChannelContract, PollsAndUploadReplies) {
    ScriptChannel ch;
    void* block = nullptr;
    EXPECT_EQ(ep_fanout_poll(&block), 0);
    ch.push_poll(UKO_BLOCK_TAG_PAUSE);
    ch.push_poll(UKO_BLOCK_TAG_CANCEL, "why");
    ASSERT_NE(ep_fanout_poll(&block), 0);
    EXPECT_EQ(static_cast<uint8_t*>(block)[0], 3);
    mg_free(block);
    ASSERT_NE(ep_fanout_poll(&block), 0);
    EXPECT_EQ(text_of(block, 4), std::string("\2why"));
    mg_free(block);
    // The first poll, which found nothing, is counted with the two that found blocks.
    EXPECT_EQ(ch.polls, 3);

    void* h = ecp_get_ipc_handle();
    ASSERT_EQ(h, ch.handle());
    uko_methstat st{};
    uko_ack ack{};
    EXPECT_EQ(send_methstat(h, UKO_MSG_UPLOAD_BEGIN, &st), 0);
    EXPECT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    // No ack was pushed, so this is the channel's own answer to the upload's begin; its answer
    // after the data block below is 0.
    EXPECT_EQ(ack.status, 16384);
    EXPECT_EQ(net_send_protected(h, "data", 4, UKO_MSG_DATA, ep_session_id()), 0);
    EXPECT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    EXPECT_EQ(ack.status, 0);
    ch.push_ack(-12);
    EXPECT_EQ(recv_struct(h, UKO_MSG_ACK, &ack), 0);
    // The return value 0 says only that a reply arrived. The refusal is in the status, so code
    // that uploads has to look at both.
    EXPECT_EQ(ack.status, -12);
    // NULL data is accepted with a length of 0, whereas the dispatcher refuses it with a length of
    // 1.
    EXPECT_EQ(net_send_protected(h, nullptr, 0, UKO_MSG_UPLOAD_END, 77), 0);
    iom_close(h);

    ASSERT_EQ(ch.sent.size(), 3u);
    EXPECT_EQ(ch.sent[0].type, 20);
    // The record is kept as the 28 octets that were sent, all zero because st was zeroed.
    EXPECT_EQ(ch.sent[0].length, 28);
    EXPECT_EQ(ch.sent[0].data, std::vector<uint8_t>(28, 0));
    EXPECT_EQ(ch.sent[1].type, 11);
    EXPECT_EQ(ch.sent[1].data, (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
    EXPECT_EQ(ch.sent[1].session, 77);
    EXPECT_EQ(ch.sent[2].type, 23);
    EXPECT_EQ(ch.sent[2].length, 0);
    EXPECT_EQ(ch.closes, 1);
    EXPECT_EQ(ch.foreign_handles, 0);
    EXPECT_EQ(ch.recv_struct_types, (std::vector<int32_t>{21, 21, 21}));
}

}  // namespace
