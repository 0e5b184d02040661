/* Directories: listing the entries whose names fit a wildcard pattern
 * (fanout2/match.h), creating a directory, asking whether a path is one.
 *
 * dir_new returns a DirHandle owning a Pathname copy of the path; free it
 * with dir_delete. dir_entries / dir_entry_enum_new return a DirEntryEnum,
 * or NULL (nothing allocated, nothing raised) when the directory cannot be
 * opened; free it with dir_entry_enum_delete. The enumerator does not refer
 * to its DirHandle, which may be deleted first. The name returned by
 * dir_entry_enum_next_element belongs to the enumerator and is overwritten
 * by the next advance: copy it to keep it. Memory comes from the runtime
 * allocator.
 *
 * Errors are raised as catalog exceptions (fanout2/catalog.h): a NULL path
 * of dir_new or dir_is_directory raises 32 (a path too long for a Pathname
 * raises 140, see fanout2/pathname.h); dir_create_directory raises 9 for
 * NULL and 10 (path) when mkdir fails, also when the directory exists.
 * NULL handles and enumerators are ignored (NULL or 0 results). */
#ifndef FANOUT2_DIRECTORY_H
#define FANOUT2_DIRECTORY_H

#include <dirent.h>
#include <stdint.h>

#include <fanout2/fanout2_export.h>

FANOUT2_BEGIN_DECLS

typedef struct DirHandle {
    char* path; /* Pathname, owned */
} DirHandle;

typedef struct DirEntryEnum {
    DIR* dir;      /* directory stream, closed by dir_entry_enum_delete */
    char* pattern; /* copy of the wildcard pattern */
    char* name;    /* 1024 bytes: the current entry's name */
} DirEntryEnum;

/* A new handle on `path` (a Pathname copy); the directory is not opened. */
FANOUT2_API DirHandle* dir_new(const char* path);
/* Frees the handle and its path. */
FANOUT2_API void dir_delete(DirHandle* handle);
/* The handle's own path (not a copy). */
FANOUT2_API char* dir_get_pathname(const DirHandle* handle);
/* Same as dir_entry_enum_new. */
FANOUT2_API DirEntryEnum* dir_entries(const DirHandle* handle, const char* pattern);
/* A new enumerator over the entries of the handle's directory whose names
 * fit `pattern`, or NULL when the directory cannot be opened. */
FANOUT2_API DirEntryEnum* dir_entry_enum_new(const DirHandle* handle, const char* pattern);
/* Advances to the next entry other than "." and ".." whose name fits the
 * pattern; 1 when there is one (its name is stored), 0 at the end or for
 * NULL. Calling it twice passes over one entry. */
FANOUT2_API int32_t dir_entry_enum_has_more_elements(DirEntryEnum* entries);
/* The name found by the last successful advance. */
FANOUT2_API char* dir_entry_enum_next_element(const DirEntryEnum* entries);
/* Closes the listing and frees the enumerator. */
FANOUT2_API void dir_entry_enum_delete(DirEntryEnum* entries);
/* Creates the directory with permission bits 0700. */
FANOUT2_API void dir_create_directory(const char* path);
/* 1 when `path` (trailing "/" ignored) names an existing directory, else 0. */
FANOUT2_API int32_t dir_is_directory(const char* path);

FANOUT2_END_DECLS

#endif
