// Distribution status files of arbitrary contents: mstat_load, then
// mstat_save, then a second record loading the saved file and saving it
// again.
//
// A file that does not load raises its property-file message (19 or 35)
// and leaves the record's values as they were. One that loads saves
// (adding "msid" when absent; a "msid" of another kind raises message 37),
// the saved file loads into a second record to the same values, and saving
// those gives the same bytes. No temporary file is left in the status
// directory, and nothing leaks. The work directory is a temporary
// directory made at start-up and removed at exit.
//
// Input: the status file's contents.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fanout2/mstat.h>
#include <fanout2/properties.h>
#include <fanout2/types.h>
#include <uko/except.h>
#include <uko/generic.h>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_status_file: %s\n", what);
    std::abort();
}

std::string g_work, g_status_dir, g_file;

void tear_down() {
    if (DIR* d = ::opendir(g_status_dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((g_status_dir + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    ::rmdir(g_status_dir.c_str());
    ::rmdir(g_work.c_str());
}

int entries_in_status_dir() {
    int n = 0;
    if (DIR* d = ::opendir(g_status_dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        ::closedir(d);
    }
    return n;
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fault("cannot write the status file");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fault("cannot write the status file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

void load_body(void* m) {
    if (mstat_load(static_cast<Mstat*>(m)) != 0) fault("a status file name could not be formed");
}
void save_body(void* m) {
    if (mstat_save(static_cast<Mstat*>(m)) != 0) fault("a status file name could not be formed");
}

bool same_values(Mstat* a, Mstat* b) {
    Environment env{};
    const bool same =
        _generic_equal(TC_QRV_Fanout2_Properties, &env, mstat_get_properties(a), mstat_get_properties(b)) == 1 &&
        env._major == 0;
    uko_env_clear(&env);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fanout_init();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_status_file.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory");
    g_work = pattern;
    g_status_dir = g_work + "/mstat";
    g_file = g_status_dir + "/D1.fos";
    std::atexit(tear_down);
    ::setenv("UKO_WORK_DIR", g_work.c_str(), 1);
    ::setenv("UKO_LOG_LEVEL", "-1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Mstat* first = mstat_new("D1", 0);
    if (first == nullptr) fault("no status record");
    write_file(g_file, data, size);
    properties_put_string_dup(mstat_get_properties(first), "before", "kept");

    ExException* caught = nullptr;
    if (uko_try(load_body, first, &caught) != 0) {
        if (caught == nullptr || (caught->key != 19 && caught->key != 35))
            fault("a failed load raised another message");
        uko_exception_free(caught);
        if (properties_get_string2(mstat_get_properties(first), "before", nullptr) == nullptr ||
            mstat_get_properties(first)->_length != 1)
            fault("a failed load changed the values");
        mstat_free(first);
        return 0;
    }
    if (uko_try(save_body, first, &caught) != 0) {
        if (caught == nullptr || caught->key != 37) fault("a loaded status file does not save");
        uko_exception_free(caught);
        if (entries_in_status_dir() != 1) fault("a failed save left a temporary file");
        if (read_file(g_file) != std::vector<uint8_t>(data, data + size)) fault("a failed save changed the file");
        mstat_free(first);
        return 0;
    }
    if (entries_in_status_dir() != 1) fault("a save left a temporary file");
    const std::vector<uint8_t> saved = read_file(g_file);

    Mstat* second = mstat_new("D1", 0);
    if (second == nullptr) fault("no second status record");
    if (uko_try(load_body, second, &caught) != 0) fault("a saved status file does not load");
    if (!same_values(first, second)) fault("a saved status file loads to other values");
    if (uko_try(save_body, second, &caught) != 0) fault("a reloaded status file does not save");
    if (read_file(g_file) != saved) fault("a reloaded status file saves to other bytes");
    mstat_free(second);
    mstat_free(first);
    return 0;
}
