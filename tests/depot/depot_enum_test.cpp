// Enumeration of a depot directory and the two purges, checked against the
// files on disk.
#include <fanout2/depot.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_semaphore.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <uko/log.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"

namespace {

using namespace fanout2_test;

class DepotEnumTest : public DepotTest {
protected:
    // Every entry one enumerator gives, keyed by identifier.
    std::map<std::string, DepotEntry*> enumerate_all() {
        std::map<std::string, DepotEntry*> got;
        DepotEnum* en = nullptr;
        EXPECT_EQ(DepotEnumNew(depot_, &en).code, PAL_SUCCESS);
        if (en == nullptr) return got;
        while (DepotEntry* e = DepotEntryEnumNextElement(en)) got[e->id] = e;
        EXPECT_EQ(DepotEntryEnumDelete(en).code, PAL_SUCCESS);
        return got;
    }
    bool loaded(const char* id, const char* version) { return DepotFindEntryIndex(depot_, id, version) >= 0; }
    // An enumerator refused with a system error of `native`: none is handed out.
    void expect_enumerator_refused(int native) {
        DepotEnum* en = reinterpret_cast<DepotEnum*>(&en);
        const PalError e = DepotEnumNew(depot_, &en);
        EXPECT_EQ(e.code, PAL_SYSTEM_ERROR);
        EXPECT_EQ(e.nativeError, native);
        EXPECT_EQ(en, nullptr);
    }
};

TEST_F(DepotEnumTest, EmptyDirectoryGivesNothingAndPurgesSucceed) {
    EXPECT_TRUE(enumerate_all().empty());
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    EXPECT_EQ(DepotPurgeExpiredEntries(depot_).code, PAL_SUCCESS);
    expect_locks_free();
}

// Every TOC file of the depot's form, of any bucket, is read; other names
// are passed over; each entry carries its document's values and the path it
// was read from, its location is its own data file (whatever directory the
// document names), it is listed in the handle, and outlives the enumerator.
TEST_F(DepotEnumTest, GivesEveryTocFileOfAnyBucket) {
    segment("00000164.0", {"S1", "2", 1, 1, 7, 4294967295u, "", "YWJj"});
    segment("00000003.1", {"S%d", "v", 0, 0, 0, 100, "/where/the/depot/was/00000003.1.dat", ""}, -1);
    for (const char* odd : {"00000099xml", "0000009.0.xml", "00000099.01.xml", "00000099.-1.xml", "zzzz.xml"})
        write_file(path(odd), toc_document({"odd", "1", 3, 2, -5, 0, "store/odd.dat", ""}));
    write_file(path("00000164.0.xml.bak"), toc_document({"bak", "1"}));
    write_file(path("notes.txt"), toc_document({"txt", "1"}));
    write_file(path("xml"), toc_document({"short", "1"}));

    LogCapture log;
    const auto got = enumerate_all();
    ASSERT_EQ(got.size(), 2u);
    const DepotEntry* s1 = got.at("S1");
    EXPECT_STREQ(s1->version, "2");
    EXPECT_EQ(s1->referenceCount, 1);
    EXPECT_EQ(s1->state, 1);
    EXPECT_EQ(s1->checksum, 7);
    EXPECT_EQ(s1->deadline, 4294967295u);
    EXPECT_STREQ(s1->location, "store/00000164.0.dat");
    EXPECT_STREQ(s1->tocPath, "store/00000164.0.xml");
    ASSERT_EQ(s1->propertiesLength, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s1->properties), 3), "abc");

    const DepotEntry* pct = got.at("S%d");
    EXPECT_EQ(pct->state, 0);
    EXPECT_EQ(pct->deadline, 100u);
    EXPECT_STREQ(pct->location, "store/00000003.1.dat");
    EXPECT_EQ(pct->properties, nullptr);
    EXPECT_TRUE(log.contains("DepotEntryEnumNextElement skipping zzzz.xml: not a TOC file name of the depot", 1));

    EXPECT_TRUE(loaded("S1", "2"));
    EXPECT_TRUE(loaded("S%d", "v"));
    EXPECT_FALSE(loaded("odd", "1"));
    expect_locks_free();
}

// A second walk loads second objects; the newest is the one found first.
TEST_F(DepotEnumTest, SecondWalkLoadsNewerObjects) {
    segment("00000164.0", {"S1", "2", 1});
    const DepotEntry* first = enumerate_all().at("S1");
    const DepotEntry* second = enumerate_all().at("S1");
    ASSERT_NE(first, second);
    EXPECT_EQ(PalList1Access(&depot_->entries, DepotFindEntryIndex(depot_, "S1", "2")), second);
}

TEST_F(DepotEnumTest, DocumentMissingAnElementIsSkippedWithItsLine) {
    std::string broken = toc_document({"B", "1"});
    broken.erase(broken.find("<checksum>"), std::string("<checksum>0</checksum>").size());
    write_file(path("00000001.0.xml"), broken);
    segment("00000002.0", {"G", "1"});

    LogCapture log;
    const auto got = enumerate_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.count("G"), 1u);
    EXPECT_TRUE(log.contains("DepotEntryEnumNextElement null returned by DepotEntryNewFromToc", 1));
}

// Names the walk cannot read or use are skipped with a line, and the walk
// goes on: a directory named like a TOC file (once it made the listing show
// nothing), a FIFO (once it hung every later operation), a link, a file too
// large to be a document (a sparse one of 1 GiB once took that much memory
// on every listing), and a document whose location names a file of its own
// (once served and removed).
TEST_F(DepotEnumTest, NamesThatCannotBeReadAreSkipped) {
    segment("00000001.0", {"A", "1"});
    segment("00000003.0", {"C", "1"});
    std::filesystem::create_directory(path("00000004.0.xml"));
    ASSERT_EQ(::mkfifo(path("00000005.0.xml").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("00000001.0.xml", path("00000006.0.xml").c_str()), 0);
    {
        std::ofstream big(path("00000007.0.xml"));
        big << toc_document({"big", "1", 0, 1, 0, 0, "store/00000007.0.dat"});
    }
    std::filesystem::resize_file(path("00000007.0.xml"), std::uintmax_t{1} << 30);
    segment("00000008.0", {"planted", "1", 0, 1, 0, 0, "/etc/passwd"}, -1);
    write_file(path("zzzz.xml"), "");

    LogCapture log;
    std::set<std::string> seen;
    for (const auto& [id, e] : enumerate_all()) seen.insert(id);
    EXPECT_EQ(seen, (std::set<std::string>{"A", "C"}));
    for (const char* name : {"00000004.0.xml", "00000005.0.xml", "00000006.0.xml", "00000007.0.xml", "00000008.0.xml"})
        EXPECT_TRUE(log.contains(std::string("DepotEntryEnumNextElement skipping damaged file store/") + name, 1))
            << name;
    expect_locks_free();
}

TEST_F(DepotEnumTest, OverlongPathEndsTheWalk) {
    std::string deep = ".";
    while (deep.size() < 1010) deep += "/" + std::string(200, 'p');
    deep.resize(1010);
    std::filesystem::create_directories(deep);
    ASSERT_EQ(DepotSetDir(depot_, deep.c_str()).code, PAL_SUCCESS);
    write_file(deep + "/00000001.0.xml", toc_document({"L", "1"}) + std::string(1, '\0'));

    LogCapture log;
    EXPECT_TRUE(enumerate_all().empty());
    EXPECT_TRUE(log.contains("DepotEntryEnumNextElement error 21 opening file 00000001.0.xml", 1));
}

TEST_F(DepotEnumTest, MissingDirectoryFailsWithoutEnumerator) {
    std::filesystem::remove_all(kDir);
    expect_enumerator_refused(ENOENT);

    LogCapture log;
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SYSTEM_ERROR);
    EXPECT_TRUE(log.contains("DepotPurge exit.  Error -4 creating enumerator", 0));
    expect_locks_free();
}

// "enum.lk" with the same key as "depot.lk" (a hard link: one inode) would
// make a purge wait for itself; the enumerator is refused instead.
TEST_F(DepotEnumTest, EnumerationLockSharingTheDepotLockIsRefused) {
    ASSERT_EQ(::link("depot.lk", "enum.lk"), 0);
    segment("00000001.0", {"A", "1"});
    expect_enumerator_refused(EDEADLK);

    // The failure path of a purge, line by line: the lock is given back.
    LogCapture log;
    const PalError purged = DepotPurge(depot_, 1);
    EXPECT_EQ(purged.code, PAL_SYSTEM_ERROR);
    const Lines refused{
        {0, "DepotEnumNew enum.lk and depot.lk resolve to the same semaphore set"},
        {0, "DepotEnumNew error -4 creating lock"},
        {0, "DepotPurge exit.  Error -4 creating enumerator"},
    };
    EXPECT_EQ(log.lines(), join(entry_of("DepotPurge"), entry_of("DepotEnumNew"), refused));
    EXPECT_TRUE(exists(path("00000001.0.xml")));
    expect_locks_free();
}

TEST_F(DepotEnumTest, EnumerationLockSharingTheEntryLockIsRefused) {
    ASSERT_EQ(::link("entry.lk", "enum.lk"), 0);
    DepotEnum* en = nullptr;
    LogCapture log;
    EXPECT_EQ(DepotEnumNew(depot_, &en).code, PAL_SYSTEM_ERROR);
    EXPECT_EQ(en, nullptr);
    EXPECT_TRUE(log.contains("DepotEnumNew enum.lk and entry.lk resolve to the same semaphore set", 0));
}

// Without force only segments without registrations lose their files; with
// force every one does. Every object the walk loaded is freed either way.
TEST_F(DepotEnumTest, PurgeRemovesUnregisteredOrEverySegment) {
    segment("00000001.0", {"kept", "1", 1}, 10);
    segment("00000002.0", {"gone", "1", 0}, 10);
    segment("00000003.0", {"pending", "1", 0, 0}, 10);

    // Without force a registered segment stays; an unregistered complete one
    // goes, and so does a pending one whose writer is gone (nobody holds the
    // lock on its data file; one being written stays, below).
    EXPECT_EQ(DepotPurge(depot_, 0).code, PAL_SUCCESS);
    EXPECT_EQ(depot_names(kDir), (std::set<std::string>{"00000001.0.xml", "00000001.0.dat"}));
    EXPECT_FALSE(loaded("kept", "1"));
    EXPECT_FALSE(loaded("pending", "1"));

    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    EXPECT_TRUE(depot_names(kDir).empty());
    expect_locks_free();
}

// A forced purge whose lines nobody wants removes the depot's files by
// their names without reading them; it leaves the same names as one that
// reads every TOC file for its lines, and the lookup index made before it
// is not trusted after it.
TEST_F(DepotEnumTest, ForcedPurgeByNameLeavesWhatAReadingPurgeLeaves) {
    for (const bool linesWanted : {true, false}) {
        SCOPED_TRACE(linesWanted);
        add_complete("sound", "1");
        add_complete("other", "2");
        ASSERT_NE(DepotGetEntry(depot_, "sound", "1"), nullptr);  // the index is made and used
        write_file(path("00000007.0.xml"), "no document");        // damaged
        write_file(path("00000007.0.dat"), "d");
        segment("00000008.3", {"nodata", "1"}, -1);
        write_file(path("00000008.3.xml.a1B2c3.tmp"), "left by a killed save");
        write_file(path("notes.txt"), "not the depot's");
        write_file(path("x.xml"), "not of the depot's form");
        {
            std::unique_ptr<LogCapture> log;
            if (linesWanted) log = std::make_unique<LogCapture>();
            else ::setenv("UKO_LOG_LEVEL", "0", 1);
            uko_log_reconfigure();
            EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
            ::unsetenv("UKO_LOG_LEVEL");
            uko_log_reconfigure();
        }
        EXPECT_EQ(files(), (std::set<std::string>{"notes.txt", "x.xml"}));
        EXPECT_EQ(DepotGetEntry(depot_, "sound", "1"), nullptr);
        add_complete("sound", "1");
        EXPECT_NE(DepotGetEntry(depot_, "sound", "1"), nullptr);
        expect_locks_free();
        ASSERT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
        PalFileRemove(path("notes.txt").c_str());
        PalFileRemove(path("x.xml").c_str());
    }
}

// A removal that fails is logged and the purge goes on; the result is that
// of the last removal. A TOC file whose data file is missing still goes.
// A segment added and still being written survives a purge without force
// and completes whole afterwards.
TEST_F(DepotEnumTest, PurgeWithoutForceLeavesASegmentBeingWritten) {
    DepotEntry* entry = DepotAddEntry(depot_, "S1", "1", "p", 1);
    ASSERT_NE(entry, nullptr);
    PalFile* file = nullptr;
    ASSERT_EQ(DepotFileOpenForWrite(depot_, entry, &file, 1).code, PAL_SUCCESS);
    uint32_t written = 0;
    ASSERT_EQ(PalFileWrite(&file, "data", 4, &written).code, PAL_SUCCESS);

    ASSERT_EQ(DepotPurge(depot_, 0).code, PAL_SUCCESS);  // while the writer is busy
    ASSERT_EQ(PalFileWrite(&file, "more", 4, &written).code, PAL_SUCCESS);
    ASSERT_EQ(PalFileClose(&file).code, PAL_SUCCESS);
    const std::string location = entry->location;
    ASSERT_EQ(DepotCompleteEntry(depot_, entry, 0).code, PAL_SUCCESS);

    DepotEntry* done = DepotGetEntry(depot_, "S1", "1");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->state, DEPOT_ENTRY_COMPLETE);
    EXPECT_EQ(done->referenceCount, 1);
    uint64_t size = 0;
    EXPECT_EQ(DepotEntryGetFileSize(depot_, done, &size).code, PAL_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    EXPECT_TRUE(depot_names(kDir).empty());
    expect_locks_free();
}

TEST_F(DepotEnumTest, PurgeGoesOnAfterAFailedRemoval) {
    segment("00000001.0", {"nodata", "1"}, -1);
    LogCapture log;
    const PalError e = DepotPurge(depot_, 1);
    EXPECT_EQ(e.code, PAL_SUCCESS);  // the TOC removal was the last one tried
    EXPECT_TRUE(log.contains("DepotRemoveEntry_internal exit.  Error -4 removing file store/00000001.0.dat", 1));
    EXPECT_TRUE(depot_names(kDir).empty());
}

// The success path of a purge, line by line: a forced one removes what it
// has just read, a purge without force reads the file again for its count.
TEST_F(DepotEnumTest, PurgeLogLines) {
    for (const uint8_t force : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int{force});
        segment("00000001.0", {"A", "1", 0}, 3);
        LogCapture log;
        ASSERT_EQ(DepotPurge(depot_, force).code, PAL_SUCCESS);
        const Lines removal = force != 0 ? traced("DepotRemoveEntry_internal", trace::free_entry())
                                         : traced("DepotRemoveEntry_internal", trace::reload(), trace::free_entry());
        EXPECT_EQ(log.lines(),
                  traced("DepotPurge", trace::enum_new(), trace::next_element_read(), removal, trace::walk_end()));
        EXPECT_TRUE(depot_names(kDir).empty());
    }
}

// Expiry: complete and a deadline before now, whatever the count (unsigned:
// a deadline written as -1 lies far in the future). Everything else keeps its
// files and is no longer loaded.
TEST_F(DepotEnumTest, PurgeExpiredRemovesCompleteAndAbandonedSegmentsPastDeadlines) {
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    struct Case {
        const char* id;
        int32_t refs;
        int32_t state;
        uint32_t deadline;
        bool removed;
    };
    const std::vector<Case> cases{
        {"zero", 0, 1, 0, true},
        {"past_registered", 3, 1, now - 10, true},
        {"future", 0, 1, now + 3600, false},
        {"max", 0, 1, 4294967295u, false},
        {"pending", 0, 0, 0, false},
        {"in_use_reader_gone", 0, 2, 0, true},
        {"in_use_reader_lives", 0, 2, 0, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        segment("0000000" + std::to_string(i) + ".0",
                {cases[i].id, "1", cases[i].refs, cases[i].state, 0, cases[i].deadline}, 5);
    // The live reader's mark: a shared lock on the data file.
    const int reader = ::open(path("00000006.0.dat").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);

    EXPECT_EQ(DepotPurgeExpiredEntries(depot_).code, PAL_SUCCESS);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string base = path("0000000" + std::to_string(i) + ".0");
        EXPECT_EQ(exists(base + ".xml"), !cases[i].removed) << cases[i].id;
        EXPECT_EQ(exists(base + ".dat"), !cases[i].removed) << cases[i].id;
        EXPECT_FALSE(loaded(cases[i].id, "1")) << cases[i].id;
    }
    ::close(reader);
    expect_locks_free();
}

// A depot lock whose wait fails (its set was removed) ends this purge with
// the wait's record: without the lock, an addition could be making the
// files it would remove.
TEST_F(DepotEnumTest, PurgeExpiredEndsWhenTheDepotLockWaitFails) {
    segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
    remove_lock_set("depot.lk");
    LogCapture log;
    EXPECT_EQ(DepotPurgeExpiredEntries(depot_).code, PAL_WAIT_TIMEOUT);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].first, 0);
    EXPECT_EQ(log.lines()[1].second.rfind("DepotPurgeExpiredEntries exit.  Error -2(", 0), 0u);
    EXPECT_EQ(depot_names(kDir).size(), 2u);
}

// Any other operation of this family ends at a failed wait with the wait's
// record and releases nothing.
TEST_F(DepotEnumTest, FailedWaitsEndTheOtherOperations) {
    segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
    DepotEnum* en = nullptr;
    ASSERT_EQ(DepotEnumNew(depot_, &en).code, PAL_SUCCESS);
    remove_lock_set("enum.lk");
    {
        LogCapture log;
        EXPECT_EQ(DepotEntryEnumNextElement(en), nullptr);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[1].first, 0);
        EXPECT_EQ(log.lines()[1].second.rfind("DepotEntryEnumNextElement exit.  Error -2(", 0), 0u);
        log.clear();
        EXPECT_EQ(DepotEntryEnumDelete(en).code, PAL_WAIT_TIMEOUT);
        EXPECT_EQ(log.lines().back().second.rfind("DepotEntryEnumDelete exit.  Error -2(", 0), 0u);
    }
    // Nothing was freed: the listing and lock handle are still the caller's.
    (void)PalDirClose(&en->directoryHandle);
    (void)PalCloseSem(&en->enumLock);
    PalMemoryFree(en);

    // A forced purge by name (no line wanted) whose entry lock cannot be
    // taken ends with that error and removes nothing.
    remove_lock_set("entry.lk");
    ::setenv("UKO_LOG_LEVEL", "0", 1);
    uko_log_reconfigure();
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_WAIT_TIMEOUT);
    ::unsetenv("UKO_LOG_LEVEL");
    uko_log_reconfigure();
    EXPECT_TRUE(exists(path("00000001.0.xml")));

    remove_lock_set("depot.lk");
    LogCapture log;
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(exists(path("00000001.0.xml")));
}

// A purge holds the depot lock for its whole run: while another process
// holds it, a purging process waits and the files stay; once it is given
// back the purge runs.
TEST_F(DepotEnumTest, PurgeWaitsForAnotherProcessHoldingTheDepotLock) {
    segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
    LockHolder holder([&] { return PalWaitSem(&depot_->depotLock).code == PAL_SUCCESS; });
    ASSERT_TRUE(holder.held());
    const pid_t purger = spawn([&] {
        ::alarm(30);
        return DepotPurgeExpiredEntries(depot_).code == PAL_SUCCESS ? 0 : 1;
    });

    EXPECT_TRUE(await_waiters(DepotWorkDir::semaphore_id("depot.lk"), 1));
    EXPECT_TRUE(exists(path("00000001.0.xml")));

    holder.release();
    EXPECT_EQ(holder.end(), 0);
    EXPECT_EQ(exit_status(purger), 0);
    EXPECT_TRUE(depot_names(kDir).empty());
    expect_locks_free();
}

// Each allocation of a walk or a purge failing in turn: the call ends or
// goes on cleanly, no lock stays held, and nothing leaks (the sanitizer
// build checks); a segment whose removal was cut short keeps a TOC file.
TEST_F(DepotEnumTest, AllocationFailuresLeaveNothingBehind) {
    int fired = 0;
    for (int n = 1; n < 200; ++n) {
        segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
        {
            fanout2::pal::AllocationFault fault(n);
            DepotEnum* en = nullptr;
            if (DepotEnumNew(depot_, &en).code == PAL_SUCCESS) {
                while (DepotEntryEnumNextElement(en) != nullptr) {
                }
                EXPECT_EQ(DepotEntryEnumDelete(en).code, PAL_SUCCESS);
            } else {
                EXPECT_EQ(en, nullptr);
            }
            if (!fault.fired()) break;
            ++fired;
        }
        expect_locks_free();
    }
    EXPECT_GT(fired, 3);

    for (int n = 1; n < 200; ++n) {
        segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
        bool hit = false;
        {
            fanout2::pal::AllocationFault fault(n);
            (void)DepotPurge(depot_, 1);
            hit = fault.fired();
        }
        expect_locks_free();
        if (!hit) {
            EXPECT_TRUE(depot_names(kDir).empty());
            break;
        }
        if (!exists(path("00000001.0.xml"))) {
            EXPECT_FALSE(exists(path("00000001.0.dat"))) << n;
        }
    }
}

TEST_F(DepotEnumTest, NullArgumentsAreRefused) {
    DepotEnum* en = reinterpret_cast<DepotEnum*>(&en);
    EXPECT_EQ(DepotEnumNew(nullptr, &en).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(en, nullptr);
    EXPECT_EQ(DepotEnumNew(depot_, nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotEntryEnumNextElement(nullptr), nullptr);
    EXPECT_EQ(DepotEntryEnumDelete(nullptr).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotPurge(nullptr, 1).code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(DepotPurgeExpiredEntries(nullptr).code, PAL_INVALID_ARGUMENT);
    expect_locks_free();
}

// An enumeration lock that breaks while a purge waits for it (another
// process holds it and removes its set) ends the walk, and the purge fails
// with the wait's error (it did not see every segment); it still frees its
// enumerator, whose deletion could not take the lock (the sanitizer build
// reports a leak otherwise), and gives back the depot lock.
TEST_F(DepotEnumTest, PurgeWhoseEnumerationLockBreaksLeavesNothingBehind) {
    segment("00000001.0", {"A", "1", 0, 1, 0}, 3);
    write_file("enum.lk", "");
    PalSemaphore* lock = nullptr;
    LockHolder holder(
        [&] { return PalInitSem(&lock, "enum.lk").code == PAL_SUCCESS && PalWaitSem(&lock).code == PAL_SUCCESS; },
        [&] {
            (void)await_waiters(lock->semId, 1);
            return ::semctl(lock->semId, 0, IPC_RMID) == 0 ? 0 : 4;
        });
    ASSERT_TRUE(holder.held());
    LogCapture log;
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(holder.end(), 0);
    EXPECT_TRUE(log.contains("DepotEntryEnumNextElement exit.  Error -2(", 0));
    EXPECT_TRUE(log.contains("DepotEntryEnumDelete exit.  Error -2(", 0));
    EXPECT_TRUE(log.contains("DepotPurge exit", 3));
    EXPECT_TRUE(exists(path("00000001.0.xml")));
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
}

}  // namespace
