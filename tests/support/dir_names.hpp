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

}  // namespace fanout2_test
