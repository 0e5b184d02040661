// Distribution status files: where they lie, their names, the atomic save,
// loading, the finished extension, and identifiers or paths that are
// refused.
#include <fanout2/mstat.h>
#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Saves one value under "n" and checks that the status file holds it.
void save_n(Mstat* m, const std::string& n, const std::string& path) {
    properties_put_string_dup(mstat_get_properties(m), "n", n.c_str());
    ASSERT_EQ(mstat_save(m), 0);
    EXPECT_EQ(StatusFile(path).text("n"), n) << path;
}

// The spare that saves rewrite lies outside the status directory, which
// holds status files only, and goes with its record.
TEST_F(MstatTest, SavesLeaveOnlyTheStatusFileInItsDirectory) {
    MstatPtr m(mstat_new("D1", 0));
    for (int i = 1; i <= 4; ++i) save_n(m.get(), std::to_string(i), status_path("D1.fos"));
    EXPECT_EQ(names_in(work_.file("mstat")), std::set<std::string>{"D1.fos"});
    EXPECT_EQ(mode_of(status_path("D1.fos")), 0600u);
    m.reset();
    EXPECT_EQ(names_in(work_.str()), std::set<std::string>{"mstat"});
    EXPECT_EQ(StatusFile(status_path("D1.fos")).text("n"), "4");
}

// Where the file system cannot exchange two names, the spare is renamed
// over the status file: the save lands whole all the same, with the status
// file's mode, and the saves after it go on.
TEST_F(MstatTest, WithoutTheExchangeTheSpareIsRenamedOverTheStatusFile) {
    using fanout2::pal::SystemCall;
    for (int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(error);
        MstatPtr m(mstat_new("D1", 0));
        save_n(m.get(), "1", status_path("D1.fos"));
        save_n(m.get(), "2", status_path("D1.fos"));
        ASSERT_EQ(::chmod(status_path("D1.fos").c_str(), 0640), 0);
        {
            fanout2::pal::SystemCallFault no_exchange(SystemCall::kRename, 1, error);
            save_n(m.get(), "3", status_path("D1.fos"));
            EXPECT_TRUE(no_exchange.fired());
        }
        EXPECT_EQ(mode_of(status_path("D1.fos")), 0640u);
        for (const char* n : {"4", "5"}) save_n(m.get(), n, status_path("D1.fos"));
        EXPECT_EQ(names_in(work_.file("mstat")), std::set<std::string>{"D1.fos"});
        m.reset();
        std::filesystem::remove(status_path("D1.fos"));
    }
}

// A link planted where the status file goes is replaced, never followed:
// the status file is a new regular file of the mode of a new one, and the
// link's target keeps its bytes and its mode.
TEST_F(MstatTest, ALinkAtTheStatusFilesNameIsReplacedNotFollowed) {
    const std::string target = files_.file("target");
    write_file(target, "precious");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    std::filesystem::create_directories(work_.file("mstat"));
    std::filesystem::create_symlink(target, status_path("D1.fos"));
    MstatPtr m(mstat_new("D1", 0));
    save_n(m.get(), "1", status_path("D1.fos"));
    EXPECT_FALSE(std::filesystem::is_symlink(status_path("D1.fos")));
    EXPECT_EQ(mode_of(status_path("D1.fos")), 0600u);
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(mode_of(target), 0666u);
}

// Whatever is planted where the spare lies (the spares' directory is
// '<work>/.mstat') is never written through: the save writes a new file
// instead, and the planted thing's target keeps its bytes.
TEST_F(MstatTest, NothingPlantedAtTheSparesPlaceIsWrittenThrough) {
    const std::string victim = files_.file("victim");
    const std::string spare_dir = work_.file(".mstat");
    const std::string spare = spare_dir + "/D1.fos";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to a file", [&] { std::filesystem::create_symlink(victim, spare); }},
        {"a second name of a file", [&] { std::filesystem::create_hard_link(victim, spare); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0); }},
        {"a directory", [&] { std::filesystem::create_directories(spare + "/sub"); }},
        {"a link in place of the directory",
         [&] {
             std::filesystem::remove_all(spare_dir);
             std::filesystem::create_symlink(files_.str(), spare_dir);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(victim, "precious");
        MstatPtr m(mstat_new("D1", 0));
        std::filesystem::create_directories(spare_dir);
        ASSERT_EQ(::chmod(spare_dir.c_str(), 0700), 0);
        c.plant();
        for (const char* n : {"1", "2", "3"}) save_n(m.get(), n, status_path("D1.fos"));
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(names_in(files_.str()), std::set<std::string>{"victim"});
        EXPECT_EQ(names_in(work_.file("mstat")), std::set<std::string>{"D1.fos"});
        m.reset();
        if (std::filesystem::is_symlink(spare_dir)) std::filesystem::remove(spare_dir);
        std::filesystem::remove_all(spare_dir);
    }
}

// Two records saving one status file: each save lands whole, whoever made
// the one before it. The second record finds the spare held by the first
// and writes a new file, and the first then finds the status file replaced.
TEST_F(MstatTest, RecordsTakingTurnsEachLandTheirSaveWhole) {
    MstatPtr a(mstat_new("D1", 0)), b(mstat_new("D1", 0));
    const std::string path = status_path("D1.fos");
    for (int round = 0; round < 3; ++round) {
        save_n(a.get(), "a" + std::to_string(round), path);
        save_n(a.get(), "a" + std::to_string(round) + "'", path);
        save_n(b.get(), "b" + std::to_string(round), path);
    }
    EXPECT_EQ(names_in(work_.file("mstat")), std::set<std::string>{"D1.fos"});
}

// A save that fails while it writes or closes its file (a full disk)
// names the status file (message 21 or 14), not the name the octets went
// to. A failed write leaves the status file as it was, through a new file
// (where another record holds the spare) and through the spare; a save
// closes a file only on the first way, after its rename, so the status file
// then holds the new values.
TEST_F(MstatTest, AFailedWriteOrCloseNamesTheStatusFile) {
    using fanout2::pal::SystemCall;
    const std::string path = status_path("D1.fos");
    MstatPtr holder(mstat_new("D1", 0));
    save_n(holder.get(), "1", path);
    save_n(holder.get(), "2", path);
    MstatPtr other(mstat_new("D1", 0));
    struct Case {
        const char* what;
        Mstat* record;
        SystemCall call;
        int key;
        const char* n;     // what it saves
        const char* left;  // the status file's "n" afterwards
    };
    for (const Case c : {Case{"a write of a new file", other.get(), SystemCall::kWrite, 21, "a", "2"},
                         Case{"the close of a new file", other.get(), SystemCall::kClose, 14, "b", "b"},
                         Case{"a write through the spare", holder.get(), SystemCall::kWrite, 21, "c", "b"}}) {
        SCOPED_TRACE(c.what);
        properties_put_string_dup(mstat_get_properties(c.record), "n", c.n);
        fanout2::pal::SystemCallFault full(c.call, 1, ENOSPC);
        try {
            mstat_save(c.record);
            ADD_FAILURE() << "nothing raised";
        } catch (const uko::Exception& e) {
            EXPECT_EQ(e.key(), c.key);
            ASSERT_GE(e.arg_count(), 1);
            EXPECT_EQ(std::string(e.arg(0)), path);
        }
        EXPECT_TRUE(full.fired());
        EXPECT_EQ(StatusFile(path).text("n"), c.left);
        EXPECT_EQ(names_in(work_.file("mstat")), std::set<std::string>{"D1.fos"});
    }
    save_n(holder.get(), "4", path);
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
        EXPECT_TRUE(raises([] { (void)mstat_new("D1", 0); },
                           {140,
                            {std::string("Cannot append mstat to the path name /") + std::string(1020, 'w') +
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
