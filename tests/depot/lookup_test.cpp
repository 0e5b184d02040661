// Buckets, file names and lookup.
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "depot_disk.hpp"
#include "pal/alloc_fault.hpp"

namespace {

using namespace fanout2_test;
namespace fs = std::filesystem;

uint32_t bucket_of(const char* text) {
    uint32_t bucket = 0xFFFFFFFF;
    EXPECT_EQ(DepotHashFunction(text, &bucket).code, PAL_SUCCESS);
    return bucket;
}

std::string bucket_text(const char* id, const char* version) {
    char* text = DepotFindBucket(id, version);
    std::string copy = text != nullptr ? text : "(null)";
    PalMemoryFree(text);
    return copy;
}

TEST(DepotHashTest, BucketCountAndExamples) {
    struct Case {
        uint32_t tableSize;
        uint32_t expected;
    };
    for (const Case c : {Case{256, 251}, Case{251, 127}, Case{65522, 65521}, Case{1u << 31, 65521}, Case{4, 3}}) {
        SCOPED_TRACE(c.tableSize);
        TableSize = c.tableSize;
        NearestPrime = 0;
        (void)bucket_of("x");
        EXPECT_EQ(NearestPrime, c.expected);
    }

    TableSize = 256;
    NearestPrime = 0;
    EXPECT_EQ(bucket_of("a"), 92u);
    EXPECT_EQ(bucket_of("S12"), 2703936u % 251u);
    EXPECT_EQ(bucket_text("S1", "2"), "00000164");
    EXPECT_EQ(bucket_text("", ""), "00000000");
    EXPECT_EQ(bucket_of(""), 0u);

    // A larger TableSize later does not change the count; a smaller one than
    // the count in use makes the next hash choose again.
    TableSize = 4096;
    (void)bucket_of("a");
    EXPECT_EQ(NearestPrime, 251u);
    TableSize = 200;
    (void)bucket_of("a");
    EXPECT_EQ(NearestPrime, 127u);

    // No count to take: everything falls into bucket 0.
    for (uint32_t size : {0u, 1u, 2u, 3u}) {
        TableSize = size;
        NearestPrime = 0;
        EXPECT_EQ(bucket_of("a"), 0u);
        EXPECT_EQ(NearestPrime, 0u);
        EXPECT_EQ(bucket_text("S1", "2"), "00000000");
    }
    TableSize = 256;
    NearestPrime = 0;
}

TEST_F(DepotTest, FirstSegmentOfABucketIsNamedAfterIt) {
    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->tocPath), "store/00000164.0.xml");
    EXPECT_EQ(std::string(e->location), "store/00000164.0.dat");
    EXPECT_EQ(toc_files(), std::set<std::string>{"00000164.0.xml"});
}

// With one bucket for everything, segments are told apart by their collision
// numbers and found by their own identifier and version; S1 + "2" and
// S12 + "" even hash the same text.
TEST_F(DepotTest, CollidingBucketsAndPrefixIdentifiers) {
    TableSize = 3;
    NearestPrime = 0;
    const std::pair<const char*, const char*> segments[] = {{"S1", "2"}, {"S12", ""}, {"S1", "23"}, {"S", "12"}};
    for (const auto& [id, version] : segments) add_complete(id, version);
    EXPECT_EQ(toc_files(),
              (std::set<std::string>{"00000000.0.xml", "00000000.1.xml", "00000000.2.xml", "00000000.3.xml"}));
    for (const auto& [id, version] : segments) {
        SCOPED_TRACE(std::string(id) + "^" + version);
        DepotEntry* e = DepotGetEntry(depot_, id, version);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->id, id);
        EXPECT_STREQ(e->version, version);
        EXPECT_EQ(read_document(e->tocPath).find("<id>" + std::string(id) + "</id>"), 1u);
    }
    EXPECT_EQ(DepotGetEntry(depot_, "S", "1"), nullptr);
    EXPECT_EQ(DepotGetEntry(depot_, "S12", "2"), nullptr);
}

TEST_F(DepotTest, NewSegmentTakesTheLowestFreeCollisionNumber) {
    TableSize = 3;
    NearestPrime = 0;
    add_complete("A", "1");
    add_complete("B", "1");
    add_complete("C", "1");
    DepotEntry* b = DepotGetEntry(depot_, "B", "1");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(DepotRemoveEntry(depot_, b, 1).code, PAL_SUCCESS);
    EXPECT_EQ(toc_files(), (std::set<std::string>{"00000000.0.xml", "00000000.2.xml"}));
    DepotEntry* d = DepotAddEntry(depot_, "D", "1", nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->tocPath), "store/00000000.1.xml");
}

// Names that look like TOC files but are not: a backup copy is ignored, the
// temporary file of a save is ignored, and a name of the bucket that only
// ends in "xml" is read (and its number taken).
TEST_F(DepotTest, NamesThatLookLikeTocFiles) {
    add_complete("S1", "2");
    const std::string doc = read_document(path("00000164.0.xml"));
    std::string other = doc;
    other.replace(other.find("<id>S1</id>"), 11, "<id>S9</id>");
    write_file(path("00000164.0.xml.bak"), other);
    write_file(path("00000164.1.xml.77.tmp"), other);
    write_file(path("00000164xml"), "junk");

    EXPECT_EQ(DepotGetEntry(depot_, "S9", "2"), nullptr);
    DepotEntry* e = DepotGetEntry(depot_, "S1", "2");
    ASSERT_NE(e, nullptr);
    // 00000164xml counts as number 0 ("xml" read as a number), so with 0 used
    // twice the next free number is 1.
    DepotEntry* n = DepotAddEntry(depot_, "S12", "", nullptr, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->tocPath), "store/00000164.1.xml");
}

// A loaded entry whose TOC file was replaced by another segment's document is
// dropped and the directory searched again.
TEST_F(DepotTest, StaleLoadedEntryIsDroppedAndSearchedAgain) {
    TableSize = 3;
    NearestPrime = 0;
    add_complete("A", "1");
    add_complete("B", "1");
    DepotEntry* a = DepotGetEntry(depot_, "A", "1");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(std::string(a->tocPath), "store/00000000.0.xml");
    const std::string docA = read_file(path("00000000.0.xml"));
    const std::string docB = read_file(path("00000000.1.xml"));
    // Swap the two documents (each naming the data file of its new name): A
    // now lives in file 1.
    auto moved = [](std::string doc, const std::string& from, const std::string& to) {
        return doc.replace(doc.find(from), from.size(), to);
    };
    write_file(path("00000000.0.xml"), moved(docB, "00000000.1.dat", "00000000.0.dat"));
    write_file(path("00000000.1.xml"), moved(docA, "00000000.0.dat", "00000000.1.dat"));

    DepotEntry* again = DepotGetEntry(depot_, "A", "1");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->tocPath), "store/00000000.1.xml");
    EXPECT_EQ(DepotFindEntryIndex(depot_, "B", "1"), -1) << "the stale object took B's values and was freed";

    // A removed TOC file: not found.
    ASSERT_EQ(std::remove(path("00000000.1.xml").c_str()), 0);
    LogCapture log;
    EXPECT_EQ(DepotGetEntry(depot_, "A", "1"), nullptr);
    EXPECT_TRUE(log.contains("DepotVerifyEntry_internal error -4 opening file store/00000000.1.xml", 1));
}

// Bytes behind the first NUL of a TOC file (an older, longer document written
// in place) are not read.
TEST_F(DepotTest, TocFileIsReadUpToItsFirstNul) {
    add_complete("S1", "2");
    std::string doc = read_file(path("00000164.0.xml"));
    ASSERT_EQ(doc.back(), '\0');
    doc += "<id>S9</id>stale bytes of a longer document</properties>>";
    write_file(path("00000164.0.xml"), doc);
    DepotEntry* e = DepotGetEntry(depot_, "S1", "2");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->referenceCount, 1);
}

TEST_F(DepotTest, LookupLogLines) {
    add_complete("S1", "2");
    LogCapture log;
    DepotEntry* e = DepotGetEntry(depot_, "S1", "2");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(log.lines(), traced("DepotGetEntry", traced("DepotGetEntry_internal", trace::find_index(),
                                                          trace::find_bucket(), trace::from_toc())));

    // A loaded entry is answered after one check of its file, without an
    // exit line of the internal lookup.
    log.clear();
    EXPECT_EQ(DepotGetEntry(depot_, "S1", "2"), e);
    EXPECT_EQ(log.lines(), traced("DepotGetEntry", trace::lookup_loaded()));

    // A lock that cannot be taken ends the lookup.
    ASSERT_EQ(::semctl(depot_->depotLock->semId, 0, IPC_RMID), 0);
    log.clear();
    EXPECT_EQ(DepotGetEntry(depot_, "S1", "2"), nullptr);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].first, 0);
    EXPECT_EQ(log.lines()[1].second.rfind("DepotGetEntry exit.  Error -2(", 0), 0u);
    EXPECT_NE(log.lines()[1].second.find(") obtaining lock"), std::string::npos);
}

// A name of the bucket that is no TOC file (a directory of that name) is
// skipped with its level-1 line, and the search goes on.
TEST_F(DepotTest, LookupOfAnUnreadableBucketFileLogLines) {
    fs::create_directory(path("00000164.0.xml"));
    LogCapture log;
    EXPECT_EQ(DepotGetEntry(depot_, "S1", "2"), nullptr);
    const LogCapture::Line skipped{1, "DepotGetEntry_internal skipping damaged file store/00000164.0.xml"};
    EXPECT_EQ(log.lines(), traced("DepotGetEntry", traced("DepotGetEntry_internal", trace::find_index(),
                                                          trace::find_bucket(), skipped)));
    EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
}

// A directory and a name of more than 1023 characters together are refused;
// nothing is cut or overrun.
TEST_F(DepotTest, OverlongPathsAreRefused) {
    std::string longDir = "store";
    for (int i = 0; i < 4; ++i) longDir += "/" + std::string(251, static_cast<char>('a' + i));
    ASSERT_EQ(longDir.size(), 1013u);
    fs::create_directories(longDir);
    ASSERT_EQ(DepotSetDir(depot_, longDir.c_str()).code, PAL_SUCCESS);

    LogCapture log;
    EXPECT_EQ(DepotAddEntry(depot_, "S1", "2", nullptr, 0), nullptr);
    EXPECT_TRUE(depot_names(longDir).empty());

    // A TOC file of the bucket whose full path would be too long.
    write_file(longDir + "/00000164.0.xml", "");
    log.clear();
    EXPECT_EQ(DepotGetEntry(depot_, "S1", "2"), nullptr);
    EXPECT_TRUE(log.contains("DepotGetEntry_internal error 21 opening file 00000164.0.xml", 1));
}

// A TOC path of exactly 1023 characters is accepted, and its documents can
// be written: the temporary file beside it has a longer name of its own.
TEST_F(DepotTest, LongestAcceptedPathsWork) {
    std::string longDir = "store";
    for (int i = 0; i < 4; ++i) longDir += "/" + std::string(249, static_cast<char>('a' + i));
    longDir += "/" + std::string(1008 - longDir.size() - 1, 'e');
    ASSERT_EQ(longDir.size(), 1008u);
    fs::create_directories(longDir);
    ASSERT_EQ(DepotSetDir(depot_, longDir.c_str()).code, PAL_SUCCESS);

    DepotEntry* e = DepotAddEntry(depot_, "S1", "2", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->tocPath).size(), 1023u);
    ASSERT_EQ(DepotCompleteEntry(depot_, e, 0).code, PAL_SUCCESS);
    e = DepotGetEntry(depot_, "S1", "2");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->referenceCount, 1);
    ASSERT_EQ(DepotUnregisterEntry(depot_, e, 0).code, PAL_SUCCESS);
    EXPECT_TRUE(depot_names(longDir).empty());
}

}  // namespace

namespace {

// Many segments looked up at once (the stream side's search of the endpoint
// depot): each is found as DepotGetEntry finds it, in one bucket or many,
// named twice or missing; a loaded entry is checked against its file, and a
// segment added through another handle since is found.
TEST_F(DepotTest, ManySegmentsAtOnceAreFoundAsOneByOne) {
    for (const uint32_t tableSize : {256u, 3u}) {
        SCOPED_TRACE(tableSize);
        TableSize = tableSize;
        NearestPrime = 0;
        std::filesystem::remove_all(dir());
        std::filesystem::create_directory(dir());
        ASSERT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
        ASSERT_EQ(DepotNew(&depot_, "store", 0).code, PAL_SUCCESS);
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i) names.push_back("S" + std::to_string(i));
        for (int i = 0; i < 40; i += 2) add_complete(names[static_cast<std::size_t>(i)].c_str(), "1");
        DepotEntry* loaded = DepotGetEntry(depot_, "S4", "1");
        ASSERT_NE(loaded, nullptr);

        // S1 is added through another handle after S4 was loaded here.
        register_elsewhere("S1", "1");

        std::vector<const char*> ids, versions;
        for (const auto& n : names) ids.push_back(n.c_str());
        ids.push_back("S6");  // twice
        versions.assign(ids.size(), "1");
        versions[3] = "2";  // S3^2 is not there (S3^1 is not either)
        std::vector<DepotEntry*> found(ids.size());
        ASSERT_TRUE(
            DepotGetEntries(depot_, static_cast<uint32_t>(ids.size()), ids.data(), versions.data(), found.data()));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            const bool there = (i % 2 == 0 || i == 1 || i == names.size()) && i != 3;
            ASSERT_EQ(found[i] != nullptr, there);
            if (!there) continue;
            EXPECT_STREQ(found[i]->id, ids[i]);
            EXPECT_EQ(found[i]->state, DEPOT_ENTRY_COMPLETE);
            EXPECT_EQ(DepotGetEntry(depot_, ids[i], "1"), found[i]) << "listed in the handle";
        }
        EXPECT_EQ(found[4], loaded) << "a loaded entry is answered after its check";
        EXPECT_EQ(found[names.size()], found[6]);
        EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
    }
    TableSize = 256;
    NearestPrime = 0;
}

// Under allocation failures a segment is found or not, never wrongly, and
// nothing leaks or stays locked.
TEST_F(DepotTest, ManySegmentsAtOnceUnderAllocationFailures) {
    for (const char* id : {"A", "B", "C"}) add_complete(id, "1");
    const char* ids[] = {"A", "B", "C", "D"};
    const char* versions[] = {"1", "1", "1", "1"};
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(n);
        DepotEntry* found[4] = {};
        bool fired = false;
        {
            fanout2::pal::AllocationFault fault(n);
            (void)DepotGetEntries(depot_, 4, ids, versions, found);
            fired = fault.fired();
        }
        for (int i = 0; i < 3; ++i) {
            if (found[i] != nullptr) {
                EXPECT_STREQ(found[i]->id, ids[i]);
            }
        }
        EXPECT_EQ(found[3], nullptr);
        EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
        ASSERT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
        ASSERT_EQ(DepotNew(&depot_, "store", 0).code, PAL_SUCCESS);
        if (!fired) {
            for (int i = 0; i < 3; ++i) EXPECT_NE(found[i], nullptr);
            break;
        }
    }
}

}  // namespace
