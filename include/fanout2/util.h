/* Small shared utilities: a length that does not overflow at 32 bits, a
 * time formatter, sequence record helpers and the generic value comparison.
 *
 * Ownership: records and texts returned by int64_length_* come from mg_* and
 * are freed by the caller (int64_length_delete for records, mg_free for
 * texts). seq_replace returns a new block holding the replaced element,
 * which the caller frees with mg_free.
 *
 * NULL rules: int64_length_delete(NULL) and seq_free(NULL) do nothing;
 * int64_length_new2 takes a NULL text as 0; every other pointer argument
 * must be valid.
 *
 * Errors: seq_replace raises catalog message 39 for an index that is not
 * below the length (from C, call it inside uko_try). uko_generic_equal never
 * raises: a marshalling failure is stored in the environment and the result
 * is 0. */
#ifndef FANOUT2_UTIL_H
#define FANOUT2_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <fanout2/fanout2_export.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* The value thousands * 1000 + units. Adding non-negative amounts keeps
 * units in 0..999; negative amounts are not normalised (units may go below
 * 0). A zero-filled record is 0. */
typedef struct Int64Length {
    uint32_t thousands;
    int32_t units;
} Int64Length;

/* A new length of 0 (int64_length_delete). */
FANOUT2_API Int64Length* int64_length_new(void);
/* Fields from decimal texts (strtol, base 10; not a number gives 0). */
FANOUT2_API Int64Length* int64_length_new2(const char* thousands, const char* units);
/* A new copy. */
FANOUT2_API Int64Length* int64_length_clone(const Int64Length* length);
/* 1 when both fields are equal, else 0. */
FANOUT2_API int32_t int64_length_equal(const Int64Length* a, const Int64Length* b);
/* Adds `amount`, carrying units above 999 into thousands. */
FANOUT2_API void int64_length_add(Int64Length* length, int32_t amount);
/* New 32-byte text: thousands, units padded to three digits, a line feed
 * ("1500\n"; zero gives "0000\n"). */
FANOUT2_API char* int64_length_to_string(const Int64Length* length);
/* Frees the record; NULL: nothing. */
FANOUT2_API void int64_length_delete(Int64Length* length);

/* Local time of *when as "YYYY/mm/dd HH:MM:SS " (trailing space) into
 * buffer; returns the length written, 0 (and an empty text when size > 0)
 * when it does not fit. */
FANOUT2_API size_t time_to_string(char* buffer, size_t size, const time_t* when);

/* `seq` points at any sequence record (maximum, length, buffer). */
/* Sets maximum, length and buffer to 0. */
FANOUT2_API void seq_init(void* seq);
/* Frees the buffer (when maximum is not 0) and then the record itself; the
 * elements' contents are not released. */
FANOUT2_API void seq_free(void* seq);
/* Copies `size` bytes of `element` over the element at `index` and returns a
 * new block holding the element that was there. An index not below the
 * length raises catalog message 39 and changes nothing. */
FANOUT2_API void* seq_replace(void* seq, const void* element, uint32_t index, uint32_t size);

/* 1 when the two values of `type` have the same encoding, else 0. Clears
 * the environment first; a marshalling failure is stored in it (when env is
 * not NULL) and gives 0. The same address twice gives 1 at once. */
FANOUT2_API int32_t uko_generic_equal(TypeCode type, Environment* env, const void* a, const void* b);

FANOUT2_END_DECLS

#endif
