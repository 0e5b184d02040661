// Key index of large property lists, so that building a list with
// properties_put is linear instead of quadratic.
//
// A list is a plain C sequence that callers and the generic services may
// change behind the library's back, so the index is kept beside it (a few
// per thread) and trusted only while the list is exactly as the last
// properties_put left it: same record, same buffer, same length, the same
// last key, and a mark written into the first unused slot of the buffer
// (any append through seq_add, removal, decoding into the record or release
// of the buffer overwrites or drops that state). A found position is
// checked against the key at that place; a mismatch rebuilds the index.
// What the index cannot see is a key renamed in place (writing
// `_buffer[i].key` or its text) in a list of kIndexedFrom properties or
// more between two puts; docs/records.md says so.
#pragma once

#include <cstdint>

#include <fanout2/types.h>

namespace fanout2::records::key_index {

// Lists shorter than this are scanned; an index does not pay below it.
inline constexpr uint32_t kIndexedFrom = 64;

// Index of the first property whose key equals `key`, or -1, as a scan
// from index 0 gives. Builds the index of a large list when it has none.
int32_t find_for_put(Properties* list, const char* key) noexcept;

// The properties_put that called find_for_put appended a property at the
// end of `list` (with seq_add), or replaced one (with the same key).
void appended(Properties* list) noexcept;
void replaced(Properties* list) noexcept;

// The list is about to lose a property or its buffer: its index goes.
void forget(const Properties* list) noexcept;

}  // namespace fanout2::records::key_index
