// Local sources of a stream's segments: the copies already on the endpoint
// (description files in a directory, the CD, the directories of
// "remote.dir", the endpoint depot) and how a found copy is recorded in the
// segment's property list.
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

// Searches each directory listed in "remote.dir" of the endpoint data
// directory until every segment is found. Raises 170 when the file cannot be
// opened (or no data directory is set), 140 for a listed directory that does
// not fit a path name.
void search_remote_directories(Toc& toc, QRV_Types_StringList* files);

// Looks the segments up in the endpoint depot, in table order, marking each
// entry it uses in use and keeping it in the stream's depot_entries; stops at
// the first segment the depot cannot serve. Depot trouble is logged, not
// raised.
void search_endpoint_depot(NetStream& stream, Toc& toc, QRV_Types_StringList* files);

// Gives back the depot entries the stream holds and frees its depot handle.
// A depot stream (type 10) unregisters each entry. Any other stream (a
// network stream whose lookup found only some segments) sets the entries it
// marked in use back to complete, without unregistering them, so that they
// can be served and added again.
void release_depot(NetStream& stream);

}  // namespace fanout2::stream
