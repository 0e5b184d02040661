// Reading files that someone other than this library may have put in place
// (a list, a description, a status file, a local copy): opened only when
// regular and never waited on, and refused as damaged when larger than
// what the reader can need.
#pragma once

#include <cstdint>

#include <fanout2/fileio.h>

namespace fanout2::fileio {

// file_open for reading, of a regular file only: a FIFO, a device, a socket
// or a directory is refused before it could be opened, so the open never
// waits for a writer. A link to a regular file is followed. Raises 11
// naming the path.
FileHandle* open_regular_file(const char* path);
// The same without the raise: NULL when `path` names no regular file or it
// cannot be opened.
FileHandle* try_open_regular_file(const char* path);

// open_regular_file, and the file opened is one that `path` still names
// once it is open. A saver that exchanges names (status files) may have
// moved away the file the name showed before the open counted, and only a
// file at the name is known to be whole; such an open is made again (up to
// a bound, after which the last one is kept).
FileHandle* open_regular_file_at_name(const char* path);

// The size of the open file, refused as damaged when above `limit` bytes:
// catalog message 19 (path, the size up to INT32_MAX, EFBIG), the message of
// a file whose size is not what its reader can take. Raises 24 (path) when
// the size cannot be had.
int64_t size_within(const FileHandle* handle, int64_t limit);

}  // namespace fanout2::fileio
