// Distribution status files: where they lie, their names, the atomic save,
// loading, the finished extension, and identifiers or paths that are
// refused.
#include <fanout2/mstat.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../fileio/raises.hpp"
#include "pal/system_call.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

struct MstatFree {
    void operator()(Mstat* m) const { mstat_free(m); }
};
using MstatPtr = std::unique_ptr<Mstat, MstatFree>;

using MstatTest = StreamTest;

TEST_F(MstatTest, StatusFileLiesInTheWorkDirectoryNamedByKind) {
    for (int16_t kind : {int16_t{0}, int16_t{1}}) {
        MstatPtr m(mstat_new("D1", kind));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->status_dir), work_.file("mstat"));
        EXPECT_EQ(m->file_name, nullptr);
        ASSERT_EQ(mstat_save(m.get()), 0);
        const std::string name = kind == 0 ? "D1.fos" : "D1.ads";
        EXPECT_EQ(std::string(m->file_name), status_path(name));
        EXPECT_EQ(StatusFile(status_path(name)).text("msid"), "D1");
    }
    // Only the status files: no temporary file is left behind.
    EXPECT_EQ(names_in(work_.file("mstat")), (std::set<std::string>{"D1.fos", "D1.ads"}));
}

TEST_F(MstatTest, TemporaryDirectoryStandsInForAMissingWorkDirectory) {
    ScopedEnv no_work("UKO_WORK_DIR", std::nullopt);
    MstatPtr m(mstat_new("D1", 0));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->status_dir), tmp_.file("mstat"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("mstat")));
}

TEST_F(MstatTest, SaveKeepsAnMsidThatIsThereAndTheOldFilesMode) {
    MstatPtr m(mstat_new("D1", 0));
    properties_put_string_dup(mstat_get_properties(m.get()), "msid", "other");
    properties_put_string_dup(mstat_get_properties(m.get()), "note", "first");
    ASSERT_EQ(mstat_save(m.get()), 0);
    EXPECT_EQ(mode_of(status_path("D1.fos")), 0600u);
    ASSERT_EQ(::chmod(status_path("D1.fos").c_str(), 0644), 0);
    properties_put_string_dup(mstat_get_properties(m.get()), "note", "second");
    ASSERT_EQ(mstat_save(m.get()), 0);
    StatusFile file(status_path("D1.fos"));
    EXPECT_EQ(file.text("msid"), "other");
    EXPECT_EQ(file.text("note"), "second");
    EXPECT_EQ(mode_of(status_path("D1.fos")), 0644u);
}

TEST_F(MstatTest, FailedSaveLeavesNoTemporaryFile) {
    MstatPtr m(mstat_new("D1", 0));
    // A directory where the file should be: the rename over it fails.
    std::filesystem::create_directories(status_path("D1.fos"));
    EXPECT_TRUE(raises([&] { mstat_save(m.get()); }, {12, {status_path("D1.fos"), "21"}}));
    EXPECT_EQ(names_in(work_.file("mstat")), (std::set<std::string>{"D1.fos"}));
}

// A save that fails while it writes or closes its new file names the status
// file (message 21 or 14), not the temporary name it writes under.
TEST_F(MstatTest, AFailedWriteOrCloseNamesTheStatusFile) {
    using fanout2::pal::SystemCall;
    MstatPtr m(mstat_new("D1", 0));
    for (auto [call, key] : {std::pair{SystemCall::kWrite, 21}, std::pair{SystemCall::kClose, 14}}) {
        fanout2::pal::SystemCallFault fault(call, 1, ENOSPC);
        try {
            mstat_save(m.get());
            ADD_FAILURE() << "nothing was raised for message " << key;
        } catch (const uko::Exception& e) {
            EXPECT_EQ(e.key(), key);
            ASSERT_GE(e.arg_count(), 1);
            EXPECT_EQ(std::string(e.arg(0)), status_path("D1.fos"));
        }
        EXPECT_TRUE(fault.fired());
    }
    // The close comes after the rename: the status file is there, and no
    // temporary file.
    EXPECT_EQ(names_in(work_.file("mstat")), (std::set<std::string>{"D1.fos"}));
}

TEST_F(MstatTest, LoadReplacesTheValuesAndADamagedFileLeavesThem) {
    MstatPtr writer(mstat_new("D1", 0));
    properties_put_string_dup(mstat_get_properties(writer.get()), "x", "from file");
    ASSERT_EQ(mstat_save(writer.get()), 0);

    MstatPtr reader(mstat_new("D1", 0));
    properties_put_string_dup(mstat_get_properties(reader.get()), "y", "in memory");
    ASSERT_EQ(mstat_load(reader.get()), 0);
    Properties* props = mstat_get_properties(reader.get());
    EXPECT_STREQ(properties_get_string2(props, "x", nullptr), "from file");
    EXPECT_FALSE(properties_find(props, "y"));

    write_file(status_path("D1.fos"), std::string("\x00\x00\x00\x07garbage", 11));
    EXPECT_THROW(mstat_load(reader.get()), uko::Exception);
    EXPECT_STREQ(properties_get_string2(props, "x", nullptr), "from file");
}

TEST_F(MstatTest, DoneRenamesToTheFinishedExtension) {
    for (auto [kind, running, finished] : {std::tuple{0, "fos", "fof"}, std::tuple{1, "ads", "adf"}}) {
        MstatPtr m(mstat_new("D1", static_cast<int16_t>(kind)));
        ASSERT_EQ(mstat_save(m.get()), 0);
        mstat_done(m.get());
        EXPECT_STREQ(m->ext, finished);
        EXPECT_FALSE(exists(status_path(std::string("D1.") + running)));
        EXPECT_TRUE(exists(status_path(std::string("D1.") + finished)));
        // Done again renames onto itself; later saves go to the finished file.
        mstat_done(m.get());
        properties_put_string_dup(mstat_get_properties(m.get()), "after", "yes");
        ASSERT_EQ(mstat_save(m.get()), 0);
        EXPECT_EQ(StatusFile(status_path(std::string("D1.") + finished)).text("after"), "yes");
    }
}

TEST_F(MstatTest, DoneWithAnotherExtensionLogsAndKeepsTheFile) {
    MstatPtr m(mstat_new("D1", 0));
    ASSERT_EQ(mstat_save(m.get()), 0);
    std::memcpy(m->ext, "xyz", 4);
    LogCapture log;
    mstat_done(m.get());
    EXPECT_TRUE(log.contains("Error: Invalid pathname " + status_path("D1.fos"), 1));
    EXPECT_TRUE(exists(status_path("D1.fos")));
}

TEST_F(MstatTest, IdentifiersThatEscapeTheStatusDirectoryAreRefused) {
    for (const char* id : {"", ".", "..", "a/b", "../D1", "/etc/D1", "D1/"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(mstat_new(id, 0), nullptr);
        EXPECT_EQ(distid_get_filename(id), nullptr);
        EXPECT_EQ(find_dist_fname(work_.str().c_str(), id, "fos"), nullptr);
    }
    EXPECT_EQ(mstat_new(nullptr, 0), nullptr);
    EXPECT_EQ(distid_get_next_filename("a", "b"), nullptr);
    EXPECT_FALSE(exists(work_.file("D1.fos")));
    EXPECT_FALSE(exists(work_.file("mstat")));
}

TEST_F(MstatTest, FileNamesJoinDirectoryStemAndExtension) {
    std::unique_ptr<char, uko::MgFree> a(find_dist_fname("/w/mstat", "D1", "fos"));
    std::unique_ptr<char, uko::MgFree> b(find_dist_fname("/w/mstat/", "D1", "ads"));
    EXPECT_STREQ(a.get(), "/w/mstat/D1.fos");
    EXPECT_STREQ(b.get(), "/w/mstat/D1.ads");
}

TEST_F(MstatTest, PathsTooLongForTheirBuffersAreRefused) {
    {
        ScopedEnv long_work("UKO_WORK_DIR", "/" + std::string(1020, 'w'));
        EXPECT_TRUE(raises([] { (void)mstat_new("D1", 0); }, {140, {std::string("Cannot append mstat to the path name /") +
                                                                    std::string(1020, 'w') +
                                                                    ". A path name holds at most 1023 bytes.\n"}}));
    }
    // The status directory fits, the file does not: the save is refused.
    const std::string id(1024 - work_.file("mstat/").size() - 4, 'd');
    MstatPtr m(mstat_new(id.c_str(), 0));
    ASSERT_NE(m, nullptr);
    try {
        mstat_save(m.get());
        ADD_FAILURE() << "nothing raised";
    } catch (const uko::Exception& e) {
        EXPECT_EQ(e.key(), 140);
    }
    EXPECT_TRUE(listing(work_.file("mstat")).empty());
}

TEST_F(MstatTest, NullRecordsAreIgnored) {
    EXPECT_EQ(mstat_save(nullptr), -1);
    EXPECT_EQ(mstat_load(nullptr), -1);
    mstat_done(nullptr);
    mstat_free(nullptr);
    EXPECT_EQ(mstat_get_properties(nullptr), nullptr);
}

}  // namespace
}  // namespace fanout2_test
