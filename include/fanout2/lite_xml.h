/* Lite XML tag locator: finds elements in a tagged text by searching it, and
 * puts new content into an element in place.
 *
 * There is no tree, no nesting model, no entities, attributes or validation.
 * The first element with the name wins; a nested element of the same name
 * ends the outer one at the inner closing tag; an opening tag ends at the
 * first ">" after its name (even inside an attribute value); a closing tag
 * is recognised only when at least one more character of the region follows
 * its ">".
 *
 * Ownership: nothing is allocated. Every result is a pair or set of pointers
 * into the caller's buffer; ranges are inclusive (first and last character),
 * an empty content has end == begin - 1.
 *
 * Regions: `start` is a NUL-terminated text; `limit`, when not NULL, points at
 * the last character that may be used. Nothing at or beyond the region's end
 * (the NUL, or the character after `limit`) is read.
 *
 * NULL rules and errors: nothing throws; NULL arguments and an empty tag
 * name find nothing. A result whose pointers are NULL means not found, or
 * nothing done. */
#ifndef FANOUT2_LITE_XML_H
#define FANOUT2_LITE_XML_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h> /* PAL_NOEXCEPT */

FANOUT2_BEGIN_DECLS

/* A range of characters; both NULL means not found. */
typedef struct TagScope {
    char* begin;
    char* end;
} TagScope;

/* The pieces of one element. All NULL: no opening tag. closeStart/closeEnd
 * NULL: no closing tag (the content then runs to the region's end). A
 * self-closing element repeats openStart/openEnd in closeStart/closeEnd and
 * has NULL content fields. */
typedef struct TagRanges {
    char* openStart;    /* "<" of the opening tag */
    char* openEnd;      /* ">" that ends the opening tag */
    char* contentStart; /* character after openEnd */
    char* contentEnd;   /* character before the closing tag's "<" */
    char* closeStart;   /* "<" of the closing tag */
    char* closeEnd;     /* ">" of the closing tag */
} TagRanges;

/* The first element called `name` in the region. */
FANOUT2_API TagRanges getTagRanges(const char* name, const char* start, const char* limit) PAL_NOEXCEPT;
/* whole == 0: the element's content; otherwise the whole element from its
 * "<" to the ">" of its closing tag (NULL without a closing tag). */
FANOUT2_API TagScope getTagScope(const char* name, const char* start, const char* limit, int32_t whole) PAL_NOEXCEPT;
/* The "!DOCTYPE" declaration: whole != 0 gives it from "<" to ">", whole == 0
 * the document type's name (NULL when it has none). */
FANOUT2_API TagScope getDocType(const char* start, const char* limit, int32_t whole) PAL_NOEXCEPT;
/* Puts the content [contentStart, contentEnd] into the first element called
 * `name` of the document [docStart, docLast], which lies in the buffer
 * [bufStart, bufLast]: replacing the old content (replace != 0) or in front of
 * it (replace == 0), shifting the rest of the document. Returns the new
 * document range (docStart, new last), or NULL pointers with the buffer
 * unchanged when the element has no content range (missing, self-closing or
 * unclosed), the result would pass bufLast, or the content lies in the part of
 * the buffer that is moved or overwritten (from the element's content to
 * bufLast; content earlier in the buffer is fine). No terminator is written. */
FANOUT2_API TagScope addContentToTag(char* docStart, char* docLast, char* bufStart, char* bufLast, const char* name,
                                     const char* contentStart, const char* contentEnd, int32_t replace) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
