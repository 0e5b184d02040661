/* The message catalog and the service's exception raising.
 *
 * Fanout2Catalog is constant: element 0 is the catalog name
 * "Fanout2Catalog", element n (1..202) the default text of message key n, a
 * positional format ("%1$s", "%2$d", "%%").
 *
 * vaMThrow and vaMThrowChild build a heap exception record and raise it
 * through the runtime (eh_throw); they never return. From C, call them only
 * inside uko_try (uko/except.h), which hands back the raised record. Text
 * arguments must be valid texts; integer arguments are 32-bit. */
#ifndef FANOUT2_CATALOG_H
#define FANOUT2_CATALOG_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>

FANOUT2_BEGIN_DECLS

#define FANOUT2_CATALOG_SIZE 203

FANOUT2_API extern const char *const Fanout2Catalog[FANOUT2_CATALOG_SIZE];

/* Raises an exception of type `type_name` (e.g. "QRV_Fanout2::ExSendError")
 * whose one message entry is made from catalog, key, format and arguments. */
FANOUT2_NORETURN FANOUT2_API void vaMThrow(const char *type_name, const char *catalog,
                                           int32_t key, const char *format, ...);
/* As vaMThrow for a derived type of `size` bytes; the members after the
 * seven common ones are copied from `child`, a filled record of that type. */
FANOUT2_NORETURN FANOUT2_API void vaMThrowChild(const char *type_name, const void *child,
                                                uint32_t size, const char *catalog,
                                                int32_t key, const char *format, ...);

FANOUT2_END_DECLS

#endif
