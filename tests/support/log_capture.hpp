// Collects every log line (level, text) written while it lives, whatever
// the level filter; the previous capture hook comes back when it ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <uko/log.h>

namespace fanout2_test {

class LogCapture {
public:
    using Line = std::pair<int, std::string>;

    LogCapture() { uko_log_set_capture(&LogCapture::hook, this); }
    ~LogCapture() { uko_log_set_capture(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Line>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

    // Whether some line holds `text` (at `level`, when level >= 0).
    bool contains(const std::string& text, int level = -1) const {
        for (const auto& [l, s] : lines_)
            if ((level < 0 || l == level) && s.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void hook(int level, const char* line, void* context) {
        static_cast<LogCapture*>(context)->lines_.emplace_back(level, line ? line : "");
    }
    std::vector<Line> lines_;
};

}  // namespace fanout2_test
