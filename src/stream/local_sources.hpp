// Local sources of a stream's segments: the copies already on the endpoint
// (description files in a directory, the CD, the directories of
// "remote.dir", the endpoint depot), the one search over them that the
// hand-over and net_stream_get_size share, and how a found copy is recorded
// in the segment's property list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/memory.h>
#include <uko/types.h>

namespace fanout2::stream {

// A Toc built over a list it borrows (toc_from_properties), released with
// toc_free_buffer and then mg_free of the record; the list stays.
struct TocViewRelease {
    void operator()(Toc* toc) const noexcept {
        toc_free_buffer(toc);
        mg_free(toc);
    }
};
using TocView = std::unique_ptr<Toc, TocViewRelease>;

// Capacity (terminating NUL included) of the joined path of a data file and
// of the depot directory built in the endpoint data directory.
inline constexpr std::size_t kDataPathCapacity = 4096;

// `directory` and `name` joined with "/" between them, unless the directory
// ends with "/" or a backslash. A result that would not fit `capacity` bytes
// with its NUL is refused with the file helpers' over-long path exception
// (catalog message 140), never cut short.
std::string join_in_directory(std::string_view directory, std::string_view name, std::size_t capacity);

// Whether the file at `path` may serve as the local copy of `segment`: it is
// a regular file, the path holds no comma (the stream's file list is
// comma-separated), when the segment's "size" is above 0 the file has
// exactly that size, and when the segment carries a checksum of 32 octets
// (fanout2/checksum.h) the file's SHA-256 is that checksum. The content is
// checked last, only when everything else holds, and not at all when the
// setting UKO_VERIFY_COPIES is "0". `size` is set for a usable copy.
enum class LocalCopy { usable, missing, not_regular, comma_in_path, wrong_size, unreadable, wrong_content };
LocalCopy check_local_copy(const char* path, const Segment& segment, int32_t* size);
// The one log line of a copy that is there but not used.
void log_unusable_copy(LocalCopy copy, const char* path, const Segment& segment);

// Records `path` as the local copy of `segment`: "data_path",
// "dat_file" and "size" in its properties, its found flag, the Toc's
// found_count, and a copy of the path appended to `files` when given.
void record_found(Toc& toc, Segment& segment, const char* path, int32_t size, QRV_Types_StringList* files);

// Index of the first segment not found yet, or -1.
int32_t first_missing(const Toc& toc);
// Raises catalog message 182 for the first segment not found, if any.
void require_all_found(const Toc& toc);

// Who runs the lookups of a stream's type (search_local_sources).
enum class LocalSearch : uint8_t {
    hand_over,   // net_stream_save_modified_toc, over the stream's copy
    size_check,  // net_stream_get_size, over the caller's table
};

// Looks for the segments of `toc` in the local sources of the stream's type
// (stream_types.hpp), in their order; each lookup skips the segments found
// already, so the first source that holds a segment wins. The hand-over of
// a type served only locally first takes the "dat_file" values the table
// carries. A lookup after the type's first runs only while segments are
// missing; so does the hand-over's reading of "remote.dir", whose absence
// raises 170 (and which a stream given every file by "dat_file" values
// must not need). Raises what the lookups raise; a segment still missing
// afterwards is the caller's to report.
void search_local_sources(NetStream& stream, Toc& toc, LocalSearch search);

}  // namespace fanout2::stream
