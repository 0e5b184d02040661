/* Pathnames: fixed-capacity path buffers and the helpers that join, split
 * and tidy paths with "/" as the separator.
 *
 * A Pathname is a plain NUL-terminated buffer of exactly
 * PATHNAME_CAPACITY (1024) bytes, zero-filled when created, passed around as
 * an ordinary character pointer. Whoever creates one (pathname_new,
 * pathname_clone, pathname_clone_and_append) owns it and frees it with
 * pathname_delete. Memory comes from the runtime allocator (uko/memory.h)
 * and is never NULL.
 *
 * Errors are raised as catalog exceptions (fanout2/catalog.h): a NULL source
 * of a clone raises message 32, a NULL component (or NULL pathname) of an
 * append raises message 33. A path that would not fit the buffer with its
 * terminating NUL (1024 bytes or more) is refused with message 140 ("%1$s")
 * whose one argument names the path; the buffer is then left unchanged, never
 * truncated nor written past. pathname_build_filename, pathname_get_name
 * and the separator helpers given NULL never raise. */
#ifndef FANOUT2_PATHNAME_H
#define FANOUT2_PATHNAME_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>

FANOUT2_BEGIN_DECLS

/* Bytes in a Pathname buffer, the terminating NUL included. */
#define PATHNAME_CAPACITY 1024

typedef char* Pathname;

/* 1024: the buffer size of a Pathname. */
FANOUT2_API int32_t pathname_max_length(void);
/* 1024: the buffer size of an entry name. */
FANOUT2_API int32_t pathname_max_component_length(void);

/* A new empty Pathname (1024 zero bytes). */
FANOUT2_API Pathname pathname_new(void);
/* A new Pathname holding a copy of `source`. */
FANOUT2_API Pathname pathname_clone(const char* source);
/* pathname_clone(source) followed by pathname_append(clone, component);
 * nothing is left allocated when either raises. */
FANOUT2_API Pathname pathname_clone_and_append(const char* source, const char* component);
/* Frees a Pathname; NULL is ignored. */
FANOUT2_API void pathname_delete(Pathname pathname);

/* Appends "/" unless `pathname` is non-empty and ends in "/", then the
 * component as it is ("dir"+"x" and "dir/"+"x" give "dir/x", ""+"x" gives
 * "/x"). Returns `pathname`, which must be a 1024-byte buffer. */
FANOUT2_API Pathname pathname_append(Pathname pathname, const char* component);
/* Appends "/" unless the pathname is non-empty and ends in "/"; NULL is
 * ignored. */
FANOUT2_API void pathname_append_separator(Pathname pathname);
/* Removes trailing "/" in place but never the first character ("///"
 * gives "/", "a//" gives "a"); NULL is ignored. */
FANOUT2_API void pathname_remove_separator(Pathname pathname);

/* Pointer into `path` just after its last "/"; when it holds no "/", just
 * after its last backslash; else `path` itself. NULL gives NULL. */
FANOUT2_API char* pathname_get_name(const char* path);

/* A new text: the three joined with no separator added; NULL when any of
 * them is NULL. The caller frees it with mg_free. Never raises. */
FANOUT2_API char* pathname_build_filename(const char* first, const char* second, const char* third);

FANOUT2_END_DECLS

#endif
