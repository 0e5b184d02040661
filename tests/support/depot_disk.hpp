// The depot tests' fixture and what they state about the disk without going
// through the code under test: TOC documents in their exact format, the
// lock files told apart by name, and the trace lines of an operation
// composed from the pieces its callees write.
#pragma once

#include <fanout2/depot.h>
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "depot_fixture.hpp"
#include "dir_names.hpp"
#include "file_bytes.hpp"
#include "log_capture.hpp"
#include "process.hpp"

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

// The document of a TOC file: its bytes up to the first NUL.
inline std::string read_document(const std::string& path) {
    const std::string bytes = read_file(path);
    return bytes.substr(0, bytes.find('\0'));
}

// The content of one element of a document, or "(missing)".
inline std::string toc_element(const std::string& doc, const std::string& tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const auto a = doc.find(open);
    const auto b = a == std::string::npos ? a : doc.find(close, a);
    if (b == std::string::npos) return "(missing)";
    return doc.substr(a + open.size(), b - a - open.size());
}

// The handle's lock kept in the lock file `name` ("depot.lk" or "entry.lk").
inline PalSemaphore** lock_of(Depot* depot, const std::string& name) {
    if (name == "depot.lk") return &depot->depotLock;
    if (name == "entry.lk") return &depot->entryLock;
    ADD_FAILURE() << "no lock of the handle is kept in " << name;
    return nullptr;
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
        for (Depot* d : depots) (*lock_of(d, name))->semId = fresh->semId;
        (void)PalCloseSem(&fresh);
    }
}

// The depot and entry locks free, as every operation must leave them, and
// the enumeration lock when it exists. With `mayBeMissing` a depot or entry
// lock not made yet passes too.
inline void expect_locks_free(bool mayBeMissing = false) {
    for (const char* name : DepotWorkDir::kLockFiles) {
        const int value = DepotWorkDir::semaphore_value(name);
        if (value == -1 && (mayBeMissing || std::string(name) == "enum.lk")) continue;
        EXPECT_EQ(value, 1) << name;
    }
}

// Captured lines as a plain list of (level, text).
using Lines = std::vector<LogCapture::Line>;

inline void append_lines(Lines& to, const Lines& part) { to.insert(to.end(), part.begin(), part.end()); }
inline void append_lines(Lines& to, const LogCapture::Line& line) { to.push_back(line); }

// The lines (and lists of lines) one after the other.
template <class... Parts>
Lines join(const Parts&... parts) {
    Lines all;
    (append_lines(all, parts), ...);
    return all;
}

// The trace lines "<name> entry" and "<name> exit" (level 3).
inline LogCapture::Line entry_of(const std::string& name) { return {3, name + " entry"}; }
inline LogCapture::Line exit_of(const std::string& name) { return {3, name + " exit"}; }

// An operation's entry line, the lines of what it calls, its exit line.
template <class... Parts>
Lines traced(const std::string& name, const Parts&... inner) {
    return join(entry_of(name), inner..., exit_of(name));
}

// The lines of the callees that many operations share.
namespace trace {
inline Lines find_index() { return traced("DepotFindEntryIndex"); }
inline Lines find_bucket() { return traced("DepotFindBucket", traced("DepotHashFunction")); }
inline Lines reload() { return traced("DepotEntryReloadFromToc_internal"); }
inline Lines new_entry() { return traced("DepotEntryNew"); }
inline Lines from_toc() { return traced("DepotEntryNewFromToc", new_entry()); }
inline Lines save() { return traced("DepotSaveEntry_internal", traced("DepotEntrySetProperties")); }
inline Lines free_entry() { return traced("DepotFreeEntry_internal"); }
// A free whose wait for the depot lock failed: it goes on and frees.
inline Lines free_without_lock() {
    return join(LogCapture::Line{1, "DepotFree continue. Ignore WAIT_TIMEOUT"}, free_entry());
}
// The internal lookup of an entry the handle has loaded: answered after one
// check of its file, without an exit line.
inline Lines lookup_loaded() { return join(entry_of("DepotGetEntry_internal"), find_index(), reload()); }
inline Lines enum_new() { return traced("DepotEnumNew"); }
// One step of a walk that reads a TOC file.
inline Lines next_element_read() { return traced("DepotEntryEnumNextElement", from_toc()); }
// The step that finds the end of the walk, and the enumerator's deletion.
inline Lines walk_end() { return join(traced("DepotEntryEnumNextElement"), traced("DepotEntryEnumDelete")); }
}  // namespace trace

// A fresh working directory with a depot "store" in it (no budget unless
// the test makes another handle); the bucket count starts from its
// defaults. The handle is freed when the test ends, then the semaphores are
// removed. Segments are put on disk by hand with segment().
class DepotTest : public ::testing::Test {
protected:
    static constexpr const char* kDir = "store";

    void SetUp() override {
        // The bucket count every test expects (another test may have changed it).
        TableSize = 256;
        NearestPrime = 0;
        ASSERT_EQ(DepotNew(&depot_, kDir, 0).code, PAL_SUCCESS);
        ASSERT_NE(depot_, nullptr);
    }
    void TearDown() override {
        if (depot_ != nullptr) {
            EXPECT_EQ(DepotFree(depot_).code, PAL_SUCCESS);
        }
        depot_ = nullptr;
    }

    static std::string dir() { return kDir; }
    static std::string path(const std::string& name) { return std::string(kDir) + "/" + name; }
    // The names in the depot directory, and its TOC files.
    static std::set<std::string> files() { return depot_names(kDir); }
    static std::set<std::string> toc_files() {
        std::set<std::string> tocs;
        for (const auto& n : files())
            if (n.size() > 4 && n.ends_with(".xml")) tocs.insert(n);
        return tocs;
    }

    // An entry added and completed; the depot loads it again on the next lookup.
    void add_complete(const char* id, const char* version, uint32_t deadline = 0) {
        DepotEntry* e = DepotAddEntry(depot_, id, version, nullptr, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(DepotCompleteEntry(depot_, e, deadline).code, PAL_SUCCESS);
    }
    // A second handle on the same depot adds (or registers once more) the
    // segment and completes it.
    static void register_elsewhere(const char* id, const char* version) {
        Depot* other = nullptr;
        ASSERT_EQ(DepotNew(&other, kDir, 0).code, PAL_SUCCESS);
        DepotEntry* e = DepotAddEntry(other, id, version, nullptr, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(DepotCompleteEntry(other, e, 0).code, PAL_SUCCESS);
        ASSERT_EQ(DepotFree(other).code, PAL_SUCCESS);
    }

    // Writes '<dir>/<name>.xml' with the document of `f` (its location
    // defaults to '<dir>/<name>.dat') and a NUL, and a data file of
    // `dataSize` bytes unless dataSize is negative.
    static TocFields segment(const std::string& name, TocFields f, long dataSize = 0) {
        if (f.location.empty()) f.location = path(name + ".dat");
        write_file(path(name + ".xml"), toc_document(f) + std::string(1, '\0'));
        if (dataSize >= 0) write_file(f.location, std::string(static_cast<std::size_t>(dataSize), 'd'));
        return f;
    }

    DepotWorkDir work_;
    Depot* depot_ = nullptr;
};

}  // namespace fanout2_test
