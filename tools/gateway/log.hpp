// What the gateway tells: one stamped line of its log on the standard error
// for each thing that happens, and the failure that stops it.
#pragma once

#include <string>

namespace fanout2::gateway {

// Writes "HH:MM:SS fanout2-gateway: " and the formatted text as one line;
// lines of several sessions never mix.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure that stops the gateway (it cannot start, or cannot go on).
struct Failure {
    std::string text;
};

}  // namespace fanout2::gateway
