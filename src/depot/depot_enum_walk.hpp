// A walk over every entry an enumerator of a depot gives, for the operations
// that hold the depot lock for their whole run (the purges, the storage sum).
#pragma once

#include <fanout2/depot.h>

#include "depot/depot_internal.hpp"

namespace fanout2::depot {

// Frees an enumerator without taking its lock: its listing and lock handle
// are this process's own, so a walk whose deletion failed (the lock could not
// be taken) leaves nothing behind.
void discard_enumerator_unlocked(DepotEnum* enumerator) noexcept;

// One name of the depot directory that an enumeration gives.
struct EnumItem {
    enum Kind { kEntry, kDamaged, kTemporary } kind = kEntry;
    DepotEntry* entry = nullptr;  // kEntry: a new object listed in the handle
    PathBuffer path{};            // kDamaged, kTemporary: the file
};

// The next entry, damaged TOC file of the depot's form, or temporary file of
// a save, from where the enumerator's listing stands; false at the end (or
// when the enumeration lock cannot be taken). Names that are not of the
// depot's form are passed over (those ending in "xml" with a line), and so
// are files that cannot be read now.
// `lockError` tells the two ends apart: the wait's record when the lock
// could not be taken, else code 0.
bool next_enumerated(DepotEnum* enumerator, EnumItem& item, PalError* lockError = nullptr) noexcept;

// Makes an enumerator of the handle, calls `visit` with each entry it gives
// and `other` with each damaged or temporary file until one answers false
// or the enumeration ends, and deletes the enumerator (a failed deletion is
// logged at level 1 as "<operation> error %d freeing enumerator" when
// `reporter` is given, and the enumerator is then freed without its lock).
// The result is the enumerator's creation record: code 0 once it was made.
// A walk that the enumeration lock ended early (its wait failed) leaves that
// wait's record in `ended`, which is left alone otherwise: the walk did not
// see every entry, and its operation must not report success.
template <typename Visit, typename Other>
PalError for_each_enumerated(Depot* depot, const Operation* reporter, Visit&& visit, Other&& other,
                             PalError& ended) noexcept {
    DepotEnum* enumerator = nullptr;
    const PalError made = DepotEnumNew(depot, &enumerator);
    if (failed(made)) return made;
    EnumItem item;
    for (;;) {
        const Operation step("DepotEntryEnumNextElement");
        PalError lockError = success();
        const bool more = next_enumerated(enumerator, item, &lockError);
        if (failed(lockError)) ended = lockError;
        else step.exit();
        if (!more || !(item.kind == EnumItem::kEntry ? visit(item.entry) : other(item))) break;
    }
    const PalError deleted = DepotEntryEnumDelete(enumerator);
    if (failed(deleted)) {
        if (reporter != nullptr) reporter->note(1, "error %d freeing enumerator\n", deleted.code);
        discard_enumerator_unlocked(enumerator);
    }
    return success();
}

// The end of an operation that walked under `lock`: a walk whose
// enumerator could not be made fails with "<op> exit.  Error %d creating
// enumerator"; otherwise the lock goes and the exit line gives `result`.
inline PalError finish_walk(const Operation& op, LockGuard& lock, const PalError& walked,
                            const PalError& result) noexcept {
    if (failed(walked)) {
        (void)lock.release_quietly();
        op.fail("Error %d creating enumerator\n", walked.code);
        return walked;
    }
    (void)lock.release();
    return op.exit(result);
}

// As for_each_enumerated, visiting the entries only.
template <typename Visit>
PalError for_each_enumerated_entry(Depot* depot, const Operation* reporter, Visit&& visit, PalError& ended) noexcept {
    return for_each_enumerated(
        depot, reporter, visit, [](const EnumItem&) { return true; }, ended);
}

}  // namespace fanout2::depot
