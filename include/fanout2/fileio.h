/* File handles: a file descriptor paired with the path it was opened from.
 *
 * file_open and file_create return a new FileHandle (never NULL); it owns a
 * copy of the path and the descriptor. file_close closes the descriptor
 * (fd becomes -1) and keeps the record; file_delete closes it when still open
 * and frees the record. Memory comes from the runtime allocator.
 *
 * Errors are raised as catalog exceptions (fanout2/catalog.h) that name the
 * handle's path; a failed operation never returns. A NULL handle raises the
 * operation's "file handle is NULL" message (13, 15, 17, 18, 20, 22).
 * file_is_open, file_get_mtime and stat_ex never raise: they report by
 * their result. Flags and modes are the native open(2)/access(2) values. */
#ifndef FANOUT2_FILEIO_H
#define FANOUT2_FILEIO_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>

FANOUT2_BEGIN_DECLS

struct stat;

typedef struct FileHandle {
    char* path; /* copy of the path it was opened from; used in every message */
    int32_t fd; /* the descriptor; -1 once closed */
} FileHandle;

/* Opens `path` with `flags` as given. Raises 11 (path) on failure. A create
 * flag among `flags` creates the file with permission bits 0600. */
FANOUT2_API FileHandle* file_open(const char* path, int32_t flags);
/* Opens `path` with `flags` plus the create flag and permission bits `mode`
 * (no exclusive or truncate flag is added). Raises 12 (path, errno). */
FANOUT2_API FileHandle* file_create(const char* path, int32_t flags, int32_t mode);
/* 1 when the handle's descriptor is open, 0 when closed or NULL. */
FANOUT2_API int32_t file_is_open(const FileHandle* handle);
/* Closes the descriptor and sets it to -1. Raises 13 (NULL handle) or
 * 14 (path) when it is already closed or close fails; the descriptor is
 * released by the system even then, so fd is -1 afterwards in every case. */
FANOUT2_API void file_close(FileHandle* handle);
/* Removes the file named by the handle's path; the handle stays as it is.
 * Returns 0. Raises 15 (NULL handle) or 16 (path). */
FANOUT2_API int32_t file_remove(FileHandle* handle);
/* file_close when the descriptor is open, then frees the path and the
 * record. Raises 17 for NULL; when the close raises 14 the record is kept
 * (closed) and a second file_delete frees it. */
FANOUT2_API void file_delete(FileHandle* handle);
/* One read of up to `count` bytes; returns the bytes read, 0 at the end of
 * the file. Raises 18 (NULL handle) or 19 (path, count, errno); a negative
 * count raises 19 with EINVAL. */
FANOUT2_API int32_t file_read(FileHandle* handle, void* buffer, int32_t count);
/* Writes all `count` bytes. Raises 20 (NULL handle) or 21 (path, count) when
 * the system writes fewer (some bytes may then be written). */
FANOUT2_API void file_write(FileHandle* handle, const void* buffer, int32_t count);
/* Moves to `offset` from the start; returns the new position. Raises 22
 * (NULL handle) or 23 (path, errno). */
FANOUT2_API int32_t file_seek(FileHandle* handle, int32_t offset);
/* The size of the file at `path`. Raises 24 (path) when stat fails or the
 * size does not fit 32 signed bits. */
FANOUT2_API int32_t file_get_size(const char* path);
/* 0 when `path` is accessible in `mode`; raises 25 (path, mode) otherwise. */
FANOUT2_API int32_t file_access(const char* path, int32_t mode);
/* Modification time in seconds since 1970, or -1 when the file cannot be
 * examined (or the time does not fit 32 signed bits). */
FANOUT2_API int32_t file_get_mtime(const char* path);
/* stat(2) of `path` into `st`; its result (0 or -1). NULL arguments give -1. */
FANOUT2_API int32_t stat_ex(const char* path, struct stat* st);

FANOUT2_END_DECLS

#endif
