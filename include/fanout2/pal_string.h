/* Platform layer: byte strings.
 *
 * NULL-tolerant wrappers over the C string functions, with the fixed answers
 * for NULL arguments given per function. PalStringDup's copy is freed with
 * PalMemoryFree. Nothing throws. */
#ifndef FANOUT2_PAL_STRING_H
#define FANOUT2_PAL_STRING_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* 1 if a is NULL (also when both are), -1 if only b is NULL, else strcmp. */
FANOUT2_API int32_t PalStringCmp(const char* a, const char* b) PAL_NOEXCEPT;
/* As PalStringCmp over at most n bytes (strncmp). */
FANOUT2_API int32_t PalStringNCmp(const char* a, const char* b, uint32_t n) PAL_NOEXCEPT;
/* As PalStringCmp, ignoring ASCII case (strcasecmp). */
FANOUT2_API int32_t PalStringICmp(const char* a, const char* b) PAL_NOEXCEPT;
/* As PalStringICmp over at most n bytes (strncasecmp). */
FANOUT2_API int32_t PalStringNICmp(const char* a, const char* b, uint32_t n) PAL_NOEXCEPT;
/* NULL for a NULL destination; destination unchanged for a NULL source. */
FANOUT2_API char* PalStringCat(char* dst, const char* src) PAL_NOEXCEPT;
/* As PalStringCat, appending at most n bytes and a NUL (strncat). */
FANOUT2_API char* PalStringNCat(char* dst, const char* src, uint32_t n) PAL_NOEXCEPT;
/* NULL for a NULL destination; a NULL source gives the empty string. */
FANOUT2_API char* PalStringCpy(char* dst, const char* src) PAL_NOEXCEPT;
/* strncpy: n bytes written, not terminated when src has n bytes or more; a
 * NULL source gives the empty string (nothing for n = 0). */
FANOUT2_API char* PalStringNCpy(char* dst, const char* src, uint32_t n) PAL_NOEXCEPT;
/* NULL for NULL; else strdup (free with PalMemoryFree). */
FANOUT2_API char* PalStringDup(const char* src) PAL_NOEXCEPT;
/* 0 for NULL; else strlen. */
FANOUT2_API uint32_t PalStringLen(const char* s) PAL_NOEXCEPT;
/* The first c in s (strchr), or NULL; NULL for a NULL string. */
FANOUT2_API char* PalStringChr(const char* s, int32_t c) PAL_NOEXCEPT;
/* The last c in s (strrchr), or NULL; NULL for a NULL string. */
FANOUT2_API char* PalStringRChr(const char* s, int32_t c) PAL_NOEXCEPT;
/* The first needle in haystack (strstr), or NULL; NULL when either is NULL. */
FANOUT2_API char* PalStringStr(const char* haystack, const char* needle) PAL_NOEXCEPT;
/* The first byte of s that is in set (strpbrk), or NULL; NULL when either
 * is NULL. */
FANOUT2_API char* PalStringStrpbrk(const char* s, const char* set) PAL_NOEXCEPT;
/* -1 for a NULL string; the string's length for a NULL set. */
FANOUT2_API int32_t PalStringStrcspn(const char* s, const char* reject) PAL_NOEXCEPT;
/* -1 for a NULL string; 0 for a NULL set. */
FANOUT2_API int32_t PalStringStrspn(const char* s, const char* accept) PAL_NOEXCEPT;
/* vsprintf into buf; the caller's buffer must hold the whole result. */
FANOUT2_API int32_t PalStringSprintf(char* buf, const char* format, ...) PAL_NOEXCEPT
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

FANOUT2_END_DECLS

#endif
