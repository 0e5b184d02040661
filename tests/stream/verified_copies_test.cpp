// Local copies held to their segment's checksum: a copy whose content is not
// what a 32-octet checksum says is refused like a copy of the wrong size (a
// CD copy, a listed directory, the endpoint depot), with one line naming the
// file; checksums of other lengths are carried unchecked; the setting
// UKO_VERIFY_COPIES=0 turns the check off.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <fanout2/properties.h>
#include <fanout2/stream.h>

#include "depot_fixture.hpp"
#include "local_sources_support.hpp"
#include "log_capture.hpp"
#include "script_channel.hpp"

namespace fanout2_test {
namespace {

const std::string kData = "the segment's data, as the distribution holds it";

// kData with one octet changed, the same size.
std::string corrupted(std::string data) {
    data[data.size() / 2] ^= 0x20;
    return data;
}

class VerifiedCopiesTest : public ::testing::Test {
protected:
    VerifiedCopiesTest() { fanout_init(); }
    std::string dir(const std::string& name) const { return work_.file(name); }

    // A CD at dir("cd") holding segment S^1 with the given data.
    void put_on_cd(const std::string& data) {
        make_dirs(dir("cd"));
        write_description(dir("cd/s.itc"), Form::improved, "S", "1", "s.dat");
        write_bytes(dir("cd/s.dat"), data);
    }

    DepotWorkDir work_;  // the working directory: the depot's lock files lie here
    CleanSettings settings_;
    LogCapture log_;
};

TEST_F(VerifiedCopiesTest, ACdCopyIsTakenOnlyWhenItsContentMatchesA32OctetChecksum) {
    const std::string mismatch_line = "fanout: " + dir("cd/s.dat") + " does not match the checksum of segment S^1.";
    struct Case {
        const char* what;
        std::string on_cd;
        std::optional<std::string> checksum;
        const char* verify_setting;  // UKO_VERIFY_COPIES, nullptr: unset
        bool found;
    };
    const Case cases[] = {
        {"the segment's data", kData, sha256_of(kData), nullptr, true},
        {"one octet changed", corrupted(kData), sha256_of(kData), nullptr, false},
        {"one octet changed, the check set to 1", corrupted(kData), sha256_of(kData), "1", false},
        {"no checksum", corrupted(kData), std::nullopt, nullptr, true},
        {"a checksum of 16 octets is carried, not checked", corrupted(kData), std::string(16, 'x'), nullptr, true},
        {"a checksum of 33 octets", corrupted(kData), sha256_of(kData) + "x", nullptr, true},
        {"the check turned off", corrupted(kData), sha256_of(kData), "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir("cd"));
        put_on_cd(c.on_cd);
        ScopedEnv cd("UKO_CDROM", dir("cd"));
        ScopedEnv verify("UKO_VERIFY_COPIES",
                         c.verify_setting ? std::optional<std::string>(c.verify_setting) : std::nullopt);
        Table table = make_table({{"S", "1", static_cast<int32_t>(kData.size()), 0, std::nullopt, c.checksum}});
        HandStream stream(STREAM_LOCAL_CD);
        log_.clear();

        const Raised raised = raised_by([&] { net_stream_save_modified_toc(stream.get(), table.get()); });

        EXPECT_EQ(raised, c.found ? Raised{} : (Raised{182, {"S", "1"}}));
        EXPECT_EQ(cursor_text(stream.get()), c.found ? std::optional<std::string>(dir("cd/s.dat")) : std::nullopt);
        EXPECT_EQ(has_key(stream->toc, 0, SEGMENT_DATA_PATH_KEY), c.found);
        EXPECT_EQ(log_.contains(mismatch_line), !c.found);
        // net_stream_get_size holds the caller's table to the same rule.
        Table asked = make_table({{"S", "1", static_cast<int32_t>(kData.size()), 0, std::nullopt, c.checksum}});
        EXPECT_EQ(raised_by([&] { net_stream_get_size(stream.get(), asked.get()); }), raised);
    }
}

// Refused on the CD, the segment comes from the network: a network stream
// of the same table asks the gateway for all of it and takes what it sends.
TEST_F(VerifiedCopiesTest, ARefusedCdCopyLeavesTheSegmentToTheNetwork) {
    put_on_cd(corrupted(kData));
    ScopedEnv cd("UKO_CDROM", dir("cd"));
    const SegmentSpec spec{"S", "1", static_cast<int32_t>(kData.size()), 0, std::nullopt, sha256_of(kData)};
    {
        HandStream from_cd(STREAM_LOCAL_CD);
        Table table = make_table({spec});
        EXPECT_EQ(raised_by([&] { net_stream_save_modified_toc(from_cd.get(), table.get()); }),
                  (Raised{182, {"S", "1"}}));
    }
    fanout2::test::ScriptChannel channel;
    channel.push_data(kData);
    channel.push_end();
    HandStream from_network(STREAM_NETWORK);
    Table table = make_table({spec});
    net_stream_save_modified_toc(from_network.get(), table.get());
    void* block = nullptr;
    ASSERT_EQ(net_stream_read(from_network.get(), &block), static_cast<int32_t>(kData.size()));
    EXPECT_EQ(std::string(static_cast<const char*>(block), kData.size()), kData);
    net_stream_free_buffer(from_network.get(), block);
    ASSERT_EQ(channel.recv_tocs.size(), 1u);
    EXPECT_TRUE(channel.recv_tocs[0].has_value());
}

// A depot entry whose data file was changed in place (same size) is not
// used: the stream stays a network stream, tells the gateway nothing of
// that copy, and receives the segment; the intact entry still serves.
TEST_F(VerifiedCopiesTest, ACorruptedDepotEntryIsRefusedAndTheSegmentComesFromTheNetwork) {
    const std::string depot = dir("depot");
    write_bytes(dir("uko.cfg"), "depot_dir=" + depot + "\n");
    ScopedEnv config("UKO_CONFIG_FILE", dir("uko.cfg"));
    const auto locations =
        fill_depot(depot, {{"A", "1", DEPOT_ENTRY_COMPLETE, 40}, {"B", "1", DEPOT_ENTRY_COMPLETE, 50}});
    ASSERT_EQ(locations.size(), 2u);
    const std::string a = read_bytes(locations[0]), b = read_bytes(locations[1]);
    write_bytes(locations[1], corrupted(b));
    auto table_of = [&] {
        return make_table(
            {{"A", "1", 40, 0, std::nullopt, sha256_of(a)}, {"B", "1", 50, 0, std::nullopt, sha256_of(b)}});
    };

    fanout2::test::ScriptChannel channel;
    channel.push_data(b);
    channel.push_end();
    {
        HandStream stream(STREAM_NETWORK);
        Table table = table_of();
        net_stream_save_modified_toc(stream.get(), table.get());

        EXPECT_EQ(stream->type, STREAM_NETWORK);
        EXPECT_TRUE(log_.contains("fanout: " + locations[1] + " does not match the checksum of segment B^1."));
        EXPECT_FALSE(log_.contains("resetting stream type"));
        void* block = nullptr;
        ASSERT_EQ(net_stream_read(stream.get(), &block), 50);
        EXPECT_EQ(std::string(static_cast<const char*>(block), 50), b);
        net_stream_free_buffer(stream.get(), block);
        // The gateway was told A lies here and B does not.
        ASSERT_EQ(channel.recv_tocs.size(), 1u);
        ASSERT_TRUE(channel.recv_tocs[0].has_value());
        PropertiesList sent{};
        properties_decode(TC_QRV_Fanout2_PropertiesList, channel.recv_tocs[0]->data(),
                          static_cast<uint32_t>(channel.recv_tocs[0]->size()), &sent);
        EXPECT_EQ(text_of(&sent, 0, SEGMENT_DATA_PATH_KEY), locations[0]);
        EXPECT_FALSE(has_key(&sent, 1, SEGMENT_DATA_PATH_KEY));
        properties_list_delete(&sent);
    }
    // The entries it marked are complete again.
    EXPECT_EQ(depot_facts(depot, "A").state, DEPOT_ENTRY_COMPLETE);
    EXPECT_EQ(depot_facts(depot, "B").state, DEPOT_ENTRY_COMPLETE);

    // Restored, B serves again and the whole distribution comes from the depot.
    write_bytes(locations[1], b);
    HandStream stream(STREAM_NETWORK);
    Table table = table_of();
    net_stream_save_modified_toc(stream.get(), table.get());
    EXPECT_EQ(stream->type, STREAM_LOCAL_DEPOT);
}

}  // namespace
}  // namespace fanout2_test
