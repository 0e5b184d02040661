// Row 1: net_stream_read of a file stream (type 4) over files in the page
// cache, every block given back, against a plain read(2) loop with one
// reused 16384-byte buffer over the same files.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "harness.hpp"

namespace {

// The clock covers the whole life of the stream, so building the key and the table of contents,
// closing and freeing all count towards the result.
double stream_read(const std::vector<std::string>& files, std::size_t file_size) {
    const double t0 = bench::now();
    StreamKey* key = nullptr;
    // The 9 matches the strings passed after it, "bench" plus eight paths. A different file count
    // in main needs its own case here, or the run dies.
    switch (files.size()) {  // the key takes its texts as arguments
    case 8:
        key = file_stream_key_new(0, 9, "bench", files[0].c_str(), files[1].c_str(), files[2].c_str(), files[3].c_str(),
                                  files[4].c_str(), files[5].c_str(), files[6].c_str(), files[7].c_str());
        break;
    default: bench::die("eight files expected");
    }
    NetStream* stream = net_stream_open(key);
    PropertiesList* toc = properties_list_new();
    for (std::size_t i = 0; i < files.size(); ++i) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, ("seg" + std::to_string(i)).c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, "1");
        // The size is narrowed to 32 bits, so file_size must stay below 2 GiB; the 64 MiB used by
        // main is 67108864 and fits.
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, int32_t(file_size));
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, 0);
        properties_put_string_dup(&p, SEGMENT_DATA_PATH_KEY, files[i].c_str());
        seq_add(toc, &p, sizeof p);
    }
    net_stream_save_modified_toc(stream, toc);
    std::size_t total = 0;
    int zeros = 0;
    // One empty read does not end the loop; it takes two in a row, since data resets the count.
    // Reads of n, 0, n, 0, 0 stop after the fifth.
    while (zeros < 2) {
        void* block = nullptr;
        const int32_t n = net_stream_read(stream, &block);
        if (n < 0) bench::die("net_stream_read failed");
        zeros = n == 0 ? zeros + 1 : 0;
        if (n > 0) {
            total += std::size_t(n);
            net_stream_free_buffer(stream, block);
        }
    }
    // The key and the list are released only after the stream built on them is closed.
    net_stream_close(stream);
    properties_list_delete(toc);
    mg_free(toc);
    stream_key_delete(key);
    // A stream that ended early would look fast, so a wrong byte count aborts the run instead of
    // giving a time.
    if (total != file_size * files.size()) bench::die("the stream did not read every file");
    return bench::now() - t0;
}

double plain_read(const std::vector<std::string>& files, std::size_t file_size) {
    const double t0 = bench::now();
    std::vector<char> buffer(16384);
    std::size_t total = 0;
    for (const std::string& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) bench::die("cannot open a data file");
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += std::size_t(n);
        ::close(fd);
    }
    // A failed read ends the loop just as end of file does; this total is what exposes it.
    if (total != file_size * files.size()) bench::die("read(2) did not read every file");
    return bench::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt = bench::parse_options(argc, argv);
    fanout_init();
    bench::WorkDir dir;
    setenv("UKO_WORK_DIR", dir.path().c_str(), 1);
    // Across eight files that makes 32 MiB per pass in short mode and 512 MiB otherwise.
    const std::size_t mib = opt.short_mode ? 4 : 64;
    const std::size_t size = mib << 20;
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(dir.file("data" + std::to_string(i)));
        bench::write_pattern_file(files.back(), size);
    }
    // The returned time is dropped.
    plain_read(files, size);  // into the page cache
    // Throughput ratio: reference time over ours.
    bench::PairTimes t = bench::interleave(
        opt.rounds, [&] { return stream_read(files, size); }, [&] { return plain_read(files, size); });
    // Both rates divide by this same byte count, so only the times differ. With 1.0 for the stream
    // and 0.9 for read(2), the throughput ratio is 0.9, right at the goal.
    const double bytes = double(size) * double(files.size());
    bench::result("1 type-4 stream, 8 files of " + std::to_string(mib) + " MiB (vs read(2))",
                  bench::rate_text(bytes / t.ours), bench::rate_text(bytes / t.ref), 1 / t.ratio, bench::Goal::min(0.9),
                  opt.short_mode);
    return 0;
}
