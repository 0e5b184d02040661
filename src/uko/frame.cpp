// Try frames: a stack of scope objects, each holding the releases registered
// with ex_delegate while it is the innermost; uko_try for C callers.
#include <uko/exception.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "log_sink.hpp"
#include "record.hpp"

namespace uko {

namespace {

struct Registration {
    void* object;
    uko_release_fn release;
};
using Registrations = std::vector<Registration>;

// The library starts no threads; a thread-local stack keeps frames of
// different threads of a host process apart all the same.
thread_local Frame* innermost = nullptr;

ExException* foreign(const char* what) noexcept {
    try {
        return make_foreign_record(what);
    } catch (...) {
        log::emergency(0, "uko: out of memory recording an exception");
        std::abort();
    }
}

}  // namespace

struct FrameAccess {
    static Frame* outer(Frame* f) { return f->outer_; }
    static Registrations* list(Frame* f) { return static_cast<Registrations*>(f->releases_); }
    static Registrations& ensure(Frame* f) {
        if (f->releases_ == nullptr) f->releases_ = std::make_unique<Registrations>().release();
        return *list(f);
    }
    static std::unique_ptr<Registrations> take(Frame* f) {
        std::unique_ptr<Registrations> owned(list(f));
        f->releases_ = nullptr;
        return owned;
    }
};

Frame::Frame() noexcept : outer_(innermost), releases_(nullptr) { innermost = this; }

Frame::~Frame() {
    // The frame stops being innermost before its releases run, so that a
    // release that registers something gives it to the enclosing frame.
    innermost = outer_;
    auto owned = FrameAccess::take(this);
    if (!owned) return;
    for (auto it = owned->rbegin(); it != owned->rend(); ++it) {
        if (it->release == nullptr) continue;
        try {
            it->release(it->object);
        } catch (const std::exception& e) {
            char text[256];
            std::snprintf(text, sizeof text, "uko: a frame release raised: %s", e.what());
            log::line(0, text);
        } catch (...) {
            log::line(0, "uko: a frame release raised");
        }
    }
}

}  // namespace uko

extern "C" {

UKO_API void ex_delegate(void* object, uko_release_fn release) {
    uko::Frame* f = uko::innermost;
    if (f == nullptr || release == nullptr) return;
    try {
        uko::FrameAccess::ensure(f).push_back({object, release});
    } catch (...) {
        uko::log::emergency(0, "uko: out of memory registering a release");
        std::abort();
    }
}

UKO_API void ex_undelegate(void* object, int) {
    for (uko::Frame* f = uko::innermost; f != nullptr; f = uko::FrameAccess::outer(f)) {
        auto* list = uko::FrameAccess::list(f);
        if (list == nullptr) continue;
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if (it->object == object) {
                list->erase(std::next(it).base());
                return;
            }
        }
    }
}

UKO_API int uko_try(uko_body_fn body, void* context, ExException** caught) {
    if (caught != nullptr) *caught = nullptr;
    ExException* record = nullptr;
    try {
        uko::Frame frame;
        if (body != nullptr) body(context);
        return 0;
    } catch (uko::Exception& e) {
        record = e.release();
    } catch (const std::exception& e) {
        record = uko::foreign(e.what());
    } catch (...) {
        record = uko::foreign("unknown exception");
    }
    if (caught != nullptr) {
        *caught = record;
    } else {
        uko_exception_free(record);
    }
    return 1;
}

}  // extern "C"
