/* Endpoint data streams: the one road by which a method receives a
 * distribution.
 *
 * Calling order: net_stream_open (a key) -> net_stream_save_modified_toc
 * (the table of contents) -> optionally net_stream_get_size ->
 * net_stream_read until it reports the end, each block given back with
 * net_stream_free_buffer -> optionally the write operations ->
 * net_stream_close.
 *
 * Ownership: net_stream_open and file_stream_open hand out a NetStream that
 * the caller releases with net_stream_close; the stream owns its cursor,
 * buffers, table copy, status record, counters, depot handle and the depot
 * entries it marked in use. The key stays the caller's and is never
 * written. A data block (a result above 0 from net_stream_read or
 * file_stream_read) goes back with net_stream_free_buffer; one not given
 * back is released by close, so it must not be used after close. A block
 * handed out with a negative result (a cancel, a pause, another tag) is
 * the caller's: it is the channel's allocation as received, tag first, and
 * the caller releases it with net_stream_free_buffer or mg_free, before or
 * after close; close never frees it. file_stream_key_new hands out a key
 * released with stream_key_delete. Memory comes from the runtime (mg_*).
 *
 * NULL rules: net_stream_open returns NULL for a NULL or unusable key and
 * for the types that make no stream; net_stream_close, the status calls,
 * net_stream_free_buffer, stream_key_delete and free_toc_octets ignore
 * NULL.
 *
 * Errors are raised as catalog exceptions (call from C inside uko_try);
 * channel failures come back as negative results.
 *
 * Threads: a stream is used by one thread at a time, and the gateway
 * channel under it is one connection per process (uko/channel.h). */
#ifndef FANOUT2_STREAM_H
#define FANOUT2_STREAM_H

#include <stdint.h>

#include <fanout2/depot.h>
#include <fanout2/fanout2_export.h>
#include <fanout2/fileio.h>
#include <fanout2/mstat.h>
#include <fanout2/segment.h>
#include <fanout2/types.h>
#include <fanout2/util.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* Stream types: octet 0 of a key. 5 and values outside 1 to 10 are invalid. */
enum {
    STREAM_CHANNEL = 1,
    STREAM_NETWORK = 2,
    STREAM_NETWORK_NOREAD = 3,
    STREAM_FILES = 4,
    STREAM_LOCAL_CD = 6,
    STREAM_LOCAL_REMOTE_DIRS = 7,
    STREAM_LOCAL_REMOTE_DIRS_CD = 8,
    STREAM_LOCAL_EP_DIR = 9,
    STREAM_LOCAL_DEPOT = 10
};

/* Octets per block read from files and per block written. */
#define NET_STREAM_BLOCK_SIZE 16384

/* Results of net_stream_read (minus the tag of the control block). */
#define NET_STREAM_CANCELLED (-2) /* the distribution was cancelled */
#define NET_STREAM_PAUSED (-3)    /* the distribution was paused */

/* A cursor over a comma-separated list of file paths (one per segment). */
typedef struct FileListCursor {
    char* next;       /* start of the next unread item inside text; NULL when used up */
    char* text;       /* owned copy of the list; items are cut out in place */
    FileHandle* file; /* the file being read, or NULL between files */
} FileListCursor;

/* The depot entries a stream marked in use. */
typedef struct NetStreamDepotEntries {
    uint32_t _maximum;
    uint32_t _length;
    DepotEntry** _buffer;
} NetStreamDepotEntries;

typedef struct NetStream {
    int32_t type;                        /* STREAM_* */
    int32_t mobile;                      /* 1 when the stream keeps a progress file */
    void* source;                        /* FileListCursor of a file-backed stream; type 1: channel handle */
    int32_t block_size;                  /* octets per block read from files and written */
    int32_t fill;                        /* octets waiting in write_buffer */
    int32_t pending;                     /* payload octets not yet in the progress file */
    uint8_t* write_buffer;               /* block_size octets while an upload runs */
    uint8_t started;                     /* set by the first read */
    PropertiesList* toc;                 /* the stream's own copy of the table of contents */
    Mstat* mstat;                        /* status record of a mobile stream */
    Int64Length* total_len;              /* sum of the segment sizes */
    Int64Length* done_len;               /* octets received so far */
    char* dist_name;                     /* type 4: first item of the key, inside the cursor's copy */
    FileHandle* out_file;                /* type 4: the result file */
    char* ep_dir;                        /* owned: key text after the first comma (mobile keys) */
    Depot* depot;                        /* the endpoint depot of a depot-served stream */
    NetStreamDepotEntries depot_entries; /* entries marked in use */
} NetStream;

/* Keys and blocks. */
/* Gives back a block a read of `stream` handed out, from the allocation it
 * came in (a network data block lies one octet past it). */
FANOUT2_API void net_stream_free_buffer(NetStream* stream, void* block);
/* Octet 3 for type 4, octet 2 for every other type; NULL when the key is
 * shorter or holds no NUL from that octet on (the data is read as a text,
 * which must end inside the key). */
FANOUT2_API char* stream_key_get_data(StreamKey* key);
/* Frees the key's octets and the key record (mg_free). */
FANOUT2_API void stream_key_delete(StreamKey* key);
/* 1 when octet 0 is 2 or lies in 4 to 10 and octet 2 is 1, else 0. */
FANOUT2_API int32_t is_mobile_ep(const StreamKey* key);

/* A new stream of the key's type (octet 0), the caller's until
 * net_stream_close; the key is only read. NULL for an unusable key and for
 * types 1, 5 and outside 2 to 10. A mobile key makes the distribution's
 * status record (the text up to its first comma names it). */
FANOUT2_API NetStream* net_stream_open(const StreamKey* key);
/* Records the close in the status file of a mobile stream, gives back the
 * depot entries a depot stream holds and frees the stream with everything
 * it owns (data blocks not given back too, control blocks not). Raises 30
 * for a type it does not know (after releasing a type-3 stream), and passes
 * on what a release step raised once every step ran. */
FANOUT2_API void net_stream_close(NetStream* stream);

/* Reading: > 0 data octets; 0 the end of a segment or of the stream (block
 * NULL); NET_STREAM_CANCELLED, NET_STREAM_PAUSED; other negative results:
 * a block with another tag (minus the tag), or a channel failure (block
 * NULL; uko_channel_strerror names it). A block that comes with a
 * negative result is the caller's to free (see the top of this file). */
FANOUT2_API int32_t net_stream_read(NetStream* stream, void** block);
/* Frees a table of contents encoded for a receive (the octets and the
 * record). */
FANOUT2_API void free_toc_octets(QRV_Types_OctetList* octets);

/* Local sources. `files` (or NULL) receives a copy of each path found. */
/* For types 6 to 9: finds the local copies of the segments of `toc` (the
 * caller's table, which gets their paths and sizes); raises 182 for the
 * first segment found nowhere, 170 when "remote.dir" cannot be read. Other
 * types, a NULL stream or table: nothing. The stream is not changed. */
FANOUT2_API void net_stream_get_size(NetStream* stream, PropertiesList* toc);
/* Searches one directory for the segments of `toc` not found yet (their
 * description files, then their data files) and records each usable copy
 * in its segment; returns the number recorded. Raises the messages of a
 * damaged description and 140 for a path too long. */
FANOUT2_API int32_t net_stream_search_endpoint_depot(Toc* toc, const char* directory, QRV_Types_StringList* files);
/* net_stream_search_endpoint_depot on the CD mount point (the UKO_CDROM
 * setting, "/cdrom" when unset). */
FANOUT2_API int32_t net_stream_search_cd_drives(Toc* toc, QRV_Types_StringList* files);

/* File streams. */
/* A new type-4 key (stream_key_delete): marker 1 when `mobile` is not 0,
 * else 2, and the `count` texts that follow joined with commas (the
 * distribution identifier, then the data file paths; NULL counts as ""). */
FANOUT2_API StreamKey* file_stream_key_new(int32_t mobile, int32_t count, ...);
/* A new type-4 stream over a copy of `list` ("identifier,path,..."; NULL:
 * ""), released with net_stream_close. */
FANOUT2_API NetStream* file_stream_open(const char* list);
/* The next block of a file-backed stream's files, read from each segment's
 * offset: as net_stream_read for these types, without the poll and the
 * progress. Raises 11 for a file that cannot be opened. */
FANOUT2_API int32_t file_stream_read(NetStream* stream, void** block);
/* Cuts the next item out of the cursor's text in place and returns it
 * (inside the text); NULL when the list is used up or the cursor NULL. */
FANOUT2_API char* get_next_file(FileListCursor* cursor);

/* Result upload: to the gateway, or for type 4 to the result file
 * '<work dir>/fanout/<identifier>'. A negative status ends the upload. */
/* Begins an upload in blocks of the size the gateway asks for (16384 for a
 * result file): 0, or a negative status (the gateway's refusal; -1 when the
 * result file cannot be made). */
FANOUT2_API int32_t net_stream_write_begin(NetStream* stream);
/* Adds `length` octets, sending each block as it fills; `length`, or a
 * negative status (-1 without a begin). */
FANOUT2_API int32_t net_stream_write(NetStream* stream, const void* data, int32_t length);
/* Sends what is left and ends the upload; 0 or a negative status. The
 * write buffer and result file are released on every way out. */
FANOUT2_API int32_t net_stream_write_end(NetStream* stream);
/* Uploads the file at `path` from `offset` (0 or less: its start) as one
 * begin, writes and end; 0 or a negative status. Raises 11 when the file
 * cannot be opened. */
FANOUT2_API int32_t net_stream_send_file(NetStream* stream, const char* path, int32_t offset);

/* Mobile progress: the status values of a mobile stream (docs/stream.md).
 * On a stream that keeps no status file each call does nothing; a save
 * that fails writes a log line, a status file that cannot be written
 * raises its file message. */
/* Records an error message ("err", "err_msg") in the status file. */
FANOUT2_API void net_stream_set_status(NetStream* stream, const char* message);
/* Stores the caller's text value under `key` in the status file. */
FANOUT2_API void net_stream_update_mstat(NetStream* stream, const char* key, const char* value);
/* Makes the stream's status record for `dist_id` ("msid", "err", "close",
 * "paused"), in memory; the stream's `mstat` stays NULL when it cannot. */
FANOUT2_API void mobile_ep_create_progress(NetStream* stream, const char* dist_id);
/* Makes the counters from the table's sizes and offsets and stores "t_len"
 * (the first read with a table). */
FANOUT2_API void mobile_ep_init_progress(NetStream* stream);
/* Records a distribution received already: "c_len" = "t_len" = the total,
 * saved. */
FANOUT2_API void mobile_ep_create_progress_done(NetStream* stream);
/* Counts a read's result (a block's octets with its tag octet, for every
 * stream type; 0, the end, counts nothing): saves "c_len" when more than
 * 10240 payload octets are pending or the total is reached; a negative
 * count stores "err". */
FANOUT2_API void mobile_ep_update_progress(NetStream* stream, int32_t count);
/* Stores "close" and saves. */
FANOUT2_API void mobile_ep_update_closed(NetStream* stream);
/* Stores "paused" and saves. */
FANOUT2_API void mobile_ep_update_paused(NetStream* stream);
/* What net_stream_set_status does on a mobile stream (NULL message: nothing). */
FANOUT2_API void mobile_ep_update_status(NetStream* stream, const char* message);
/* What net_stream_update_mstat does on a mobile stream, logged. */
FANOUT2_API void mobile_ep_update_mstat(NetStream* stream, const char* key, const char* value);

/* Table of contents hand-over. Raises 31 for a NULL list (a NULL stream
 * does nothing else); for a stream that looks for local copies, 170 when
 * the "remote.dir" list cannot be read and 182 for a segment found nowhere. */
FANOUT2_API void net_stream_save_modified_toc(NetStream* stream, PropertiesList* toc);

FANOUT2_END_DECLS

#endif
