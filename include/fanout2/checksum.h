/* Segment checksums: the rule and the hashing behind it.
 *
 * A segment's "checksum" (SEGMENT_CHECKSUM_KEY, an octet list) of exactly
 * FANOUT2_CHECKSUM_SIZE (32) octets is the SHA-256 of the segment's whole
 * data, from its first octet to its size. A checksum of any other length is
 * carried as it is and never checked; so is a segment without one.
 *
 * A Fanout2Checksum hashes data handed to it piece by piece (blocks as they
 * arrive); fanout2_checksum_file and fanout2_checksum_pal_file hash a file;
 * fanout2_checksum_check holds a digest against a segment's checksum.
 *
 * Ownership: fanout2_checksum_new hands out a context that the caller frees
 * with fanout2_checksum_delete. The library keeps nothing of the data it is
 * given; a digest is written into the caller's FANOUT2_CHECKSUM_SIZE octets.
 *
 * NULL rules: a NULL context, out pointer, path or digest is refused with
 * PAL_INVALID_ARGUMENT (location 1); NULL data is accepted only with a
 * length of 0, which adds nothing. fanout2_checksum_delete and
 * fanout2_checksum_reset of NULL do nothing. A NULL checksum list is a
 * segment without a checksum.
 *
 * Errors: nothing throws. The calls that can fail return a PalError
 * (fanout2/pal_error.h): PAL_NO_MEMORY, PAL_SYSTEM_ERROR with errno for a
 * file that cannot be opened or read (also EINVAL, EISDIR or ELOOP for
 * what is no regular file), PAL_NOT_SUPPORTED when libcrypto refused. A
 * digest or out pointer is written only on success. A context is used by
 * one thread at a time. */
#ifndef FANOUT2_CHECKSUM_H
#define FANOUT2_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* Octets of a checksum that is checked: a SHA-256. */
#define FANOUT2_CHECKSUM_SIZE 32

/* What fanout2_checksum_check found. */
#define FANOUT2_CHECKSUM_UNCHECKED 0 /* no checksum of FANOUT2_CHECKSUM_SIZE octets: nothing to hold it to */
#define FANOUT2_CHECKSUM_MATCH 1     /* the digest is the checksum */
#define FANOUT2_CHECKSUM_MISMATCH 2  /* the data is not the segment's */

typedef struct Fanout2Checksum Fanout2Checksum;

/* A new context, holding an empty hash. *checksum is NULL on entry and set
 * on success. */
FANOUT2_API PalError fanout2_checksum_new(Fanout2Checksum** checksum) PAL_NOEXCEPT;
/* Adds `length` octets at `data` to the hash. */
FANOUT2_API PalError fanout2_checksum_update(Fanout2Checksum* checksum, const void* data, size_t length) PAL_NOEXCEPT;
/* Writes the SHA-256 of everything added since the context was made, reset
 * or last finished, and ends that hash: the next octets added begin a new
 * one. */
FANOUT2_API PalError fanout2_checksum_final(Fanout2Checksum* checksum,
                                            uint8_t digest[FANOUT2_CHECKSUM_SIZE]) PAL_NOEXCEPT;
/* Drops what was added: the context holds an empty hash again (a segment
 * received once more from its start). */
FANOUT2_API void fanout2_checksum_reset(Fanout2Checksum* checksum) PAL_NOEXCEPT;
/* Frees the context; NULL: nothing. */
FANOUT2_API void fanout2_checksum_delete(Fanout2Checksum* checksum) PAL_NOEXCEPT;

/* The SHA-256 of the regular file at `path` (a link is followed; a FIFO,
 * device or directory is refused without being opened or waited on), read
 * in bounded pieces. */
FANOUT2_API PalError fanout2_checksum_file(const char* path, uint8_t digest[FANOUT2_CHECKSUM_SIZE]) PAL_NOEXCEPT;
/* The SHA-256 of an open file from its position to its end; the file stays
 * open, at its end. */
FANOUT2_API PalError fanout2_checksum_pal_file(PalFile** file, uint8_t digest[FANOUT2_CHECKSUM_SIZE]) PAL_NOEXCEPT;

/* 1 when `checksum` is one that is checked (FANOUT2_CHECKSUM_SIZE octets),
 * else 0. */
FANOUT2_API int fanout2_checksum_is_sha256(const QRV_Types_OctetList* checksum) PAL_NOEXCEPT;
/* Holds a digest of a segment's data against the segment's checksum:
 * FANOUT2_CHECKSUM_UNCHECKED, _MATCH or _MISMATCH (a NULL digest with a
 * checked checksum is a mismatch). */
FANOUT2_API int fanout2_checksum_check(const QRV_Types_OctetList* checksum,
                                       const uint8_t digest[FANOUT2_CHECKSUM_SIZE]) PAL_NOEXCEPT;

/* 1 when local copies of segments (a CD, listed directories, the endpoint
 * depot) are to be held to their checksums: always, unless the setting
 * UKO_VERIFY_COPIES is "0". */
FANOUT2_API int fanout2_checksum_verify_copies(void) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
