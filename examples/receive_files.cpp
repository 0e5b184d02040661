// A receiving method written with the C++ interface: it opens the stream
// from its key, hands over the table of contents, reads every segment that
// still needs data into a file named after the segment (held to its
// checksum when the table gives one), and closes.
//
//     receive_files OUTDIR DISTRIBUTION FILE...
//
// Run by the framework, a method is handed its key and table. Here both are
// built from the command line: a key of local files (type 4, read without a
// gateway) and one segment per file, named after it.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fanout2/fanout2.hpp>

namespace fs = std::filesystem;

// The method. A segment's identifier names its output file, so it must be a
// plain file name.
void receive(const StreamKey* key, const fanout2::TableOfContents& toc, const fs::path& outdir) {
    fanout2::Stream stream(key);
    stream.hand_over(toc);
    for (const fanout2::SegmentRef segment : toc) {
        if (segment.received()) continue;  // the stream has nothing more for it
        const fs::path name(segment.id());
        if (name.empty() || name != name.filename() || name == "." || name == "..")
            throw std::runtime_error("the segment identifier " + name.string() + " is not a file name");
        std::ofstream out(outdir / name, std::ios::binary | std::ios::trunc);
        fanout2::SegmentHash hash(segment);  // held to the segment's checksum, when it has one
        for (const fanout2::Block& block : stream.blocks()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            hash.add(block);
        }
        if (stream.interruption() != fanout2::Stream::Interruption::none)
            throw std::runtime_error("the distribution was cancelled or paused");
        if (!hash.matches()) throw std::runtime_error(name.string() + " does not match its checksum");
        out.close();
        if (!out) throw std::runtime_error("cannot write " + (outdir / name).string());
        std::printf("%s: %d bytes\n", name.c_str(), segment.size() - segment.offset());
    }
    stream.close();
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: receive_files OUTDIR DISTRIBUTION FILE...\n");
        return 2;
    }
    try {
        fanout2::init();
        const std::vector<std::string> files(argv + 3, argv + argc);
        fanout2::TableOfContents toc;
        for (const std::string& file : files) {
            fanout2::SegmentRef segment = toc.add(fs::path(file).filename().string(), "1");
            segment.properties().put(SEGMENT_DATA_PATH_KEY, file);
            segment.properties().put(SEGMENT_SIZE_KEY, static_cast<int32_t>(fs::file_size(file)));
        }
        const auto key = fanout2::OwnedStreamKey::files(argv[2], files);
        receive(key.get(), toc, argv[1]);
        return 0;
    } catch (const std::exception& e) {  // fanout2::CatalogError, ChannelError, file errors
        std::fprintf(stderr, "receive_files: %s\n", e.what());
        return 1;
    }
}
