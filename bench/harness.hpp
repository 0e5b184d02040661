// Shared pieces of the benchmark programs: options, medians, figures and the
// result lines that bench/run turns into its table.
//
// Every program measures pairs: our operation and its reference, run in turn
// (ours, reference, ours, reference, ...) so that both see the same state of
// a shared, noisy machine. A pair's ratio is taken per round and the median
// over the rounds is reported.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Options {
    int rounds = 5;           // interleaved rounds of every pair (odd: a true median)
    bool short_mode = false;  // seconds in all: small sizes, one round, no goal
};

// Takes --rounds=N and --short out of argv (the rest stays for the caller).
inline Options parse_options(int& argc, char** argv) {
    Options o;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--short") {
            o.short_mode = true;
        } else if (a.starts_with("--rounds=")) {
            o.rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    if (o.short_mode) o.rounds = 1;
    return o;
}

// Rows whose figures follow the disk's cost of renaming and making files,
// which varies with the disk's load more than anything else, run twice
// the rounds plus one (one in --short) and say so in their names.
inline Options disk_rounds(const Options& o) {
    Options more = o;
    if (!o.short_mode) more.rounds = 2 * o.rounds + 1;
    return more;
}

inline std::string rounds_text(const Options& o) {
    return o.rounds == 1 ? "1 round" : std::to_string(o.rounds) + " rounds";
}

inline double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string format(const char* fmt, double v) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

// "12.3 us", "4.56 ms", "1.23 s".
inline std::string seconds_text(double s) {
    if (!(s >= 0)) return "-";
    if (s < 1e-6) return format("%.1f ns", s * 1e9);
    if (s < 1e-3) return format("%.1f us", s * 1e6);
    if (s < 1) return format("%.2f ms", s * 1e3);
    return format("%.2f s", s);
}

inline std::string rate_text(double bytes_per_second) {
    return format("%.0f MiB/s", bytes_per_second / (1024.0 * 1024.0));
}

inline std::string count_text(double v, const char* unit) { return format(v >= 100 ? "%.0f " : "%.1f ", v) + unit; }

// What the ratio of a row must be: at most or at least the limit, or only
// reported.
struct Goal {
    enum Kind { at_most, at_least, report } kind;
    double limit;
    static Goal max(double v) { return {at_most, v}; }
    static Goal min(double v) { return {at_least, v}; }
    static Goal none() { return {report, 0}; }

    std::string text() const {
        if (kind == report) return "report";
        return (kind == at_most ? "<= " : ">= ") + format("%g", limit);
    }
    bool met(double ratio) const {
        if (kind == report) return true;
        if (!std::isfinite(ratio)) return false;
        return kind == at_most ? ratio <= limit : ratio >= limit;
    }
};

// One line for bench/run: tab-separated benchmark, our figure, the
// reference figure, the ratio, the goal and a mark where it is missed.
inline void result(std::string_view name, std::string_view ours, std::string_view ref, double ratio, Goal goal,
                   bool short_mode) {
    std::string mark = !short_mode && !goal.met(ratio) ? "MISSED" : "";
    std::printf("result\t%.*s\t%.*s\t%.*s\t%s\t%s\t%s\n", int(name.size()), name.data(), int(ours.size()), ours.data(),
                int(ref.size()), ref.data(), format("%.2f", ratio).c_str(), goal.text().c_str(), mark.c_str());
    std::fflush(stdout);
}

struct PairTimes {
    double ours;   // median of our figure over the rounds
    double ref;    // median of the reference figure
    double ratio;  // median of the per-round ratios ours / ref
};

// Runs `ours` and `ref` in turn, `rounds` times; each returns a figure
// (seconds, or a rate). The ratio is taken within each round.
inline PairTimes interleave(int rounds, const std::function<double()>& ours, const std::function<double()>& ref) {
    std::vector<double> a, b, r;
    for (int i = 0; i < rounds; ++i) {
        double x = ours();
        double y = ref();
        a.push_back(x);
        b.push_back(y);
        r.push_back(x / y);
    }
    return {median(a), median(b), median(r)};
}

// Cleans up the working directory of a program that stops early (set by
// WorkDir; only in the process that made it, never in a forked child).
inline void (*cleanup_on_exit)() = nullptr;
inline pid_t cleanup_owner = 0;

[[noreturn]] inline void die(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    if (cleanup_on_exit != nullptr && ::getpid() == cleanup_owner) cleanup_on_exit();
    std::exit(1);
}

// A temporary directory under TMPDIR made the working directory while it
// lives (the depot's lock files lie in the working directory); removed with
// the semaphores of its lock files when it ends.
class WorkDir {
public:
    WorkDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fanout2-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary directory");
        path_ = pattern;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
        current() = this;
        cleanup_owner = ::getpid();
        cleanup_on_exit = [] {
            if (current() != nullptr) current()->remove();
        };
    }
    ~WorkDir() {
        if (::getpid() == cleanup_owner) remove();
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    static WorkDir*& current() {
        static WorkDir* w = nullptr;
        return w;
    }

    // The semaphores of the lock files in the directory (those made since
    // the directory was: a set of another program's whose key a lock file
    // here shares stays), then the directory.
    void remove() {
        if (removed_) return;
        removed_ = true;
        current() = nullptr;
        std::error_code ec;
        std::filesystem::current_path(path_, ec);
        for (const char* name : {"depot.lk", "entry.lk", "enum.lk"}) {
            struct stat st {};
            if (::stat(name, &st) != 0) continue;
            const key_t key = ::ftok(name, 1);
            const int id = key == -1 ? -1 : ::semget(key, 0, 0);
            semid_ds ds{};
            if (id >= 0 && ::semctl(id, 0, IPC_STAT, &ds) == 0 && ds.sem_ctime >= made_) ::semctl(id, 0, IPC_RMID);
        }
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }

    std::filesystem::path path_, old_;
    std::time_t made_ = std::time(nullptr);
    bool removed_ = false;
};

// A file of `size` bytes of a simple pattern, written in 1 MiB pieces.
inline void write_pattern_file(const std::string& path, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) die(("cannot write " + path).c_str());
    std::vector<char> piece(1 << 20);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + (i * 7) % 26);
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, piece.size());
        if (std::fwrite(piece.data(), 1, n, f) != n) die(("cannot write " + path).c_str());
        left -= n;
    }
    if (std::fclose(f) != 0) die(("cannot write " + path).c_str());
}

}  // namespace bench
