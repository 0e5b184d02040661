// Depot files written and read by hand, so that tests state what lies on
// disk without going through the code under test: TOC documents in their
// exact format, data files of a given size, and a handle on a "depot"
// directory of a fresh working directory.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "depot_fixture.hpp"
#include "file_bytes.hpp"
#include "log_capture.hpp"

namespace fanout2_test {

// The facts of one TOC document.
struct TocFields {
    std::string id{};
    std::string version{};
    int32_t referenceCount = 0;
    int32_t state = DEPOT_ENTRY_COMPLETE;
    int32_t checksum = 0;
    uint32_t deadline = 0;
    std::string location{};
    std::string properties{};  // base64 text, as stored
};

// The document of the fields, elements in their order, numbers with "%d".
inline std::string toc_document(const TocFields& f) {
    return "<<id>" + f.id + "</id><version>" + f.version + "</version><reference_count>" +
           std::to_string(f.referenceCount) + "</reference_count><state>" + std::to_string(f.state) +
           "</state><checksum>" + std::to_string(f.checksum) + "</checksum><deadline>" +
           std::to_string(static_cast<int32_t>(f.deadline)) + "</deadline><location>" + f.location +
           "</location><properties>" + f.properties + "</properties>>";
}

inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The names of a directory in the order its listing gives them.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

inline std::set<std::string> names_in(const std::string& dir) {
    const auto v = listing(dir);
    return {v.begin(), v.end()};
}

// Removes the semaphore set behind a lock file, so that every later wait on
// it and release of it fails as a removed set does (code -2).
inline void remove_lock_set(const char* lockFile) {
    const int id = DepotWorkDir::semaphore_id(lockFile);
    ASSERT_GE(id, 0) << lockFile;
    ASSERT_EQ(::semctl(id, 0, IPC_RMID), 0);
}

// Gives the handles new semaphore sets for the lock files whose sets were
// removed, so that they can be freed (an entry object is freed only under
// the entry lock).
inline void reattach_locks(std::initializer_list<Depot*> depots) {
    for (const char* name : {"depot.lk", "entry.lk"}) {
        if (DepotWorkDir::semaphore_id(name) >= 0) continue;
        PalSemaphore* fresh = nullptr;
        ASSERT_EQ(PalInitSem(&fresh, name).code, PAL_SUCCESS);
        for (Depot* d : depots) (name[1] == 'e' ? d->depotLock : d->entryLock)->semId = fresh->semId;
        (void)PalCloseSem(&fresh);
    }
}

// Captured lines as a plain list of (level, text).
using Lines = std::vector<LogCapture::Line>;

// A fresh working directory with a handle on its "depot" directory (no
// budget unless the test makes another handle). Segments are put on disk
// with segment(); the handle is freed before the semaphores go.
class DepotDiskTest : public ::testing::Test {
protected:
    static constexpr const char* kDir = "depot";

    void SetUp() override {
        // The bucket count every test expects (another test may have changed it).
        TableSize = 256;
        NearestPrime = 0;
        ASSERT_EQ(DepotNew(&depot_, kDir, 0).code, PAL_SUCCESS);
        ASSERT_NE(depot_, nullptr);
    }
    void TearDown() override {
        if (depot_ != nullptr) (void)DepotFree(depot_);
        depot_ = nullptr;
    }

    static std::string path(const std::string& name) { return std::string(kDir) + "/" + name; }

    // Writes '<dir>/<name>.xml' with the document of `f` (its location
    // defaults to '<dir>/<name>.dat') and a NUL, and a data file of
    // `dataSize` bytes unless dataSize is negative.
    TocFields segment(const std::string& name, TocFields f, long dataSize = 0) {
        if (f.location.empty()) f.location = path(name + ".dat");
        write_file(path(name + ".xml"), toc_document(f) + std::string(1, '\0'));
        if (dataSize >= 0) write_file(f.location, std::string(static_cast<std::size_t>(dataSize), 'd'));
        return f;
    }

    // Both locks free, as every operation must leave them.
    static void expect_locks_free() {
        EXPECT_EQ(DepotWorkDir::semaphore_value("depot.lk"), 1);
        EXPECT_EQ(DepotWorkDir::semaphore_value("entry.lk"), 1);
        if (DepotWorkDir::semaphore_id("enum.lk") >= 0) {
            EXPECT_EQ(DepotWorkDir::semaphore_value("enum.lk"), 1);
        }
    }

    DepotWorkDir work_;
    Depot* depot_ = nullptr;
};

}  // namespace fanout2_test
