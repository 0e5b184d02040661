// Method-runtime configuration: the work directory, the endpoint
// configuration file and its key=value lines (a regular file of at most
// 1 MiB), settings and the temporary directory, all from the environment.
#include <uko/config.h>
#include <uko/memory.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr long kTextKind = 4;
constexpr const char* kConfigName = "uko.cfg";

const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    std::size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

bool is_regular_file(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The most a configuration file may hold: far more than key=value lines
// need. A larger file is not read.
constexpr off_t kConfigLimit = off_t{1} << 20;

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The text of the configuration file at `path`, or nothing when it cannot
// be read. Only a regular file is opened, and without waiting on what the
// name holds (an open of a FIFO waits for a writer); one larger than
// kConfigLimit is not read, nor more than that of one that grows.
std::optional<std::string> config_text(const char* path) {
    if (!is_regular_file(path)) return std::nullopt;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "r"));
    if (file == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kConfigLimit) return std::nullopt;
    // One byte more than the size: a file grown past the limit is seen.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get()) != 0 || n > static_cast<std::size_t>(kConfigLimit)) return std::nullopt;
    text.resize(n);
    return text;
}

}  // namespace

extern "C" {

UKO_API char* sva_get_work_dir(void) { return mg_strdup(setting("UKO_WORK_DIR")); }

UKO_API char* sva_get_config_filespec(void) {
    if (const char* file = setting("UKO_CONFIG_FILE")) return mg_strdup(file);
    const char* datdir = setting("UKO_DATDIR");
    if (datdir == nullptr) return nullptr;
    try {
        std::string path = std::string(datdir) + "/" + kConfigName;
        return is_regular_file(path.c_str()) ? mg_strdup(path.c_str()) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

UKO_API int sva_get_config_from_file(const char* path, sva_config_request* request) {
    if (path == nullptr) return 0;
    try {
        const std::optional<std::string> text = config_text(path);
        if (!text) return 0;
        const sva_config_key* key = request ? request->keys : nullptr;
        bool wanted = key != nullptr && key->name != nullptr && key->kind == kTextKind && request->result != nullptr;
        std::string found;
        bool have = false;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view l = trim(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (l.empty() || l.front() == '#') continue;
            std::size_t eq = l.find('=');
            if (eq == std::string_view::npos || !wanted) continue;
            // The last line naming a key wins, as when later lines override.
            if (trim(l.substr(0, eq)) == key->name) {
                found = std::string(trim(l.substr(eq + 1)));
                have = true;
            }
        }
        if (have) {
            mg_free(*request->result);
            *request->result = mg_strdup(found.c_str());
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

UKO_API const char* gux_getenv(const char* name) { return name ? std::getenv(name) : nullptr; }

UKO_API const char* gux_tmpdir(int) {
    const char* dir = setting("TMPDIR");
    return dir ? dir : "/tmp";
}

}  // extern "C"
