/* The Depot: an on-disk cache of distribution segments shared by processes.
 *
 * One depot is one flat directory. Every segment (identifier, version) in it
 * is a TOC document '<dir>/<8-digit bucket>.<n>.xml' and a data file
 * '<dir>/<8-digit bucket>.<n>.dat'. Processes are serialised by three
 * process-shared locks keyed by the lock files "depot.lk", "entry.lk" and
 * "enum.lk" in the process's working directory (not the depot directory),
 * taken in the order depot, enumeration, entry. The depot records which
 * working directory's lock files guard it (the file "lock-directory" in it,
 * written by the first DepotNew or DepotSetDir on it), and a handle from
 * another working directory is refused with DEPOT_OTHER_LOCKS. A wait for a
 * lock lasts at most UKO_DEPOT_LOCK_TIMEOUT milliseconds (default 300000; 0:
 * no bound) and then fails with PAL_WAIT_TIMEOUT, ETIMEDOUT.
 *
 * Ownership: DepotNew hands out a Depot that the caller releases with
 * DepotFree. Every DepotEntry handed out by DepotGetEntry, DepotGetEntries,
 * DepotAddEntry or an enumerator is listed in the handle and belongs to it: DepotCompleteEntry,
 * DepotFreeEntry, DepotRemoveEntry and DepotUnregisterEntry end its life (the
 * caller's pointer is invalid afterwards), DepotFree ends all of them. The
 * same holds for an entry from DepotEntryNewFromToc, which is listed too. An
 * entry from DepotEntryNew that was never listed is released with
 * DepotEntryFree, which does not look at the list (a listed entry freed with
 * it would be freed again by DepotFree). Texts and buffers handed out
 * (DepotFindBucket, DepotEntrySetProperties) are freed with PalMemoryFree.
 * DepotGetDir returns the handle's own text. Callers read an entry's `state`
 * and `location` directly; other fields are the Depot's.
 *
 * NULL rules: a NULL handle, entry or required text gives PAL_INVALID_ARGUMENT
 * (or NULL / false / -1 for functions returning those); DepotFree(NULL) logs
 * and succeeds. DepotNew and DepotSetDir take a NULL directory as "depot" in
 * the working directory.
 *
 * Errors: nothing throws. Operations return a PalError by value (code 0 is
 * success; the PAL_* codes of pal_error.h plus DEPOT_NO_SPACE and
 * DEPOT_OTHER_LOCKS); lookups return a pointer or a flag. Every operation
 * logs an entry and an exit line through Logger (levels: 0 failure that ends
 * the operation, 1 failure survived, 2 not found, 3 trace).
 *
 * Threads: the locks serialise processes, not the threads of one process. A
 * handle and its entries are used by one thread at a time, and two threads
 * of one process must not work on one depot at once. */
#ifndef FANOUT2_DEPOT_H
#define FANOUT2_DEPOT_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_dir.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_list.h>
#include <fanout2/pal_semaphore.h>

FANOUT2_BEGIN_DECLS

/* Entry states. */
#define DEPOT_ENTRY_PENDING 0  /* added; the data is being written */
#define DEPOT_ENTRY_COMPLETE 1 /* complete and free to use; may expire */
#define DEPOT_ENTRY_IN_USE 2   /* taken by a reader */

/* A reservation exceeds the free part of the budget. */
#define DEPOT_NO_SPACE 26
/* The depot is guarded by the lock files of another working directory
 * (DepotNew, DepotSetDir): its processes would not exclude this one. */
#define DEPOT_OTHER_LOCKS 27

/* The depot's own record of the lookup index a handle keeps (see
 * Depot.index). */
typedef struct DepotIndex DepotIndex;

/* The handle. Zero-filled by DepotNew, released by DepotFree. */
typedef struct Depot {
    PalSemaphore* depotLock; /* keyed on "depot.lk" */
    PalSemaphore* entryLock; /* keyed on "entry.lk" */
    char* directory;         /* owned: path of the depot directory */
    uint32_t freeSpace;      /* kilobytes of the budget not yet reserved */
    uint32_t capacity;       /* the budget in kilobytes; 0: no budget */
    PalList1* entries;       /* DepotEntry pointers; the handle owns the objects */
    DepotIndex* index;       /* the Depot's: the lookup index of the directory, which spares a
                                lookup the listing (NULL: lookups list); freed with the handle */
} Depot;

/* The depot's own record of a lock this process holds on a segment's data
 * file while it works on the segment (see DepotEntry.mark). */
typedef struct DepotMark DepotMark;

/* One segment as described by its TOC document. */
typedef struct DepotEntry {
    uint64_t size;             /* bytes of the data file as last measured (not in the TOC) */
    int32_t referenceCount;    /* registrations ("reference_count") */
    int32_t openCount;         /* opens of the data file through this object */
    int32_t writeOpenCount;    /* opens for writing through this object */
    uint32_t deadline;         /* seconds since the epoch after which it may be purged */
    uint32_t lastOpenTime;     /* seconds since the epoch of the last open */
    uint32_t lastWriteTime;    /* seconds since the epoch of the last open for writing */
    int32_t checksum;          /* kept for the caller, never computed */
    int32_t state;             /* DEPOT_ENTRY_* */
    char* id;                  /* owned: segment identifier */
    char* version;             /* owned: segment version */
    char* tocPath;             /* owned: path of the TOC file */
    char* location;            /* owned: path of the data file */
    uint8_t* properties;       /* owned, may be NULL: the caller's opaque block */
    uint32_t propertiesLength; /* bytes in properties */
    DepotMark* mark;           /* the Depot's: the lock on the data file this object holds while its
                                  process writes the segment (NULL when none); freed with the object */
} DepotEntry;

/* An enumerator over every TOC file of a depot directory. */
typedef struct DepotEnum {
    Depot* depot;            /* not owned */
    PalSemaphore* enumLock;  /* keyed on "enum.lk" */
    PalDir* directoryHandle; /* the open listing of the depot directory */
} DepotEnum;

/* Bucket hashing: PowerOf2Primes[i] is the largest prime <= 2^(i+1). The
 * bucket count (NearestPrime, 0 until the first hash) is the largest prime of
 * the table strictly below TableSize (256 by default, giving 251). Every
 * process using a depot directory must use the same count. */
FANOUT2_API extern const uint32_t PowerOf2Primes[16];
/* The bucket count asked for (256); set it before the first hash. */
FANOUT2_API extern uint32_t TableSize;
/* The bucket count in use, computed from TableSize by the first hash. */
FANOUT2_API extern uint32_t NearestPrime;

/* Handle, directory, logging. */
/* A new handle on the depot in `directory` (created, one level, when
 * missing) with a budget of `capacity` kilobytes (0: none), its locks
 * attached; *depot is NULL on every failure. */
FANOUT2_API PalError DepotNew(Depot** depot, const char* directory, uint32_t capacity) PAL_NOEXCEPT;
/* DepotSetDir_internal under the depot lock. */
FANOUT2_API PalError DepotSetDir(Depot* depot, const char* directory) PAL_NOEXCEPT;
/* The handle's directory (its own text, not a copy). */
FANOUT2_API const char* DepotGetDir(Depot* depot) PAL_NOEXCEPT;
/* Frees the handle and every entry object listed in it (their marks go
 * back, their files stay). */
FANOUT2_API PalError DepotFree(Depot* depot) PAL_NOEXCEPT;
/* Formats the line (printf conversions) and hands the finished text to
 * LogMsg at `level`, never expanding it again. Formats of 975 characters or
 * more are dropped; a line longer than 1023 bytes is cut. */
FANOUT2_API void Logger(int32_t level, const char* format, ...) PAL_NOEXCEPT
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Entries and their TOC documents. */
/* A new zero-filled entry, not listed in any handle (DepotEntryFree); NULL
 * when memory cannot be had. */
FANOUT2_API DepotEntry* DepotEntryNew(void) PAL_NOEXCEPT;
/* Frees an entry that is not listed in the handle, with everything it owns. */
FANOUT2_API PalError DepotEntryFree(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Renders the entry into a new buffer holding its document and a NUL;
 * *length is the document length plus 1. The entry is not changed. */
FANOUT2_API PalError DepotEntrySetProperties(Depot* depot, DepotEntry* entry, char** document,
                                             uint32_t* length) PAL_NOEXCEPT;
/* A new entry built from the document (read up to its first NUL), listed in
 * the handle; NULL when an element is missing. tocPath is left NULL. */
FANOUT2_API DepotEntry* DepotEntryNewFromToc(Depot* depot, const char* document) PAL_NOEXCEPT;

/* Buckets and lookup. */
/* The bucket of `text` among NearestPrime buckets; always success. */
FANOUT2_API PalError DepotHashFunction(const char* text, uint32_t* bucket) PAL_NOEXCEPT;
/* A new eight-digit text ("%08u") of the bucket of identifier + version. */
FANOUT2_API char* DepotFindBucket(const char* id, const char* version) PAL_NOEXCEPT;
/* Descriptor of the newest loaded entry with that identifier and version, or
 * -1. Takes no lock: the caller holds the depot lock. */
FANOUT2_API int32_t DepotFindEntryIndex(Depot* depot, const char* id, const char* version) PAL_NOEXCEPT;
/* The segment's entry, listed in the handle: a loaded one that its TOC file
 * still describes, else one read from the directory; NULL when the depot
 * holds no such segment or the lock cannot be taken. */
FANOUT2_API DepotEntry* DepotGetEntry(Depot* depot, const char* id, const char* version) PAL_NOEXCEPT;
/* Looks up `count` segments at once: found[i] receives what DepotGetEntry
 * would answer for ids[i] and versions[i] (the entry, listed in the handle,
 * or NULL), all under one hold of the depot lock and with at most one
 * listing of the directory, each TOC file read at most once. Returns 0 (and
 * every found[i] NULL) when the lock cannot be taken or an array is NULL,
 * else 1. The caller owns the three arrays. */
FANOUT2_API uint8_t DepotGetEntries(Depot* depot, uint32_t count, const char* const* ids, const char* const* versions,
                                    DepotEntry** found) PAL_NOEXCEPT;

/* Entry lifecycle. */
/* A new pending entry (TOC file and empty data file made), or the existing
 * entry when it is complete; NULL on failure, for an entry in progress, and
 * for an identifier, version or data path holding "<" or ">". An empty or
 * NULL properties block stores no block. */
FANOUT2_API DepotEntry* DepotAddEntry(Depot* depot, const char* id, const char* version, const void* properties,
                                      uint32_t propertiesLength) PAL_NOEXCEPT;
/* Completes a pending segment, or registers a complete one once more: state
 * 1, one registration added to the count its TOC file holds, `deadline`
 * (seconds since the epoch) stored. Ends the object's life. A pending
 * segment another writer marks fails with PAL_SYSTEM_ERROR, EBUSY. */
FANOUT2_API PalError DepotCompleteEntry(Depot* depot, DepotEntry* entry, uint32_t deadline) PAL_NOEXCEPT;
/* Writes a new state into the entry and its TOC file. State 2 (in use) takes
 * a shared mark on the data file, which another live reader's refuses
 * (PAL_SYSTEM_ERROR, EBUSY); leaving state 2 gives the mark back. */
FANOUT2_API PalError DepotEntryChangeState(Depot* depot, DepotEntry* entry, int32_t state) PAL_NOEXCEPT;
/* Writes the entry's TOC file (replaced whole), only over a file that still
 * describes this segment. */
FANOUT2_API PalError DepotSaveEntry(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* 1 when the segment is in use (state 2, as its TOC file says now) and
 * nobody marks it: its reader is gone, and the depot takes it as complete
 * (DepotAddEntry takes it back, DepotPurgeExpiredEntries may remove it).
 * 0 otherwise, also when this object marks it, when the file cannot be
 * looked at or the entry lock cannot be had (nothing is taken on a guess). */
FANOUT2_API uint8_t DepotEntryReaderGone(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Lets go of a listed entry object (its mark goes back, its files stay). */
FANOUT2_API PalError DepotFreeEntry(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Removes the segment's files when its TOC file holds no registration and
 * no live writer marks it, or in any case with `force`; ends the object's
 * life. */
FANOUT2_API PalError DepotRemoveEntry(Depot* depot, DepotEntry* entry, uint8_t force) PAL_NOEXCEPT;
/* Gives back one registration (of the count its TOC file holds); the last
 * one removes the files. A segment without one fails with
 * PAL_NO_MORE_ENTRIES and changes nothing. Ends the object's life. */
FANOUT2_API PalError DepotUnregisterEntry(Depot* depot, DepotEntry* entry, uint8_t force) PAL_NOEXCEPT;

/* Storage accounting (kilobytes of 1024 bytes, rounded up). The budget's
 * counts live in the handle only. */
/* `size` bytes in kilobytes, rounded up. */
FANOUT2_API uint32_t ConvertDataSize(uint64_t size) PAL_NOEXCEPT;
/* Takes `kilobytes` from the free part of the budget; DEPOT_NO_SPACE (and
 * nothing taken) when they do not fit. Always success without a budget. */
FANOUT2_API PalError DepotReserveDiskSpace(Depot* depot, uint32_t kilobytes) PAL_NOEXCEPT;
/* Gives `kilobytes` back to the free part (saturating, never wrapping). */
FANOUT2_API void DepotUnreserveDiskSpace(Depot* depot, uint32_t kilobytes) PAL_NOEXCEPT;
/* Gives back what the segment's recorded size reserved beyond its data
 * file's size; a missing segment is success. */
FANOUT2_API PalError DepotAdjustReservedSpace(Depot* depot, const char* id, const char* version) PAL_NOEXCEPT;
/* Measures the data file into the entry's `size`. */
FANOUT2_API PalError DepotSetSegmentSize(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Measures the data file into *size and the entry's `size`. */
FANOUT2_API PalError DepotEntryGetFileSize(Depot* depot, DepotEntry* entry, uint64_t* size) PAL_NOEXCEPT;
/* Adds to *total (not cleared first) the kilobytes of the data files inside
 * the depot directory. */
FANOUT2_API PalError DepotGetPermStorage(Depot* depot, uint32_t* total) PAL_NOEXCEPT;

/* Enumeration and purge. */
/* A new enumerator over the depot directory (DepotEntryEnumDelete);
 * *enumerator is NULL on every failure. */
FANOUT2_API PalError DepotEnumNew(Depot* depot, DepotEnum** enumerator) PAL_NOEXCEPT;
/* The segment of the next sound TOC file, as a new entry listed in the
 * handle (names it cannot use are skipped with a log line); NULL at the
 * end. */
FANOUT2_API DepotEntry* DepotEntryEnumNextElement(DepotEnum* enumerator) PAL_NOEXCEPT;
/* Frees the enumerator (the entries it gave stay listed); when the lock
 * wait fails nothing is freed and the call may be repeated. */
FANOUT2_API PalError DepotEntryEnumDelete(DepotEnum* enumerator) PAL_NOEXCEPT;
/* Removes every segment as DepotRemoveEntry would; with `force` also
 * damaged TOC files and the temporary files of saves. The result is that of
 * the last removal. */
FANOUT2_API PalError DepotPurge(Depot* depot, uint8_t force) PAL_NOEXCEPT;
/* Removes the complete segments (and those in use by a reader that is
 * gone) whose deadline has passed. */
FANOUT2_API PalError DepotPurgeExpiredEntries(Depot* depot) PAL_NOEXCEPT;

/* Data file access and checkpoints. The caller closes the file handles with
 * PalFileClose. */
/* Opens the segment's data file for reading (never creating it); *file is
 * NULL on failure. */
FANOUT2_API PalError DepotFileOpenForRead(Depot* depot, DepotEntry* entry, PalFile** file) PAL_NOEXCEPT;
/* Opens the data file for writing, emptied with `truncate`, and records the
 * time of the open; a pending segment another writer marks fails with
 * PAL_SYSTEM_ERROR, EBUSY. */
FANOUT2_API PalError DepotFileOpenForWrite(Depot* depot, DepotEntry* entry, PalFile** file,
                                           uint8_t truncate) PAL_NOEXCEPT;
/* 1 when the segment's last open for writing through this handle was at
 * another time than `time`; 0 for a missing segment or a failed lock. */
FANOUT2_API uint8_t DepotEntryModified(Depot* depot, const char* id, const char* version, uint32_t time) PAL_NOEXCEPT;
/* When `time` is that of the last open for writing, sets *offset to the
 * data file's size (the octets written so far); otherwise leaves it.
 * PAL_NO_MORE_ENTRIES for a missing segment. */
FANOUT2_API PalError DepotSetCheckpointOffset(Depot* depot, const char* id, const char* version, uint32_t time,
                                              uint64_t* offset) PAL_NOEXCEPT;

/* Internal twins. Each assumes that its caller holds the lock named here;
 * they are exported for the depot's own layers and for tests, not for
 * general callers. */
/* Replaces the handle's directory (a copy; "depot" for NULL) and creates it,
 * one level, when missing. Caller: the depot lock. */
FANOUT2_API PalError DepotSetDir_internal(Depot* depot, const char* directory) PAL_NOEXCEPT;
/* Refreshes the entry from a TOC document, field by field; always success. */
FANOUT2_API PalError DepotEntryReloadFromToc_internal(Depot* depot, DepotEntry* entry,
                                                      const char* document) PAL_NOEXCEPT;
/* 1 when the entry's TOC file still names this entry (the entry is refreshed
 * from the file whatever the answer), else 0. Caller: the depot lock. */
FANOUT2_API uint8_t DepotVerifyEntry_internal(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Frees one entry object, which the caller has taken out of the handle's
 * list (this process's own: no lock is taken). */
FANOUT2_API PalError DepotFreeEntry_internal(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Lookup. When `used` is given, a new list (destroyed by the caller with
 * PalList1Destroy) receives the collision numbers of every TOC file of the
 * segment's bucket; *used is NULL when they cannot all be kept. Caller: the
 * depot lock, not the entry lock (the lookup index may take it). */
FANOUT2_API DepotEntry* DepotGetEntry_internal(Depot* depot, const char* id, const char* version,
                                               PalList1** used) PAL_NOEXCEPT;
/* Writes the entry's TOC file atomically (temporary file renamed over it).
 * Caller: the entry lock. */
FANOUT2_API PalError DepotSaveEntry_internal(Depot* depot, DepotEntry* entry) PAL_NOEXCEPT;
/* Removes the entry's files when it has no registrations (as its TOC file
 * says) or force is set, then frees the object. Caller: the depot lock; takes the entry lock. */
FANOUT2_API PalError DepotRemoveEntry_internal(Depot* depot, DepotEntry* entry, uint8_t force) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
