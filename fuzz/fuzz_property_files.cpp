// The three property-file readers on arbitrary file contents: load, save in
// the same form, load again, save again. A file that loads must save to a
// file that loads back to an equal list and saves to the same bytes again
// (the improved form with version word 1). A file that does not load raises
// message 19 (short or size-mismatched file) or 35 (bytes that do not
// decode) and leaves the list empty. Nothing may leak.
//
// Input: byte 0 picks the form (its value mod 3: plain, improved, without
// length); the remaining bytes are the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/types.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>

namespace {

[[noreturn]] void fault(const char* what, int form) {
    std::fprintf(stderr, "fuzz_property_files: %s (form %d)\n", what, form);
    std::abort();
}

using Loader = void (*)(Properties*, const char*);
using Saver = void (*)(const Properties*, const char*);
constexpr Loader kLoaders[] = {properties_load, properties_load_improved, properties_load_without_len};
constexpr Saver kSavers[] = {properties_save, properties_save_improved, properties_save_without_len};

std::string g_dir;

struct Call {
    int form;
    const char* path;
    Properties* list;
};

void load_body(void* context) {
    auto* c = static_cast<Call*>(context);
    kLoaders[c->form](c->list, c->path);
}

void save_body(void* context) {
    auto* c = static_cast<Call*>(context);
    kSavers[c->form](c->list, c->path);
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fault("cannot write the input file", -1);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fault("cannot write the input file", -1);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

bool is_empty(const Properties& list) { return list._maximum == 0 && list._length == 0 && list._buffer == nullptr; }

void remove_dir() {
    if (g_dir.empty()) return;
    for (const char* name : {"/in", "/out"}) ::unlink((g_dir + name).c_str());
    ::rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fanout_init();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_property_files.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory", -1);
    g_dir = pattern;
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int form = data[0] % 3;
    const std::string in = g_dir + "/in", out = g_dir + "/out";
    write_file(in, data + 1, size - 1);

    Properties list{};
    Call load{form, in.c_str(), &list};
    ExException* caught = nullptr;
    if (uko_try(load_body, &load, &caught) != 0) {
        if (caught == nullptr || (caught->key != 19 && caught->key != 35))
            fault("a failed load raised another message", form);
        if (!is_empty(list)) fault("a failed load left the list filled", form);
        uko_exception_free(caught);
        return 0;
    }

    Call save{form, out.c_str(), &list};
    if (uko_try(save_body, &save, &caught) != 0) fault("a loaded list does not save", form);
    const std::vector<uint8_t> saved = read_file(out);
    if (form == 1 && (saved.size() < 4 || saved[0] != 0 || saved[1] != 0 || saved[2] != 0 || saved[3] != 1))
        fault("an improved file saved without version 1", form);

    Properties again{};
    Call reload{form, out.c_str(), &again};
    if (uko_try(load_body, &reload, &caught) != 0) fault("a saved list does not load", form);
    Environment env{};
    if (_generic_equal(TC_QRV_Fanout2_Properties, &env, &list, &again) != 1 || env._major != 0)
        fault("a saved list loads to another list", form);
    uko_env_clear(&env);
    // Saved once, the bytes are the list's encoding: saving again gives them
    // back exactly. (The first save may differ from the input: an any may
    // name its type by another registered name, which is written as the
    // type's own.)
    Call resave{form, out.c_str(), &again};
    if (uko_try(save_body, &resave, &caught) != 0) fault("a reloaded list does not save", form);
    if (read_file(out) != saved) fault("a reloaded list saves to other bytes", form);
    properties_delete(&again);
    properties_delete(&list);
    return 0;
}
