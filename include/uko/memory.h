/* Endpoint runtime: memory.
 *
 * Every block handed to a caller of the stream side comes from these
 * functions and goes back with mg_free. They never return NULL: exhaustion
 * writes a log line and ends the process. mg_free(NULL) does nothing. */
#ifndef UKO_MEMORY_H
#define UKO_MEMORY_H

#include <stddef.h>

#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* A new block of `size` bytes, not initialised. */
UKO_API void* mg_malloc(size_t size);
/* A new zero-filled block of `count` elements of `size` bytes. */
UKO_API void* mg_calloc(size_t count, size_t size);
/* The block resized (moved when needed; NULL: a new block). */
UKO_API void* mg_realloc(void* block, size_t size);
/* Gives a block of these functions back. */
UKO_API void mg_free(void* block);
/* A new copy of the text; NULL gives NULL. */
UKO_API char* mg_strdup(const char* text);

UKO_END_DECLS

#endif
