// Environments: a failure stored by the generic routines instead of raised,
// raised later by ev_to_exception.
#include <uko/exception.hpp>

#include <string>
#include <vector>

#include "positional.hpp"
#include "record.hpp"

namespace {

// _major of an environment that holds an exception (a system exception).
constexpr int32_t kHeld = 2;

}  // namespace

extern "C" {

UKO_API void ev_to_exception(Environment* env) {
    if (env == nullptr || env->_major == 0) return;
    ExException* record = env->_exception;
    env->_major = 0;
    env->_exception = nullptr;
    if (record == nullptr) {
        record = uko::make_record(nullptr, 0, "Unknown exception", "Unknown exception", {});
    }
    throw uko::Exception(record);
}

UKO_API void vaRaiseException(Environment* env, int32_t, int32_t, const char* format, int32_t value) {
    if (env == nullptr) return;
    uko_env_clear(env);
    const char* text = format ? format : "";
    try {
        std::vector<std::string> args;
        if (!uko::fmt::scan(text).conversions.empty()) args.push_back(std::to_string(static_cast<uint32_t>(value)));
        env->_exception = uko::make_record(nullptr, 0, text, text, args);
        env->_major = kHeld;
    } catch (...) {
        env->_exception = nullptr;
        env->_major = kHeld;
    }
}

UKO_API void uko_env_clear(Environment* env) {
    if (env == nullptr) return;
    uko_exception_free(env->_exception);
    env->_exception = nullptr;
    env->_major = 0;
}

}  // extern "C"
