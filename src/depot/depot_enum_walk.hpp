// A walk over every entry an enumerator of a depot gives, for the operations
// that hold the depot lock for their whole run (the purges, the storage sum).
#pragma once

#include <fanout2/depot.h>

#include "depot/depot_internal.hpp"

namespace fanout2::depot {

// Frees an enumerator without taking its lock: its listing and lock handle
// are this process's own, so a walk whose deletion failed (the lock could not
// be taken) leaves nothing behind.
void discard_enumerator_unlocked(DepotEnum *enumerator) noexcept;

// Makes an enumerator of the handle, calls `visit` with each entry it gives
// until `visit` answers false or the enumeration ends, and deletes the
// enumerator (a failed deletion is logged at level 1 with
// `deleteFailureFormat`, one "%d" for the code, when one is given, and the
// enumerator is then freed without its lock). The
// result is the enumerator's creation record: code 0 once it was made.
template <typename Visit>
PalError for_each_enumerated_entry(Depot *depot, const char *deleteFailureFormat, Visit &&visit) noexcept {
    DepotEnum *enumerator = nullptr;
    const PalError made = DepotEnumNew(depot, &enumerator);
    if (failed(made)) return made;
    while (DepotEntry *entry = DepotEntryEnumNextElement(enumerator)) {
        if (!visit(entry)) break;
    }
    const PalError deleted = DepotEntryEnumDelete(enumerator);
    if (failed(deleted)) {
        if (deleteFailureFormat != nullptr) Logger(1, deleteFailureFormat, deleted.code);
        discard_enumerator_unlocked(enumerator);
    }
    return success();
}

}  // namespace fanout2::depot
