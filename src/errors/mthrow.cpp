// vaMThrow and vaMThrowChild: raise one of the service's exception types
// carrying a catalog message, built here and handed to the runtime.
#include <cstdarg>
#include <cstring>

#include <fanout2/catalog.h>
#include <uko/except.h>

#include "errors/exception_build.hpp"

namespace {

// A record raised by vaMThrow has room for one trailing 32-bit member after
// the common ones; it stays 0.
struct RecordWithTrailer {
    ExException common;
    int32_t trailing;
};

}  // namespace

extern "C" {

FANOUT2_API void vaMThrow(const char* type_name, const char* catalog, int32_t key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ExException* record = vMakeExErrorDerived(type_name, sizeof(RecordWithTrailer), catalog, key, format, arguments);
    va_end(arguments);
    eh_throw(record->type_name, record);
}

FANOUT2_API void vaMThrowChild(const char* type_name, const void* child, uint32_t size, const char* catalog,
                               int32_t key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ExException* record = vMakeExErrorDerived(type_name, size, catalog, key, format, arguments);
    va_end(arguments);
    // The derived members follow the common ones; what they point to now
    // belongs to the raised record.
    if (child != nullptr && size > sizeof(ExException)) {
        std::memcpy(reinterpret_cast<char*>(record) + sizeof(ExException),
                    static_cast<const char*>(child) + sizeof(ExException), size - sizeof(ExException));
    }
    eh_throw(record->type_name, record);
}

}  // extern "C"
