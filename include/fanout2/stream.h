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
 * channel failures come back as negative results. */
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
    char *next;       /* start of the next unread item inside text; NULL when used up */
    char *text;       /* owned copy of the list; items are cut out in place */
    FileHandle *file; /* the file being read, or NULL between files */
} FileListCursor;

/* The depot entries a stream marked in use. */
typedef struct NetStreamDepotEntries {
    uint32_t _maximum;
    uint32_t _length;
    DepotEntry **_buffer;
} NetStreamDepotEntries;

typedef struct NetStream {
    int32_t type;            /* STREAM_* */
    int32_t mobile;          /* 1 when the stream keeps a progress file */
    void *source;            /* FileListCursor of a file-backed stream; type 1: channel handle */
    int32_t block_size;      /* octets per block read from files and written */
    int32_t fill;            /* octets waiting in write_buffer */
    int32_t pending;         /* payload octets not yet in the progress file */
    uint8_t *write_buffer;   /* block_size octets while an upload runs */
    uint8_t started;         /* set by the first read */
    PropertiesList *toc;     /* the stream's own copy of the table of contents */
    Mstat *mstat;            /* status record of a mobile stream */
    Int64Length *total_len;  /* sum of the segment sizes */
    Int64Length *done_len;   /* octets received so far */
    char *dist_name;         /* type 4: first item of the key, inside the cursor's copy */
    FileHandle *out_file;    /* type 4: the result file */
    char *ep_dir;            /* owned: key text after the first comma (mobile keys) */
    Depot *depot;            /* the endpoint depot of a depot-served stream */
    NetStreamDepotEntries depot_entries; /* entries marked in use */
} NetStream;

/* Keys and blocks. */
FANOUT2_API void net_stream_free_buffer(NetStream *stream, void *block);
/* Octet 3 for type 4, octet 2 for every other type; NULL when the key is
 * shorter or holds no NUL from that octet on (the data is read as a text,
 * which must end inside the key). */
FANOUT2_API char *stream_key_get_data(StreamKey *key);
FANOUT2_API void stream_key_delete(StreamKey *key);
/* 1 when octet 0 is 2 or lies in 4 to 10 and octet 2 is 1, else 0. */
FANOUT2_API int32_t is_mobile_ep(const StreamKey *key);

/* Open and close. */
FANOUT2_API NetStream *net_stream_open(const StreamKey *key);
FANOUT2_API void net_stream_close(NetStream *stream);

/* Reading: > 0 data octets; 0 the end of a segment or of the stream (block
 * NULL); NET_STREAM_CANCELLED, NET_STREAM_PAUSED; other negative results:
 * a block with another tag (minus the tag), or a channel failure (block
 * NULL; uko_channel_strerror names it). A block that comes with a
 * negative result is the caller's to free (see the top of this file). */
FANOUT2_API int32_t net_stream_read(NetStream *stream, void **block);
FANOUT2_API void free_toc_octets(QRV_Types_OctetList *octets);

/* Local sources. `files` (or NULL) receives a copy of each path found. */
FANOUT2_API void net_stream_get_size(NetStream *stream, PropertiesList *toc);
FANOUT2_API int32_t net_stream_search_endpoint_depot(Toc *toc, const char *directory,
                                                     QRV_Types_StringList *files);
FANOUT2_API int32_t net_stream_search_cd_drives(Toc *toc, QRV_Types_StringList *files);

/* File streams. */
FANOUT2_API StreamKey *file_stream_key_new(int32_t mobile, int32_t count, ...);
FANOUT2_API NetStream *file_stream_open(const char *list);
FANOUT2_API int32_t file_stream_read(NetStream *stream, void **block);
FANOUT2_API char *get_next_file(FileListCursor *cursor);

/* Result upload. */
FANOUT2_API int32_t net_stream_write_begin(NetStream *stream);
FANOUT2_API int32_t net_stream_write(NetStream *stream, const void *data, int32_t length);
FANOUT2_API int32_t net_stream_write_end(NetStream *stream);
FANOUT2_API int32_t net_stream_send_file(NetStream *stream, const char *path, int32_t offset);

/* Mobile progress. */
FANOUT2_API void net_stream_set_status(NetStream *stream, const char *message);
FANOUT2_API void net_stream_update_mstat(NetStream *stream, const char *key, const char *value);
FANOUT2_API void mobile_ep_create_progress(NetStream *stream, const char *dist_id);
FANOUT2_API void mobile_ep_init_progress(NetStream *stream);
FANOUT2_API void mobile_ep_create_progress_done(NetStream *stream);
FANOUT2_API void mobile_ep_update_progress(NetStream *stream, int32_t count);
FANOUT2_API void mobile_ep_update_closed(NetStream *stream);
FANOUT2_API void mobile_ep_update_paused(NetStream *stream);
FANOUT2_API void mobile_ep_update_status(NetStream *stream, const char *message);
FANOUT2_API void mobile_ep_update_mstat(NetStream *stream, const char *key, const char *value);

/* Table of contents hand-over. Raises 31 for a NULL list (a NULL stream
 * does nothing else); for a stream that looks for local copies, 170 when
 * the "remote.dir" list cannot be read and 182 for a segment found nowhere. */
FANOUT2_API void net_stream_save_modified_toc(NetStream *stream, PropertiesList *toc);

FANOUT2_END_DECLS

#endif
