// Rows 5 and 6: depot lookups and additions at 100, 1000 and 10000
// segments against a full listing of the same directory, the stream side's
// lookup of a 1000-segment table, and the depot cycle in 1 to 8 processes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

std::string seg_id(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "segment-%05d", i);
    return text;
}

Depot* open_depot(const std::string& dir) {
    Depot* d = nullptr;
    if (DepotNew(&d, dir.c_str(), 0).code != PAL_SUCCESS || d == nullptr) bench::die("DepotNew failed");
    return d;
}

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
    return DepotCompleteEntry(d, e, 0).code == PAL_SUCCESS;
}

// A depot of n complete, empty segments; the time it took to fill. Every
// `again`-th segment is registered twice (0: none).
double fill(const std::string& dir, int n, int again) {
    const double t0 = bench::now();
    Depot* d = open_depot(dir);
    for (int i = 0; i < n; ++i) {
        if (!add_complete(d, seg_id(i), nullptr, 0)) bench::die("filling the depot failed");
        if (again > 0 && i % again == 0 && !add_complete(d, seg_id(i), nullptr, 0))
            bench::die("registering a segment again failed");
    }
    DepotFree(d);
    return bench::now() - t0;
}

std::size_t list_directory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) bench::die("cannot list the depot");
    std::size_t n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// Runs `op` in a new process and returns the time it took there.
template <class F>
double in_new_process(F op) {
    int fds[2];
    if (::pipe(fds) != 0) bench::die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        ::close(fds[0]);
        const double t0 = bench::now();
        op();
        const double t = bench::now() - t0;
        ssize_t w = ::write(fds[1], &t, sizeof t);
        _exit(w == sizeof t ? 0 : 1);
    }
    ::close(fds[1]);
    double t = -1;
    if (::read(fds[0], &t, sizeof t) != sizeof t) t = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (t < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("a benchmark process failed");
    return t;
}

// Mean time of `n` runs of `op`.
template <class F>
double mean_of(int n, F op) {
    const double t0 = bench::now();
    for (int i = 0; i < n; ++i) op();
    return (bench::now() - t0) / n;
}

struct Sized {
    int n;
    std::string dir;
};

void lookups(const bench::Options& opt, const std::vector<Sized>& depots) {
    struct Op {
        const char* name;
        std::function<double(const Sized&, int)> ours;  // (depot, round) -> seconds per operation
    };
    const int warm_runs = opt.short_mode ? 3 : 20;
    const std::vector<Op> ops = {
        {"cold DepotGetEntry (new process)",
         [](const Sized& s, int) {
             return in_new_process([&] {
                 Depot* d = open_depot(s.dir);
                 if (DepotGetEntry(d, seg_id(s.n / 2).c_str(), "1") == nullptr) _exit(2);
                 DepotFree(d);
             });
         }},
        {"warm DepotGetEntry",
         [warm_runs](const Sized& s, int) {
             Depot* d = open_depot(s.dir);
             double t = mean_of(warm_runs, [&] {
                 DepotEntry* e = DepotGetEntry(d, seg_id(s.n / 3).c_str(), "1");
                 if (e == nullptr) bench::die("lookup failed");
                 DepotFreeEntry(d, e);
             });
             DepotFree(d);
             return t;
         }},
        {"missing segment",
         [warm_runs](const Sized& s, int) {
             Depot* d = open_depot(s.dir);
             double t = mean_of(warm_runs, [&] {
                 if (DepotGetEntry(d, "absent", "1") != nullptr) bench::die("found a missing segment");
             });
             DepotFree(d);
             return t;
         }},
        {"addition (add and complete)",
         [](const Sized& s, int round) {
             Depot* d = open_depot(s.dir);
             const std::string id = "added-" + std::to_string(round);
             const double t0 = bench::now();
             if (!add_complete(d, id, nullptr, 0)) bench::die("addition failed");
             const double t = bench::now() - t0;
             DepotEntry* e = DepotGetEntry(d, id.c_str(), "1");
             if (e == nullptr || DepotRemoveEntry(d, e, 1).code != PAL_SUCCESS) bench::die("removal failed");
             DepotFree(d);
             return t;
         }},
    };
    for (const Op& op : ops) {
        std::vector<double> smallest;  // ours at the first size, per round
        for (const Sized& s : depots) {
            std::vector<double> a, b, r;
            for (int round = 0; round < opt.rounds; ++round) {
                double x = op.ours(s, round);
                double y = op.name[0] == 'c' ? in_new_process([&] { list_directory(s.dir); })
                                             : mean_of(warm_runs, [&] { list_directory(s.dir); });
                a.push_back(x);
                b.push_back(y);
                r.push_back(x / y);
            }
            bench::result("5 " + std::string(op.name) + " at " + std::to_string(s.n) + " (vs listing)",
                          bench::seconds_text(bench::median(a)), bench::seconds_text(bench::median(b)),
                          bench::median(r), bench::Goal::none(), opt.short_mode);
            if (&s == &depots.front()) {
                smallest = a;
            } else if (&s == &depots.back()) {
                std::vector<double> g;
                for (std::size_t i = 0; i < a.size(); ++i) g.push_back(a[i] / smallest[i]);
                bench::result("5 " + std::string(op.name) + " at " + std::to_string(s.n) + " (vs at " +
                                  std::to_string(depots.front().n) + ")",
                              bench::seconds_text(bench::median(a)), bench::seconds_text(bench::median(smallest)),
                              bench::median(g), bench::Goal::none(), opt.short_mode);
            }
        }
    }
}

// The stream side's lookup of a table of `count` segments of the largest
// depot (the hand-over of a network stream's table, which turns the stream
// into a depot stream when every segment is there), against three listings
// of the depot directory and reading as many TOC files once each.
void stream_lookup(const bench::Options& opt, const Sized& s, int count) {
    const std::string config = std::filesystem::current_path().string() + "/uko.cfg";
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
    for (const auto& item : std::filesystem::directory_iterator(s.dir))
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

// The storage sum of the largest depot (DepotGetPermStorage: every TOC
// file read, every data file measured), against one listing, reading every
// TOC file once and a stat of every data file.
void storage_sum(const bench::Options& opt, const Sized& s) {
    std::vector<std::string> tocs, datas;
    for (const auto& item : std::filesystem::directory_iterator(s.dir)) {
        if (item.path().extension() == ".xml") tocs.push_back(item.path().string());
        if (item.path().extension() == ".dat") datas.push_back(item.path().string());
    }
    auto ours = [&] {
        Depot* d = open_depot(s.dir);
        uint32_t total = 0;
        const double t0 = bench::now();
        if (DepotGetPermStorage(d, &total).code != PAL_SUCCESS) bench::die("the storage sum failed");
        const double t = bench::now() - t0;
        DepotFree(d);
        return t;
    };
    auto ref = [&] {
        const double t0 = bench::now();
        list_directory(s.dir);
        std::vector<char> buffer(4096);
        for (const std::string& path : tocs) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) bench::die(("cannot read " + path).c_str());
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
        struct stat st {};
        for (const std::string& path : datas)
            if (::stat(path.c_str(), &st) != 0) bench::die(("cannot stat " + path).c_str());
        return bench::now() - t0;
    };
    bench::PairTimes t = bench::interleave(opt.rounds, ours, ref);
    bench::result("5 storage sum (DepotGetPermStorage) at " + std::to_string(s.n) +
                      " (vs listing + TOC reads + data file stats)",
                  bench::seconds_text(t.ours), bench::seconds_text(t.ref), t.ratio, bench::Goal::none(),
                  opt.short_mode);
}

// Row 6: cycles (add, write 4 KiB, complete, look up, unregister) per
// second of `procs` processes working on one depot for `seconds`.
double cycles_per_second(const std::string& dir, int procs, double seconds) {
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) bench::die("pipe");
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = ::fork();
        if (pid < 0) bench::die("fork");
        if (pid == 0) {
            ::close(go[1]);
            ::close(done[0]);
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(1);
            Depot* d = open_depot(dir);
            std::vector<char> data(4096, 'x');
            const double end = bench::now() + seconds;
            double count = 0;
            for (int k = 0; bench::now() < end; ++k) {
                const std::string id = "cycle-" + std::to_string(::getpid()) + "-" + std::to_string(k);
                if (!add_complete(d, id, data.data(), uint32_t(data.size()))) _exit(2);
                DepotEntry* e = DepotGetEntry(d, id.c_str(), "1");
                if (e == nullptr || DepotUnregisterEntry(d, e, 0).code != PAL_SUCCESS) _exit(3);
                ++count;
            }
            DepotFree(d);
            ssize_t w = ::write(done[1], &count, sizeof count);
            _exit(w == sizeof count ? 0 : 4);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[1]);
    const double t0 = bench::now();
    if (::write(go[1], std::string(std::size_t(procs), 'g').data(), std::size_t(procs)) != procs) bench::die("start");
    ::close(go[1]);
    double total = 0, one = 0;
    for (int p = 0; p < procs; ++p) {
        if (::read(done[0], &one, sizeof one) != sizeof one) bench::die("a cycle process failed");
        total += one;
    }
    const double elapsed = bench::now() - t0;
    ::close(done[0]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("a cycle process failed");
    }
    return total / elapsed;
}

void cycles(const bench::Options& opt, const std::string& dir) {
    const double seconds = opt.short_mode ? 0.1 : 0.5;
    const std::vector<int> counts = {2, 4, 8};
    std::vector<double> single;
    std::vector<std::vector<double>> many(counts.size());
    for (int round = 0; round < opt.rounds; ++round) {
        single.push_back(cycles_per_second(dir, 1, seconds));
        for (std::size_t i = 0; i < counts.size(); ++i) many[i].push_back(cycles_per_second(dir, counts[i], seconds));
    }
    const double one = bench::median(single);
    bench::result("6 depot cycle, 1 process", bench::count_text(one, "cycles/s"), "-", 1, bench::Goal::none(),
                  opt.short_mode);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::vector<double> r;
        for (std::size_t k = 0; k < single.size(); ++k) r.push_back(many[i][k] / single[k]);
        bench::result("6 depot cycle, " + std::to_string(counts[i]) + " processes (vs 1)",
                      bench::count_text(bench::median(many[i]), "cycles/s"), bench::count_text(one, "cycles/s"),
                      bench::median(r), bench::Goal::none(), opt.short_mode);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt = bench::parse_options(argc, argv);
    setenv("UKO_LOG_LEVEL", "-1", 1);
    fanout_init();
    bench::WorkDir work;
    std::vector<Sized> depots;
    std::vector<int> sizes = opt.short_mode ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000};
    const int table = opt.short_mode ? 100 : 1000;
    for (int n : sizes) {
        Sized s{n, work.file("depot" + std::to_string(n))};
        std::filesystem::create_directories(s.dir);
        const double t = fill(s.dir, n, n == sizes.back() ? n / table : 0);
        std::fprintf(stderr, "bench_depot: filled a depot with %d segments in %.1f s\n", n, t);
        depots.push_back(s);
    }
    lookups(opt, depots);
    stream_lookup(opt, depots.back(), table);
    storage_sum(opt, depots.back());
    std::filesystem::create_directories(work.file("cycle-depot"));
    cycles(opt, work.file("cycle-depot"));
    return 0;
}
