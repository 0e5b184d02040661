/* Platform layer: the error record and the result codes of the whole layer.
 *
 * Conventions of every Pal* and Depot* function: nothing throws; a failure
 * comes back as a PalError by value (or as NULL / a flag where the function
 * returns a pointer or a count). Callers test `code` only; `nativeError`
 * holds errno read right after the failing platform call (0 when the failure
 * was not a platform call) and `location` names the exit that produced the
 * record. Memory handed out by a Pal* function is freed with PalMemoryFree. */
#ifndef FANOUT2_PAL_ERROR_H
#define FANOUT2_PAL_ERROR_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>

/* Every Pal* function is declared with PAL_NOEXCEPT: noexcept in C++,
 * nothing in C. */
#ifdef __cplusplus
#define PAL_NOEXCEPT noexcept
#else
#define PAL_NOEXCEPT
#endif

typedef struct PalError {
    int32_t code;        /* one of the PAL_* codes below; 0 is success */
    int32_t nativeError; /* errno of the failing platform call, else 0 */
    int32_t location;    /* exit of the operation that made the record */
} PalError;

#define PAL_SUCCESS 0
#define PAL_INVALID_ARGUMENT 21 /* NULL argument, unusable path, selector out of range */
#define PAL_SYSTEM_ERROR (-4)   /* a platform call failed; nativeError holds errno */
#define PAL_NO_MEMORY 12        /* an allocation failed */
#define PAL_TOO_BIG 7           /* formatted text does not fit its buffer */
#define PAL_NO_MORE_ENTRIES 2   /* directory listing exhausted; no temporary name */
#define PAL_END_OF_LIST (-6)    /* list iterator passed its last element */
#define PAL_WAIT_TIMEOUT (-2)   /* semaphore not created, attached, taken or released */
#define PAL_NOT_SUPPORTED (-1)  /* not provided on this platform */

#endif
