/* Wildcard matching of byte strings.
 *
 * Pattern syntax: "*" any run of bytes (only a "*" that ends the pattern
 * also matches an empty rest), "?" any one byte, "[...]" one byte
 * from a set of bytes and ranges ("[^...]" negated; "\]" inside brackets is
 * a "]" member), backslash escapes the next byte. A backslash that is the
 * second byte of a double-byte character in the current code set
 * (uko_nls_set_codeset) is an ordinary byte.
 *
 * Nothing is allocated or owned. NULL arguments are reported by the result;
 * nothing is raised. */
#ifndef FANOUT2_MATCH_H
#define FANOUT2_MATCH_H

#include <fanout2/fanout2_export.h>

FANOUT2_BEGIN_DECLS

/* 0 when `string` fits `pattern`, 1 when it does not, -1 when either is
 * NULL, -2 when matching reaches a bracket expression that the pattern ends
 * inside of (right after "[", "[^" or a "-" between members); behind a "*"
 * such a failure counts as no match (1). */
FANOUT2_API int match(const char* pattern, const char* string);

FANOUT2_END_DECLS

#endif
