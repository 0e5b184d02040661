/* Platform layer: directories.
 *
 * Path arguments are copied and localized as for the file functions; the
 * caller's string is never changed. A directory handle is a variable holding
 * a PalDir pointer: PalDirOpen allocates it (also when opening fails, with no
 * stream inside), PalDirClose frees it. Results are PalError records by value
 * (PalDirIsDirectory returns a flag); PAL_NO_MEMORY at location 0 when the
 * working copy of a path cannot be allocated. Nothing throws. */
#ifndef FANOUT2_PAL_DIR_H
#define FANOUT2_PAL_DIR_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

typedef struct PalDir PalDir; /* opaque: one directory stream */

/* 1 when the path names a directory, else 0 (also when its status cannot be
 * read). Writes nothing to standard error. */
FANOUT2_API int32_t PalDirIsDirectory(const char* path) PAL_NOEXCEPT;
/* One level, permission bits 0700. */
FANOUT2_API PalError PalDirCreateDirectory(const char* path) PAL_NOEXCEPT;
/* Opens a listing of the directory into a new PalDir (PalDirClose). */
FANOUT2_API PalError PalDirOpen(PalDir** dir, const char* path) PAL_NOEXCEPT;
/* The next entry's name into name (1024 bytes), "." and ".." included;
 * PAL_NO_MORE_ENTRIES (location 3) after the last. */
FANOUT2_API PalError PalDirReadDirectory(char* name, PalDir** dir) PAL_NOEXCEPT;
/* Closes the stream if there is one and frees the PalDir; NULL: nothing. */
FANOUT2_API PalError PalDirClose(PalDir** dir) PAL_NOEXCEPT;
/* Removes an empty directory. */
FANOUT2_API PalError PalDirRemoveDirectory(const char* path) PAL_NOEXCEPT;
/* The working directory into buffer (1024 bytes). */
FANOUT2_API PalError PalDirGetCurrentDirectory(char* buffer) PAL_NOEXCEPT;
/* Changes the process's working directory. */
FANOUT2_API PalError PalDirSetCurrentDirectory(const char* path) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
