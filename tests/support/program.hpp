// Starting one of the project's programs from a test's child process.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace fanout2_test {

// Replaces the child with `program` run with `args` (its name comes first
// in its argument list); exit status 127 when it cannot be started.
[[noreturn]] inline void exec_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    ::execv(c[0], c.data());
    ::_exit(127);
}

}  // namespace fanout2_test
