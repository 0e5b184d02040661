// A fresh temporary directory for one test, removed with everything in it
// when the test ends. WorkDir also makes it the working directory for the
// test's duration (the depot's lock files lie in the working directory).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fanout2_test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fanout2-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class WorkDir : public TempDir {
public:
    WorkDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(path()); }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace fanout2_test
