// What a directory holds, read by hand so that a test states what lies on
// disk without going through the code under test. A directory that cannot
// be listed throws (and so fails the test): it never reads as empty.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fanout2_test {

inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The names of a directory in the order its listing gives them.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The names of a directory, sorted.
inline std::set<std::string> names_in(const std::string& dir) {
    const auto v = listing(dir);
    return {v.begin(), v.end()};
}

// The names of a depot directory without "lock-directory", the file in
// which the first handle on a depot records the working directory whose
// lock files guard it: every depot directory holds it from then on.
inline std::set<std::string> depot_names(const std::string& dir) {
    auto names = names_in(dir);
    names.erase("lock-directory");
    return names;
}

}  // namespace fanout2_test
