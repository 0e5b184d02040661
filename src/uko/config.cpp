// Method-runtime configuration: the work directory, the endpoint
// configuration file and its key=value lines, settings and the temporary
// directory, all from the environment.
#include <uko/config.h>
#include <uko/memory.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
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

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
        return is_regular_file(path) ? mg_strdup(path.c_str()) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

UKO_API int sva_get_config_from_file(const char* path, sva_config_request* request) {
    if (path == nullptr) return 0;
    try {
        std::ifstream in(path);
        if (!in) return 0;
        const sva_config_key* key = request ? request->keys : nullptr;
        bool wanted = key != nullptr && key->name != nullptr && key->kind == kTextKind && request->result != nullptr;
        std::string found;
        bool have = false;
        std::string line;
        while (std::getline(in, line)) {
            std::string_view l = trim(line);
            if (l.empty() || l.front() == '#') continue;
            std::size_t eq = l.find('=');
            if (eq == std::string_view::npos || !wanted) continue;
            // The last line naming a key wins, as when later lines override.
            if (trim(l.substr(0, eq)) == key->name) {
                found = std::string(trim(l.substr(eq + 1)));
                have = true;
            }
        }
        if (in.bad()) return 0;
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
