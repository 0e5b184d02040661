/* Platform layer: memory.
 *
 * Thin NULL-tolerant wrappers over malloc, calloc, realloc and free. Blocks
 * from these functions (and from every other Pal* function that hands out
 * memory) are released with PalMemoryFree, never with mg_free. Nothing
 * throws; allocation failure gives NULL. */
#ifndef FANOUT2_PAL_MEMORY_H
#define FANOUT2_PAL_MEMORY_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* NULL for size 0 (nothing allocated); else malloc. */
FANOUT2_API void* PalMemoryMalloc(uint32_t size) PAL_NOEXCEPT;
/* NULL when count or size is 0; else calloc (zero-filled). */
FANOUT2_API void* PalMemoryCalloc(uint32_t count, uint32_t size) PAL_NOEXCEPT;
/* Size 0: NULL, and the block stays allocated and unchanged; else realloc. */
FANOUT2_API void* PalMemoryRealloc(void* block, uint32_t size) PAL_NOEXCEPT;
/* Frees a non-NULL block; NULL is ignored. */
FANOUT2_API void PalMemoryFree(void* block) PAL_NOEXCEPT;
/* 0 for the same pointer (both NULL included), -1 when only a is NULL,
 * 1 when only b is NULL; else memcmp of n bytes. */
FANOUT2_API int32_t PalMemoryCmp(const void* a, const void* b, uint32_t n) PAL_NOEXCEPT;
/* memcpy of n bytes; nothing when the pointers are equal, either is NULL,
 * or n <= 0. */
FANOUT2_API void PalMemoryCpy(void* dst, const void* src, int32_t n) PAL_NOEXCEPT;
/* As PalMemoryCpy with memmove (overlap allowed). */
FANOUT2_API void PalMemoryMove(void* dst, const void* src, int32_t n) PAL_NOEXCEPT;
/* Fills n bytes with value when block != NULL and n > 0 (code 0); else
 * fills nothing and returns PAL_INVALID_ARGUMENT. */
FANOUT2_API PalError PalMemorySet(void* block, int32_t n, int32_t value) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
