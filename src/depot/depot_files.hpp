// The owner of a handle of the platform layer (a file, a directory listing,
// a list iterator): one guard template, closed when the guard ends. Every
// PalFileOpen / PalDirOpen stores a record in its handle even when it
// fails, so the guard closes whatever the handle holds.
#pragma once

#include <fanout2/pal_dir.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_list.h>

#include <cstdint>
#include <utility>

namespace fanout2::depot {

// `Open(&record, args...)` makes the record, `Close(&record)` releases it.
// `open` takes Open's own parameters, so that an argument converts where
// the guard is called.
template <class Record, auto Open, auto Close, class OpenType = decltype(Open)>
class PalHandle;

template <class Record, auto Open, auto Close, class... Args>
class PalHandle<Record, Open, Close, PalError (*)(Record**, Args...) noexcept> {
public:
    PalHandle() noexcept = default;
    PalHandle(const PalHandle&) = delete;
    PalHandle& operator=(const PalHandle&) = delete;
    ~PalHandle() { (void)close(); }

    // Opens; the guard keeps (and later closes) what the open stored.
    [[nodiscard]] PalError open(Args... args) noexcept {
        (void)close();
        return Open(&record_, args...);
    }
    Record** handle() noexcept { return &record_; }
    // Closes now; code 0 when nothing is open.
    PalError close() noexcept {
        if (record_ == nullptr) return PalError{PAL_SUCCESS, 0, 0};
        const PalError closed = Close(&record_);
        record_ = nullptr;
        return closed;
    }
    // Hands the record to the caller, who closes it.
    Record* release() noexcept { return std::exchange(record_, nullptr); }

private:
    Record* record_ = nullptr;
};

using FileGuard = PalHandle<PalFile, PalFileOpen, PalFileClose>;
using DirGuard = PalHandle<PalDir, PalDirOpen, PalDirClose>;

// An iterator over a PalList1 (newest element first), ended when the walk
// ends. `next` answers false at the end of the list and on an error
// (`failed()` tells which).
class ListWalk {
public:
    explicit ListWalk(PalList1** list) noexcept : made_(PalList1IteratorCreate(list, &it_)) {}
    ListWalk(const ListWalk&) = delete;
    ListWalk& operator=(const ListWalk&) = delete;
    ~ListWalk() {
        if (made_.code == PAL_SUCCESS) (void)it_.end(&it_.state);
    }
    // The record of the iterator's creation (code 0 once made).
    const PalError& made() const noexcept { return made_; }
    [[nodiscard]] bool next(int32_t& descriptor, void*& value) noexcept {
        if (made_.code != PAL_SUCCESS || failed_) return false;
        const PalError step = it_.next(&it_.state, &descriptor, &value);
        failed_ = step.code != PAL_SUCCESS && step.code != PAL_END_OF_LIST;
        return step.code == PAL_SUCCESS;
    }
    bool failed() const noexcept { return made_.code != PAL_SUCCESS || failed_; }

private:
    PalList1Iterator it_{};
    PalError made_;
    bool failed_ = false;
};

}  // namespace fanout2::depot
