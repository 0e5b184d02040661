// A method that receives a distribution from the gateway and uploads a
// result: it writes every segment into a file named after it, resuming
// the files an interrupted run left, and then sends back a report of what
// it holds, on the connection the stream used.
//
//     receive_and_upload OUTDIR DISTRIBUTION FILE...
//
// One segment per FILE, named after it, of its size (on one machine with
// fanout2-gateway serving the directory of the FILEs; the gateway is the
// UKO_GATEWAY setting). Exit status: 0 received and reported, 1 failed,
// 2 bad arguments, 3 cancelled, 4 paused (run it again to resume).
//
// The report, one line per segment: "<id> <size>\n".
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fanout2/fanout2.hpp>

namespace fs = std::filesystem;

// The table: each segment with the octets of it that lie in OUTDIR already
// as its offset (the gateway sends only the rest). A file as long as its
// segment was received whole. This example trusts what it finds there; a
// method that must not (another program may have written the file, a crash
// may have left it torn) keeps a record of what it wrote and flushed, as
// fanout2-recv does.
fanout2::TableOfContents table(const fs::path& outdir, const std::vector<std::string>& files) {
    fanout2::TableOfContents toc;
    for (const std::string& file : files) {
        const std::string id = fs::path(file).filename().string();
        if (!fanout2::is_file_name(id)) throw fanout2::ArgumentError(id + " is not a file name");
        const auto size = static_cast<int64_t>(fs::file_size(file));
        std::error_code missing;
        const auto kept = static_cast<int64_t>(fs::file_size(outdir / id, missing));
        fanout2::SegmentRef segment = toc.add(id, "1", size);
        if (!missing && kept <= size) segment.properties().put(SEGMENT_OFFSET_KEY, kept);
    }
    return toc;
}

void receive_and_upload(const fs::path& outdir, const std::string& distribution, const fanout2::TableOfContents& toc) {
    fanout2::Stream stream(fanout2::OwnedStreamKey::network(distribution));
    stream.hand_over(toc);
    for (auto& [segment, blocks] : stream.segments()) {
        // A segment received in part goes on where its file ends.
        const auto mode = segment.offset() > 0 ? std::ios::app : std::ios::trunc;
        const fs::path path = outdir / std::string(segment.id());
        std::ofstream out(path, std::ios::binary | mode);
        for (const fanout2::Block& block : blocks) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Every segment is here and the stream has ended: the result goes back.
    std::string report;
    for (const fanout2::SegmentRef segment : toc)
        report += std::string(segment.id()) + " " + std::to_string(segment.size()) + "\n";
    stream.write_begin();
    stream.write(report);
    stream.write_end();
    stream.close();
    std::printf("received %zu segments of %s and uploaded the report\n", toc.size(), distribution.c_str());
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: receive_and_upload OUTDIR DISTRIBUTION FILE...\n");
        return 2;
    }
    try {
        fanout2::init();
        const fanout2::TableOfContents toc = table(argv[1], std::vector<std::string>(argv + 3, argv + argc));
        receive_and_upload(argv[1], argv[2], toc);
        return 0;
    } catch (const fanout2::Interrupted& e) {
        // What was written stays: the next run resumes from it.
        std::fprintf(stderr, "receive_and_upload: %s\n", e.what());
        return e.cancelled() ? 3 : 4;
    } catch (const std::exception& e) {  // fanout2::Error, file errors
        std::fprintf(stderr, "receive_and_upload: %s\n", e.what());
        return 1;
    }
}
