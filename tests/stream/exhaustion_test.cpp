// Memory exhaustion on every path of the stream side. Runtime allocations
// (mg_*) end the process on exhaustion: each operation runs in a child with
// its 1st, 2nd, ... allocation failing until it completes, and what the
// dead child leaves must be sound: status files that parse and hold their
// old or their new contents, no temporary file, a result file that is
// whole or absent, depot locks free, and no depot entry kept in use for a
// reader that is gone (a later stream is served by it). The depot's own
// allocations (PalMemory*) fail with NULL instead: the depot road runs in
// this process with each of them failing in turn, and must end cleanly
// (no leak, which the sanitizer build reports; locks free; entries given
// back).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/depot.h>
#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <uko/exception.hpp>

#include "depot_fixture.hpp"
#include "exhaustion.hpp"
#include "local_sources_support.hpp"
#include "pal/alloc_fault.hpp"
#include "script_channel.hpp"

namespace fanout2_test {
namespace {

namespace fs = std::filesystem;
using fanout2::test::ScriptChannel;

// Reads a stream to its end (or to `zeros` ends of segment), giving every
// block back; the octets read.
std::string read_to_end(NetStream* s, int zeros) {
    std::string data;
    for (int reads = 0; reads < 100000 && zeros > 0; ++reads) {
        void* block = nullptr;
        const int32_t n = net_stream_read(s, &block);
        if (n > 0) data.append(static_cast<const char*>(block), static_cast<std::size_t>(n));
        if (block != nullptr) net_stream_free_buffer(s, block);
        if (n == 0) --zeros;
        if (n < 0) break;
    }
    return data;
}

NetStream* open_key(uint8_t type, bool mobile, const std::string& text) {
    const Key key = Key::of(type, mobile ? 1 : 2, text);
    return net_stream_open(key.get());
}

// Closes a stream; a raise the close documents (message 30 of a type-3
// stream) is expected, anything else is a failure of the operation.
void close_stream(NetStream* s) {
    try {
        net_stream_close(s);
    } catch (const uko::Exception& e) {
        if (e.key() != 30) throw;
    }
}

class StreamExhaustion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fanout_init(); }

    void SetUp() override {
        put_segment(dir("cd"), "a", Form::improved, "A", "1", 5000);
        put_segment(dir("remote"), "b", Form::without_length, "B", "1", 7000);
        put_segment(dir("ep"), "c", Form::improved, "C", "1", 300);
        make_dirs(dir("datdir"));
        write_bytes(dir("datdir/remote.dir"), "# listed directories\n" + dir("nowhere") + "\n" + dir("remote") + "\n");
        write_bytes(dir("uko.cfg"), "depot_dir=" + depot_ + "\n");
        write_bytes(dir("one"), std::string(20000, '1'));
        write_bytes(dir("two"), std::string(15000, '2'));
        make_dirs(dir("work"));
    }

    std::string dir(const std::string& name) const { return work_.file(name); }
    std::string status_dir() const { return dir("work/mstat"); }

    // Every file of the status directory parses, and none is a temporary
    // file left by a save.
    void expect_sound_status_files() const {
        if (!fs::exists(status_dir())) return;
        for (const auto& e : fs::directory_iterator(status_dir())) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(name[0], '.') << "a temporary file left: " << name;
            Properties list{};
            try {
                properties_load_without_len(&list, e.path().c_str());
            } catch (const uko::Exception& ex) {
                ADD_FAILURE() << name << " does not parse: " << ex.what();
            }
            properties_delete(&list);
        }
    }

    void sweep_local_source(const char* what, uint8_t type, const std::string& text,
                            const std::vector<SegmentSpec>& segments);
    void sweep_depot_road(bool mobile);

    static void expect_locks_free() {
        for (const char* lock : DepotWorkDir::kLockFiles) {
            if (DepotWorkDir::semaphore_id(lock) < 0) continue;
            EXPECT_EQ(DepotWorkDir::semaphore_value(lock), 1) << lock;
        }
    }

    // A depot with the segments of the depot table; the old one goes.
    void refill_depot() const {
        fs::remove_all(depot_);
        depot_files_ = fill_depot(depot_, {{"A", "1", 1, 5000}, {"B", "1", 1, 17000}});
    }
    static Table depot_table() { return make_table({{"A", "1", 5000}, {"B", "1", 17000}}); }

    // A later stream is served by every segment still in the depot: none is
    // left in use for a reader that is gone. The later stream's close gives
    // its entries back (and removes those it was served by wholly).
    void expect_depot_serves_a_later_stream() const {
        std::vector<std::string> present;
        for (const char* id : {"A", "B"})
            if (depot_facts(depot_, id).state >= 0) present.emplace_back(id);
        LogCapture log;
        NetStream* s = open_key(STREAM_NETWORK, false, "D2");
        ASSERT_NE(s, nullptr);
        Table table = depot_table();
        net_stream_save_modified_toc(s, table.get());
        const int32_t type = s->type;
        const uint32_t marked = s->depot_entries._length;
        net_stream_close(s);
        EXPECT_FALSE(log.contains("Unable to mark")) << "an entry is held for a reader that is gone";
        if (present.size() == 2) {
            EXPECT_EQ(type, STREAM_LOCAL_DEPOT);
        } else if (!present.empty() && present[0] == "A") {
            EXPECT_EQ(marked, 1u);
        }
        // What the later stream did not get to (it stops at a missing
        // segment) is free for the next reader all the same.
        for (const char* id : {"A", "B"})
            if (depot_facts(depot_, id).state == DEPOT_ENTRY_IN_USE) expect_taken_over(id);
    }

    // A segment left in use is taken by a new reader: its reader is gone.
    void expect_taken_over(const char* id) const {
        Depot* depot = nullptr;
        ASSERT_EQ(DepotNew(&depot, depot_.c_str(), 0).code, PAL_SUCCESS);
        DepotEntry* entry = DepotGetEntry(depot, id, "1");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(DepotEntryChangeState(depot, entry, DEPOT_ENTRY_IN_USE).code, PAL_SUCCESS) << id << " is held";
        EXPECT_EQ(DepotEntryChangeState(depot, entry, DEPOT_ENTRY_COMPLETE).code, PAL_SUCCESS);
        (void)DepotFree(depot);
    }

    DepotWorkDir work_;  // the working directory: the depot's lock files lie here
    CleanSettings settings_;
    ScopedEnv work_env_{"UKO_WORK_DIR", dir("work")};
    ScopedEnv tmp_env_{"TMPDIR", dir("work")};
    ScopedEnv cd_env_{"UKO_CDROM", dir("cd")};
    ScopedEnv datdir_env_{"UKO_DATDIR", dir("datdir")};
    ScopedEnv config_env_{"UKO_CONFIG_FILE", dir("uko.cfg")};
    const std::string depot_ = dir("depot");
    mutable std::vector<std::string> depot_files_;
    ScriptChannel channel_;  // scripted in each child
};

TEST_F(StreamExhaustion, OpeningAndClosingEveryType) {
    int points = 0;
    for (uint8_t type : std::initializer_list<uint8_t>{2, 3, 4, 6, 7, 8, 9, 10}) {
        for (bool mobile : {false, true}) {
            const std::string text = type == STREAM_FILES ? "R1," + dir("one") : "D1," + dir("ep");
            ExhaustionSweep sweep{"open and close, type " + std::to_string(type) + (mobile ? ", mobile" : ""),
                                  [&] { close_stream(open_key(type, mobile, text)); }};
            sweep.check = [&] { expect_sound_status_files(); };
            points += sweep.run();
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(points, 50);
}

// The hand-over from one local source, read to the end and closed, mobile
// and not.
void StreamExhaustion::sweep_local_source(const char* what, uint8_t type, const std::string& text,
                                          const std::vector<SegmentSpec>& segments) {
    for (bool mobile : {false, true}) {
        ExhaustionSweep sweep{std::string("hand-over from ") + what + (mobile ? ", mobile" : ""), [&] {
                                  NetStream* s = open_key(type, mobile, text);
                                  Table table = make_table(segments);
                                  net_stream_save_modified_toc(s, table.get());
                                  std::string data = read_to_end(s, static_cast<int>(segments.size()));
                                  if (data.empty()) throw std::runtime_error("nothing read");
                                  close_stream(s);
                              }};
        sweep.check = [&] { expect_sound_status_files(); };
        EXPECT_GT(sweep.run(), 10);
        if (HasFailure()) return;
    }
}

TEST_F(StreamExhaustion, HandOverFromTheCd) { sweep_local_source("the CD", STREAM_LOCAL_CD, "D1", {{"A", "1", 5000}}); }

TEST_F(StreamExhaustion, HandOverFromRemoteDir) {
    sweep_local_source("remote.dir", STREAM_LOCAL_REMOTE_DIRS, "D1", {{"B", "1", 7000}});
}

TEST_F(StreamExhaustion, HandOverFromRemoteDirAndTheCd) {
    sweep_local_source("remote.dir and the CD", STREAM_LOCAL_REMOTE_DIRS_CD, "D1",
                       {{"B", "1", 7000}, {"A", "1", 5000}});
}

TEST_F(StreamExhaustion, HandOverFromTheKeysDirectory) {
    sweep_local_source("the key's directory", STREAM_LOCAL_EP_DIR, "D1," + dir("ep"), {{"C", "1", 300}});
}

TEST_F(StreamExhaustion, HandOverFromDatFileValues) {
    sweep_local_source("a dat_file value", STREAM_LOCAL_DEPOT, "D1", {{"C", "1", 300, 0, dir("ep/c.dat")}});
}

TEST_F(StreamExhaustion, SizeOfADistributionOnTheEndpoint) {
    ExhaustionSweep sweep{"net_stream_get_size over remote.dir and the CD", [&] {
                              NetStream* s = open_key(STREAM_LOCAL_REMOTE_DIRS_CD, false, "D1");
                              Table table = make_table({{"B", "1", 7000}, {"A", "1", 5000}});
                              net_stream_get_size(s, table.get());
                              close_stream(s);
                          }};
    EXPECT_GT(sweep.run(), 10);
}

// The depot road: the hand-over turns the stream into a depot stream, which
// is read to the end and closed.
void StreamExhaustion::sweep_depot_road(bool mobile) {
    ExhaustionSweep sweep{std::string("the depot road") + (mobile ? ", mobile" : ""), [&] {
                              NetStream* s = open_key(STREAM_NETWORK, mobile, "D1");
                              Table table = depot_table();
                              net_stream_save_modified_toc(s, table.get());
                              if (s->type != STREAM_LOCAL_DEPOT) throw std::runtime_error("not served here");
                              if (read_to_end(s, 2).size() != 22000) throw std::runtime_error("short");
                              close_stream(s);
                          }};
    sweep.prepare = [&] { refill_depot(); };
    sweep.check = [&] {
        expect_sound_status_files();
        expect_locks_free();
        expect_depot_serves_a_later_stream();
    };
    refill_depot();
    EXPECT_GT(sweep.run(), 10);
}

TEST_F(StreamExhaustion, TheDepotRoad) { sweep_depot_road(false); }

TEST_F(StreamExhaustion, TheDepotRoadOfAMobileStream) { sweep_depot_road(true); }

TEST_F(StreamExhaustion, APartialDepotHit) {
    ExhaustionSweep partial{"a partial depot hit", [&] {
                                NetStream* s = open_key(STREAM_NETWORK, true, "D1");
                                Table table = make_table({{"A", "1", 5000}, {"X", "1", 3}});
                                net_stream_save_modified_toc(s, table.get());
                                channel_.push_data("xyz");
                                channel_.push_end();
                                if (read_to_end(s, 1) != "xyz") throw std::runtime_error("wrong data");
                                close_stream(s);
                            }};
    partial.prepare = [&] { refill_depot(); };
    partial.check = [&] {
        expect_sound_status_files();
        expect_locks_free();
        expect_depot_serves_a_later_stream();
    };
    refill_depot();
    EXPECT_GT(partial.run(), 10);
}

TEST_F(StreamExhaustion, ReadingNetworkAndFileStreams) {
    ExhaustionSweep network{"network reads, mobile", [&] {
                                NetStream* s = open_key(STREAM_NETWORK, true, "D1");
                                Table table = make_table({{"A", "1", 30000}});
                                net_stream_save_modified_toc(s, table.get());
                                channel_.push_data(std::string(12000, 'a'));
                                channel_.push_block(UKO_BLOCK_TAG_CANCEL);
                                channel_.push_data(std::string(12000, 'b'));
                                channel_.push_block(UKO_BLOCK_TAG_PAUSE);
                                channel_.push_count(-5);
                                channel_.push_data(std::string(6000, 'c'));
                                channel_.push_end();
                                void* block = nullptr;
                                for (int i = 0; i < 7; ++i) {
                                    const int32_t n = net_stream_read(s, &block);
                                    // Control blocks are the caller's (freed here with
                                    // mg_free); every other data block is left to close.
                                    if (n < 0) mg_free(block);
                                    else if (i % 2 == 0 && block != nullptr) net_stream_free_buffer(s, block);
                                }
                                close_stream(s);  // releases the data block kept
                            }};
    network.check = [&] { expect_sound_status_files(); };
    EXPECT_GT(network.run(), 10);

    ExhaustionSweep files{"file stream reads, mobile", [&] {
                              NetStream* s = open_key(STREAM_FILES, true, "R1," + dir("one") + "," + dir("two"));
                              Table table = make_table({{"1", "1", 20000, 0}, {"2", "1", 15000, 100}});
                              properties_put_string_dup(&table->_buffer[0], SEGMENT_DATA_PATH_KEY, dir("one").c_str());
                              properties_put_string_dup(&table->_buffer[1], SEGMENT_DATA_PATH_KEY, dir("two").c_str());
                              net_stream_save_modified_toc(s, table.get());
                              if (read_to_end(s, 2).size() != 34900) throw std::runtime_error("short");
                              close_stream(s);
                          }};
    files.check = [&] { expect_sound_status_files(); };
    EXPECT_GT(files.run(), 10);
}

// Planted files are refused with their catalog messages at every
// exhaustion point too: a FIFO as "remote.dir" (170) and as a status file
// (11), a description over its limit (19).
TEST_F(StreamExhaustion, RefusingPlantedFiles) {
    make_dirs(dir("planted/seg"));
    make_dirs(dir("planted/work/mstat"));
    ASSERT_EQ(::mkfifo(dir("planted/remote.dir").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir("planted/work/mstat/P1.fos").c_str(), 0600), 0);
    write_bytes(dir("planted/seg/a.toc"), "");
    ASSERT_EQ(::truncate(dir("planted/seg/a.toc").c_str(), (1 << 20) + 1), 0);
    ScopedEnv datdir("UKO_DATDIR", dir("planted"));
    ScopedEnv work("UKO_WORK_DIR", dir("planted/work"));
    auto expect_raise = [](int key, const std::function<void()>& call) {
        try {
            call();
        } catch (const uko::Exception& e) {
            if (e.key() == key) return;
            throw;
        }
        throw std::runtime_error("nothing raised");
    };
    ExhaustionSweep sweep{"planted files refused", [&] {
                              Table table = make_table({{"A", "1", 5}});
                              const std::string seg = "D1," + dir("planted/seg");
                              for (const auto& [type, text, key] : {std::tuple{STREAM_LOCAL_REMOTE_DIRS, "D1", 170},
                                                                    {STREAM_LOCAL_EP_DIR, seg.c_str(), 19}}) {
                                  NetStream* s = open_key(static_cast<uint8_t>(type), false, text);
                                  expect_raise(key, [&] { net_stream_save_modified_toc(s, table.get()); });
                                  close_stream(s);
                              }
                              Mstat* m = mstat_new("P1", 0);
                              expect_raise(11, [&] { (void)mstat_load(m); });
                              mstat_free(m);
                          }};
    EXPECT_GT(sweep.run(), 10);
}

TEST_F(StreamExhaustion, UploadsToTheGatewayAndToTheResultFile) {
    const std::string data(40000, 'r');
    ExhaustionSweep gateway{"upload to the gateway", [&] {
                                NetStream* s = open_key(STREAM_NETWORK, false, "D1");
                                if (net_stream_write_begin(s) != 0 ||
                                    net_stream_write(s, data.data(), 40000) != 40000 || net_stream_write_end(s) != 0 ||
                                    net_stream_send_file(s, dir("two").c_str(), 10) != 0)
                                    throw std::runtime_error("upload failed");
                                close_stream(s);
                            }};
    EXPECT_GT(gateway.run(), 2);

    const std::string result = dir("work/fanout/R1");
    ExhaustionSweep file{"the result file", [&] {
                             NetStream* s = open_key(STREAM_FILES, false, "R1," + dir("one"));
                             if (net_stream_write_begin(s) != 0 || net_stream_write(s, data.data(), 40000) != 40000 ||
                                 net_stream_write_end(s) != 0)
                                 throw std::runtime_error("upload failed");
                             close_stream(s);
                         }};
    file.check = [&] {
        // Whole or absent: never a part of the result under its name.
        if (fs::exists(result)) {
            EXPECT_EQ(read_bytes(result), data);
        }
        fs::remove(result);
    };
    EXPECT_GT(file.run(), 2);
}

TEST_F(StreamExhaustion, StatusSavesKeepTheOldFileOrWriteTheNewOneWhole) {
    const std::string path = status_dir() + "/D9.fos";
    auto old_contents = [&] {
        Mstat* m = mstat_new("D9", 0);
        properties_put_string_dup(mstat_get_properties(m), "c_len", "100\n");
        mstat_save(m);
        mstat_free(m);
    };
    old_contents();
    const std::string old_bytes = read_bytes(path);
    std::string new_bytes;
    const auto values = [](NetStream* s) {
        net_stream_set_status(s, "a failure text");
        net_stream_update_mstat(s, "caller", "value");
    };
    {
        NetStream* s = open_key(STREAM_NETWORK, true, "D9");
        values(s);
        net_stream_close(s);
        new_bytes = read_bytes(path);
        ASSERT_NE(new_bytes, old_bytes);
    }
    ExhaustionSweep saves{"status saves", [&] {
                              NetStream* s = open_key(STREAM_NETWORK, true, "D9");
                              values(s);
                              net_stream_close(s);
                          }};
    saves.prepare = old_contents;
    saves.check = [&] {
        expect_sound_status_files();
        const std::string now = read_bytes(path);
        EXPECT_TRUE(now == old_bytes || now == new_bytes || now.find("a failure text") != std::string::npos)
            << "a status file of " << now.size() << " bytes";
    };
    EXPECT_GT(saves.run(), 10);

    ExhaustionSweep done{"a status record's life", [&] {
                             Mstat* m = mstat_new("D9", 0);
                             mstat_load(m);
                             properties_put_string_dup(mstat_get_properties(m), "close", "1");
                             mstat_save(m);
                             mstat_done(m);
                             mstat_free(m);
                         }};
    done.prepare = [&] {
        fs::remove(status_dir() + "/D9.fof");
        old_contents();
    };
    done.check = [&] { expect_sound_status_files(); };
    EXPECT_GT(done.run(), 5);
}

// The depot's allocations fail with NULL: the road ends without a leak,
// with the locks free and every entry given back or served.
TEST_F(StreamExhaustion, TheDepotRoadWithEachDepotAllocationFailing) {
    int n = 1;
    for (; n < 3000; ++n) {
        SCOPED_TRACE("depot allocation " + std::to_string(n));
        refill_depot();
        bool fired = false;
        std::string read;
        int32_t type = 0;
        {
            NetStream* s = open_key(STREAM_NETWORK, false, "D1");
            ASSERT_NE(s, nullptr);
            Table table = depot_table();
            fanout2::pal::AllocationFault fault(n);
            net_stream_save_modified_toc(s, table.get());
            type = s->type;
            if (type == STREAM_LOCAL_DEPOT) read = read_to_end(s, 2);
            net_stream_close(s);
            fired = fault.fired();
        }
        expect_locks_free();
        if (type == STREAM_LOCAL_DEPOT) {
            EXPECT_EQ(read.size(), 22000u);
        }
        if (!fired) break;
        expect_depot_serves_a_later_stream();
        if (HasFailure()) break;
    }
    std::printf("the depot road: %d depot allocation failures\n", n - 1);
    EXPECT_GT(n, 10);
}

}  // namespace
}  // namespace fanout2_test
