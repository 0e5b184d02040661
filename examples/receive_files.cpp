// A receiving method written with the C++ interface: it opens the stream
// from its key, hands over the table of contents, writes every segment that
// needs data into a file named after the segment (held to its checksum when
// the table gives one; an empty segment gives an empty file), and closes.
//
//     receive_files [--gateway] OUTDIR DISTRIBUTION FILE...
//
// Run by the framework, a method is handed its key and table. Here both are
// built from the command line: one segment per FILE, named after it, of
// its size. Without --gateway the key is one of local files (type 4: the
// stream reads the FILEs themselves); with it, a network key (type 2: the
// gateway of the UKO_GATEWAY setting sends the segments, for instance
// fanout2-gateway serving the directory of the FILEs). The method itself is
// the same for both: the key decides where the data comes from.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fanout2/fanout2.hpp>

namespace fs = std::filesystem;

// The method. A segment's identifier names its output file, so it must be a
// plain file name.
void receive(const StreamKey* key, const fanout2::TableOfContents& toc, const fs::path& outdir) {
    for (const fanout2::SegmentRef segment : toc)
        if (!fanout2::is_file_name(segment.id()))
            throw fanout2::ArgumentError("the segment identifier " + std::string(segment.id()) + " is not a file name");
    fanout2::Stream stream(key);
    stream.hand_over(toc);
    for (auto& [segment, blocks] : stream.segments()) {
        const fs::path path = outdir / std::string(segment.id());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        fanout2::SegmentHash hash(segment);  // held to the segment's checksum, when it has one
        for (const fanout2::Block& block : blocks) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            hash.add(block);
        }
        if (!hash.matches()) throw std::runtime_error(path.string() + " does not match its checksum");
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
        std::printf("%s: %d octets\n", path.filename().c_str(), segment.size() - segment.offset());
    }
    stream.close();
}

int main(int argc, char** argv) {
    const bool gateway = argc > 1 && std::strcmp(argv[1], "--gateway") == 0;
    if (argc < (gateway ? 5 : 4)) {
        std::fprintf(stderr, "usage: receive_files [--gateway] OUTDIR DISTRIBUTION FILE...\n");
        return 2;
    }
    char** args = argv + (gateway ? 1 : 0);
    try {
        fanout2::init();
        const std::vector<std::string> files(args + 3, argv + argc);
        fanout2::TableOfContents toc;
        for (const std::string& file : files) {
            fanout2::SegmentRef segment =
                toc.add(fs::path(file).filename().string(), "1", static_cast<int64_t>(fs::file_size(file)));
            if (!gateway) segment.properties().put(SEGMENT_DATA_PATH_KEY, file);
        }
        const auto key =
            gateway ? fanout2::OwnedStreamKey::network(args[2]) : fanout2::OwnedStreamKey::files(args[2], files);
        receive(key.get(), toc, args[1]);
        return 0;
    } catch (const fanout2::Interrupted& e) {  // the distribution was cancelled or paused
        std::fprintf(stderr, "receive_files: %s\n", e.what());
        return 3;
    } catch (const std::exception& e) {  // fanout2::Error, file errors
        std::fprintf(stderr, "receive_files: %s\n", e.what());
        return 1;
    }
}
