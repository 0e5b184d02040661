// The depot under faults and hostile files: registrations made meanwhile by
// other processes, TOC files gone under an object, writers that die, lookups
// that cannot decide, planted files naming other files, links and leftovers;
// and every allocation of the operations that change a stored segment failing
// in turn.
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

constexpr const char* kToc = "00000164.0.xml";
constexpr const char* kData = "00000164.0.dat";

// Looks up S1^2 through `d` and runs `use` on it; false when it is not found.
bool on_stored(Depot* d, const std::function<bool(DepotEntry*)>& use) {
    DepotEntry* e = DepotGetEntry(d, "S1", "2");
    return e != nullptr && use(e);
}

class DepotFaultsTest : public DepotTest {
protected:
    std::string count() const { return toc_element(read_document(path(kToc)), "reference_count"); }
    std::string state() const { return toc_element(read_document(path(kToc)), "state"); }
    DepotEntry* lookup() { return DepotGetEntry(depot_, "S1", "2"); }
};

// Opens write the TOC file again: with the count it holds now, not the one
// the object was loaded with (readers running once left every count wrong).
TEST_F(DepotFaultsTest, OpensKeepRegistrationsMadeMeanwhile) {
    add_complete("S1", "2");
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write);
        DepotEntry* e = lookup();
        ASSERT_NE(e, nullptr);
        const std::string before = count();
        register_elsewhere("S1", "2");
        PalFile* f = nullptr;
        ASSERT_EQ((write ? DepotFileOpenForWrite(depot_, e, &f, 0) : DepotFileOpenForRead(depot_, e, &f)).code,
                  PAL_SUCCESS);
        (void)PalFileClose(&f);
        EXPECT_EQ(count(), std::to_string(std::stoi(before) + 1));
        EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
    }
}

// A completion, a change or a save of an entry whose TOC file has gone (its
// last registration given back, a forced purge) fails and makes nothing
// again: once a TOC file came back whose data file did not exist.
TEST_F(DepotFaultsTest, NothingIsMadeAgainForAnEntryWhoseTocFileHasGone) {
    struct Case {
        const char* name;
        std::function<PalError(Depot*, DepotEntry*)> run;
    };
    const Case cases[] = {
        {"complete", [](Depot* d, DepotEntry* e) { return DepotCompleteEntry(d, e, 0); }},
        {"change", [](Depot* d, DepotEntry* e) { return DepotEntryChangeState(d, e, DEPOT_ENTRY_IN_USE); }},
        {"save", [](Depot* d, DepotEntry* e) { return DepotSaveEntry(d, e); }},
        {"unregister", [](Depot* d, DepotEntry* e) { return DepotUnregisterEntry(d, e, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);  // the segment goes, the object stays
        ASSERT_TRUE(files().empty());
        EXPECT_EQ(c.run(depot_, e).code, PAL_NO_MORE_ENTRIES);
        EXPECT_TRUE(files().empty());
        if (DepotFindEntryIndex(depot_, "S1", "2") >= 0) {
            EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
        }
    }
    // Another segment took the names meanwhile: a stale object never writes
    // or removes them.
    DepotEntry* stale = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    segment("00000164.0", {"other", "1", 1, 1, 0, 0, path(kData)}, -1);
    write_file(path(kData), "other's data");
    EXPECT_EQ(DepotRemoveEntry(depot_, stale, 1).code, PAL_NO_MORE_ENTRIES);
    EXPECT_EQ(read_file(path(kData)), "other's data");
    EXPECT_EQ(toc_element(read_document(path(kToc)), "id"), "other");
}

// A loader killed while writing leaves a pending segment nobody marks: the
// next addition takes it over at once (empty data, its properties), and a
// purge without force removes it. While its writer lives it is neither
// taken over nor removed, and nobody else completes it.
TEST_F(DepotFaultsTest, PendingSegmentOfADeadWriterIsTakenOverOrPurged) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = spawn([&] {
        ::alarm(30);
        Depot* d = nullptr;
        if (DepotNew(&d, "store", 0).code != PAL_SUCCESS) return 1;
        DepotEntry* e = DepotAddEntry(d, "S1", "2", "old", 3);
        if (e == nullptr) return 2;
        PalFile* f = nullptr;
        if (DepotFileOpenForWrite(d, e, &f, 1).code != PAL_SUCCESS) return 3;
        uint32_t n = 0;
        (void)PalFileWrite(&f, "half", 4, &n);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) return 4;
        (void)::read(go[0], &byte, 1);  // killed here
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // Alive: refused, kept, and not completed by anybody else.
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    ASSERT_EQ(DepotPurge(depot_, 0).code, PAL_SUCCESS);
    EXPECT_EQ(files(), (std::set<std::string>{kData, kToc}));
    DepotEntry* e = lookup();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(DepotCompleteEntry(depot_, e, 0).nativeError, EBUSY);
    EXPECT_EQ(state(), "0");

    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    EXPECT_EQ(exit_status(writer), 128 + SIGKILL);
    LogCapture log;
    e = DepotAddEntry(depot_, "S1", "2", "new", 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, DEPOT_ENTRY_PENDING);
    EXPECT_TRUE(log.contains("DepotAddEntry taking over S1^2, whose writer is gone", 1));
    EXPECT_EQ(read_file(path(kData)), "");
    EXPECT_EQ(toc_element(read_document(path(kToc)), "properties"), "bmV3");
    ASSERT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);  // now nobody writes it
    ASSERT_EQ(DepotPurge(depot_, 0).code, PAL_SUCCESS);
    EXPECT_TRUE(files().empty());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A lookup that cannot decide makes the addition fail instead of making a
// second entry for a segment that exists; a name of the bucket that is no TOC
// file (a directory, a FIFO) is skipped and the segment after it found.
TEST_F(DepotFaultsTest, AdditionNeverMakesASecondEntry) {
    fs::create_directory(path("00000164.0.xml"));
    ASSERT_EQ(::mkfifo(path("00000164.1.xml").c_str(), 0600), 0);
    add_complete("S1", "2");
    const std::string toc = path("00000164.2.xml");
    ASSERT_TRUE(fs::exists(toc));
    DepotEntry* again = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->tocPath), "store/00000164.2.xml");
    ASSERT_EQ(DepotFreeEntry(depot_, again).code, PAL_SUCCESS);

    int injected = 0;
    for (int n = 1; n < 200; ++n) {
        bool fired = false;
        DepotEntry* e = nullptr;
        {
            fanout2::pal::AllocationFault fault(n);
            e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
            fired = fault.fired();
        }
        if (e != nullptr) {
            EXPECT_EQ(std::string(e->tocPath), "store/00000164.2.xml") << n;
            ASSERT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
        }
        EXPECT_EQ(files().size(), 4u) << n << ": a second entry";
        if (!fired) break;
        ++injected;
    }
    std::printf("adding a segment that exists: %d allocation failures injected\n", injected);
    EXPECT_GT(injected, 5);
}

// A planted TOC file whose location names a file outside the depot (here a
// file of the working directory) is damaged: not served, and neither a
// release nor a purge removes that file; a forced purge removes the planted
// TOC file. A copied depot's documents name the source depot's data files: a
// purge of the copy removes the copy's own.
TEST_F(DepotFaultsTest, LocationNeverNamesTheFilesTheDepotTouches) {
    write_file(work_.file("victim"), "precious");
    segment("00000164.0", {"S1", "2", 1, 1, 0, 0, work_.file("victim")}, -1);
    EXPECT_EQ(lookup(), nullptr);
    EXPECT_EQ(DepotPurge(depot_, 0).code, PAL_SUCCESS);
    EXPECT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    EXPECT_EQ(read_file(work_.file("victim")), "precious");
    EXPECT_TRUE(files().empty()) << "the damaged TOC file goes with a forced purge";

    add_complete("S1", "2");
    write_file(path(kData), "source data");
    fs::copy(dir(), work_.file("copy"));
    Depot* copy = nullptr;
    ASSERT_EQ(DepotNew(&copy, "copy", 0).code, PAL_SUCCESS);
    DepotEntry* e = DepotGetEntry(copy, "S1", "2");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->location), "copy/00000164.0.dat");
    ASSERT_EQ(DepotPurge(copy, 1).code, PAL_SUCCESS);
    EXPECT_EQ(read_file(path(kData)), "source data");
    EXPECT_TRUE(depot_names(work_.file("copy")).empty());
    EXPECT_EQ(DepotFree(copy).code, PAL_SUCCESS);
}

// Links planted as a new segment's data file or at the name a save used to
// write through are never followed: their targets stay as they were. A
// forced purge removes damaged TOC files with their data files and leftover
// temporary files, and nothing that is not of the depot's form.
TEST_F(DepotFaultsTest, PlantedLinksAndLeftoversAreNeverFollowed) {
    write_file(work_.file("victim"), "precious");
    ASSERT_EQ(::symlink(work_.file("victim").c_str(), path(kData).c_str()), 0);
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    EXPECT_EQ(read_file(work_.file("victim")), "precious");
    fs::remove(path(kData));

    add_complete("S1", "2");
    const std::string oldTemporary = path(kToc) + "." + std::to_string(::getpid()) + ".tmp";
    ASSERT_EQ(::symlink(work_.file("victim").c_str(), oldTemporary.c_str()), 0);
    DepotEntry* e = lookup();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(DepotEntryChangeState(depot_, e, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS);
    EXPECT_EQ(read_file(work_.file("victim")), "precious");

    write_file(path("00000001.0.xml"), "not a document");
    write_file(path("00000001.0.dat"), "its data");
    write_file(path("00000002.0.xml.Ab12Cd.tmp"), "half a document");
    write_file(path("notes.txt"), "kept");
    ASSERT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
    ASSERT_EQ(DepotNew(&depot_, "store", 0).code, PAL_SUCCESS);
    LogCapture log;
    ASSERT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
    EXPECT_EQ(files(), (std::set<std::string>{"notes.txt"}));
    EXPECT_TRUE(log.contains("DepotPurge removed store/00000001.0.xml", 1));
    EXPECT_EQ(read_file(work_.file("victim")), "precious");
}

// Every allocation of the operations that change or read a stored segment
// failing in turn: the operation fails or succeeds whole, no registration is
// lost or made twice, nothing is left behind, the locks stay free.
TEST_F(DepotFaultsTest, AllocationFailureSweeps) {
    struct Case {
        const char* name;
        int32_t startCount;
        std::function<bool(Depot*)> run;  // true when it succeeded
        std::string countAfter;           // on success ("" : the segment is gone)
    };
    const Case cases[] = {
        {"purge without force", 0, [](Depot* d) { return DepotPurge(d, 0).code == 0; }, ""},
        {"purge of expired", 1, [](Depot* d) { return DepotPurgeExpiredEntries(d).code == 0; }, ""},
        {"remove", 1,
         [](Depot* d) { return on_stored(d, [d](DepotEntry* e) { return DepotRemoveEntry(d, e, 1).code == 0; }); }, ""},
        {"open for read", 1,
         [](Depot* d) {
             return on_stored(d, [d](DepotEntry* e) {
                 PalFile* f = nullptr;
                 const bool ok = DepotFileOpenForRead(d, e, &f).code == 0;
                 if (f != nullptr) (void)PalFileClose(&f);
                 return ok;
             });
         },
         "1"},
        {"unregister from 2 to 1", 2,
         [](Depot* d) { return on_stored(d, [d](DepotEntry* e) { return DepotUnregisterEntry(d, e, 0).code == 0; }); },
         "1"},
        {"register again", 1,
         [](Depot* d) {
             DepotEntry* e = DepotAddEntry(d, "S1", "2", nullptr, 0);
             return e != nullptr && DepotCompleteEntry(d, e, 0).code == 0;
         },
         "2"},
        {"checkpoint calls", 1,
         [](Depot* d) {
             uint64_t offset = 0;
             (void)DepotEntryModified(d, "S1", "2", 0);
             return DepotSetCheckpointOffset(d, "S1", "2", 0, &offset).code == 0;
         },
         "1"},
    };
    int injected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 1; n < 300; ++n) {
            SCOPED_TRACE(n);
            fs::remove_all(dir());
            fs::create_directory(dir());
            segment("00000164.0", {"S1", "2", c.startCount}, 4);
            ASSERT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
            ASSERT_EQ(DepotNew(&depot_, "store", 0).code, PAL_SUCCESS);
            bool ok = false, fired = false;
            {
                fanout2::pal::AllocationFault fault(n);
                ok = c.run(depot_);
                fired = fault.fired();
            }
            const auto names = files();
            for (const auto& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos);
            EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
            EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
            if (names.empty()) {
                EXPECT_TRUE(c.countAfter.empty()) << "the segment was lost";
            } else if (!ok && c.countAfter.empty() && names == std::set<std::string>{kToc}) {
                // The data file went and the TOC file's removal failed: the
                // next removal finishes it.
                ASSERT_EQ(DepotPurge(depot_, 1).code, PAL_SUCCESS);
                EXPECT_TRUE(files().empty());
            } else {
                ASSERT_EQ(names, (std::set<std::string>{kData, kToc}));
                const std::string now = count();
                if (ok) {
                    EXPECT_TRUE(now == c.countAfter || c.countAfter.empty()) << now;
                } else {
                    EXPECT_TRUE(now == std::to_string(c.startCount) || now == c.countAfter) << now;
                }
            }
            if (!fired) {
                EXPECT_TRUE(ok) << "the operation without a fault";
                break;
            }
            ++injected;
        }
    }
    std::printf("allocation failure sweeps: %d allocation failures injected\n", injected);
}

}  // namespace
