/* Endpoint runtime: logging.
 *
 * One sink per process: the file named by UKO_LOG_FILE, else standard
 * error. A line is written when its level is not above UKO_LOG_LEVEL
 * (levels 0 = failure ... 3 = trace). Each line gets a time stamp. A capture
 * hook, for tests, receives every finished line with its level, whatever
 * the filter. Texts are copied; nothing is owned by the caller afterwards. */
#ifndef UKO_LOG_H
#define UKO_LOG_H

#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* printf-style line at level 1. */
UKO_API void LogQ(const char* format, ...);
/* Line at `level` from a positional format ("%1$s", "%2$d", "%%"); the
 * three middle arguments are 0, 0 and -1 as callers pass them. */
UKO_API void LogMsg(int level, int a, int b, int c, const char* format, ...);

typedef void (*uko_log_hook)(int level, const char* line, void* context);
/* Installs (or, with NULL, removes) the capture hook. */
UKO_API void uko_log_set_capture(uko_log_hook hook, void* context);
/* Nonzero when a line at `level` would be written or captured: callers
 * that build their lines with some effort skip the rest otherwise. */
UKO_API int uko_log_wanted(int level);
/* Re-reads UKO_LOG_FILE and UKO_LOG_LEVEL. */
UKO_API void uko_log_reconfigure(void);

UKO_END_DECLS

#endif
