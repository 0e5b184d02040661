// Rows 5 and 6: the depot's operations at 1 000, 10 000 and 100 000
// segments against the same operation at 1 000 (100 and 1 000 in --short),
// filling, the storage sum and the purges against linear growth, the forced
// purge against rm -rf, the stream side's lookup of a 1000-segment table,
// and eight processes receiving small segments into one depot against one.
//
// Options beyond --short and --rounds: --fill=N fills a depot of N segments
// through the library for the fill row (default: the largest size), and
// --largest=N replaces the largest size (both for code whose operations
// cost too much at the default sizes). --only=receiving or --only=purge runs
// just row 6, or just the purges (and their depots), to time one of them
// alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fanout2/depot.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>
#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

std::string seg_id(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "segment-%06d", i);
    return text;
}

Depot* open_depot(const std::string& dir) {
    Depot* d = nullptr;
    if (DepotNew(&d, dir.c_str(), 0).code != PAL_SUCCESS || d == nullptr) bench::die("DepotNew failed");
    return d;
}

// Every segment of the benchmark expires far in the future: no purge of
// expired entries removes one.
constexpr uint32_t kDeadline = 2000000000;

bool add_complete(Depot* d, const std::string& id, const void* data, uint32_t length) {
    DepotEntry* e = DepotAddEntry(d, id.c_str(), "1", nullptr, 0);
    if (e == nullptr) return false;
    if (length > 0) {
        PalFile* f = nullptr;
        if (DepotFileOpenForWrite(d, e, &f, 1).code != PAL_SUCCESS) return false;
        uint32_t written = 0;
        PalFileWrite(&f, data, length, &written);
        PalFileClose(&f);
        if (written != length) return false;
        DepotSetSegmentSize(d, e);
    }
    return DepotCompleteEntry(d, e, kDeadline).code == PAL_SUCCESS;
}

// Fills `dir` with segments first..first+n-1 through the library (added and
// completed, empty); the time it took.
double fill(const std::string& dir, int first, int n) {
    const double t0 = bench::now();
    Depot* d = open_depot(dir);
    for (int i = first; i < first + n; ++i)
        if (!add_complete(d, seg_id(i), nullptr, 0)) bench::die("filling the depot failed");
    DepotFree(d);
    return bench::now() - t0;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
        bench::die(("cannot write " + path).c_str());
}

// Makes in `dir` the files the library makes for segments 0..n-1 added and
// completed in turn (the same names and bytes, checked by check_synthesis),
// without going through the library: the depots of the timed rows are made
// in seconds. Segment i is registered twice when `twice(i)`.
template <class Twice>
void synthesise(const std::string& dir, int n, Twice twice) {
    fs::create_directories(dir);
    std::map<std::string, int> used;  // bucket -> next collision number
    for (int i = 0; i < n; ++i) {
        char* bucket = DepotFindBucket(seg_id(i).c_str(), "1");
        if (bucket == nullptr) bench::die("DepotFindBucket failed");
        const std::string name = std::string(bucket) + "." + std::to_string(used[bucket]++);
        PalMemoryFree(bucket);
        const std::string data = dir + "/" + name + ".dat";
        write_bytes(data, "");
        write_bytes(dir + "/" + name + ".xml",
                    "<<id>" + seg_id(i) + "</id><version>1</version><reference_count>" +
                        std::to_string(twice(i) ? 2 : 1) +
                        "</reference_count><state>1</state><checksum>0</checksum><deadline>" +
                        std::to_string(static_cast<int32_t>(kDeadline)) + "</deadline><location>" + data +
                        "</location><properties></properties>>" + std::string(1, '\0'));
    }
}
void synthesise(const std::string& dir, int n) {
    synthesise(dir, n, [](int) { return false; });
}

// The record of the working directory whose lock files guard a depot, which
// the first handle on it writes: not a file of the segments.
constexpr const char* kLockDirectory = "lock-directory";

// The segments' files of `dir`: name -> (mode, bytes).
std::map<std::string, std::pair<unsigned, std::string>> depot_files(const std::string& dir) {
    std::map<std::string, std::pair<unsigned, std::string>> files;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (item.path().filename() == kLockDirectory) continue;
        struct stat st {};
        ::stat(item.path().c_str(), &st);
        std::ifstream in(item.path(), std::ios::binary);
        files[item.path().filename().string()] = {st.st_mode & 07777u,
                                                  std::string((std::istreambuf_iterator<char>(in)), {})};
    }
    return files;
}

// A synthesised depot holds the files a filled one holds, byte for byte
// (both made in one directory in turn, so that the locations match).
void check_synthesis(const std::string& dir) {
    fill(dir, 0, 300);
    const auto filled = depot_files(dir);
    fs::remove_all(dir);
    synthesise(dir, 300);
    if (depot_files(dir) != filled) bench::die("a synthesised depot differs from a filled one");
    fs::remove_all(dir);
}

// Mean time of `n` runs of `op(i)`.
template <class F>
double mean_of(int n, F op) {
    const double t0 = bench::now();
    for (int i = 0; i < n; ++i) op(i);
    return (bench::now() - t0) / n;
}

struct Sized {
    int n;
    std::string dir;
};

// Rows of one figure at every size against the same at the smallest: the
// ratio of each round is ours at that size over ours at the smallest,
// divided by `scale(n)` (1: the same cost; the size factor: linear growth).
void growth_rows(const bench::Options& opt, const std::string& what, const std::vector<Sized>& depots,
                 const std::function<double(const Sized&, int)>& measure, const std::function<double(int)>& scale,
                 double goal) {
    // One round first, untimed: the first touches of a large directory and
    // its index (cold caches) are not the operation's cost.
    for (const Sized& s : depots) (void)measure(s, opt.rounds);
    std::vector<std::vector<double>> times(depots.size());
    for (int round = 0; round < opt.rounds; ++round)
        for (std::size_t k = 0; k < depots.size(); ++k) times[k].push_back(measure(depots[k], round));
    const Sized& small = depots.front();
    for (std::size_t k = 1; k < depots.size(); ++k) {
        std::vector<double> r;
        for (std::size_t round = 0; round < times[k].size(); ++round)
            r.push_back(times[k][round] / times[0][round] / (scale(depots[k].n) / scale(small.n)));
        const bool linear = scale(depots[k].n) != scale(small.n);
        bench::result("5 " + what + " at " + std::to_string(depots[k].n) + " (vs " +
                          (linear ? std::to_string(depots[k].n / small.n) + " x " : std::string()) + "at " +
                          std::to_string(small.n) + ")" + (opt.rounds != 1 ? ", " + bench::rounds_text(opt) : ""),
                      bench::seconds_text(bench::median(times[k])), bench::seconds_text(bench::median(times[0])),
                      bench::median(r), bench::Goal::max(goal), opt.short_mode);
    }
}

double same(int) { return 1; }
double size_factor(int n) { return n; }

// The single operations, each at every size against the same at the
// smallest. Every operation leaves the depot as it found it.
void operations(const bench::Options& options, const std::vector<Sized>& depots) {
    // Additions and completions rename TOC files: more rounds.
    const bench::Options opt = bench::disk_rounds(options);
    const int runs = opt.short_mode ? 5 : 40;
    // Different segments in each run, spread over the depot.
    auto stored = [runs](const Sized& s, int round, int i) { return seg_id((round * runs + i) * 7919 % s.n); };
    growth_rows(
        opt, "DepotAddEntry + DepotCompleteEntry of a new segment", depots,
        [&](const Sized& s, int round) {
            Depot* d = open_depot(s.dir);
            auto id = [&](int i) { return "added-" + std::to_string(round) + "-" + std::to_string(i); };
            const double t = mean_of(runs, [&](int i) {
                if (!add_complete(d, id(i), nullptr, 0)) bench::die("addition failed");
            });
            for (int i = 0; i < runs; ++i) {
                DepotEntry* e = DepotGetEntry(d, id(i).c_str(), "1");
                if (e == nullptr || DepotRemoveEntry(d, e, 1).code != PAL_SUCCESS) bench::die("removal failed");
            }
            DepotFree(d);
            return t;
        },
        same, 2);
    growth_rows(
        opt, "DepotGetEntry of a stored segment", depots,
        [&](const Sized& s, int round) {
            Depot* d = open_depot(s.dir);
            const double t = mean_of(runs, [&](int i) {
                DepotEntry* e = DepotGetEntry(d, stored(s, round, i).c_str(), "1");
                if (e == nullptr) bench::die("lookup failed");
                DepotFreeEntry(d, e);
            });
            DepotFree(d);
            return t;
        },
        same, 2);
    growth_rows(
        opt, "DepotGetEntry of a missing segment", depots,
        [&](const Sized& s, int round) {
            Depot* d = open_depot(s.dir);
            const double t = mean_of(runs, [&](int i) {
                const std::string id = "absent-" + std::to_string(round * runs + i);
                if (DepotGetEntry(d, id.c_str(), "1") != nullptr) bench::die("found a missing segment");
            });
            DepotFree(d);
            return t;
        },
        same, 2);
    // Registering a stored segment once more, and giving that registration
    // back: the two halves of a distribution that finds its segment stored.
    growth_rows(
        opt, "DepotAddEntry + DepotCompleteEntry registering a stored segment", depots,
        [&](const Sized& s, int round) {
            Depot* d = open_depot(s.dir);
            const double t = mean_of(runs, [&](int i) {
                if (!add_complete(d, stored(s, round, i), nullptr, 0)) bench::die("registration failed");
            });
            for (int i = 0; i < runs; ++i) {
                DepotEntry* e = DepotGetEntry(d, stored(s, round, i).c_str(), "1");
                if (e == nullptr || DepotUnregisterEntry(d, e, 0).code != PAL_SUCCESS) bench::die("release failed");
            }
            DepotFree(d);
            return t;
        },
        same, 2);
    growth_rows(
        opt, "DepotGetEntry + DepotUnregisterEntry giving a registration back", depots,
        [&](const Sized& s, int round) {
            Depot* d = open_depot(s.dir);
            for (int i = 0; i < runs; ++i)
                if (!add_complete(d, stored(s, round, i), nullptr, 0)) bench::die("registration failed");
            const double t = mean_of(runs, [&](int i) {
                DepotEntry* e = DepotGetEntry(d, stored(s, round, i).c_str(), "1");
                if (e == nullptr || DepotUnregisterEntry(d, e, 0).code != PAL_SUCCESS) bench::die("release failed");
            });
            DepotFree(d);
            return t;
        },
        same, 2);
    // A table of 1000 segments (every segment of the smallest depot).
    const int table = std::min(1000, depots.front().n);
    growth_rows(
        opt, "DepotGetEntries of " + std::to_string(table) + " segments", depots,
        [&](const Sized& s, int round) {
            std::vector<std::string> names;
            for (int i = 0; i < table; ++i) names.push_back(seg_id((round + i * (s.n / table)) % s.n));
            std::vector<const char*> ids, versions(static_cast<std::size_t>(table), "1");
            for (const auto& n : names) ids.push_back(n.c_str());
            std::vector<DepotEntry*> found(static_cast<std::size_t>(table));
            Depot* d = open_depot(s.dir);
            const double t0 = bench::now();
            DepotGetEntries(d, static_cast<uint32_t>(table), ids.data(), versions.data(), found.data());
            const double t = bench::now() - t0;
            for (DepotEntry* e : found)
                if (e == nullptr) bench::die("the batch lookup missed a segment");
            DepotFree(d);
            return t;
        },
        same, 2);
}

// The walks over the whole depot: the storage sum and a purge of expired
// entries that finds none expired (both leave the depot as it is), against
// linear growth.
void walks(const bench::Options& opt, const std::vector<Sized>& depots) {
    growth_rows(
        opt, "DepotGetPermStorage", depots,
        [](const Sized& s, int) {
            Depot* d = open_depot(s.dir);
            uint32_t total = 0;
            const double t0 = bench::now();
            if (DepotGetPermStorage(d, &total).code != PAL_SUCCESS) bench::die("the storage sum failed");
            const double t = bench::now() - t0;
            DepotFree(d);
            return t;
        },
        size_factor, 1.5);
    growth_rows(
        opt, "DepotPurgeExpiredEntries (none expired)", depots,
        [](const Sized& s, int) {
            Depot* d = open_depot(s.dir);
            const double t0 = bench::now();
            if (DepotPurgeExpiredEntries(d).code != PAL_SUCCESS) bench::die("the expired purge failed");
            const double t = bench::now() - t0;
            DepotFree(d);
            return t;
        },
        size_factor, 1.5);
}

// Writes the file system's changes to the disk, as they are for a depot
// that has been in use for a while (a file just made has no blocks yet,
// and removing it costs less).
void settle(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) bench::die("cannot write the depot to the disk");
    ::close(fd);
}

// The forced purge of a depot against rm -rf of the same files, each on a
// fresh synthesised copy written to the disk, at the largest size, every
// round; and the purge against linear growth from the smallest.
void purges(const bench::Options& opt, const bench::WorkDir& work, const std::vector<Sized>& depots) {
    // Two copies are written and settled first, then both are timed one
    // right after the other, so that both sides meet the disk as it is then.
    auto prepare = [&](const std::string& name, int n) {
        const std::string dir = work.file(name);
        synthesise(dir, n);
        settle(dir);
        return dir;
    };
    auto purge = [&](const std::string& dir) {
        Depot* d = open_depot(dir);
        const double t0 = bench::now();
        if (DepotPurge(d, 1).code != PAL_SUCCESS) bench::die("the purge failed");
        const double t = bench::now() - t0;
        DepotFree(d);
        if (!depot_files(dir).empty()) bench::die("the purge left files");
        fs::remove_all(dir);
        return t;
    };
    auto remove = [&](const std::string& dir) {
        const double t0 = bench::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double t = bench::now() - t0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("rm -rf failed");
        return t;
    };
    const int large = depots.back().n, small = depots.front().n;
    std::vector<double> ours, ref, small_ours, r, g;
    for (int round = 0; round < opt.rounds; ++round) {
        small_ours.push_back(purge(prepare("purged-small", small)));
        const std::string a = prepare("purged", large), b = prepare("removed", large);
        // Which side goes first changes from round to round: what one leaves
        // to the disk (discards of freed blocks) does not weigh on one side.
        if (round % 2 == 0) {
            ours.push_back(purge(a));
            ref.push_back(remove(b));
        } else {
            ref.push_back(remove(b));
            ours.push_back(purge(a));
        }
        r.push_back(ours.back() / ref.back());
        g.push_back(ours.back() / small_ours.back() / (large / small));
    }
    bench::result("5 DepotPurge (forced) at " + std::to_string(large) + " (vs rm -rf of its files)",
                  bench::seconds_text(bench::median(ours)), bench::seconds_text(bench::median(ref)), bench::median(r),
                  bench::Goal::max(1.2), opt.short_mode);
    bench::result("5 DepotPurge (forced) at " + std::to_string(large) + " (vs " + std::to_string(large / small) +
                      " x at " + std::to_string(small) + ")",
                  bench::seconds_text(bench::median(ours)), bench::seconds_text(bench::median(small_ours)),
                  bench::median(g), bench::Goal::max(1.5), opt.short_mode);
}

// Filling a depot through the library: `large` segments against
// large / small times the fill of `small`.
void fills(const bench::Options& opt, const bench::WorkDir& work, int small, int large) {
    std::vector<double> small_times;
    const int rounds = std::min(opt.rounds, 3);
    // Each in a directory of its own, kept until the purges (see main).
    for (int round = 0; round < rounds; ++round) {
        const std::string dir = work.file("fill-small-" + std::to_string(round));
        fs::create_directories(dir);
        small_times.push_back(fill(dir, 0, small));
    }
    const std::string dir = work.file("fill-large");
    fs::create_directories(dir);
    const double t = fill(dir, 0, large);
    const double expected = bench::median(small_times) * (large / small);
    bench::result("5 filling a depot with " + std::to_string(large) + " segments (vs " + std::to_string(large / small) +
                      " x filling one with " + std::to_string(small) + ")",
                  bench::seconds_text(t), bench::seconds_text(expected), t / expected, bench::Goal::max(1.5),
                  opt.short_mode);
}

std::size_t list_directory(const std::string& dir) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// The stream side's lookup of a table of `count` segments of the depot (the
// hand-over of a network stream's table, which turns the stream into a
// depot stream when every segment is there), against three listings of the
// depot directory and reading as many TOC files once each.
void stream_lookup(const bench::Options& opt, const Sized& s, int count) {
    const std::string config = fs::current_path().string() + "/uko.cfg";
    {
        std::FILE* f = std::fopen(config.c_str(), "w");
        if (f == nullptr) bench::die("cannot write the configuration file");
        std::fprintf(f, "depot_dir=%s\n", s.dir.c_str());
        std::fclose(f);
    }
    setenv("UKO_CONFIG_FILE", config.c_str(), 1);
    PropertiesList* table = properties_list_new();
    for (int i = 0; i < count; ++i) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, seg_id(i * (s.n / count)).c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, 0);
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, 0);
        seq_add(table, &p, sizeof p);
    }
    // The TOC files that can hold a segment of the table: every one of the
    // buckets its segments fall in (a lookup must read them to tell the
    // segments apart; the file names say only the bucket).
    std::set<std::string> buckets;
    for (int i = 0; i < count; ++i) {
        char* bucket = DepotFindBucket(seg_id(i * (s.n / count)).c_str(), "1");
        buckets.insert(bucket);
        PalMemoryFree(bucket);
    }
    std::vector<std::string> tocs;
    for (const auto& item : fs::directory_iterator(s.dir))
        if (item.path().extension() == ".xml" && buckets.count(item.path().filename().string().substr(0, 8)) > 0)
            tocs.push_back(item.path().string());
    std::fprintf(stderr, "bench_depot: the table's %d segments fall in %zu buckets holding %zu TOC files\n", count,
                 buckets.size(), tocs.size());
    // The TOC files of the table's own segments: the lookup marks each one in
    // use, which rewrites it whole (a temporary file renamed over it).
    std::set<std::string> wanted;
    for (int i = 0; i < count; ++i) wanted.insert("<id>" + seg_id(i * (s.n / count)) + "</id>");
    std::vector<std::pair<std::string, std::string>> own;  // path, document
    for (const std::string& path : tocs) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = text.find("</id>");
        if (end != std::string::npos && wanted.count(text.substr(1, end + 5 - 1)) > 0) own.emplace_back(path, text);
    }
    if (own.size() != static_cast<std::size_t>(count)) bench::die("the table's TOC files were not all found");

    uint8_t octets[] = {STREAM_NETWORK, 0, 2, 'D', '1', 0};
    StreamKey key{};
    key._length = sizeof octets;
    key._buffer = octets;
    auto ours = [&] {
        NetStream* stream = net_stream_open(&key);
        const double t0 = bench::now();
        net_stream_save_modified_toc(stream, table);
        const double t = bench::now() - t0;
        if (stream->type != STREAM_LOCAL_DEPOT) bench::die("the stream-side lookup missed segments");
        net_stream_close(stream);
        return t;
    };
    auto ref = [&] {
        const double t0 = bench::now();
        for (int i = 0; i < 3; ++i) list_directory(s.dir);
        std::vector<char> buffer(4096);
        for (const std::string& path : tocs) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) bench::die(("cannot read " + path).c_str());
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
        return bench::now() - t0;
    };
    // The least the marks add to the reference: each of the table's TOC
    // files rewritten once the way every TOC change is made (the same bytes
    // into a new file, renamed over it), so that a reader never sees a torn
    // document.
    auto rewrites = [&] {
        const double t0 = bench::now();
        for (const auto& [path, text] : own) {
            const std::string temporary = path + ".bench0.tmp";
            int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
                bench::die(("cannot rewrite " + path).c_str());
        }
        return bench::now() - t0;
    };
    // One round: closing the stream gives back one registration of every
    // segment it used, and the depot was filled with two of each.
    const double x = ours();
    const double y = ref();
    const double z = y + rewrites();
    const std::string what = "5 stream-side lookup of " + std::to_string(count) + " segments at " + std::to_string(s.n);
    bench::result(what + " (vs 3 listings + reading its buckets' TOC files)", bench::seconds_text(x),
                  bench::seconds_text(y), x / y, bench::Goal::max(1), opt.short_mode);
    bench::result(what + " (vs the same + rewriting each segment's TOC file once)", bench::seconds_text(x),
                  bench::seconds_text(z), x / z, bench::Goal::none(), opt.short_mode);
    properties_list_delete(table);
    mg_free(table);
    unsetenv("UKO_CONFIG_FILE");
}

// Row 6: `procs` processes receive `total` segments of 1 KiB into one new
// depot, each its share in turn, the way the receiving method stores a
// segment: two lookups (its checkpoint, then the begin), the addition, the
// data file opened for writing and written, its size, the completion. The
// wall time from the start signal to the last process's end.
double receive(const std::string& dir, int procs, int total) {
    fs::create_directories(dir);
    int go[2];
    if (::pipe(go) != 0) bench::die("pipe");
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = ::fork();
        if (pid < 0) bench::die("fork");
        if (pid == 0) {
            ::close(go[1]);
            Depot* d = open_depot(dir);
            std::vector<char> data(1024, 'x');
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(1);
            for (int i = p; i < total; i += procs) {
                const std::string id = "received-" + std::to_string(i);
                if (DepotGetEntry(d, id.c_str(), "1") != nullptr || DepotGetEntry(d, id.c_str(), "1") != nullptr)
                    _exit(2);
                DepotEntry* e = DepotAddEntry(d, id.c_str(), "1", nullptr, 0);
                PalFile* f = nullptr;
                if (e == nullptr || DepotFileOpenForWrite(d, e, &f, 1).code != PAL_SUCCESS) _exit(3);
                uint32_t written = 0;
                if (PalFileWrite(&f, data.data(), uint32_t(data.size()), &written).code != PAL_SUCCESS ||
                    written != data.size() || PalFileClose(&f).code != PAL_SUCCESS)
                    _exit(4);
                if (DepotSetSegmentSize(d, e).code != PAL_SUCCESS || DepotCompleteEntry(d, e, 0).code != PAL_SUCCESS)
                    _exit(5);
            }
            DepotFree(d);
            _exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    // The processes are ready (their handles open) before the clock starts.
    ::usleep(50000);
    const double t0 = bench::now();
    if (::write(go[1], std::string(std::size_t(procs), 'g').data(), std::size_t(procs)) != procs) bench::die("start");
    ::close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("a receiving process failed");
    }
    const double t = bench::now() - t0;
    if (static_cast<int>(depot_files(dir).size()) != 2 * total) bench::die("the received depot is not whole");
    return t;
}

// Each run receives into a depot of its own, kept until the purges (see
// main).
void receiving(const bench::Options& options, const std::string& dir) {
    // Every segment makes and renames TOC files: more rounds.
    const bench::Options opt = bench::disk_rounds(options);
    const int total = opt.short_mode ? 80 : 800;
    int run = 0;
    auto next = [&] { return dir + "/" + std::to_string(run++); };
    bench::PairTimes t = bench::interleave(
        opt.rounds, [&] { return receive(next(), 1, total); }, [&] { return receive(next(), 8, total); });
    // Throughput: the time of one process over the time of eight.
    bench::result("6 receiving " + std::to_string(total) + " segments of 1 KiB into one depot, 8 processes, " +
                      bench::rounds_text(opt) + " (vs 1)",
                  bench::seconds_text(t.ref), bench::seconds_text(t.ours), t.ratio, bench::Goal::min(2),
                  opt.short_mode);
}

std::string take_text_option(int& argc, char** argv, const char* name) {
    const std::string prefix = std::string("--") + name + "=";
    std::string value;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(prefix)) value = argv[i] + prefix.size();
        else argv[out++] = argv[i];
    }
    argc = out;
    return value;
}

int take_option(int& argc, char** argv, const char* name, int otherwise) {
    const std::string prefix = std::string("--") + name + "=";
    int value = otherwise;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(prefix)) value = std::atoi(argv[i] + prefix.size());
        else argv[out++] = argv[i];
    }
    argc = out;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt = bench::parse_options(argc, argv);
    std::vector<int> sizes = opt.short_mode ? std::vector<int>{100, 1000} : std::vector<int>{1000, 10000, 100000};
    sizes.back() = take_option(argc, argv, "largest", sizes.back());
    const int filled = take_option(argc, argv, "fill", sizes.back());
    const std::string only = take_text_option(argc, argv, "only");
    if (!only.empty() && only != "receiving" && only != "purge") bench::die("--only takes receiving or purge");
    setenv("UKO_LOG_LEVEL", "-1", 1);
    fanout_init();
    bench::WorkDir work;
    if (only == "receiving") {
        receiving(opt, work.file("received"));
        return 0;
    }
    if (only == "purge") {
        std::vector<Sized> depots;
        for (int n : {sizes.front(), sizes.back()}) depots.push_back(Sized{n, work.file("depot" + std::to_string(n))});
        purges(opt, work, depots);
        return 0;
    }
    // The rows that make many files first, and nothing removed until the
    // purges: after many removals some file systems (ext4 without a
    // journal) make new files much slower for a while, which would weigh on
    // one side of a row more than on the other.
    receiving(opt, work.file("received"));
    fills(opt, work, sizes.front(), filled);
    check_synthesis(work.file("synthesis"));
    // The stream side's table: 1000 of the depot of 10 000 (100 of 1 000 in
    // --short), each stored twice, since closing the stream gives back a
    // registration of every segment it used.
    const int table = opt.short_mode ? 100 : 1000;
    const int streamDepot = opt.short_mode ? 1000 : 10000;
    std::vector<Sized> depots;
    std::vector<double> first;
    for (int n : sizes) {
        Sized s{n, work.file("depot" + std::to_string(n))};
        const double t0 = bench::now();
        synthesise(s.dir, n, [&](int i) { return n == streamDepot && i % (n / table) == 0; });
        std::fprintf(stderr, "bench_depot: %d segments written in %.1f s\n", n, bench::now() - t0);
        // The first lookup in a depot this library has not used yet makes
        // the lookup index: every TOC file is read once.
        Depot* d = open_depot(s.dir);
        const double t1 = bench::now();
        if (DepotGetEntry(d, "absent", "1") != nullptr) bench::die("found a missing segment");
        first.push_back(bench::now() - t1);
        DepotFree(d);
        depots.push_back(s);
    }
    for (std::size_t k = 1; k < depots.size(); ++k)
        bench::result("5 first DepotGetEntry, making the lookup index, at " + std::to_string(depots[k].n) + " (vs " +
                          std::to_string(depots[k].n / depots[0].n) + " x at " + std::to_string(depots[0].n) + ")",
                      bench::seconds_text(first[k]), bench::seconds_text(first[0]),
                      first[k] / first[0] / (depots[k].n / depots[0].n), bench::Goal::none(), opt.short_mode);
    operations(opt, depots);
    for (const Sized& s : depots)
        if (s.n == streamDepot) stream_lookup(opt, s, table);
    walks(opt, depots);
    // The purges last: they remove hundreds of thousands of files.
    for (const auto& item : fs::directory_iterator(work.path()))
        if (item.is_directory()) fs::remove_all(item.path());
    purges(opt, work, depots);
    return 0;
}
