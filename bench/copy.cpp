// Row 7: the depot command's copies against cp. `fanout2-depot load` of a
// one-segment distribution into an empty depot, and `fanout2-depot get` of
// that segment back out, each timed as a whole process (start, library
// load, locks, TOC writes and the copy), against `cp` of the same data file
// to a new file in the same directory, run right after it.
//
// Everything happens in a temporary directory (the working directory of
// the processes, so the depot's lock files lie there too), removed at the
// end with the lock files' semaphores.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded; dies when it fails.
void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) bench::die("cannot start a program");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::die(("failed: " + args[0] + " " + (args.size() > 1 ? args[1] : "")).c_str());
}

double timed(const std::vector<std::string>& args) {
    const double start = bench::now();
    run(args);
    return bench::now() - start;
}

void write_random(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
    }
    if (!out) bench::die("cannot write the data file");
}

// The data file of the depot's only segment.
fs::path data_file(const fs::path& depot) {
    for (const auto& e : fs::directory_iterator(depot))
        if (e.path().extension() == ".dat") return e.path();
    bench::die("no data file in the depot");
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::parse_options(argc, argv);
    const std::string tool = FANOUT2_DEPOT_TOOL;
    // The working directory of every command run here: removed with the
    // semaphore sets of its lock files at the end, or when the run stops.
    bench::WorkDir work;

    const std::vector<std::size_t> sizes =
        options.short_mode ? std::vector<std::size_t>{4u << 20} : std::vector<std::size_t>{64u << 20, 512u << 20};
    for (const std::size_t size : sizes) {
        const std::string mib = std::to_string(size >> 20) + " MiB";
        fs::remove_all("source");
        fs::remove_all("dist");
        fs::create_directory("source");
        write_random("source/seg", size);
        run({tool, "pack", "source", "dist"});

        const auto load = bench::interleave(
            options.rounds,
            [&] {
                fs::remove_all("depot");
                return timed({tool, "-d", "depot", "load", "dist"});
            },
            [&] {
                fs::remove("copy");
                const double t = timed({"cp", "dist/seg", "copy"});
                fs::remove("copy");
                return t;
            });
        bench::result("7 fanout2-depot load, " + mib + " (vs cp)", bench::seconds_text(load.ours),
                      bench::seconds_text(load.ref), load.ratio, bench::Goal::max(1.1), options.short_mode);

        const std::string data = data_file("depot").string();
        const auto get = bench::interleave(
            options.rounds,
            [&] {
                const double t = timed({tool, "-d", "depot", "get", "seg", "1", "out"});
                fs::remove("out");
                return t;
            },
            [&] {
                const double t = timed({"cp", data, "copy"});
                fs::remove("copy");
                return t;
            });
        bench::result("7 fanout2-depot get, " + mib + " (vs cp)", bench::seconds_text(get.ours),
                      bench::seconds_text(get.ref), get.ratio, bench::Goal::max(1.1), options.short_mode);
    }
    return 0;
}
