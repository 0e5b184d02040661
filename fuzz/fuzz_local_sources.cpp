// The local-source search on arbitrary description files and "remote.dir"
// lists, as net_stream_search_endpoint_depot and net_stream_get_size read
// them. The table of contents asks for two segments, S1 1 (any size) and S2
// 2 (5 octets); a temporary directory made at start-up holds their data
// files x.dat (3 octets) and y.dat (5 octets) and, in d1/, a good
// description of each; the data directory is removed at exit.
//
// Input: byte 0 picks what the rest is (its value mod 3):
//   0, 1  a description file "in.toc" (without length) or "in.itc"
//         (improved), searched with net_stream_search_endpoint_depot in the
//         directory of the data files. It may raise only the description
//         messages (19, 35, 36, 37, 140); the count it returns must be the
//         segments it marked found, each recorded with a regular file of the
//         searched directory, the same path in the file list.
//   2     the contents of "remote.dir" (bytes mapped onto a few characters:
//         "d1", separators, dots, comments, newlines; every line that is not
//         a comment is put below the data directory), read by
//         net_stream_get_size for a type-7 stream. It may raise only 182 (a
//         segment not found) and 140; when it returns, both segments are
//         found, in d1/.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <uko/except.h>
#include <uko/generic.h>
#include <uko/memory.h>

namespace {

[[noreturn]] void fault(const char* what, int mode) {
    std::fprintf(stderr, "fuzz_local_sources: %s (input kind %d)\n", what, mode);
    std::abort();
}

std::string g_top, g_data, g_d1;

void write_file(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fault("cannot write a file", -1);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0) fault("cannot write a file", -1);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void remove_tree(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(path);
            else ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

void tear_down() { remove_tree(g_top); }

// A new table of contents list: S1 1, and S2 2 of 5 octets.
PropertiesList* new_toc_list() {
    PropertiesList* list = properties_list_new();
    for (int i = 0; i < 2; ++i) {
        Properties* segment = properties_new();
        properties_put_string_dup(segment, "id", i == 0 ? "S1" : "S2");
        properties_put_string_dup(segment, "version", i == 0 ? "1" : "2");
        if (i == 1) properties_put_long_dup(segment, "size", 5);
        seq_add(list, segment, sizeof *segment);  // the list takes the contents over
        mg_free(segment);
    }
    return list;
}

void delete_toc_list(PropertiesList* list) {
    properties_list_delete(list);
    mg_free(list);
}

// A good description of a segment whose data file is `location`.
void describe(const std::string& path, const char* id, const char* version, const char* location) {
    Properties* list = properties_new();
    Properties* segment = properties_new();
    properties_put_string_dup(segment, "id", id);
    properties_put_string_dup(segment, "version", version);
    properties_put_string_dup(segment, "location", location);
    properties_put_properties(list, "segment", segment);
    properties_save_without_len(list, path.c_str());
    properties_delete(list);
    mg_free(list);
}

struct Search {
    Toc* toc;
    const char* directory;
    QRV_Types_StringList* files;
    int32_t found;
};

void search_body(void* context) {
    auto* s = static_cast<Search*>(context);
    s->found = net_stream_search_endpoint_depot(s->toc, s->directory, s->files);
}

struct GetSize {
    NetStream* stream;
    PropertiesList* list;
};

void get_size_body(void* context) {
    auto* g = static_cast<GetSize*>(context);
    net_stream_get_size(g->stream, g->list);
}

const char* dat_file_of(const Properties* segment) {
    const any* value = nullptr;
    for (uint32_t i = 0; i < segment->_length; ++i)
        if (std::strcmp(segment->_buffer[i].key, "dat_file") == 0) value = &segment->_buffer[i].value;
    return value != nullptr && value->_type == &TC_string ? *static_cast<char* const*>(value->_value) : nullptr;
}

void search_description(int mode, const uint8_t* data, std::size_t size) {
    const std::string description = g_data + (mode == 0 ? "/in.toc" : "/in.itc");
    write_file(description, data, size);
    PropertiesList* list = new_toc_list();
    Toc* toc = toc_new_from_properties(list);
    QRV_Types_StringList files{};
    Search search{toc, g_data.c_str(), &files, 0};
    ExException* caught = nullptr;
    if (uko_try(search_body, &search, &caught) != 0) {
        const int key = caught != nullptr ? caught->key : -1;
        if (key != 19 && key != 35 && key != 36 && key != 37 && key != 140)
            fault("the search raised another message", mode);
        uko_exception_free(caught);
        search.found = -1;
    }
    int32_t marked = 0;
    for (int32_t i = 0; i < toc->count; ++i) {
        const Segment& segment = *toc->segments[i];
        if (!segment.found) continue;
        ++marked;
        const char* path = dat_file_of(segment.properties);
        if (path == nullptr || std::strncmp(path, (g_data + "/").c_str(), g_data.size() + 1) != 0 ||
            std::strchr(path + g_data.size() + 1, '/') != nullptr || std::strchr(path, ',') != nullptr)
            fault("a found segment names a file outside the searched directory", mode);
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) fault("a found segment names no regular file", mode);
    }
    if (marked != toc->found_count || (search.found >= 0 && search.found != marked) ||
        files._length != static_cast<uint32_t>(marked))
        fault("the counts of found segments differ", mode);
    for (uint32_t i = 0; i < files._length; ++i) mg_free(files._buffer[i]);
    seq_free_buffer(&files);
    toc_delete(toc);
    delete_toc_list(list);
    ::unlink(description.c_str());
}

void read_remote_dir(const uint8_t* data, std::size_t size) {
    static const char kAlphabet[] = {'d', '1', '/', '/', '.', '#', '\n', '\n', '\\', 'x', ' ', '\0'};
    // Every line that is not a comment names a place inside the data
    // directory, so that the search never leaves it.
    std::string lines;
    bool line_start = true;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = kAlphabet[data[i] % sizeof kAlphabet];
        if (line_start && c != '#') lines += g_top + "/";
        lines.push_back(c);
        line_start = c == '\n';
    }
    write_file(g_top + "/remote.dir", lines.data(), lines.size());
    PropertiesList* list = new_toc_list();
    uint8_t octets[] = {STREAM_LOCAL_REMOTE_DIRS, 0, 2, 'D', '1', 0};
    StreamKey key{sizeof octets, sizeof octets, octets};
    NetStream* stream = net_stream_open(&key);
    if (stream == nullptr) fault("no type-7 stream", 2);
    GetSize get{stream, list};
    ExException* caught = nullptr;
    if (uko_try(get_size_body, &get, &caught) != 0) {
        const int key_raised = caught != nullptr ? caught->key : -1;
        if (key_raised != 182 && key_raised != 140) fault("get_size raised another message", 2);
        uko_exception_free(caught);
    } else {
        for (uint32_t i = 0; i < list->_length; ++i) {
            const char* path = dat_file_of(&list->_buffer[i]);
            if (path == nullptr) fault("get_size returned with a segment not found", 2);
            struct stat st {};
            if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) fault("a found segment names no regular file", 2);
        }
    }
    net_stream_close(stream);
    delete_toc_list(list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fanout_init();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_local_sources.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory", -1);
    g_top = pattern;
    std::atexit(tear_down);
    g_data = g_top + "/data";
    g_d1 = g_top + "/d1";
    if (::mkdir(g_data.c_str(), 0700) != 0 || ::mkdir(g_d1.c_str(), 0700) != 0) fault("cannot make directories", -1);
    for (const std::string& dir : {g_data, g_d1}) {
        write_file(dir + "/x.dat", "abc", 3);
        write_file(dir + "/y.dat", "hello", 5);
    }
    describe(g_d1 + "/s1.toc", "S1", "1", "/src/x.dat");
    describe(g_d1 + "/s2.toc", "S2", "2", "D:\\src\\y.dat");
    ::setenv("UKO_DATDIR", g_top.c_str(), 1);  // "remote.dir" lies there
    ::setenv("UKO_LOG_LEVEL", "-1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    if (mode < 2) search_description(mode, data + 1, size - 1);
    else read_remote_dir(data + 1, size - 1);
    return 0;
}
