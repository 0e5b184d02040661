// What the three tools share on their command lines: bad arguments, -h
// and --version, counted nouns and sizes for people. Header-only; every tool is one
// program of tools/.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fanout2/version.h>

namespace fanout2::cli {

// A command line a tool cannot run with: what is wrong with it (exit
// status 2).
struct BadArgs {
    std::string text;
};

// What a command line asks for: a run, the usage text or the version.
enum class Asked { run, help, version };

// What `option`, a word of a command line of `argc` words, asks for: -h
// and --help the usage text, --version the version. --version stands alone,
// as people call it: among other options it would be taken for the
// segments' version (its old name), which is --segment-version. Raises
// BadArgs.
inline Asked asked_by(const std::string& option, int argc) {
    if (option == "-h" || option == "--help") return Asked::help;
    if (option != "--version") return Asked::run;
    if (argc != 2) throw BadArgs{"--version is given alone; the segments' version is --segment-version V"};
    return Asked::version;
}

// "fanout2-recv 0.1.0 (libfanout2 0.1.0)": the version the tool was built
// as, and that of the library it runs with.
inline void print_version(const char* tool) {
    std::printf("%s %s (libfanout2 %s)\n", tool, FANOUT2_VERSION, fanout2_version());
}

// Prints what `asked` asks for besides a run, the usage text or the
// version line, to the standard output; false for a run.
inline bool answer(Asked asked, const char* usage, const char* tool) {
    if (asked == Asked::help) std::fputs(usage, stdout);
    else if (asked == Asked::version) print_version(tool);
    return asked != Asked::run;
}

// "1 segment", "2 segments": `noun` with the plural's "s" when n is not 1.
inline std::string counted(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A size for people, as du -h writes it: powers of 1024 with K, M, G, T and
// P; below 10 with one decimal; rounded up, so a size is never shown
// smaller than it is ("0", "512", "1.5K", "10K", "2.9M").
inline std::string human_size(uint64_t bytes) {
    static constexpr char kUnits[] = "KMGTPE";
    if (bytes < 1024) return std::to_string(bytes);
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Rounded up to one decimal below 10, to a whole number above; a
    // value that rounds up to 1024 moves to the next unit.
    if (value < 10) {
        const auto tenths = static_cast<uint64_t>(value * 10 + 0.999999);
        if (tenths < 100) {
            std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 "%c", tenths / 10, tenths % 10, kUnits[unit]);
            return text;
        }
        value = 10;
    }
    auto whole = static_cast<uint64_t>(value + 0.999999);
    if (whole >= 1024 && unit < 5) {
        ++unit;
        std::snprintf(text, sizeof text, "1.0%c", kUnits[unit]);
        return text;
    }
    std::snprintf(text, sizeof text, "%" PRIu64 "%c", whole, kUnits[unit]);
    return text;
}

// A size with a binary unit, one decimal: "512 B", "1.5 KiB", "2.9 MiB",
// "1.0 GiB".
inline std::string binary_size(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// A file system error as one line: the paths it names and the reason
// ("dist/a: Permission denied"), without the library's own wording.
inline std::string failure_line(const std::filesystem::filesystem_error& e) {
    std::string line = e.path1().string();
    if (!e.path2().empty()) line += " -> " + e.path2().string();
    return (line.empty() ? "" : line + ": ") + e.code().message();
}

}  // namespace fanout2::cli
