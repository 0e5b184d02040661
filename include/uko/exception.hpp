// Endpoint runtime, C++ side: the raised exception and the try frame.
//
// uko::Error is the base of every exception the runtime throws and of those
// the C++ interface of the libraries built on it throws (fanout2.hpp names
// it fanout2::Error): what() is the message, code() a number whose meaning
// the derived type states. Catching it catches them all.
//
// uko::Exception is what vaThrow, eh_throw and ev_to_exception throw. It owns
// the heap exception record; release() hands the record to the caller (free
// it with uko_exception_free). what() is the rendered message text, code()
// and key() the catalog key.
//
// Nothing here is shared between threads: an exception object belongs to
// the thread that caught it, and a frame to the thread that opened it.
//
// uko::Frame is a try frame as a scope object: objects registered with
// ex_delegate while it is the innermost frame are released, in reverse order,
// when it ends, whether normally or by an exception.
#pragma once

#include <exception>
#include <string>

#include <uko/except.h>

namespace uko {

// The base of the exceptions above. It cannot be thrown by itself.
class UKO_API Error : public std::exception {
public:
    ~Error() override;
    // The derived type's number for what went wrong.
    int code() const noexcept { return code_; }

protected:
    explicit Error(int code) noexcept : code_(code) {}
    Error(const Error&) noexcept = default;
    Error& operator=(const Error&) noexcept = default;

private:
    int code_;
};

// A raised catalog exception. Its code() is the catalog key, as key().
class UKO_API Exception : public Error {
public:
    // Takes over `record` (NULL: an empty exception, key 0).
    explicit Exception(ExException* record) noexcept;
    // Takes the record over; `other` holds none afterwards.
    Exception(Exception&& other) noexcept;
    Exception(const Exception&) = delete;
    Exception& operator=(const Exception&) = delete;
    Exception& operator=(Exception&&) = delete;
    ~Exception() override;

    // The rendered message, arguments filled in.
    const char* what() const noexcept override { return text_.c_str(); }
    // The record, still owned by the exception (NULL after release()).
    const ExException* record() const noexcept { return record_; }
    // Hands the record over: free it with uko_exception_free.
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

// A try frame as a scope object (see the top of this file).
class UKO_API Frame {
public:
    // Opens the frame; it is the innermost one until it ends.
    Frame() noexcept;
    // Ends the frame: its registrations are released, newest first.
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    Frame* outer_;
    void* releases_;  // owned list of registrations
    friend struct FrameAccess;
};

}  // namespace uko
