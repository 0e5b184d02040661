/* Platform layer: growable list of pointers with stable descriptors.
 *
 * A list hands out a small integer (descriptor) per stored pointer, reuses
 * freed descriptors (last removed, first reused; never-used slots in array
 * order after them), grows its slot array by a fixed step, and is walked
 * from the newest element to the oldest. The list stores pointers only and
 * never frees what they point to.
 *
 * A list handle is a variable holding a PalList1 pointer (NULL: no list);
 * every function takes its address. PalList1Create allocates, PalList1Destroy
 * frees and clears the handle. List operations report failure by -1 or NULL;
 * the iterator operations return PalError records. An iterator's state is
 * freed by its end operation. An iterator must not outlive its list, and its
 * walk is defined only while the element it stands on stays in the list
 * (otherwise it ends early, never reading outside the array). Nothing throws. */
#ifndef FANOUT2_PAL_LIST_H
#define FANOUT2_PAL_LIST_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

typedef struct PalList1Slot {
    int32_t inUse; /* 1 used, 0 free */
    int32_t older; /* used: next older element or -1; free: next free slot, -1 = the next in the array */
    int32_t newer; /* used: next newer element or -1 */
    void* value;   /* the stored pointer */
} PalList1Slot;

typedef struct PalList1 {
    int32_t last;        /* newest element, -1 when empty */
    int32_t firstFree;   /* descriptor the next addition uses */
    PalList1Slot* slots; /* capacity slots, PalMemory* allocated */
    int32_t capacity;
    int32_t growBy;
} PalList1;

typedef struct PalList1IteratorState PalList1IteratorState; /* opaque */

typedef struct PalList1Iterator {
    PalList1IteratorState* state; /* owned by the iterator, freed by end */
    PalError (*next)(PalList1IteratorState** state, int32_t* descriptor, void** value);
    PalError (*end)(PalList1IteratorState** state);
} PalList1Iterator;

/* 0 with *list set to a new empty list of count slots growing by growBy;
 * -1 for a NULL handle address or a negative step (handle untouched), or a
 * negative count or a failed allocation (handle set to NULL). A count of 0
 * is allowed: the first addition grows the array (a list with count 0 and
 * step 0 can hold nothing, and every addition fails with -1). */
FANOUT2_API int32_t PalList1Create(PalList1** list, int32_t count, int32_t growBy) PAL_NOEXCEPT;
/* Frees array and record and sets *list to NULL; NULL or empty: nothing. */
FANOUT2_API void PalList1Destroy(PalList1** list) PAL_NOEXCEPT;
/* The new element's descriptor; -1 for an empty handle or when the array is
 * full and cannot grow (list unchanged). */
FANOUT2_API int32_t PalList1Add(PalList1** list, void* value) PAL_NOEXCEPT;
/* 0, or -1 for an empty handle or an invalid descriptor. */
FANOUT2_API int32_t PalList1Remove(PalList1** list, int32_t descriptor) PAL_NOEXCEPT;
/* The stored pointer; NULL for an empty handle or an invalid descriptor. */
FANOUT2_API void* PalList1Access(PalList1** list, int32_t descriptor) PAL_NOEXCEPT;
/* The number of slots allocated (not of elements stored); 0 when empty. */
FANOUT2_API int32_t PalList1GetSize(PalList1** list) PAL_NOEXCEPT;
/* Has no effect. */
FANOUT2_API void PalList1SetSize(PalList1** list, int32_t size) PAL_NOEXCEPT;

/* Fills *iterator (code 0, location 4). 21/0: iterator NULL; 21/1: empty
 * handle; 12/3: no memory for the state. */
FANOUT2_API PalError PalList1IteratorCreate(PalList1** list, PalList1Iterator* iterator) PAL_NOEXCEPT;
/* The next older element (code 0, location 5); PAL_END_OF_LIST (-6, location
 * 4) after the oldest; 21 with location 0 to 3 for a NULL state address,
 * descriptor out, value out or state. */
FANOUT2_API PalError PalList1IteratorNext(PalList1IteratorState** state, int32_t* descriptor,
                                          void** value) PAL_NOEXCEPT;
/* Frees the state and sets *state to NULL (code 0, location 1); 21/0 for a
 * NULL address. */
FANOUT2_API PalError PalList1IteratorEnd(PalList1IteratorState** state) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
