// The working copy of a path argument: every file and directory operation
// copies its path and localizes the copy, so callers may pass backslash
// separators and their string is never changed. The copy is freed on the
// way out.
#pragma once

#include <fanout2/pal_memory.h>
#include <fanout2/pal_path.h>
#include <fanout2/pal_string.h>

#include <memory>

namespace fanout2::pal {

class LocalPath {
public:
    // Copies path (which must not be NULL); check copied() afterwards.
    [[nodiscard]] static LocalPath of(const char* path) noexcept {
        LocalPath p;
        p.copy_.reset(PalStringDup(path));
        p.native_ = p.copy_ != nullptr && PalPathLocalize(p.copy_.get()) != nullptr;
        return p;
    }

    // False when the copy could not be allocated.
    bool copied() const noexcept { return copy_ != nullptr; }
    // False for drive and network forms; such a copy is left unchanged.
    bool native() const noexcept { return native_; }
    const char* c_str() const noexcept { return copy_.get(); }

private:
    struct Free {
        void operator()(char* p) const noexcept { PalMemoryFree(p); }
    };
    std::unique_ptr<char, Free> copy_;
    bool native_ = false;
};

}  // namespace fanout2::pal
