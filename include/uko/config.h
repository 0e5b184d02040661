/* Endpoint runtime: method-runtime configuration.
 *
 * Settings come from the environment (see README): UKO_WORK_DIR,
 * UKO_CONFIG_FILE, UKO_DATDIR, TMPDIR. Texts returned as "new" are freed
 * with mg_free; the others belong to the runtime. */
#ifndef UKO_CONFIG_H
#define UKO_CONFIG_H

#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* The endpoint work directory as a new text, or NULL when none is set. */
UKO_API char* sva_get_work_dir(void);
/* The endpoint configuration file's path as a new text, or NULL. */
UKO_API char* sva_get_config_filespec(void);

/* Request of sva_get_config_from_file: a pointer to a key table, 0, and a
 * pointer to the result word. The key table is four words: the key name,
 * 0, 4, 0. The result word receives the value as a new text when the key is
 * present (it starts as NULL). */
typedef struct sva_config_key {
    const char* name;
    long reserved1;
    long kind; /* 4: a text value */
    long reserved2;
} sva_config_key;

typedef struct sva_config_request {
    const sva_config_key* keys;
    long reserved;
    char** result;
} sva_config_request;

/* Reads `key=value` lines of the file at `path` into the request; returns 0
 * when the file could not be read, 1 otherwise. */
UKO_API int sva_get_config_from_file(const char* path, sva_config_request* request);

/* The value of an endpoint setting (from the environment), not owned by the
 * caller, or NULL. */
UKO_API const char* gux_getenv(const char* name);
/* The temporary directory (TMPDIR, else "/tmp"), not owned by the caller;
 * `flags` is 0. */
UKO_API const char* gux_tmpdir(int flags);

UKO_END_DECLS

#endif
