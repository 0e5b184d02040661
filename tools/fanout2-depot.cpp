// fanout2-depot: the depot administration command.
//
// Packs plain files into a distribution directory (one data file and one
// segment description "<name>.itc" per segment, the layout endpoints find on
// a CD or in a configured directory), loads such a directory into a depot,
// and lists, reads, releases and purges the depot's segments. Every depot
// operation goes through the library, with its locks in the working
// directory, so several of these commands may run at once.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fanout2/fanout2.h>
#include <uko/exception.hpp>
#include <uko/uko.h>

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: fanout2-depot [-d DIR] [-b KB] COMMAND ...\n"
    "  pack SOURCE DIST [VERSION]  describe every file of SOURCE as a segment in DIST\n"
    "  load DIST [LIFETIME]        add the segments described in DIST to the depot\n"
    "                              (LIFETIME: seconds until they may be purged)\n"
    "  list                        one line per segment: state, registrations, size, id, version, data file\n"
    "  get ID VERSION FILE         copy a complete segment's data to FILE\n"
    "  release ID VERSION          give back one registration (the last removes the files)\n"
    "  purge [--expired|--force]   remove the segments nobody has registered; --expired:\n"
    "                              the complete ones past their deadline; --force: all\n"
    "  remove-locks                remove the depot's lock files of the working directory\n"
    "                              and their semaphores (no depot process may be running)\n"
    "options: -d DIR the depot directory (default \"depot\"), -b KB its budget (default 0: none)\n";

constexpr char kSegmentKey[] = "segment";
constexpr uint32_t kBlockSize = 16384;
constexpr int kAddAttempts = 300;
constexpr std::chrono::milliseconds kAddRetryPause{100};

struct Failure {
    std::string text;
};

std::string describe(const PalError& e) {
    std::string text = "code " + std::to_string(e.code) + ", location " + std::to_string(e.location);
    if (e.nativeError != 0) text += ", " + std::string(std::strerror(e.nativeError));
    return text;
}

void check(const PalError& e, const std::string& what) {
    if (e.code != PAL_SUCCESS) throw Failure{what + ": " + describe(e)};
}

// The depot handle for one command.
class DepotHandle {
public:
    DepotHandle(const char* directory, uint32_t budget) {
        check(DepotNew(&depot_, directory, budget), "cannot open the depot");
    }
    ~DepotHandle() {
        if (depot_ != nullptr) DepotFree(depot_);
    }
    DepotHandle(const DepotHandle&) = delete;
    DepotHandle& operator=(const DepotHandle&) = delete;
    Depot* get() const { return depot_; }

private:
    Depot* depot_ = nullptr;
};

// An open data file of the depot, closed when it goes out of scope.
class DataFile {
public:
    DataFile() = default;
    ~DataFile() { close(); }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    PalFile** out() { return &file_; }
    PalFile** get() { return &file_; }
    // PalFileClose frees the record but leaves the variable as it was.
    PalError close() {
        if (file_ == nullptr) return PalError{};
        const PalError result = PalFileClose(&file_);
        file_ = nullptr;
        return result;
    }

private:
    PalFile* file_ = nullptr;
};

// A property list owned with its contents (the list record lives here).
class PropertyList {
public:
    PropertyList() { properties_init(&list_); }
    ~PropertyList() { properties_delete(&list_); }
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    Properties* get() { return &list_; }

private:
    Properties list_{};
};

void put_string(Properties* list, const char* key, const std::string& value) {
    properties_put_string_dup(list, key, value.c_str());
}

// pack: DIST/<name> is a copy of SOURCE/<name>; DIST/<name>.itc describes it.
int pack(const fs::path& source, const fs::path& dist, const std::string& version) {
    fs::create_directories(dist);
    int count = 0;
    for (const auto& item : fs::directory_iterator(source)) {
        if (!item.is_regular_file()) continue;
        const std::string name = item.path().filename().string();
        const auto size = static_cast<int32_t>(item.file_size());
        fs::copy_file(item.path(), dist / name, fs::copy_options::overwrite_existing);

        auto* segment = properties_new();
        put_string(segment, SEGMENT_ID_KEY, name);
        put_string(segment, SEGMENT_VERSION_KEY, version);
        put_string(segment, SEGMENT_LOCATION_KEY, name);
        properties_put_long_dup(segment, SEGMENT_SIZE_KEY, size);
        PropertyList description;
        properties_put_properties(description.get(), kSegmentKey, segment);  // takes it over
        properties_save_improved(description.get(), (dist / (name + ".itc")).c_str());
        std::printf("packed %s version %s (%d bytes)\n", name.c_str(), version.c_str(), size);
        ++count;
    }
    std::printf("%d segments in %s\n", count, dist.c_str());
    return 0;
}

// Copies `data` into the entry's data file and records its size.
void write_data(Depot* depot, DepotEntry* entry, const fs::path& data) {
    std::ifstream in(data, std::ios::binary);
    if (!in) throw Failure{"cannot read " + data.string()};
    DataFile file;
    check(DepotFileOpenForWrite(depot, entry, file.out(), 1), "cannot open the data file");
    std::vector<char> block(kBlockSize);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        uint32_t written = 0;
        const auto n = static_cast<uint32_t>(in.gcount());
        check(PalFileWrite(file.get(), block.data(), n, &written), "cannot write the data file");
        if (written != n) throw Failure{"short write to " + std::string(entry->location)};
    }
    check(file.close(), "cannot close the data file");
    check(DepotSetSegmentSize(depot, entry), "cannot record the segment size");
}

// Adds one described segment: a new entry is written and completed; a
// segment already complete in the depot is registered once more.
void load_segment(Depot* depot, const fs::path& dist, const fs::path& description, uint32_t deadline) {
    PropertyList list;
    properties_load_improved(list.get(), description.c_str());
    Properties* segment = properties_get_properties(list.get(), kSegmentKey);
    const char* id = properties_get_string(segment, SEGMENT_ID_KEY);
    const char* version = properties_get_string(segment, SEGMENT_VERSION_KEY);
    const std::string location = properties_get_string(segment, SEGMENT_LOCATION_KEY);
    const fs::path data = dist / fs::path(location).filename();
    const int32_t size = properties_get_long2(segment, SEGMENT_SIZE_KEY, 0);

    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_Properties, segment, &bytes, &length);
    std::unique_ptr<uint8_t, void (*)(void*)> encoded(bytes, mg_free);

    // A segment that another process is writing right now is refused; wait
    // for it to complete and register it then.
    DepotEntry* entry = nullptr;
    for (int attempt = 0; attempt < kAddAttempts && entry == nullptr; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kAddRetryPause);
        entry = DepotAddEntry(depot, id, version, encoded.get(), length);
    }
    if (entry == nullptr) throw Failure{std::string("cannot add ") + id + " version " + version};
    if (entry->state == DEPOT_ENTRY_COMPLETE) {
        check(DepotCompleteEntry(depot, entry, deadline), "cannot register the segment");
        std::printf("registered %s version %s again\n", id, version);
        return;
    }
    const uint32_t kilobytes = ConvertDataSize(static_cast<uint64_t>(size));
    PalError reserved = DepotReserveDiskSpace(depot, kilobytes);
    if (reserved.code != PAL_SUCCESS) {
        DepotRemoveEntry(depot, entry, 1);
        throw Failure{std::string("no room for ") + id + ": " + describe(reserved)};
    }
    try {
        write_data(depot, entry, data);
    } catch (...) {
        DepotUnreserveDiskSpace(depot, kilobytes);
        DepotRemoveEntry(depot, entry, 1);
        throw;
    }
    check(DepotCompleteEntry(depot, entry, deadline), "cannot complete the segment");
    std::printf("added %s version %s (%d bytes)\n", id, version, size);
}

int load(Depot* depot, const fs::path& dist, uint32_t lifetime) {
    const uint32_t deadline = lifetime == 0 ? 0 : static_cast<uint32_t>(std::time(nullptr)) + lifetime;
    std::vector<fs::path> descriptions;
    for (const auto& item : fs::directory_iterator(dist))
        if (match("*.itc", item.path().filename().c_str()) == 0) descriptions.push_back(item.path());
    std::sort(descriptions.begin(), descriptions.end());
    for (const auto& description : descriptions) load_segment(depot, dist, description, deadline);
    std::printf("%zu segments loaded into %s\n", descriptions.size(), DepotGetDir(depot));
    return 0;
}

int list(Depot* depot) {
    DepotEnum* entries = nullptr;
    check(DepotEnumNew(depot, &entries), "cannot list the depot");
    int count = 0;
    while (DepotEntry* entry = DepotEntryEnumNextElement(entries)) {
        uint64_t size = 0;
        if (DepotEntryGetFileSize(depot, entry, &size).code != PAL_SUCCESS) size = 0;
        std::printf("%d %d %llu %s %s %s\n", entry->state, entry->referenceCount,
                    static_cast<unsigned long long>(size), entry->id, entry->version, entry->location);
        ++count;
    }
    check(DepotEntryEnumDelete(entries), "cannot end the listing");
    std::printf("%d segments\n", count);
    return 0;
}

DepotEntry* find(Depot* depot, const char* id, const char* version) {
    DepotEntry* entry = DepotGetEntry(depot, id, version);
    if (entry == nullptr) throw Failure{std::string("no segment ") + id + " version " + version};
    return entry;
}

int get(Depot* depot, const char* id, const char* version, const fs::path& out_path) {
    DepotEntry* entry = find(depot, id, version);
    if (entry->state != DEPOT_ENTRY_COMPLETE) throw Failure{std::string(id) + " is not complete"};
    DataFile file;
    check(DepotFileOpenForRead(depot, entry, file.out()), "cannot open the data file");
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure{"cannot write " + out_path.string()};
    std::vector<char> block(kBlockSize);
    uint64_t total = 0;
    for (;;) {
        uint32_t n = 0;
        check(PalFileRead(file.get(), block.data(), kBlockSize, &n), "cannot read the data file");
        if (n == 0) break;
        out.write(block.data(), n);
        total += n;
    }
    out.close();
    if (!out) throw Failure{"cannot write " + out_path.string()};
    std::printf("%s version %s: %llu bytes to %s\n", id, version, static_cast<unsigned long long>(total),
                out_path.c_str());
    return 0;
}

int release(Depot* depot, const char* id, const char* version) {
    DepotEntry* entry = find(depot, id, version);
    check(DepotUnregisterEntry(depot, entry, 0), "cannot release the segment");
    std::printf("released %s version %s\n", id, version);
    return 0;
}

int purge(Depot* depot, const char* option) {
    PalError result{};
    if (option == nullptr)
        result = DepotPurge(depot, 0);
    else if (std::strcmp(option, "--force") == 0)
        result = DepotPurge(depot, 1);
    else if (std::strcmp(option, "--expired") == 0)
        result = DepotPurgeExpiredEntries(depot);
    else
        throw Failure{std::string("unknown purge option ") + option};
    check(result, "cannot purge");
    std::printf("purged\n");
    return 0;
}

// The library never destroys its semaphores: they belong to the working
// directory. When a working directory is retired, this removes them with
// their lock files.
int remove_locks() {
    for (const char* name : {"depot.lk", "entry.lk", "enum.lk"}) {
        if (!fs::exists(name)) continue;
        PalSemaphore* sem = nullptr;
        if (PalInitSem(&sem, name).code == PAL_SUCCESS)
            check(PalDestSem(&sem), std::string("cannot remove the semaphore of ") + name);
        fs::remove(name);
        std::printf("removed %s\n", name);
    }
    return 0;
}

uint32_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > UINT32_MAX) throw Failure{std::string("not a number: ") + text};
    return static_cast<uint32_t>(value);
}

int run(int argc, char** argv) {
    const char* directory = nullptr;
    uint32_t budget = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            directory = argv[++i];
        } else if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
            budget = number(argv[++i]);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    const int n = argc - i;
    if (n < 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[i];
    char** args = argv + i + 1;
    if (command == "pack" && (n == 3 || n == 4)) return pack(args[0], args[1], n == 4 ? args[2] : "1");
    if (command == "remove-locks" && n == 1) return remove_locks();

    fanout_init();
    if (command == "load" && (n == 2 || n == 3)) {
        DepotHandle depot(directory, budget);
        return load(depot.get(), args[0], n == 3 ? number(args[1]) : 0);
    }
    if (command == "list" && n == 1) return list(DepotHandle(directory, budget).get());
    if (command == "get" && n == 4) return get(DepotHandle(directory, budget).get(), args[0], args[1], args[2]);
    if (command == "release" && n == 3) return release(DepotHandle(directory, budget).get(), args[0], args[1]);
    if (command == "purge" && (n == 1 || n == 2))
        return purge(DepotHandle(directory, budget).get(), n == 2 ? args[0] : nullptr);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "fanout2-depot: %s\n", f.text.c_str());
    } catch (const uko::Exception& e) {
        std::fprintf(stderr, "fanout2-depot: %s", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fanout2-depot: %s\n", e.what());
    }
    return 1;
}
