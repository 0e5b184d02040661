// The block reader of the file-backed streams, for net_stream_read: the
// block stays in `out` until the caller hands it on, so that a later step
// that raises still releases it.
#pragma once

#include <cstdint>

#include <fanout2/stream.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

// Reads the next block of the stream's files into `out` (emptied first);
// returns its octet count, or 0 at the end of a segment or of the list
// (`out` empty then). Raises the file helpers' messages.
int32_t read_file_block(NetStream* stream, PendingBlock& out);

}  // namespace fanout2::stream
