// The endpoint depot as a local source of a network stream's segments, and
// the in-use marks a stream keeps on the depot's entries until it closes.
#pragma once

#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <uko/types.h>

namespace fanout2::stream {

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
