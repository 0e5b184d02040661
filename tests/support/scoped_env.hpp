// An environment setting for one scope: set (or, given no value, unset) by
// the constructor, restored by the destructor; and a count read from the
// environment.
#pragma once

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace fanout2_test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The whole number above 0 that the environment variable `name` holds; 0
// when it is unset or holds anything else.
inline int positive_setting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return *end == '\0' && n > 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
}

}  // namespace fanout2_test
