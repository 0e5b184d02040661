/* Segments and tables of contents: the key names of a segment's property
 * list and two typed views, Segment (one segment) and Toc (a
 * PropertiesList with one Properties per segment).
 *
 * Key objects are exported read-only pointers to constant texts; use the
 * object, not a copy of the text.
 *
 * Ownership:
 * - segment_from_properties takes over the caller's list (segment_delete
 *   releases it); segment_new_from_properties and segment_clone own a
 *   private deep copy. On a raise, nothing is taken over and nothing made
 *   is left allocated.
 * - toc_from_properties borrows the caller's list: release the Toc with
 *   toc_free_buffer and then mg_free of the record. toc_new_from_properties
 *   and toc_clone own a deep copy: release with toc_delete.
 * - The text and list fields of a Segment point into its property list; the
 *   segments of a Toc point at the entries of its list. A Segment's `extra`
 *   block (mg_*) is the segment's and is freed with it.
 *
 * NULL rules: the constructors from properties return NULL for a NULL
 * list; toc_free_buffer and
 * toc_delete ignore NULL.
 *
 * Errors are raised (call from C inside uko_try): a segment list without
 * "id" or "version" raises catalog message 36 with the key; a decoded key
 * holding another type raises message 37 with the key; a failed deep copy
 * raises the runtime's exception. */
#ifndef FANOUT2_SEGMENT_H
#define FANOUT2_SEGMENT_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/types.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* (object, text) of every exported segment, job, node and result key. */
#define FANOUT2_SEGMENT_KEYS(X)                           \
    X(SEGMENT_ID_KEY, "id")                               \
    X(SEGMENT_VERSION_KEY, "version")                     \
    X(SEGMENT_HOSTNAME_KEY, "hostname")                   \
    X(SEGMENT_CHECKSUM_KEY, "checksum")                   \
    X(SEGMENT_CTIME_KEY, "ctime")                         \
    X(SEGMENT_MTIME_KEY, "mtime")                         \
    X(SEGMENT_LOCATION_KEY, "location")                   \
    X(SEGMENT_DATA_PATH_KEY, "data_path")                 \
    X(SEGMENT_DAT_FILE_KEY, "dat_file")                   \
    X(SEGMENT_OFFSET_KEY, "offset")                       \
    X(SEGMENT_SIZE_KEY, "size")                           \
    X(SEGMENT_DISPOSABLE_KEY, "disposable")               \
    X(SEGMENT_IS_RESULT_KEY, "is_result")                 \
    X(SEGMENT_IS_COLLECTION_KEY, "is_collection")         \
    X(SEGMENT_DELETE_AT_SOURCE_KEY, "del_at_src")         \
    X(SEGMENT_HAS_SIZE_KEY, "has_size")                   \
    X(SEGMENT_DATA_BY_REFERENCE_KEY, "data_by_reference") \
    X(JOB_TOC_KEY, "j_toc")                               \
    X(NODE_STATE_KEY, "n_state")                          \
    X(NODE_NEW_JOBS_KEY, "n_njobs")                       \
    X(NODE_IS_MOBILE_KEY, "n_is_mob")                     \
    X(NODE_DIST_PAUSED_GW_DOWN_KEY, "n_d_paused")         \
    X(NODE_COMMAND_KEY, "n_command")                      \
    X(NODE_SENT_KEY, "n_sent")                            \
    X(NODE_TOTAL_KEY, "n_total")                          \
    X(RESULT_SOURCE_KEY, "r_src")                         \
    X(RESULT_LABEL_KEY, "r_label")                        \
    X(RESULT_RPT_SOURCE_KEY, "r_rpt_src")                 \
    X(RESULT_IS_EXCEPTION_KEY, "r_is_ex")                 \
    X(RESULT_VALUE_KEY, "r_val")                          \
    X(RESULT_HAS_BULK_DATA_KEY, "r_bulk")                 \
    X(RESULT_STATE_KEY, "r_s")                            \
    X(RESULT_START_TIME_KEY, "r_st")                      \
    X(RESULT_FINISH_TIME_KEY, "r_ft")                     \
    X(RESULT_WAITING_TIME_KEY, "r_wt")                    \
    X(RESULT_PAUSED_TIME_KEY, "r_pt")                     \
    X(RESULT_UNAVAILABLE_TIME_KEY, "r_ut")                \
    X(RESULT_RECEIVING_TIME_KEY, "r_rt")                  \
    X(RESULT_INTERRUPTED_TIME_KEY, "r_it")                \
    X(RESULT_SENDING_TIME_KEY, "r_et")                    \
    X(RESULT_INTERRUPTION_COUNT_KEY, "r_ic")              \
    X(RESULT_IS_FLUSHED_KEY, "r_flsd")

#define FANOUT2_DECLARE_KEY_(object, text) FANOUT2_API extern const char* const object;
FANOUT2_SEGMENT_KEYS(FANOUT2_DECLARE_KEY_)

typedef struct Segment {
    Properties* properties;        /* the segment's list; fields below point into it */
    char* id;                      /* "id" */
    char* version;                 /* "version" */
    QRV_Types_OctetList* checksum; /* "checksum", or NULL */
    int32_t ctime;                 /* "ctime", 0 when absent */
    int32_t mtime;                 /* "mtime", 0 when absent */
    char* location;                /* "location", or NULL */
    int32_t offset;                /* "offset": octets already received */
    int32_t size;                  /* "size": octets in the segment */
    uint8_t disposable;            /* "disposable" */
    uint8_t is_result;             /* "is_result" */
    uint8_t is_collection;         /* "is_collection" */
    void* extra;                   /* NULL when made; a block the caller attaches (mg_*) */
    uint8_t del_at_src;            /* "del_at_src" */
    uint8_t found;                 /* 0 when made; set when the data was found locally */
} Segment;

typedef struct Toc {
    int32_t count;        /* number of segments: the list's length when made */
    Segment** segments;   /* `count` segments, or NULL when count is 0 */
    PropertiesList* list; /* the table of contents */
    int32_t found_count;  /* 0 when made */
} Toc;

/* New zero-filled Segment (mg_free). */
FANOUT2_API Segment* segment_new(void);
/* New Segment over `properties`, which it takes over. */
FANOUT2_API Segment* segment_from_properties(Properties* properties);
/* New Segment over a deep copy of `properties`. */
FANOUT2_API Segment* segment_new_from_properties(const Properties* properties);
/* New Segment over a deep copy of the segment's list; `extra` and `found`
 * are not carried over. */
FANOUT2_API Segment* segment_clone(const Segment* segment);
/* Releases the list (when set), `extra` (when set) and the record. */
FANOUT2_API void segment_delete(Segment* segment);

/* New Toc over the caller's list (borrowed); NULL for NULL. */
FANOUT2_API Toc* toc_from_properties(PropertiesList* list);
/* New Toc over a deep copy of `list`; NULL for NULL. */
FANOUT2_API Toc* toc_new_from_properties(const PropertiesList* list);
/* New Toc over a deep copy of the Toc's list, with the same count; the
 * found flags and found_count start at 0. */
FANOUT2_API Toc* toc_clone(const Toc* toc);
/* Releases the segments (with their `extra`) and the array; the list and
 * the Toc record stay. */
FANOUT2_API void toc_free_buffer(Toc* toc);
/* toc_free_buffer, then the list's contents, the list record and the Toc. */
FANOUT2_API void toc_delete(Toc* toc);

FANOUT2_END_DECLS

#endif
