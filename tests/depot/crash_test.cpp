// Processes killed at random moments while they load, read, release and
// purge segments of one depot, and eight processes doing the same without
// kills. After each round the depot is checked from outside the library:
// every TOC file parses, one entry per segment, every complete segment's
// data equals its source, every count lies within what the workers hold,
// every lock is free, and a new process finishes a listing promptly.
//
// FANOUT2_CRASH_SECONDS sets how long the crash test runs (default 3).
#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "depot_disk.hpp"

namespace {

using namespace fanout2_test;

// The segments are "seg0" to "seg3". So few make the workers collide on the same entry all the
// time.
constexpr int kSegments = 4;
// Slots are never reused: a worker started in place of a killed one takes the next slot, so the
// dead worker's counts stay readable for check_depot.
constexpr int kMaxWorkers = 4096;

// What every worker tells the driver, in memory shared across fork.
struct Worker {
    std::atomic<int32_t> held[kSegments];      // registrations it holds (confirmed)
    // Set before the depot call and cleared only after held is updated. A worker killed in between
    // leaves it nonzero, which marks one registration whose outcome nobody can know.
    std::atomic<int32_t> inFlight[kSegments];  // +1 registering, -1 giving back, 0 nothing
};
struct Shared {
    std::atomic<int> stop;
    std::atomic<long> operations;
    std::atomic<int> violations;
    char violation[256];
    Worker workers[kMaxWorkers];
};

std::string segment_id(int s) { return "seg" + std::to_string(s); }

// Seeded by s alone, so the bytes of a segment are the same on every call. The lengths are 5000,
// 12000, 19000 and 26000, each more than one 4096-byte chunk, so a kill can fall between two
// writes.
std::string source_of(int s) {
    std::mt19937 random(static_cast<unsigned>(1000 + s));
    std::string data(static_cast<std::size_t>(5000 + 7000 * s), '\0');
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    return data;
}

void violation(Shared* shared, const std::string& text) {
    // fetch_add returns the earlier value, so only the first caller sees 0 and fills the text
    // buffer. Later violations from other processes are counted without overwriting it.
    if (shared->violations.fetch_add(1) == 0)
        std::snprintf(shared->violation, sizeof shared->violation, "%s", text.c_str());
}

bool write_all(PalFile* f, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        uint32_t n = 0;
        const uint32_t chunk = static_cast<uint32_t>(std::min<std::size_t>(4096, data.size() - at));
        // A write of zero bytes counts as a failure, because the loop would otherwise never
        // advance. A short write is continued from where it ended.
        if (PalFileWrite(&f, data.data() + at, chunk, &n).code != PAL_SUCCESS || n == 0) return false;
        at += n;
    }
    return true;
}

std::string read_all(PalFile* f) {
    std::string out;
    char buffer[4096];
    for (;;) {
        uint32_t n = 0;
        // End of file and a read error both return what was read so far, so an error midway shows
        // up as a mismatch when the caller compares with the source.
        if (PalFileRead(&f, buffer, sizeof buffer, &n).code != PAL_SUCCESS || n == 0) return out;
        out.append(buffer, n);
    }
}

// One worker: random loads, reads, releases and purges until told to stop
// or out of operations (`limit`, 0: none).
int work(Shared* shared, int slot, unsigned seed, long limit, const std::vector<std::string>& sources) {
    ::alarm(120);  // never outlives a broken test
    Worker& me = shared->workers[slot];
    Depot* depot = nullptr;
    if (DepotNew(&depot, "store", 0).code != PAL_SUCCESS) return 1;
    std::mt19937 random(seed);
    // stop is looked at only between operations, so a worker that isn't killed finishes its
    // current one and clears inFlight before it leaves.
    for (long done = 0; shared->stop.load() == 0 && (limit == 0 || done < limit); ++done) {
        const int s = static_cast<int>(random() % kSegments);
        const std::string id = segment_id(s);
        // Of eight equally likely values, three load, three get, one releases and 7 falls to the
        // purge.
        switch (random() % 8) {
        case 0:
        case 1:
        case 2: {  // load
            DepotEntry* e = DepotAddEntry(depot, id.c_str(), "1", "p", 1);
            if (e == nullptr) break;
            // Only a pending entry needs its data written. In any other state the load goes
            // straight on to registering.
            if (e->state == DEPOT_ENTRY_PENDING) {
                PalFile* f = nullptr;
                // The last argument truncates, so bytes left by a loader killed midway can't
                // remain behind the new data.
                if (DepotFileOpenForWrite(depot, e, &f, 1).code != PAL_SUCCESS) {
                    (void)DepotFreeEntry(depot, e);
                    break;
                }
                const bool written = write_all(f, sources[static_cast<std::size_t>(s)]);
                (void)PalFileClose(&f);
                if (!written) {
                    (void)DepotFreeEntry(depot, e);
                    break;
                }
                (void)DepotSetSegmentSize(depot, e);
            }
            // The mark must come before the call. Were it set afterwards, a kill inside
            // DepotCompleteEntry could leave a stored count that no worker accounts for.
            me.inFlight[s] = +1;
            if (DepotCompleteEntry(depot, e, 0).code == PAL_SUCCESS) me.held[s] += 1;
            me.inFlight[s] = 0;
            break;
        }
        case 3:
        case 4:
        case 5: {  // get
            DepotEntry* e = DepotGetEntry(depot, id.c_str(), "1");
            if (e == nullptr) break;
            // Data of an entry that isn't complete may be half written, so it is not compared.
            if (e->state == DEPOT_ENTRY_COMPLETE) {
                PalFile* f = nullptr;
                if (DepotFileOpenForRead(depot, e, &f).code == PAL_SUCCESS) {
                    const std::string got = read_all(f);
                    (void)PalFileClose(&f);
                    if (got != sources[static_cast<std::size_t>(s)])
                        violation(shared, id + " served " + std::to_string(got.size()) + " bytes");
                }
            }
            (void)DepotFreeEntry(depot, e);
            break;
        }
        case 6: {  // release
            // A worker gives back only what it registered itself. Its own registration should
            // therefore keep the entry alive, which is why a failed lookup below is a violation.
            if (me.held[s] == 0) break;
            DepotEntry* e = DepotGetEntry(depot, id.c_str(), "1");
            if (e == nullptr) {
                violation(shared, id + " gone while registered");
                break;
            }
            me.inFlight[s] = -1;
            if (DepotUnregisterEntry(depot, e, 0).code == PAL_SUCCESS) me.held[s] -= 1;
            me.inFlight[s] = 0;
            break;
        }
        default: (void)DepotPurge(depot, 0); break;
        }
        // The breaks above leave only the switch, so an operation that failed early is counted
        // too. The stress test relies on this for its exact total.
        shared->operations += 1;
    }
    // Exit status 1 means the depot couldn't be opened, 2 that it couldn't be freed. The tests
    // expect 0 from every worker that wasn't killed.
    return DepotFree(depot).code == PAL_SUCCESS ? 0 : 2;
}

class DepotCrashTest : public DepotTest {
protected:
    void SetUp() override {
        DepotTest::SetUp();
        // Mapped before any fork, so that parent and children see the same pages and a worker's
        // counts outlive it.
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        // The value initialisation sets all counters to zero. shared_ stays null if the mapping
        // failed, and TearDown then skips the unmapping.
        shared_ = new (memory) Shared();
        for (int s = 0; s < kSegments; ++s) sources_.push_back(source_of(s));
    }
    void TearDown() override {
        if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
        DepotTest::TearDown();
    }

    pid_t start_worker(unsigned seed, long limit) {
        // The slot is taken in the parent, before the fork; a child would only advance its own
        // copy of workers_.
        const int slot = workers_++;
        return spawn([this, slot, seed, limit] { return work(shared_, slot, seed, limit, sources_); });
    }

    // The depot as its files say, checked against what the workers hold.
    void check_depot(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(shared_->violations.load(), 0) << shared_->violation;
        std::map<std::string, std::pair<int, int>> counted;  // id -> (count, state)
        for (const auto& name : names_in(dir())) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
            const std::string doc = read_document(path(name));
            // The checks of the beginning and the end catch a document that was cut short.
            ASSERT_EQ(doc.rfind("<<id>", 0), 0u) << name << ": " << doc;
            ASSERT_EQ(doc.back(), '>') << name;
            const std::string id = toc_element(doc, "id");
            ASSERT_FALSE(id.empty() || id == "(missing)") << name;
            ASSERT_EQ(counted.count(id), 0u) << "a second entry for " << id;
            const int state = std::stoi(toc_element(doc, "state"));
            counted[id] = {std::stoi(toc_element(doc, "reference_count")), state};
            // Swaps the extension and keeps the dot: "00000164.0.xml" gives "00000164.0.dat".
            const std::string data = path(name.substr(0, name.size() - 3) + "dat");
            if (state == DEPOT_ENTRY_COMPLETE) {
                // The digits after "seg" index the sources, so "seg2" is compared with
                // sources_[2].
                const int s = std::stoi(id.substr(3));
                ASSERT_EQ(read_file(data), sources_[static_cast<std::size_t>(s)]) << id << " is complete";
            }
        }
        for (int s = 0; s < kSegments; ++s) {
            // Bounds for the stored count. With 3 registrations confirmed and one worker killed
            // while registering, low is 3 and high is 4; killed while giving one back, low is 2
            // and high is 3. With nothing in flight the two are equal and the count must match
            // exactly.
            int low = 0, high = 0;
            for (int w = 0; w < workers_; ++w) {
                const int held = shared_->workers[w].held[s], flight = shared_->workers[w].inFlight[s];
                low += held + std::min(0, flight);
                high += held + std::max(0, flight);
            }
            const auto found = counted.find(segment_id(s));
            // A segment without a TOC file counts as 0, which passes only if no confirmed
            // registration is outstanding.
            const int count = found == counted.end() ? 0 : found->second.first;
            EXPECT_GE(count, low) << segment_id(s) << ": a registration was lost";
            EXPECT_LE(count, high) << segment_id(s) << ": a registration was made twice";
            // Needed besides low, which can be -1 when a worker dies after lowering held to 0 but
            // before clearing inFlight.
            EXPECT_GE(count, 0);
        }
        for (const char* lock : {"depot.lk", "entry.lk", "enum.lk"}) {
            if (DepotWorkDir::semaphore_id(lock) >= 0) {
                EXPECT_EQ(DepotWorkDir::semaphore_value(lock), 1) << lock;
            }
        }
        // A new process lists the depot promptly (a lock left held or a file
        // that blocks would end it with SIGALRM).
        const pid_t lister = spawn([] {
            ::alarm(5);
            Depot* d = nullptr;
            if (DepotNew(&d, "store", 0).code != PAL_SUCCESS) return 1;
            DepotEnum* en = nullptr;
            if (DepotEnumNew(d, &en).code != PAL_SUCCESS) return 2;
            while (DepotEntryEnumNextElement(en) != nullptr) {
            }
            (void)DepotEntryEnumDelete(en);
            return DepotFree(d).code == PAL_SUCCESS ? 0 : 3;
        });
        EXPECT_EQ(exit_status(lister), 0);
    }

    Shared* shared_ = nullptr;
    // Slots handed out so far, over all rounds. It isn't reset, since the depot keeps the
    // registrations of earlier rounds and the sums must include them.
    int workers_ = 0;
    std::vector<std::string> sources_;
};

TEST_F(DepotCrashTest, WorkersKilledAtRandomMomentsLeaveASoundDepot) {
    const char* setting = std::getenv("FANOUT2_CRASH_SECONDS");
    // Text that isn't a number gives 0 seconds: no round runs, and the check for at least one kill
    // fails at the end.
    const double seconds = setting != nullptr ? std::strtod(setting, nullptr) : 3.0;
    constexpr int kWorkers = 6;
    std::mt19937 random(12345);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int rounds = 0, kills = 0;
    // A round takes at most 12 slots, 6 workers and 6 replacements, so it starts only if that many
    // are left.
    while (std::chrono::steady_clock::now() < end && workers_ + 2 * kWorkers < kMaxWorkers) {
        // Still 1 from the round before, which would make new workers leave at once.
        shared_->stop = 0;
        std::vector<pid_t> pids;
        for (int i = 0; i < kWorkers; ++i) pids.push_back(start_worker(static_cast<unsigned>(random()), 0));
        // Kill some at random moments of their work, starting others.
        for (int k = 0; k < kWorkers; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
            const std::size_t victim = random() % pids.size();
            // The pid must be positive, as kill() with 0 or -1 signals a whole group of processes.
            // The victim is reaped here and its place in pids refilled, so the final loop waits
            // only for workers that should exit with 0.
            if (pids[victim] > 0 && ::kill(pids[victim], SIGKILL) == 0) {
                ::waitpid(pids[victim], nullptr, 0);
                ++kills;
                pids[victim] = start_worker(static_cast<unsigned>(random()), 0);
            }
        }
        shared_->stop = 1;
        for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);
        ++rounds;
        // Runs after every worker has ended, so neither the files nor the held counts change while
        // they are compared.
        check_depot("after round " + std::to_string(rounds));
        if (HasFailure()) break;
    }
    std::printf("crash test: %d rounds, %d kills survived, %ld operations\n", rounds, kills,
                shared_->operations.load());
    RecordProperty("kills", kills);
    // A run that killed nobody would prove nothing.
    EXPECT_GT(kills, 0);
}

TEST_F(DepotCrashTest, EightProcessesWithReadsLeaveASoundDepot) {
    constexpr int kWorkers = 8;
    constexpr long kOperations = 200;
    std::vector<pid_t> pids;
    for (int i = 0; i < kWorkers; ++i) pids.push_back(start_worker(static_cast<unsigned>(77 + i), kOperations));
    for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);
    // No worker was killed, so nothing is in flight and the counts must match exactly.
    check_depot("after the stress run");
    std::printf("stress run: %d processes, %ld operations\n", kWorkers, shared_->operations.load());
    EXPECT_EQ(shared_->operations.load(), kWorkers * kOperations);
}

}  // namespace
