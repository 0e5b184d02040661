/* Platform layer: path forms.
 *
 * Paths may come in "/" form, with backslash separators, in drive form
 * ("D:\dir") or network form (two backslashes, host, share). These functions
 * classify a path, localize a native one to "/" separators in place, and
 * split paths into prefix, name and parent.
 *
 * Output buffers belong to the caller, who passes their size; nothing here
 * allocates. A NULL output buffer gives NULL. Copies bounded by the size
 * follow PalStringNCpy: when the copied text has size bytes or more, the
 * buffer is filled and NOT terminated (PalPathGetPrefix always terminates).
 * Nothing throws; there is no error record, failures are NULL results. */
#ifndef FANOUT2_PAL_PATH_H
#define FANOUT2_PAL_PATH_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* 1 when the path begins with "/" (the empty string counts), begins with two
 * backslashes, or contains ":" followed by a backslash; else 0 (NULL: 0). */
FANOUT2_API int32_t PalPathIsPathAbsolute(const char* path) PAL_NOEXCEPT;
/* 1 when the path is not absolute or begins with "/"; else 0. So relative
 * and "/"-rooted paths are native, drive and network forms and "" are not.
 * NULL is not absolute, hence native: 1. */
FANOUT2_API int32_t PalPathIsPrefixNative(const char* path) PAL_NOEXCEPT;
/* Native path: every backslash becomes "/" in place and path is returned.
 * Not native, or NULL: NULL, and the text is left unchanged. */
FANOUT2_API char* PalPathLocalize(char* path) PAL_NOEXCEPT;
/* The prefix ("/usr" of "/usr/lib", "\\srv" of "\\srv\share", "D:" of
 * "D:\dir"; "" of "") into out, cut to size - 1 bytes and always terminated;
 * NULL for a relative path, a NULL path or size 0 (out untouched). */
FANOUT2_API char* PalPathGetPrefix(char* out, const char* path, uint32_t size) PAL_NOEXCEPT;
/* An absolute path is copied as it is; a relative one becomes the current
 * directory, "/" and the path, cut to fit size with its terminator. NULL
 * (and out set to "") when the current directory cannot be read or the path
 * is NULL. */
FANOUT2_API char* PalPathMakeAbsolute(char* out, const char* path, uint32_t size) PAL_NOEXCEPT;
/* The part after the last "/" or backslash; the text "Failure" when the path
 * has neither. */
FANOUT2_API char* PalPathGetName(char* out, const char* path, uint32_t size) PAL_NOEXCEPT;
/* The path without its last component ("a/b" gives "a", "/a" gives ""); a
 * path without separator is returned whole. */
FANOUT2_API char* PalPathGetParent(char* out, const char* path, uint32_t size) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
