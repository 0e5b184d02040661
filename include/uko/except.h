/* Endpoint runtime: raising, try frames and environments.
 *
 * Raising is a C++ exception (uko::Exception, see uko/exception.hpp) that
 * owns a heap exception record (ExException or a derived record). C code
 * must never let a raise cross its own frames: it runs the code that may
 * raise through uko_try, which hands back the caught record.
 *
 * Ownership: eh_throw takes over the record; uko_try hands a caught record
 * to its caller, who frees it with uko_exception_free. Objects registered
 * with ex_delegate belong to the innermost frame until it ends (normally or
 * by a raise), when their release functions run in reverse order of
 * registration, or until ex_undelegate hands them back. */
#ifndef UKO_EXCEPT_H
#define UKO_EXCEPT_H

#include <stddef.h>
#include <stdint.h>

#include <uko/types.h>
#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* Raises the runtime's exception type "SysAdminException::ExErrorMsg"
 * carrying one message entry: catalog, key, the default text as format and
 * the variable arguments (texts for %n$s, 32-bit integers for %n$d/u/o/x/X)
 * converted to texts. The record's own `catalog`, `key` and `default_msg`
 * hold the same catalog, key and default text. Never returns. */
UKO_NORETURN UKO_API void vaThrow(const char* catalog, int32_t key, const char* default_text, ...);

/* Raises `record` (an ExException or derived record of the named type);
 * the runtime owns the record from here on. Never returns. */
UKO_NORETURN UKO_API void eh_throw(const char* type_name, void* record);

typedef void (*uko_release_fn)(void* object);

/* Registers `object` with the innermost frame; `release` runs on it when the
 * frame ends. With no frame open nothing is registered and the caller keeps
 * ownership. */
UKO_API void ex_delegate(void* object, uko_release_fn release);
/* Cancels the most recent registration of `object` in the innermost frame
 * that holds one (searching outward); `flags` must be 0. The caller owns the
 * object again. Nothing happens when no frame holds it. */
UKO_API void ex_undelegate(void* object, int flags);

/* C-callable frame: runs body(context) inside a frame. Returns 0 when the
 * body returned normally (*caught set to NULL) and 1 when it raised; then
 * *caught receives the raised record, which the caller frees with
 * uko_exception_free. `caught` may be NULL to discard the record. */
typedef void (*uko_body_fn)(void* context);
/* Runs the body in a frame (see above). */
UKO_API int uko_try(uko_body_fn body, void* context, ExException** caught);

/* Frees an exception record and everything it owns (derived members are
 * found through the type repository; unknown types free the seven common
 * members). NULL is ignored. */
UKO_API void uko_exception_free(ExException* record);

/* Renders a record's message: the first message entry's text with its
 * arguments put in ("%1$s", "%2$d", "%%"), or the record's default text.
 * Returns a new text (mg_free). */
UKO_API char* uko_exception_render(const ExException* record);

/* Raises what the environment holds (and clears it); nothing when it holds
 * no exception. */
UKO_API void ev_to_exception(Environment* env);
/* Stores an exception in the environment, built from the positional format
 * and one 32-bit integer value; `minor` is 0 and `completed` -1 as callers
 * pass them. A previously held exception is freed. */
UKO_API void vaRaiseException(Environment* env, int32_t minor, int32_t completed, const char* format, int32_t value);
/* Frees a held exception and marks the environment empty. */
UKO_API void uko_env_clear(Environment* env);

UKO_END_DECLS

#endif
