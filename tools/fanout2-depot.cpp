// fanout2-depot: the depot administration command.
//
// Describes, lists, adds, deletes and purges a depot's segments; packs plain
// files into a distribution directory (one data file and one segment
// description "<name>.itc" per segment, with its checksum, the layout
// endpoints find on a CD or in a configured directory) and loads such a
// directory into a depot; reads and releases single segments; verifies
// complete segments against the checksums recorded with them. Every depot
// operation goes through the library, with its locks in the working
// directory (-w), so several of these commands and the endpoint's methods
// may run at once.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fanout2/fanout2.h>
#include <fanout2/fanout2.hpp>
#include <nlohmann/json.hpp>
#include <uko/uko.h>

#include "cli.hpp"

namespace {

namespace cli = fanout2::cli;
using json = nlohmann::ordered_json;

namespace fs = std::filesystem;
using fanout2::DataFile;
using fanout2::DepotEntryInfo;
using fanout2::DepotHandle;
using fanout2::Digest;
using fanout2::PropertyList;
using fanout2::PropertyListRef;

constexpr char kUsage[] =
    "usage: fanout2-depot [-w DIR] [-d DIR] [-b KB] COMMAND ...\n"
    "commands:\n"
    "  describe [-H] [--json]      the depot's location, budget, storage and free space\n"
    "  list [ID^VERSION] [-l] [-H] [--json]\n"
    "                              one line per segment (or the one named); -l: one block per segment\n"
    "  add ID^VERSION FILE         store FILE as a segment (a complete one is registered once more)\n"
    "  delete ID^VERSION           remove a complete segment, whatever its registrations\n"
    "  purge [--expired|--force]   remove the segments nobody has registered; --expired:\n"
    "                              the complete ones past their deadline; --force: all\n"
    "  pack SOURCE DIST [VERSION]  describe every file of SOURCE as a segment in DIST\n"
    "  load DIST [LIFETIME|@TIME]  add the segments described in DIST to the depot\n"
    "                              (LIFETIME: seconds until they may be purged; @TIME:\n"
    "                              that deadline itself, in seconds since 1970)\n"
    "  get ID VERSION FILE         copy a complete segment's data to FILE\n"
    "  release ID VERSION          give back one registration (the last removes the files)\n"
    "  verify [ID^VERSION...]      check complete segments (all, or those named) against the\n"
    "                              checksums recorded with them; one line per segment that fails\n"
    "  remove-locks                remove the depot's lock files of the working directory\n"
    "                              and their semaphores (no depot process may be running)\n"
    "  help, -h, --help            this text\n"
    "list and describe:\n"
    "  -H      sizes for people, as du -h gives them (1.5K, 2.9M, 1.0G)\n"
    "  --json  one JSON object on standard output (list: every field of -l, sizes in bytes)\n"
    "options:\n"
    "  -d DIR  the depot directory (default \"depot\" in the working directory)\n"
    "  -b KB   the depot's budget in kilobytes (default 0: none)\n"
    "  -w DIR  run in DIR, the working directory whose lock files (\"depot.lk\",\n"
    "          \"entry.lk\", \"enum.lk\") this command shares. The depot's locks are\n"
    "          keyed by files in each process's working directory: run from another\n"
    "          directory, the command takes other locks and no longer excludes the\n"
    "          endpoint's methods. Point -w at the directory they run in.\n"
    "  --version  the command's and the library's version\n"
    "The library's log lines go to UKO_LOG_FILE when it is set (none otherwise).\n"
    "Exit status: 0 done, 1 failed, 2 a call the command cannot take.\n";

constexpr char kName[] = "fanout2-depot";
constexpr char kSegmentKey[] = "segment";

// One failure: the line printed on standard error, and the exit status.
struct Failure {
    std::string line;
    int status = 1;
};
Failure usage_error(const std::string& line) { return Failure{line + " (fanout2-depot -h lists the commands)", 2}; }

// ---- Catalog texts ---------------------------------------------------------

// A catalog text with its arguments put in: "%N$s" and "%N$d" take argument
// N (already a text), "%%" is a percent sign.
std::string catalog(int key, std::initializer_list<std::string> args = {}) {
    const std::string_view format = Fanout2Catalog[key];
    const std::vector<std::string> values(args);
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t n = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9')
            n = n * 10 + static_cast<std::size_t>(format[j++] - '0');
        if (j + 1 < format.size() && format[j] == '$' && n >= 1 && n <= values.size()) {
            out += values[n - 1];
            i = j + 1;  // the conversion letter
        } else {
            out += format[i];
        }
    }
    return out;
}
// The catalog text as one error line (without its line feed).
Failure catalog_failure(int key, std::initializer_list<std::string> args, int status = 1) {
    std::string line = catalog(key, args);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return Failure{line, status};
}

std::string number(uint64_t value) { return std::to_string(value); }

// ---- Segment names ---------------------------------------------------------

struct SegmentName {
    std::string id;
    std::string version;
    std::string text() const { return id + "^" + version; }
};

// "ID^VERSION", split at the last caret; both parts must be there.
SegmentName parse_segment_name(const std::string& text) {
    const auto caret = text.rfind('^');
    if (caret == std::string::npos || caret == 0 || caret + 1 == text.size()) throw catalog_failure(166, {}, 2);
    return {text.substr(0, caret), text.substr(caret + 1)};
}

// ---- Files -----------------------------------------------------------------

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A plain file descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd(const fs::path& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) throw Failure{system_error("cannot open " + path.string(), errno)};
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports a failure (a write the file system reports late).
    void close(const fs::path& path) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw Failure{system_error("cannot write " + path.string(), errno)};
    }

private:
    int fd_;
};

// Copies everything from `in` (at its position) to `out` (at its position)
// and returns the byte count: with copy_file_range where source and target
// allow (the kernel copies, often without moving the data through memory),
// else through one buffer of 1 MiB.
uint64_t copy_data(int in, int out, const std::string& what) {
    constexpr std::size_t kRange = std::size_t{1} << 30;
    uint64_t total = 0;
    bool ranges = true;
    while (ranges) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kRange, 0);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
        } else if (n == 0) {
            return total;
        } else if (errno == EINTR) {
            continue;
        } else if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                                  errno == EBADF || errno == ETXTBSY)) {
            ranges = false;  // not for these two files: copy through memory
        } else {
            throw Failure{system_error("cannot copy " + what, errno)};
        }
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure{system_error("cannot read " + what, errno)};
        if (n == 0) return total;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw Failure{system_error("cannot write " + what, w < 0 ? errno : ENOSPC)};
            done += w;
        }
        total += static_cast<uint64_t>(n);
    }
}

// ---- Adding segments -------------------------------------------------------

// The waits of a loader that finds a segment another process is writing:
// 1 ms, doubled up to 250 ms, at most 60 s in all.
constexpr std::chrono::milliseconds kFirstWait{1};
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr std::chrono::milliseconds kTotalWait{60000};

DepotEntryInfo add_waiting(DepotHandle& depot, const SegmentName& name, const std::vector<uint8_t>& properties) {
    auto wait = kFirstWait;
    std::chrono::milliseconds waited{0};
    for (;;) {
        if (auto entry = depot.add(name.id, name.version, properties)) return std::move(*entry);
        if (waited >= kTotalWait)
            throw Failure{"cannot add " + name.text() + ": another process is still writing or reading it"};
        std::this_thread::sleep_for(wait);
        waited += wait;
        wait = std::min(wait * 2, kLongestWait);
    }
}

// Takes a failed segment out again; its own failure must not hide the first.
void discard(DepotHandle& depot, const SegmentName& name) noexcept {
    try {
        depot.remove(name.id, name.version, true);
    } catch (...) {
    }
}

// Stores the data file `data` as the segment `name` (or registers the
// segment once more when it is complete already). `properties` is the
// encoded segment description kept with the entry.
void store_segment(DepotHandle& depot, const SegmentName& name, const fs::path& data,
                   const std::vector<uint8_t>& properties, uint32_t deadline) {
    Fd source(data, O_RDONLY);  // before the entry is made: a missing file makes none
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) throw Failure{system_error("cannot read " + data.string(), errno)};
    const auto size = static_cast<uint64_t>(st.st_size);

    const DepotEntryInfo entry = add_waiting(depot, name, properties);
    if (entry.complete()) {
        depot.complete(name.id, name.version, deadline);
        std::printf("registered %s version %s again\n", name.id.c_str(), name.version.c_str());
        return;
    }
    const uint32_t kilobytes = ConvertDataSize(size);
    if (!depot.reserve(kilobytes)) {
        discard(depot, name);
        throw Failure{"no room for " + name.text() + ": " + number(kilobytes) +
                      " KB do not fit the depot's budget (-b); purge frees what nobody has registered"};
    }
    try {
        // The depot has just made the data file empty: it is not truncated
        // again, only cut to length when an older file of that name was
        // longer.
        DataFile file = depot.open_write(name.id, name.version);
        const uint64_t copied = copy_data(source.get(), file.fd(), data.string());
        if (static_cast<uint64_t>(file.size()) > copied) file.resize(static_cast<int64_t>(copied));
        file.close();
        depot.measure(name.id, name.version);
    } catch (...) {
        depot.unreserve(kilobytes);
        discard(depot, name);
        throw;
    }
    depot.complete(name.id, name.version, deadline);
    std::printf("added %s version %s (%s)\n", name.id.c_str(), name.version.c_str(),
                cli::counted(size, "byte").c_str());
}

// The description of one segment: id, version, location (the data file's
// name), size and, when given, its checksum.
PropertyList describe_segment(const SegmentName& name, const std::string& location, uint64_t size,
                              const std::optional<Digest>& checksum = std::nullopt) {
    if (size > INT32_MAX) throw Failure{location + " is larger than a segment can be (2 GiB - 1 bytes)"};
    PropertyList segment;
    segment.put(SEGMENT_ID_KEY, name.id);
    segment.put(SEGMENT_VERSION_KEY, name.version);
    segment.put(SEGMENT_LOCATION_KEY, location);
    segment.put(SEGMENT_SIZE_KEY, static_cast<int32_t>(size));
    if (checksum) segment.put(SEGMENT_CHECKSUM_KEY, std::span<const uint8_t>(*checksum));
    return segment;
}

uint32_t deadline_after(uint32_t lifetime) {
    return lifetime == 0 ? 0 : static_cast<uint32_t>(std::time(nullptr)) + lifetime;
}

// ---- Commands --------------------------------------------------------------

// The regular files of a directory, sorted; a directory that cannot be read
// is named with what the command calls it.
std::vector<fs::path> files_of(const fs::path& dir, const char* what) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code kind; it->is_regular_file(kind)) files.push_back(it->path());
    if (ec) throw Failure{"cannot read the " + std::string(what) + " directory " + dir.string() + ": " + ec.message()};
    std::sort(files.begin(), files.end());
    return files;
}

// A file the command is to read: it must open (so that a wrong name fails
// before anything is made).
void check_readable(const fs::path& file) { Fd(file, O_RDONLY); }

// pack: DIST/<name> is a copy of SOURCE/<name>; DIST/<name>.itc describes
// it, with the checksum of the copy.
int pack(const fs::path& source, const fs::path& dist, const std::string& version) {
    const std::vector<fs::path> files = files_of(source, "source");
    std::error_code ec;
    fs::create_directories(dist, ec);
    if (ec) throw Failure{"cannot make the distribution directory " + dist.string() + ": " + ec.message()};
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        fs::copy_file(file, dist / name, fs::copy_options::overwrite_existing);
        const std::string copy = (dist / name).string();
        const uint64_t size = fs::file_size(copy);
        PropertyList description;
        description.put(kSegmentKey, describe_segment({name, version}, name, size, fanout2::file_digest(copy)));
        description.save((dist / (name + ".itc")).string());
        std::printf("packed %s version %s (%s)\n", name.c_str(), version.c_str(), cli::counted(size, "byte").c_str());
    }
    std::printf("%s in %s\n", cli::counted(files.size(), "segment").c_str(), dist.c_str());
    return 0;
}

// One segment of a distribution directory: its description and data file.
struct Described {
    SegmentName name;
    fs::path data;
    std::vector<uint8_t> properties;
};

// The segments a distribution directory describes, every data file checked
// to open, before the depot is touched.
std::vector<Described> described_segments(const fs::path& dist) {
    std::vector<Described> described;
    for (const fs::path& path : files_of(dist, "distribution")) {
        if (match("*.itc", path.filename().c_str()) != 0) continue;
        const PropertyList description = PropertyList::load(path.string());
        const PropertyListRef segment = description.get<PropertyListRef>(kSegmentKey);
        Described d{{segment.get<std::string>(SEGMENT_ID_KEY), segment.get<std::string>(SEGMENT_VERSION_KEY)},
                    dist / fs::path(segment.get<std::string>(SEGMENT_LOCATION_KEY)).filename(),
                    segment.encode()};
        check_readable(d.data);
        described.push_back(std::move(d));
    }
    return described;
}

int load(DepotHandle& depot, const std::vector<Described>& described, uint32_t deadline) {
    for (const Described& d : described) store_segment(depot, d.name, d.data, d.properties, deadline);
    std::printf("%s loaded into %s\n", cli::counted(described.size(), "segment").c_str(), depot.directory().c_str());
    return 0;
}

int add(DepotHandle& depot, const SegmentName& name, const fs::path& file) {
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) throw Failure{system_error("cannot open " + file.string(), ec.value())};
    store_segment(depot, name, file, describe_segment(name, file.filename().string(), size).encode(), 0);
    return 0;
}

const char* status_text(int32_t state) {
    switch (state) {
    case DEPOT_ENTRY_PENDING: return "pending";
    case DEPOT_ENTRY_COMPLETE: return "complete";
    case DEPOT_ENTRY_IN_USE: return "in use";
    default: return "unknown";
    }
}
// The state as listed: a segment in use whose reader is gone (nobody marks
// it) is told apart, since the depot takes it as complete.
std::string listed_status(DepotHandle& depot, const DepotEntryInfo& entry) {
    if (entry.in_use() && depot.reader_gone(entry.id, entry.version)) return "in use (reader gone)";
    return status_text(entry.state);
}

// The times shown for a file; "-" for a file that cannot be read.
struct FileTimes {
    std::optional<struct statx_timestamp> birth, access, change, modify;
};
FileTimes times_of(const std::string& path) {
    struct statx st {};
    FileTimes t;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return t;
    if (st.stx_mask & STATX_BTIME) t.birth = st.stx_btime;
    t.access = st.stx_atime;
    t.change = st.stx_ctime;
    t.modify = st.stx_mtime;
    return t;
}
// Message 141's layout, "YYYY/mm/dd HH:MM:SS", in local time.
std::string time_text(const std::optional<struct statx_timestamp>& when) {
    if (!when) return "-";
    const auto seconds = static_cast<time_t>(when->tv_sec);
    struct tm local {};
    char text[32];
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) == 0)
        return "-";
    return text;
}

// The segment's expected size, from the description stored with it.
std::optional<uint64_t> expected_size(const DepotEntryInfo& entry) {
    if (entry.properties.empty()) return std::nullopt;
    try {
        const int32_t size = PropertyList::decode(entry.properties).get<int32_t>(SEGMENT_SIZE_KEY, -1);
        if (size >= 0) return static_cast<uint64_t>(size);
    } catch (const fanout2::CatalogError&) {  // a block of another writer
    }
    return std::nullopt;
}
// The share of the data received, in percent: of the expected size when the
// description gives one; without one all of it for a complete or taken
// segment, and not known for a pending one.
std::optional<uint64_t> percent_received(const DepotEntryInfo& entry) {
    const auto expected = expected_size(entry);
    if (!expected) return entry.pending() ? std::nullopt : std::optional<uint64_t>(100);
    if (*expected == 0 || entry.size >= *expected) return 100;
    return entry.size * 100 / *expected;
}
// Message 145, without its "(N%)" when the share is not known; with
// `human`, the bytes as du -h gives them.
std::string bytes_received(const DepotEntryInfo& entry, bool human) {
    const auto share = percent_received(entry);
    std::string text = catalog(145, {human ? cli::human_size(entry.size) : number(entry.size),
                                     share ? number(*share) : std::string()});
    if (!share) {
        const auto open = text.rfind("(%)");
        if (open != std::string::npos) text.erase(open, 3);
    }
    return text;
}

// How list and describe show what they show: -l (list: one block per
// segment), -H (sizes as du -h gives them), --json (one JSON object).
struct View {
    bool blocks = false;
    bool human = false;
    bool json = false;
};

// The segments, sorted by identifier and version; only `only` when given.
std::vector<DepotEntryInfo> segments(DepotHandle& depot, const std::optional<SegmentName>& only) {
    std::vector<DepotEntryInfo> all = depot.entries();
    std::sort(all.begin(), all.end(), [](const DepotEntryInfo& a, const DepotEntryInfo& b) {
        return std::tie(a.id, a.version) < std::tie(b.id, b.version);
    });
    if (only) {
        std::erase_if(all, [&](const DepotEntryInfo& e) { return e.id != only->id || e.version != only->version; });
        if (all.empty()) throw catalog_failure(170, {only->text()});
    }
    return all;
}

void print_table(DepotHandle& depot, const std::vector<DepotEntryInfo>& entries, bool human) {
    std::vector<std::vector<std::string>> rows;
    // With -H the sizes carry their own units: the column is "Size".
    rows.push_back({catalog(135), catalog(136), catalog(137), human ? "Size" : catalog(138), catalog(139)});
    rows.back().back().pop_back();  // 139 ends the line
    for (const DepotEntryInfo& e : entries)
        rows.push_back({catalog(140, {e.id}), catalog(140, {e.version}), catalog(140, {listed_status(depot, e)}),
                        catalog(140, {human ? cli::human_size(e.size) : number(ConvertDataSize(e.size))}),
                        time_text(times_of(e.toc_path).modify)});
    std::vector<std::size_t> width(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c + 1 < row.size(); ++c)
            line += row[c] + std::string(width[c] - row[c].size() + 2, ' ');
        line += row.back();
        std::printf("%s\n", line.c_str());
    }
}

void print_blocks(DepotHandle& depot, const std::vector<DepotEntryInfo>& entries, bool human) {
    int n = 0;
    for (const DepotEntryInfo& e : entries) {
        const FileTimes data = times_of(e.location);
        const FileTimes toc = times_of(e.toc_path);
        std::string text = catalog(142, {number(static_cast<uint64_t>(++n))});
        text += catalog(143, {e.id});
        text += catalog(144, {e.version});
        text += bytes_received(e, human);
        text += catalog(146, {e.location});
        text += catalog(147) + time_text(data.change) + "\n";
        text += catalog(148) + time_text(data.modify) + "\n";
        text += catalog(149) + time_text(data.birth ? data.birth : data.change) + "\n";
        text += catalog(150) + time_text(data.access) + "\n";
        text += catalog(151) + time_text(toc.modify) + "\n";
        text += catalog(154, {std::to_string(e.reference_count)});
        text += catalog(155, {listed_status(depot, e)});
        std::fputs(text.c_str(), stdout);
    }
}

// A time for JSON: ISO 8601 in UTC ("2026-12-25T18:04:31Z"), or null.
json json_time(const std::optional<struct statx_timestamp>& when) {
    if (!when) return nullptr;
    const auto seconds = static_cast<time_t>(when->tv_sec);
    struct tm utc {};
    char text[32];
    if (::gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return nullptr;
    return text;
}
void print_json(const json& value) {
    std::printf("%s\n", value.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

// The segments as JSON: everything the block form shows, sizes in bytes.
void print_json_list(DepotHandle& depot, const std::vector<DepotEntryInfo>& entries) {
    json list = json::array();
    for (const DepotEntryInfo& e : entries) {
        const FileTimes data = times_of(e.location);
        const auto expected = expected_size(e);
        const auto share = percent_received(e);
        list.push_back({{"id", e.id},
                        {"version", e.version},
                        {"state", status_text(e.state)},
                        {"reader_gone", e.in_use() && depot.reader_gone(e.id, e.version)},
                        {"bytes", e.size},
                        {"expected_bytes", expected ? json(*expected) : json(nullptr)},
                        {"percent", share ? json(*share) : json(nullptr)},
                        {"location", e.location},
                        {"reference_count", e.reference_count},
                        {"file_changed", json_time(data.change)},
                        {"file_modified", json_time(data.modify)},
                        {"created", json_time(data.birth ? data.birth : data.change)},
                        {"accessed", json_time(data.access)},
                        {"description_modified", json_time(times_of(e.toc_path).modify)}});
    }
    print_json({{"depot", fs::absolute(depot.directory()).lexically_normal().string()}, {"segments", list}});
}

int list(DepotHandle& depot, const std::optional<SegmentName>& only, const View& view) {
    const auto entries = segments(depot, only);
    if (view.json) print_json_list(depot, entries);
    else if (view.blocks) print_blocks(depot, entries, view.human);
    else print_table(depot, entries, view.human);
    return 0;
}

// A line "... = N (KB)" of the description; with -H the size as du -h gives
// it, which carries its own unit.
std::string sized_line(int key, uint64_t kilobytes, bool human) {
    if (!human) return catalog(key, {number(kilobytes)});
    std::string text = catalog(key, {cli::human_size(kilobytes * 1024)});
    const auto unit = text.rfind(" (KB)");
    if (unit != std::string::npos) text.erase(unit, 5);
    return text;
}

// Temporary storage: the data of pending segments; permanent: that of
// complete and taken ones (only files inside the depot directory count).
// Free space: what the budget leaves, or without a budget what the file
// system holding the depot has free.
int describe(DepotHandle& depot, const View& view) {
    const fs::path directory = fs::absolute(depot.directory()).lexically_normal();
    uint64_t temporary = 0;
    uint64_t permanent = 0;
    for (const DepotEntryInfo& e : depot.entries()) {
        const fs::path location = fs::absolute(e.location).lexically_normal();
        if (location.parent_path() != directory) continue;
        (e.pending() ? temporary : permanent) += ConvertDataSize(e.size);
    }
    const uint64_t total = temporary + permanent;
    uint64_t free_kb = 0;
    if (depot.capacity() != 0) {
        free_kb = depot.capacity() > total ? depot.capacity() - total : 0;
    } else {
        struct statvfs fsinfo {};
        if (::statvfs(directory.c_str(), &fsinfo) != 0)
            throw Failure{system_error("cannot measure " + directory.string(), errno)};
        free_kb = static_cast<uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize / 1024;
    }
    if (view.json) {
        print_json({{"location", directory.string()},
                    {"budget_kb", depot.capacity()},
                    {"temporary_kb", temporary},
                    {"permanent_kb", permanent},
                    {"total_kb", total},
                    {"free_kb", free_kb}});
        return 0;
    }
    std::string text = catalog(159, {directory.string()});
    text += sized_line(160, depot.capacity(), view.human);
    text += sized_line(161, temporary, view.human);
    text += sized_line(162, permanent, view.human);
    text += sized_line(163, total, view.human);
    text += sized_line(164, free_kb, view.human);
    std::fputs(text.c_str(), stdout);
    return 0;
}

// delete: a complete segment loses its files whatever its registrations;
// one being written (pending) or read (in use) is refused. A segment in use
// whose reader is gone counts as complete, as it does for the depot.
int remove_segment(DepotHandle& depot, const SegmentName& name) {
    const auto entry = depot.find(name.id, name.version);
    if (!entry) throw catalog_failure(158, {name.text()});
    if (entry->pending()) throw catalog_failure(156, {name.text()});
    if (entry->in_use() && !depot.reader_gone(name.id, name.version)) throw catalog_failure(157, {name.text()});
    depot.remove(name.id, name.version, true);
    std::printf("deleted %s\n", name.text().c_str());
    return 0;
}

DepotEntryInfo find(DepotHandle& depot, const SegmentName& name) {
    auto entry = depot.find(name.id, name.version);
    if (!entry) throw catalog_failure(170, {name.text()});
    return std::move(*entry);
}

int get(DepotHandle& depot, const SegmentName& name, const fs::path& out_path) {
    const DepotEntryInfo entry = find(depot, name);
    if (!entry.complete()) throw Failure{name.text() + " is not complete (" + status_text(entry.state) + ")"};
    DataFile file = depot.open_read(name.id, name.version);
    Fd out(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const uint64_t total = copy_data(file.fd(), out.get(), out_path.string());
    out.close(out_path);
    std::printf("%s version %s: %s to %s\n", name.id.c_str(), name.version.c_str(), cli::counted(total, "byte").c_str(),
                out_path.c_str());
    return 0;
}

int release(DepotHandle& depot, const SegmentName& name) {
    // A pending segment has no registration to give back: its loader is
    // still writing it (or died, and the next load takes it over).
    if (find(depot, name).pending())
        throw Failure{name.text() + " is still being loaded: it has no registration to release"};
    depot.unregister(name.id, name.version, false);
    std::printf("released %s version %s\n", name.id.c_str(), name.version.c_str());
    return 0;
}

// The checksum recorded with a segment: the "checksum" of the properties
// block its writer stored (load: the description pack wrote; fanout2-recv:
// its record), when that is one of 32 octets.
std::optional<Digest> recorded_digest(const DepotEntryInfo& entry) {
    if (entry.properties.empty()) return std::nullopt;
    try {
        const PropertyList description = PropertyList::decode(entry.properties);
        return fanout2::expected_digest(fanout2::SegmentRef(description.get()));
    } catch (const fanout2::CatalogError&) {  // a block of another writer
        return std::nullopt;
    }
}

// Why a complete segment's data is not what its checksum says, or "" when
// it is. The data file is opened as the depot opens it: a regular file,
// never through a link.
std::string data_fault(const DepotEntryInfo& entry, const Digest& expected) {
    PalFile* raw = nullptr;
    const PalError opened = PalFileOpen(&raw, entry.location.c_str(), PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
    DataFile file(raw);  // closes also the record of a failed open
    Digest digest{};
    const PalError e = opened.code != PAL_SUCCESS ? opened : fanout2_checksum_pal_file(&raw, digest.data());
    if (e.code != PAL_SUCCESS)
        return "its data file " + entry.location + " cannot be read (" + fanout2::render(e) + ")";
    if (digest != expected) return "its data file " + entry.location + " does not match its checksum";
    return {};
}

// verify: the complete segments (state complete or in use), all or those
// named, against the checksums recorded with them. One line for each that
// fails (a named segment that is missing or not complete fails too), then
// a summary; status 1 when any failed.
int verify(DepotHandle& depot, const std::vector<SegmentName>& names) {
    std::vector<DepotEntryInfo> all = segments(depot, std::nullopt);
    int failed = 0, checked = 0, unchecked = 0;
    auto fail = [&](const std::string& name, const std::string& why) {
        std::printf("%s: %s\n", name.c_str(), why.c_str());
        ++failed;
    };
    auto is = [](const SegmentName& name, const DepotEntryInfo& e) {
        return e.id == name.id && e.version == name.version;
    };
    for (const SegmentName& name : names)
        if (std::none_of(all.begin(), all.end(), [&](const DepotEntryInfo& e) { return is(name, e); }))
            fail(name.text(), "not in the depot");
    for (const DepotEntryInfo& e : all) {
        const SegmentName name{e.id, e.version};
        const bool named = std::any_of(names.begin(), names.end(), [&](const SegmentName& n) { return is(n, e); });
        if (!names.empty() && !named) continue;
        if (e.pending()) {
            if (named) fail(name.text(), "not complete (pending)");
            continue;
        }
        const std::optional<Digest> expected = recorded_digest(e);
        if (!expected) {
            ++unchecked;
            continue;
        }
        ++checked;
        if (const std::string why = data_fault(e, *expected); !why.empty()) fail(name.text(), why);
    }
    std::printf("verify: %d checked, %d without a checksum, %d failed\n", checked, unchecked, failed);
    return failed == 0 ? 0 : 1;
}

int purge(DepotHandle& depot, const char* option) {
    if (option == nullptr) depot.purge(false);
    else if (std::strcmp(option, "--force") == 0) depot.purge(true);
    else depot.purge_expired();
    std::printf("purged\n");
    return 0;
}

// The library never destroys its semaphores: they belong to the working
// directory. When a working directory is retired, this removes them with
// their lock files, but only a set that no process holds or waits on: a
// lock file's key takes 16 bits of its inode number, so another directory's
// lock file may have the same key, and its set is in use while its
// processes run. A set that is kept keeps its lock file too (a new file
// would give another key, and two sets for one directory). The lock file is
// locked as the library does while it makes or attaches a set, so no
// process of this directory attaches meanwhile.
int remove_locks() {
    int kept = 0;
    for (const char* name : {"depot.lk", "entry.lk", "enum.lk"}) {
        struct stat st {};
        if (::lstat(name, &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            std::printf("kept %s: not a regular file\n", name);
            ++kept;
            continue;
        }
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            if (fd >= 0) ::close(fd);
            std::printf("kept %s: %s\n", name, std::strerror(errno));
            ++kept;
            continue;
        }
        const key_t key = ::ftok(name, 1);
        const int id = key == -1 ? -1 : ::semget(key, 1, 0);
        bool removed = false;
        if (id < 0) {
            std::printf("%s has no semaphore set\n", name);
            removed = true;
        } else {
            const int value = ::semctl(id, 0, GETVAL);
            const int waiting = ::semctl(id, 0, GETNCNT) + ::semctl(id, 0, GETZCNT);
            if (value == 1 && waiting == 0 && ::semctl(id, 0, IPC_RMID) == 0) {
                std::printf("removed the semaphore set %d (key 0x%08x) of %s\n", id, static_cast<unsigned>(key), name);
                removed = true;
            } else {
                std::printf("kept the semaphore set %d (key 0x%08x) of %s: %s\n", id, static_cast<unsigned>(key), name,
                            value == 1 && waiting == 0 ? std::strerror(errno) : "a process holds it or waits on it");
            }
        }
        if (removed) {
            if (::unlink(name) == 0) std::printf("removed %s\n", name);
            else std::printf("kept %s: %s\n", name, std::strerror(errno));
        } else {
            ++kept;
        }
        ::close(fd);
    }
    return kept == 0 ? 0 : 1;
}

// The depot handle. Commands that store segments make a missing depot
// directory (one level, as the library does); the others refuse it, so that
// a mistyped -d creates nothing. (Made here, a directory that another
// loader makes at the same moment is no failure.)
DepotHandle open_depot(const std::string& directory, uint32_t budget, bool create) {
    const std::string path = directory.empty() ? "depot" : directory;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (!create) throw Failure{"there is no depot directory " + path + " (-d names it)"};
        const PalError made = PalDirCreateDirectory(path.c_str());
        if (made.code != PAL_SUCCESS && !fs::is_directory(path, ec))  // another loader may have made it
            throw fanout2::DepotError("cannot make the depot directory " + path, made);
    }
    return DepotHandle(directory, budget);
}

uint32_t parse_number(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > UINT32_MAX)
        throw usage_error(std::string(what) + " must be a number, not " + text);
    return static_cast<uint32_t>(value);
}

// One call of the command: the options before the command, and the
// command's own arguments. Each command checks its arguments before it
// enters the working directory or opens the depot, so that a call that
// fails on its arguments leaves nothing behind.
struct CommandShape;
struct Call {
    fs::path origin;             // where the command was started: paths given are read from there
    std::string directory;       // -d, made absolute; empty: "depot" in the working directory
    uint32_t budget = 0;         // -b
    const char* work = nullptr;  // -w
    const CommandShape* shape = nullptr;
    std::vector<std::string> args;

    fs::path path(std::size_t i) const { return origin / args[i]; }
    Failure wrong() const;
    void enter() const {
        if (work != nullptr && ::chdir(work) != 0)
            throw Failure{system_error(std::string("cannot use the working directory ") + work + " (-w)", errno)};
    }
    DepotHandle depot(bool create) const {
        enter();
        fanout2::init();
        return open_depot(directory, budget, create);
    }
};

// The arguments each command takes, for the line of a wrong call, and the
// function that runs it.
struct CommandShape {
    const char* name;
    std::size_t min_args, max_args;
    const char* usage;
    int (*run)(const Call&);
};

Failure Call::wrong() const {
    return usage_error("wrong arguments for " + std::string(shape->name) + ", usage: " + shape->usage);
}

// The options of list and describe (-l for list only), and list's one name.
View view_of(const Call& call, bool blocks_allowed, std::optional<SegmentName>* name) {
    View view;
    for (const std::string& arg : call.args) {
        if (arg == "-l" && blocks_allowed && !view.blocks) view.blocks = true;
        else if (arg == "-H" && !view.human) view.human = true;
        else if (arg == "--json" && !view.json) view.json = true;
        else if (name != nullptr && !arg.empty() && arg[0] != '-' && !*name) *name = parse_segment_name(arg);
        else throw call.wrong();
    }
    return view;
}

int run_describe(const Call& call) {
    const View view = view_of(call, false, nullptr);
    DepotHandle depot = call.depot(false);
    return describe(depot, view);
}

int run_list(const Call& call) {
    std::optional<SegmentName> name;
    const View view = view_of(call, true, &name);
    DepotHandle depot = call.depot(false);
    return list(depot, name, view);
}

int run_add(const Call& call) {
    const SegmentName name = parse_segment_name(call.args[0]);
    check_readable(call.path(1));
    DepotHandle depot = call.depot(true);
    return add(depot, name, call.path(1));
}

int run_delete(const Call& call) {
    const SegmentName name = parse_segment_name(call.args[0]);
    DepotHandle depot = call.depot(false);
    return remove_segment(depot, name);
}

int run_purge(const Call& call) {
    const std::string option = call.args.empty() ? "" : call.args[0];
    if (!option.empty() && option != "--expired" && option != "--force")
        throw usage_error("unknown purge option " + option);
    DepotHandle depot = call.depot(false);
    return purge(depot, option.empty() ? nullptr : option.c_str());
}

int run_pack(const Call& call) {
    call.enter();
    return pack(call.path(0), call.path(1), call.args.size() == 3 ? call.args[2] : "1");
}

int run_load(const Call& call) {
    // A deadline given as one ("@TIME", which may have passed already) or
    // as a lifetime from now.
    uint32_t deadline = 0;
    if (call.args.size() == 2) {
        const std::string& when = call.args[1];
        deadline = when[0] == '@' ? parse_number(when.c_str() + 1, "the deadline")
                                  : deadline_after(parse_number(when.c_str(), "the lifetime"));
    }
    const std::vector<Described> described = described_segments(call.path(0));
    DepotHandle depot = call.depot(true);
    return load(depot, described, deadline);
}

int run_get(const Call& call) {
    DepotHandle depot = call.depot(false);
    return get(depot, SegmentName{call.args[0], call.args[1]}, call.path(2));
}

int run_release(const Call& call) {
    DepotHandle depot = call.depot(false);
    return release(depot, SegmentName{call.args[0], call.args[1]});
}

int run_verify(const Call& call) {
    std::vector<SegmentName> named;
    for (const std::string& arg : call.args) named.push_back(parse_segment_name(arg));
    DepotHandle depot = call.depot(false);
    return verify(depot, named);
}

int run_remove_locks(const Call& call) {
    call.enter();
    return remove_locks();
}

int run_help(const Call&) {
    std::fputs(kUsage, stdout);
    return 0;
}

constexpr CommandShape kCommands[] = {
    {"describe", 0, 2, "describe [-H] [--json]", run_describe},
    {"list", 0, 4, "list [ID^VERSION] [-l] [-H] [--json]", run_list},
    {"add", 2, 2, "add ID^VERSION FILE", run_add},
    {"delete", 1, 1, "delete ID^VERSION", run_delete},
    {"purge", 0, 1, "purge [--expired|--force]", run_purge},
    {"pack", 2, 3, "pack SOURCE DIST [VERSION]", run_pack},
    {"load", 1, 2, "load DIST [LIFETIME|@TIME]", run_load},
    {"get", 3, 3, "get ID VERSION FILE", run_get},
    {"release", 2, 2, "release ID VERSION", run_release},
    {"verify", 0, SIZE_MAX, "verify [ID^VERSION...]", run_verify},
    {"remove-locks", 0, 0, "remove-locks", run_remove_locks},
    {"help", 0, 0, "help", run_help},
};

// The options before the command, then the command with its arguments.
int run(int argc, char** argv) {
    Call call;
    call.origin = fs::current_path();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") return run_help(call);
        if (option == "--version") {
            cli::print_version(kName);
            return 0;
        }
        if (option != "-d" && option != "-b" && option != "-w") throw usage_error("unknown option " + option);
        if (i + 1 == argc) throw usage_error(option + " needs a value");
        const char* value = argv[++i];
        if (option == "-d") call.directory = (call.origin / value).string();
        else if (option == "-b") call.budget = parse_number(value, "the budget (-b)");
        else call.work = value;
    }
    if (i == argc) throw usage_error("no command given");
    const std::string command = argv[i];
    call.args.assign(argv + i + 1, argv + argc);
    const auto* shape = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const CommandShape& c) { return command == c.name; });
    if (shape == std::end(kCommands)) throw usage_error("unknown command " + command);
    call.shape = shape;
    if (call.args.size() < shape->min_args || call.args.size() > shape->max_args) throw call.wrong();
    return shape->run(call);
}

void print_error(std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
}

// With the library's log kept quiet, its lines about the lock files (a
// wait that lasts or gives up, a lock or a depot refused, and what to do)
// still reach standard error: only they say which lock file or working
// directory is at stake.
void lock_lines_to_standard_error(int level, const char* line, void*) {
    if (level <= 1 && line != nullptr && std::strstr(line, "lock file") != nullptr) print_error(line);
}

}  // namespace

int main(int argc, char** argv) {
    // The library logs to standard error unless told otherwise; this
    // command keeps standard error for its own one-line errors.
    const char* level = std::getenv("UKO_LOG_LEVEL");
    if (std::getenv("UKO_LOG_FILE") == nullptr && (level == nullptr || *level == '\0')) {
        ::setenv("UKO_LOG_LEVEL", "-1", 1);
        uko_log_set_capture(lock_lines_to_standard_error, nullptr);
    }
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        print_error(f.line);
        return f.status;
    } catch (const fs::filesystem_error& e) {
        print_error(cli::failure_line(e));
    } catch (const std::exception& e) {  // CatalogError, DepotError
        print_error(e.what());
    }
    return 1;
}
