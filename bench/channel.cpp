// Rows 2, 8, 10, 11 and 12: a network stream (type 2) read from
// fanout2-gateway over a Unix socket against the same bytes between two
// plain processes; the peak resident memory of receiving large
// distributions against small ones; fanout2-recv receiving with every
// segment's checksum verified against the same receive without checksums;
// a mobile endpoint's receive against the same receive not mobile; and an
// upload against a download of the same size.
// Usage: bench_channel [--short] [--rounds=N] GATEWAY RECV
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/channel.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 16384;

std::string named(const char* prefix, std::size_t i) {
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

// A process started from argv with its output thrown away.
pid_t start(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for the process; its peak resident memory in bytes.
double finish(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::die("a benchmark process failed");
    return double(usage.ru_maxrss) * 1024;
}

// A gateway serving `dir` on a socket until it goes out of scope, with the
// options `more` and blocks of 16 KiB unless `small_blocks` is false (then
// of its default size).
class Gateway {
public:
    Gateway(const std::string& tool, const fs::path& dir, const std::string& socket,
            const std::vector<std::string>& more = {}, bool small_blocks = true) {
        std::vector<std::string> argv = {tool, "-l", socket, "-d", dir.string()};
        if (small_blocks) argv.insert(argv.end(), {"--block-size", std::to_string(kBlock)});
        argv.insert(argv.end(), more.begin(), more.end());
        pid_ = start(argv);
        for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(socket)) bench::die("the gateway did not start");
    }
    // The process's connection to this gateway goes with it: the next
    // gateway is a new one.
    ~Gateway() {
        uko_channel_install(nullptr, nullptr);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_;
};

// Reads the whole distribution of `sizes` (segments "s0", "s1", ...)
// through a type-2 stream, on a mobile endpoint (its status file kept) or
// not; the time it took.
double stream_read(const std::vector<std::size_t>& sizes, bool mobile = false) {
    const double t0 = bench::now();
    std::vector<uint8_t> octets = {STREAM_NETWORK, 0, uint8_t(mobile ? 1 : 0), 'b', 'e', 'n', 'c', 'h', 0};
    StreamKey key{};
    key._length = uint32_t(octets.size());
    key._buffer = octets.data();
    NetStream* stream = net_stream_open(&key);
    PropertiesList* toc = properties_list_new();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, named("s", i).c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, int32_t(sizes[i]));
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, 0);
        seq_add(toc, &p, sizeof p);
        expected += sizes[i];
    }
    net_stream_save_modified_toc(stream, toc);
    std::size_t total = 0;
    for (std::size_t ends = 0; ends <= sizes.size();) {
        void* block = nullptr;
        const int32_t n = net_stream_read(stream, &block);
        if (n > 0) total += std::size_t(n);
        if (block != nullptr) net_stream_free_buffer(stream, block);
        if (n < 0) bench::die("net_stream_read failed");
        if (n == 0) ++ends;
    }
    net_stream_close(stream);
    properties_list_delete(toc);
    mg_free(toc);
    if (total != expected) bench::die("the stream did not bring every octet");
    return bench::now() - t0;
}

// The same files through a Unix stream socket between two processes: the
// writer reads them and writes 16 KiB at a time, the reader reads 16 KiB at
// a time.
double plain_socket(const std::vector<std::string>& files, std::size_t expected) {
    const double t0 = bench::now();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) bench::die("socketpair");
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        ::close(sv[0]);
        std::vector<char> buffer(kBlock);
        for (const std::string& f : files) {
            int fd = ::open(f.c_str(), O_RDONLY);
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(sv[1], buffer.data() + done, std::size_t(n - done));
                    if (w <= 0) _exit(1);
                    done += w;
                }
            ::close(fd);
        }
        _exit(0);
    }
    ::close(sv[1]);
    std::vector<char> buffer(kBlock);
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(sv[0], buffer.data(), buffer.size())) > 0) total += std::size_t(n);
    ::close(sv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (total != expected) bench::die("the socket did not bring every octet");
    return bench::now() - t0;
}

// Peak resident memory of a child that reads `files` through a type-4
// stream.
double file_stream_peak(const std::vector<std::string>& files, std::size_t size) {
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        std::string list = "bench";
        for (const auto& f : files) list += "," + f;
        NetStream* stream = file_stream_open(list.c_str());
        PropertiesList* toc = properties_list_new();
        for (std::size_t i = 0; i < files.size(); ++i) {
            Properties p{};
            properties_put_string_dup(&p, SEGMENT_ID_KEY, named("f", i).c_str());
            properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
            properties_put_long_dup(&p, SEGMENT_SIZE_KEY, int32_t(size));
            properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, 0);
            properties_put_string_dup(&p, SEGMENT_DATA_PATH_KEY, files[i].c_str());
            seq_add(toc, &p, sizeof p);
        }
        net_stream_save_modified_toc(stream, toc);
        std::size_t total = 0;
        for (int zeros = 0; zeros < 2;) {
            void* block = nullptr;
            const int32_t n = file_stream_read(stream, &block);
            if (n < 0) _exit(1);
            zeros = n == 0 ? zeros + 1 : 0;
            if (n > 0) {
                total += std::size_t(n);
                net_stream_free_buffer(stream, block);
            }
        }
        net_stream_close(stream);
        _exit(total == size * files.size() ? 0 : 2);
    }
    return finish(pid);
}

std::vector<std::string> make_files(const fs::path& dir, int count, std::size_t size) {
    fs::create_directories(dir);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back((dir / named("s", std::size_t(i))).string());
        bench::write_pattern_file(files.back(), size);
    }
    return files;
}

std::string mib_text(double bytes) { return bench::format("%.1f MiB", bytes / (1024.0 * 1024.0)); }

// One fanout2-recv run from start to exit, with `args` after the
// distribution's identifier; the time it took.
double recv_run(const std::string& recv, const std::vector<std::string>& args) {
    std::vector<std::string> argv{recv, "bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    const double t0 = bench::now();
    finish(start(argv));
    return bench::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt = bench::parse_options(argc, argv);
    if (argc != 3) bench::die("usage: bench_channel [--short] [--rounds=N] GATEWAY RECV");
    const std::string gateway = fs::absolute(argv[1]).string(), recv = fs::absolute(argv[2]).string();
    setenv("UKO_LOG_LEVEL", "-1", 1);
    fanout_init();
    bench::WorkDir work;
    setenv("UKO_WORK_DIR", work.path().c_str(), 1);
    const std::string socket = work.file("gateway.sock");
    setenv("UKO_GATEWAY", socket.c_str(), 1);

    // Row 2: one distribution of 512 MiB (16 MiB in --short) in 8 files.
    {
        const std::size_t each = (opt.short_mode ? 2u : 64u) << 20;
        const fs::path dir = work.path() / "dist";
        const std::vector<std::string> files = make_files(dir, 8, each);
        const std::vector<std::size_t> sizes(8, each);
        Gateway gw(gateway, dir, socket);
        plain_socket(files, each * 8);  // the files into the page cache
        bench::PairTimes t = bench::interleave(
            opt.rounds, [&] { return stream_read(sizes); }, [&] { return plain_socket(files, each * 8); });
        const double bytes = double(each) * 8;
        bench::result("2 type-2 stream from fanout2-gateway, " + std::to_string((each * 8) >> 20) +
                          " MiB (vs plain Unix socket)",
                      bench::rate_text(bytes / t.ours), bench::rate_text(bytes / t.ref), 1 / t.ratio,
                      bench::Goal::min(0.8), opt.short_mode);
        fs::remove_all(dir);
    }

    // Row 10: fanout2-recv into a target directory, 512 MiB (16 MiB in
    // --short) in 8 files: with the gateway's table, whose checksums it
    // verifies, against a table built from the files, which has none.
    {
        const std::size_t each = (opt.short_mode ? 2u : 64u) << 20;
        const fs::path dir = work.path() / "verified";
        make_files(dir, 8, each);
        const std::string table = work.file("verified.itc"), out = work.file("out");
        Gateway gw(gateway, dir, socket, {"--save-toc", table});
        auto receive = [&](const char* option, const std::string& from) {
            fs::remove_all(out);
            const double t0 = bench::now();
            finish(start({recv, "bench", option, from, "--target", out}));
            return bench::now() - t0;
        };
        receive("--from-dir", dir.string());  // the files into the page cache
        bench::PairTimes t = bench::interleave(
            opt.rounds, [&] { return receive("--toc", table); }, [&] { return receive("--from-dir", dir.string()); });
        const double bytes = double(each) * 8;
        bench::result("10 fanout2-recv " + std::to_string((each * 8) >> 20) +
                          " MiB, checksums verified (vs a table without them)",
                      bench::rate_text(bytes / t.ours), bench::rate_text(bytes / t.ref), 1 / t.ratio,
                      bench::Goal::min(0.6), opt.short_mode);
        fs::remove_all(out);
        fs::remove_all(dir);
    }

    // Row 11: a mobile endpoint's receive, its status file saved after
    // every 16 KiB block, against the same receive not mobile. The saves
    // go to the disk of TMPDIR, whose rename cost varies with its load:
    // this row runs twice the rounds plus one.
    {
        const std::size_t size = (opt.short_mode ? 16u : 256u) << 20;
        const fs::path dir = work.path() / "mobile";
        const std::vector<std::string> files = make_files(dir, 1, size);
        const bench::Options more = bench::disk_rounds(opt);
        const int rounds = more.rounds;
        const std::string out = (work.path() / "out").string();
        const std::string mib = std::to_string(size >> 20) + " MiB";
        const std::string counted = bench::rounds_text(more);
        Gateway gw(gateway, dir, socket);
        const auto received = [&](bool mobile) {
            fs::remove_all(out);
            std::vector<std::string> args{"--from-dir", dir.string(), "--target", out};
            if (mobile) args.push_back("--mobile");
            return recv_run(recv, args);
        };
        received(false);  // the file into the page cache
        bench::PairTimes t = bench::interleave(
            rounds, [&] { return received(true); }, [&] { return received(false); });
        bench::result("11 fanout2-recv --mobile, " + mib + " in 16 KiB blocks, " + counted + " (vs not mobile)",
                      bench::rate_text(double(size) / t.ours), bench::rate_text(double(size) / t.ref), 1 / t.ratio,
                      bench::Goal::min(0.5), opt.short_mode);
        // The same in process, without writing the data anywhere: the
        // stream's own cost per block, against which the save weighs most.
        const std::vector<std::size_t> sizes{size};
        t = bench::interleave(
            rounds, [&] { return stream_read(sizes, true); }, [&] { return stream_read(sizes); });
        bench::result("11 mobile type-2 stream in process, " + mib + " in 16 KiB blocks, " + counted +
                          " (vs not mobile)",
                      bench::rate_text(double(size) / t.ours), bench::rate_text(double(size) / t.ref), 1 / t.ratio,
                      bench::Goal::none(), opt.short_mode);
        fs::remove_all(out);
        fs::remove_all(work.path() / "mstat");
        fs::remove_all(dir);
    }

    // Row 12: an upload of a file with fanout2-recv against a download of
    // the same size, both with the gateway's defaults (64 KiB blocks, the
    // upload's block size and window as it answers them).
    {
        const std::size_t size = (opt.short_mode ? 16u : 256u) << 20;
        const fs::path dir = work.path() / "updown", none = work.path() / "none";
        const std::vector<std::string> files = make_files(dir, 1, size);
        fs::create_directories(none);
        const std::string out = (work.path() / "out").string();
        Gateway gw(gateway, dir, socket, {}, false);
        const auto download = [&] {
            fs::remove_all(out);
            return recv_run(recv, {"--from-dir", dir.string(), "--target", out});
        };
        // A distribution without segments, then the upload.
        const auto upload = [&] {
            return recv_run(recv, {"--from-dir", none.string(), "--target", out, "--upload", files[0]});
        };
        download();
        bench::PairTimes t = bench::interleave(opt.rounds, upload, download);
        bench::result("12 fanout2-recv --upload of " + std::to_string(size >> 20) +
                          " MiB, gateway defaults (vs download of the same size)",
                      bench::rate_text(double(size) / t.ours), bench::rate_text(double(size) / t.ref), 1 / t.ratio,
                      bench::Goal::min(0.7), opt.short_mode);
        fs::remove_all(out);
        fs::remove_all(dir);
    }

    // Row 8: peak resident memory, 1 GiB (64 MiB in --short) against 1 MiB.
    {
        const std::size_t big = (opt.short_mode ? 8u : 128u) << 20, small = 128u << 10;
        const std::vector<std::string> big_files = make_files(work.path() / "big", 8, big);
        const std::vector<std::string> small_files = make_files(work.path() / "small", 8, small);
        const std::string label = std::to_string((big * 8) >> 20) + " MiB";
        std::vector<double> a, b, g;
        for (int round = 0; round < opt.rounds; ++round) {
            double x, y;
            {
                Gateway gw(gateway, work.path() / "big", socket);
                fs::remove_all(work.path() / "out");
                x = finish(start({recv, "bench", "--from-dir", (work.path() / "big").string(), "--target",
                                  (work.path() / "out").string()}));
            }
            {
                Gateway gw(gateway, work.path() / "small", socket);
                fs::remove_all(work.path() / "out");
                y = finish(start({recv, "bench", "--from-dir", (work.path() / "small").string(), "--target",
                                  (work.path() / "out").string()}));
            }
            a.push_back(x);
            b.push_back(y);
            g.push_back((x - y) / (1024.0 * 1024.0));
        }
        fs::remove_all(work.path() / "out");
        bench::result("8 fanout2-recv peak memory, " + label + " (growth in MiB vs 1 MiB)", mib_text(bench::median(a)),
                      mib_text(bench::median(b)), bench::median(g), bench::Goal::max(16), opt.short_mode);
        a.clear(), b.clear(), g.clear();
        for (int round = 0; round < opt.rounds; ++round) {
            const double x = file_stream_peak(big_files, big), y = file_stream_peak(small_files, small);
            a.push_back(x);
            b.push_back(y);
            g.push_back((x - y) / (1024.0 * 1024.0));
        }
        bench::result("8 type-4 stream peak memory, " + label + " (growth in MiB vs 1 MiB)", mib_text(bench::median(a)),
                      mib_text(bench::median(b)), bench::median(g), bench::Goal::max(16), opt.short_mode);
    }
    return 0;
}
