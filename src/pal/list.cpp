// Growable list: an array of slots with stable descriptors, a doubly linked
// chain of used slots (newest at `last`) and a singly linked chain of free
// slots from `firstFree`, where -1 stands for the next slot in the array so
// that slots never used need no initialisation.
#include <fanout2/pal_list.h>
#include <fanout2/pal_memory.h>

#include <cstdint>
#include <cstring>

#include "error.hpp"

struct PalList1IteratorState {
    PalList1* list;
    int32_t current;  // descriptor returned last, -1 before the first step
};

namespace {

using fanout2::pal::failure;

constexpr int32_t kNone = -1;

PalList1* record_of(PalList1** list) noexcept { return list == nullptr ? nullptr : *list; }

bool in_range(const PalList1* l, int32_t d) noexcept { return d >= 0 && d < l->capacity; }

bool is_used(const PalList1* l, int32_t d) noexcept { return in_range(l, d) && l->slots[d].inUse == 1; }

// Grows the array by growBy slots; false (list unchanged) when the step is 0,
// the size does not fit, or the allocation fails. The new slots are zeroed:
// realloc hands back stale memory (often a freed list's slots), and a slot
// that reads as in use would make a descriptor never handed out look valid.
bool grow(PalList1* l) noexcept {
    const int64_t slots = static_cast<int64_t>(l->capacity) + l->growBy;
    const int64_t bytes = slots * static_cast<int64_t>(sizeof(PalList1Slot));
    if (l->growBy <= 0 || slots > INT32_MAX || bytes > UINT32_MAX) return false;
    void* bigger = PalMemoryRealloc(l->slots, static_cast<uint32_t>(bytes));
    if (bigger == nullptr) return false;
    l->slots = static_cast<PalList1Slot*>(bigger);
    std::memset(l->slots + l->capacity, 0, static_cast<size_t>(l->growBy) * sizeof(PalList1Slot));
    l->capacity = static_cast<int32_t>(slots);
    return true;
}

}  // namespace

extern "C" {

FANOUT2_API int32_t PalList1Create(PalList1** list, int32_t count, int32_t growBy) noexcept {
    if (list == nullptr || growBy < 0) return -1;
    *list = nullptr;
    if (count < 0 || static_cast<uint64_t>(count) * sizeof(PalList1Slot) > UINT32_MAX) return -1;
    auto* l = static_cast<PalList1*>(PalMemoryMalloc(sizeof(PalList1)));
    if (l == nullptr) return -1;
    PalList1Slot* slots = nullptr;
    if (count > 0) {
        slots = static_cast<PalList1Slot*>(PalMemoryCalloc(static_cast<uint32_t>(count), sizeof(PalList1Slot)));
        if (slots == nullptr) {
            PalMemoryFree(l);
            return -1;
        }
        slots[0].older = kNone;
    }
    *l = PalList1{kNone, 0, slots, count, growBy};
    *list = l;
    return 0;
}

FANOUT2_API void PalList1Destroy(PalList1** list) noexcept {
    PalList1* l = record_of(list);
    if (l == nullptr) return;
    PalMemoryFree(l->slots);
    PalMemoryFree(l);
    *list = nullptr;
}

FANOUT2_API int32_t PalList1Add(PalList1** list, void* value) noexcept {
    PalList1* l = record_of(list);
    if (l == nullptr) return -1;
    const int32_t d = l->firstFree;
    if (d >= l->capacity) {
        if (!grow(l)) return -1;
        l->slots[d].older = kNone;  // first of the slots just added
    }
    PalList1Slot& slot = l->slots[d];
    int32_t nextFree = slot.older;
    if (nextFree == kNone) {
        nextFree = d + 1;
        if (nextFree < l->capacity) l->slots[nextFree].older = kNone;
    }
    slot.value = value;
    if (l->last != kNone) l->slots[l->last].newer = d;
    slot.older = l->last;
    slot.newer = kNone;
    slot.inUse = 1;
    l->last = d;
    l->firstFree = nextFree;
    return d;
}

FANOUT2_API int32_t PalList1Remove(PalList1** list, int32_t descriptor) noexcept {
    PalList1* l = record_of(list);
    if (l == nullptr || !is_used(l, descriptor)) return -1;
    PalList1Slot& slot = l->slots[descriptor];
    const int32_t o = slot.older;
    const int32_t n = slot.newer;
    if (n != kNone) l->slots[n].older = o;
    else l->last = o;
    if (o != kNone) l->slots[o].newer = n;
    slot.older = l->firstFree;
    slot.inUse = 0;
    l->firstFree = descriptor;
    return 0;
}

FANOUT2_API void* PalList1Access(PalList1** list, int32_t descriptor) noexcept {
    PalList1* l = record_of(list);
    if (l == nullptr || !is_used(l, descriptor)) return nullptr;
    return l->slots[descriptor].value;
}

FANOUT2_API int32_t PalList1GetSize(PalList1** list) noexcept {
    PalList1* l = record_of(list);
    return l == nullptr ? 0 : l->capacity;
}

FANOUT2_API void PalList1SetSize(PalList1** /*list*/, int32_t /*size*/) noexcept {}

FANOUT2_API PalError PalList1IteratorCreate(PalList1** list, PalList1Iterator* iterator) noexcept {
    if (iterator == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    PalList1* l = record_of(list);
    if (l == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    auto* state = static_cast<PalList1IteratorState*>(PalMemoryMalloc(sizeof(PalList1IteratorState)));
    if (state == nullptr) return failure(PAL_NO_MEMORY, 3);
    *state = PalList1IteratorState{l, kNone};
    iterator->state = state;
    iterator->next = PalList1IteratorNext;
    iterator->end = PalList1IteratorEnd;
    return fanout2::pal::PalErrorCreate(PAL_SUCCESS, 0, 4);
}

FANOUT2_API PalError PalList1IteratorNext(PalList1IteratorState** state, int32_t* descriptor, void** value) noexcept {
    if (state == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    if (descriptor == nullptr) return failure(PAL_INVALID_ARGUMENT, 1);
    if (value == nullptr) return failure(PAL_INVALID_ARGUMENT, 2);
    PalList1IteratorState* s = *state;
    if (s == nullptr) return failure(PAL_INVALID_ARGUMENT, 3);
    const PalList1* l = s->list;
    int32_t next = l->last;
    if (s->current != kNone) {
        // An element removed under the iterator holds a free-chain link, not
        // an older element: the walk ends there.
        next = is_used(l, s->current) ? l->slots[s->current].older : kNone;
    }
    if (next == kNone || !is_used(l, next)) return failure(PAL_END_OF_LIST, 4);
    *value = l->slots[next].value;
    *descriptor = next;
    s->current = next;
    return fanout2::pal::PalErrorCreate(PAL_SUCCESS, 0, 5);
}

FANOUT2_API PalError PalList1IteratorEnd(PalList1IteratorState** state) noexcept {
    if (state == nullptr) return failure(PAL_INVALID_ARGUMENT, 0);
    PalMemoryFree(*state);
    *state = nullptr;
    return fanout2::pal::PalErrorCreate(PAL_SUCCESS, 0, 1);
}

}  // extern "C"
