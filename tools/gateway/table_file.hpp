// The table of contents file the gateway writes for endpoints to receive
// by (--save-toc).
#pragma once

#include "options.hpp"

namespace fanout2::gateway {

// Writes the table of contents of the whole distribution to o.save_toc:
// "j_toc", one segment per file with its id, version, size and checksum
// (the SHA-256 of the file). Written beside the file and renamed over it,
// so that an endpoint never reads half a table. Raises Failure.
void save_table(const Options& o);

}  // namespace fanout2::gateway
