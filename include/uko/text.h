/* Endpoint runtime: text services.
 *
 * nls_mbsbtype classifies one byte of a text in the current code set.
 * CorrectPath returns a new text (mg_free). Nothing here raises. */
#ifndef UKO_TEXT_H
#define UKO_TEXT_H

#include <uko/uko_export.h>

UKO_BEGIN_DECLS

#define UKO_MBS_SINGLE 0 /* a single-byte character */
#define UKO_MBS_LEAD 1   /* the first byte of a double-byte character */
#define UKO_MBS_TRAIL 2  /* the second byte of a double-byte character */
#define UKO_MBS_INVALID (-1)

/* Kind of the byte at `offset` of `text`, scanning from the start;
 * `codeset` 0 means the current code set. */
UKO_API int nls_mbsbtype(int codeset, const char* text, int offset);

#define UKO_CODESET_SINGLE 0 /* every byte a character (default) */
#define UKO_CODESET_SJIS 1   /* double-byte: lead bytes 0x81-0x9F, 0xE0-0xFC */
/* Selects the current code set (also from UKO_CODESET=sjis at start). */
UKO_API void uko_nls_set_codeset(int codeset);

/* New text: `path` in local form (backslashes to slashes, runs of slashes
 * folded, a trailing slash removed except for "/"). `mode` is 1. NULL gives
 * NULL. */
UKO_API char* CorrectPath(const char* path, int mode);

UKO_END_DECLS

#endif
