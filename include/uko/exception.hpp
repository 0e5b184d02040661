// Endpoint runtime, C++ side: the raised exception and the try frame.
//
// uko::Exception is what vaThrow, eh_throw and ev_to_exception throw. It owns
// the heap exception record; release() hands the record to the caller (free
// it with uko_exception_free). what() is the rendered message text.
//
// uko::Frame is a try frame as a scope object: objects registered with
// ex_delegate while it is the innermost frame are released, in reverse order,
// when it ends, whether normally or by an exception.
#pragma once

#include <exception>
#include <string>

#include <uko/except.h>

namespace uko {

class UKO_API Exception : public std::exception {
public:
    explicit Exception(ExException* record) noexcept;
    Exception(Exception&& other) noexcept;
    Exception(const Exception&) = delete;
    Exception& operator=(const Exception&) = delete;
    Exception& operator=(Exception&&) = delete;
    ~Exception() override;

    const char* what() const noexcept override { return text_.c_str(); }
    const ExException* record() const noexcept { return record_; }
    ExException* release() noexcept;

    // The first message entry's key, catalog and arguments, for inspection.
    int key() const noexcept;
    const char* catalog() const noexcept;
    int arg_count() const noexcept;
    const char* arg(int index) const noexcept;  // NULL when out of range

private:
    ExException* record_;
    std::string text_;
};

class UKO_API Frame {
public:
    Frame() noexcept;
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    Frame* outer_;
    void* releases_;  // owned list of registrations
    friend struct FrameAccess;
};

}  // namespace uko
