// What each stream type is, in one table: how open makes its record, how
// close releases it, where its data comes from, and where its segments are
// looked for on the endpoint. Every decision of the stream side that turns
// on octet 0 of a key, or on a stream's `type`, reads it from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fanout2/stream.h>

namespace fanout2::stream {

// How net_stream_open makes the record.
enum class Opens : uint8_t {
    no_stream,  // open returns NULL
    bare,       // a zero-filled record with block size 0
    network,    // block size 16384; the key text may name an endpoint directory
    file_key,   // file_stream_open over the key text
};

// How net_stream_close releases the stream.
enum class Closes : uint8_t {
    refuse,          // raises catalog message 30 and releases nothing
    channel_handle,  // iom_close on `source`, then the record
    release,         // the record and everything it owns
    release_refuse,  // releases, then raises catalog message 30 all the same
};

// Where net_stream_read takes the data from.
enum class Reads : uint8_t {
    refused,  // not a stream that reads: -1
    at_end,   // every read reports the end at once
    channel,  // network blocks from the gateway channel, a tag octet first
    files,    // the local files of the stream's cursor (file-backed)
};

// A place on the endpoint where a segment may already lie.
enum class LocalSource : uint8_t {
    none,
    endpoint_depot,  // the depot of the endpoint configuration (hand-over only)
    remote_dirs,     // the directories listed in "remote.dir"
    cd,              // the CD mount point
    ep_dir,          // the endpoint directory named in the key
};

struct StreamTraits {
    Opens opens;
    Closes closes;
    Reads reads;
    // A network type: its blocks carry a tag octet, and its first read
    // encodes the table of contents for the receive.
    bool tagged;
    // A key of this type with the mobile marker is a mobile endpoint's
    // (is_mobile_ep); such a stream keeps a progress file.
    bool keeps_progress;
    // Asks the channel for a cancel or pause before each file read.
    bool polls;
    // Served from local copies only: the hand-over takes the "dat_file"
    // values first, and a segment found nowhere raises catalog message 182.
    bool local_only;
    // The local sources, in the order they are searched.
    LocalSource sources[2];
};

namespace detail {
using enum Opens;
using enum Closes;
using enum Reads;
using enum LocalSource;
// clang-format off
inline constexpr StreamTraits kUnknownType{no_stream, refuse, refused, false, false, false, false, {}};
inline constexpr StreamTraits kStreamTypes[] = {
    //                                  opens      closes          reads    tagged progress polls  local  sources
    /* 0 */                             kUnknownType,
    /* 1  STREAM_CHANNEL */              {no_stream, channel_handle, refused, false, false, false, false, {}},
    /* 2  STREAM_NETWORK */              {network,   release,        channel, true,  true,  false, false, {endpoint_depot}},
    /* 3  STREAM_NETWORK_NOREAD */       {bare,      release_refuse, at_end,  true,  false, false, false, {}},
    /* 4  STREAM_FILES */                {file_key,  release,        files,   false, true,  false, false, {}},
    /* 5  (opens no stream; its key still counts as mobile) */
                                        {no_stream, refuse,         refused, false, true,  false, false, {}},
    /* 6  STREAM_LOCAL_CD */             {network,   release,        files,   false, true,  true,  true,  {cd}},
    /* 7  STREAM_LOCAL_REMOTE_DIRS */    {network,   release,        files,   false, true,  true,  true,  {remote_dirs}},
    /* 8  STREAM_LOCAL_REMOTE_DIRS_CD */ {network,   release,        files,   false, true,  true,  true,  {remote_dirs, cd}},
    /* 9  STREAM_LOCAL_EP_DIR */         {network,   release,        files,   false, true,  false, true,  {ep_dir}},
    /* 10 STREAM_LOCAL_DEPOT */          {network,   release,        files,   false, true,  false, true,  {}},
};
// clang-format on
static_assert(std::size(kStreamTypes) == STREAM_LOCAL_DEPOT + 1);
}  // namespace detail

// The traits of a type; a value outside the table is an invalid type.
constexpr const StreamTraits& traits_of(int32_t type) noexcept {
    return type >= 0 && type < static_cast<int32_t>(std::size(detail::kStreamTypes)) ? detail::kStreamTypes[type]
                                                                                     : detail::kUnknownType;
}

// File-backed: the data is read from local files through a cursor.
constexpr bool is_file_backed(int32_t type) noexcept { return traits_of(type).reads == Reads::files; }

constexpr bool searches(const StreamTraits& traits, LocalSource source) noexcept {
    return traits.sources[0] == source || traits.sources[1] == source;
}

}  // namespace fanout2::stream
