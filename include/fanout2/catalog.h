/* The message catalog and the service's exception raising.
 *
 * Fanout2Catalog is constant: element 0 is the catalog name
 * "Fanout2Catalog", element n (1..202) the default text of message key n, a
 * positional format ("%1$s", "%2$d", "%%"). Never freed, never written.
 *
 * vaMThrow and vaMThrowChild build a heap exception record (ExException,
 * uko/types.h, followed by the members of a derived type) and raise it
 * through the runtime (eh_throw); they never return. The raised record then
 * belongs to the runtime; a C caller runs them inside uko_try
 * (uko/except.h), which hands back the record to be freed with
 * uko_exception_free.
 *
 * The record: type_name (copy of the argument), catalog NULL, key 0,
 * default_msg "%7$M" (render emsg), time_stamp (seconds since 1970),
 * msg_context empty, emsg one message entry: the catalog (copied, or NULL),
 * the format, the key and the arguments as texts, one per conversion in the
 * order the conversions appear in the format.
 *
 * Formats: "%n$s" takes a text (NULL is stored as "(null)"; the text
 * "$errno" is replaced by the system's message for the current errno),
 * "%n$d", "%n$o", "%n$u", "%n$x" and "%n$X" take a 32-bit integer, stored in
 * unsigned decimal form; "%%" takes nothing. Any other conversion (no
 * "n$", another letter, a modifier such as "%1$ld") is not refused: the entry
 * becomes "Format has illegal types (%1$s)" with no catalog, key 0 and the
 * whole format as its argument, and no further argument is read. A NULL
 * format is taken as the empty text. type_name must not be NULL (the
 * process is ended). */
#ifndef FANOUT2_CATALOG_H
#define FANOUT2_CATALOG_H

#include <stdarg.h>
#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

#define FANOUT2_CATALOG_SIZE 203

/* The message catalog: entry 0 is its name "Fanout2Catalog", entry N the
 * default text of message N (docs/catalog.md); read-only. */
FANOUT2_API extern const char* const Fanout2Catalog[FANOUT2_CATALOG_SIZE];

/* Raises an exception of type `type_name` (e.g. "QRV_Fanout2::ExSendError")
 * whose one message entry is made from catalog, key, format and arguments.
 * The record has room for one trailing 32-bit member, left 0. */
FANOUT2_NORETURN FANOUT2_API void vaMThrow(const char* type_name, const char* catalog, int32_t key, const char* format,
                                           ...);
/* As vaMThrow for a derived type of `size` bytes (host layout); the bytes
 * after the seven common members are copied from `child`, a filled record
 * of that type (NULL copies nothing). What those members point to is taken
 * over by the raised record. A size below the common members' size is
 * taken as that size. */
FANOUT2_NORETURN FANOUT2_API void vaMThrowChild(const char* type_name, const void* child, uint32_t size,
                                                const char* catalog, int32_t key, const char* format, ...);

/* The steps vaMThrow and vaMThrowChild take, for callers that build a
 * record without raising it. Every block comes from mg_*; an entry, a list
 * or a record owns everything it points to.
 *
 * make_msg_ent: a new message entry made from catalog (copied, or NULL),
 * key, format and the arguments, as described above. The caller frees the
 * entry block with mg_free; its contents go to whoever takes the entry over
 * (vAddMsg copies them into its list). */
FANOUT2_API QRV_Types_MessageEntry* make_msg_ent(const char* catalog, int32_t key, const char* format,
                                                 va_list arguments);
/* Appends the entry made from the arguments to `list` (a new, zero-filled
 * list record when NULL) and returns the list. */
FANOUT2_API QRV_Types_XOpenMessage* vAddMsg(QRV_Types_XOpenMessage* list, const char* catalog, int32_t key,
                                            const char* format, va_list arguments);
/* A new zero-filled record of `size` bytes (at least the seven common
 * members) of type `type_name`, stamped with the current time, whose emsg
 * takes over the list's maximum, length and buffer. The list record itself
 * stays the caller's (free it with mg_free). Ends the process when the
 * texts cannot be copied. Free the record with uko_exception_free. */
FANOUT2_API ExException* msg_to_ExErrorDerived(const QRV_Types_XOpenMessage* list, const char* type_name,
                                               uint32_t size);
/* The record of `size` bytes with one message entry made from the
 * arguments: vAddMsg, then msg_to_ExErrorDerived. */
FANOUT2_API ExException* vMakeExErrorDerived(const char* type_name, uint32_t size, const char* catalog, int32_t key,
                                             const char* format, va_list arguments);

FANOUT2_END_DECLS

#endif
