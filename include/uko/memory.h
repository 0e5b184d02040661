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

UKO_API void *mg_malloc(size_t size);
UKO_API void *mg_calloc(size_t count, size_t size); /* zero-filled */
UKO_API void *mg_realloc(void *block, size_t size);
UKO_API void mg_free(void *block);
UKO_API char *mg_strdup(const char *text); /* NULL gives NULL */

UKO_END_DECLS

#endif
