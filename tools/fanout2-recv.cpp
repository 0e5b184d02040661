// fanout2-recv: a receiving endpoint method, written on the library's C++
// interface (fanout2/fanout2.hpp).
//
// Given a distribution identifier, its table of contents and a place for the
// data (the endpoint depot, or a target directory), it works in three steps:
//
// 1. Plan: what each segment needs, from the table and from what lies where
//    the data goes. Only what this tool itself wrote there for this
//    distribution counts (its records, below): a segment is complete there,
//    or is received from this tool's own checkpoint, or from its start.
// 2. Receive: a network stream is opened and handed the table with those
//    checkpoints (the gateway sends only the rest), and each segment's
//    blocks are written, its record kept up to date.
// 3. Finish: a segment the gateway ended at exactly its size is completed
//    (the depot's completion, or the record saying so), but only when its
//    data matches the table's checksum: every octet is hashed as it is
//    written (a resumed segment's earlier octets are read back once). A
//    segment that does not match is discarded and received once more from
//    its start, on a new stream after the others; a second mismatch fails
//    the run. The run ends with the upload of a result and the close of the
//    stream.
//
// An interrupted run is resumed by running it again. When every segment is
// complete in the depot already, the stream is served from there.
//
// Records. Beside every segment it writes, the tool keeps what it knows it
// wrote: distribution, segment, version, size, the octets flushed to the disk
// and the boot of the system they were written in. In a target directory it
// is the file ".fanout2-recv/<id>" (written atomically); in the depot it is
// the entry's properties block (saved with its TOC file).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fanout2/fanout2.hpp>
#include <nlohmann/json.hpp>
#include <uko/channel.h>
#include <uko/log.h>

#include "cli.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fanout2::DataFile;
using fanout2::DepotError;
using fanout2::PropertyList;
using fanout2::Stream;
using fanout2::cli::Asked;
using fanout2::cli::BadArgs;

// Exit codes.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadArgs = 2;
constexpr int kCancelled = 3;
constexpr int kPaused = 4;
// A segment's data did not match its checksum (never an exit status).
constexpr int kMismatch = -1;

constexpr char kName[] = "fanout2-recv";

constexpr char kUsage[] =
    "usage: fanout2-recv DIST-ID (--toc FILE | --from-dir DIR [--segment-version V])\n"
    "                    (--depot DIR | --target DIR) [options]\n"
    "  --toc FILE        the table of contents: a property-list file (improved form) whose\n"
    "                    \"j_toc\" holds one property list per segment (\"id\", \"version\", \"size\",\n"
    "                    \"checksum\": a segment is completed only when its data has that SHA-256)\n"
    "  --from-dir DIR    the table built from a directory: one segment per regular file\n"
    "                    (id = file name); --save-toc FILE saves it\n"
    "  --segment-version V\n"
    "                    the version of those segments (default \"1\"; was --version)\n"
    "  --depot DIR       receive into the endpoint depot DIR (the stream's own depot lookup\n"
    "                    uses \"depot_dir\" of the configuration, else UKO_DATDIR/depot)\n"
    "  --target DIR      receive into DIR, one file per segment (records in DIR/.fanout2-recv)\n"
    "  --lifetime S      seconds a depot segment is kept before it may be purged (default 86400)\n"
    "  --upload FILE     send FILE back to the gateway after the distribution\n"
    "  --upload-offset N send it from octet N\n"
    "  --mobile          keep the distribution's status file (mobile endpoint)\n"
    "  -q, --quiet       no progress\n"
    "  --json            the result as one JSON object on standard output\n"
    "  -h, --help        this text\n"
    "  --version         the tool's and the library's version\n"
    "The gateway is the UKO_GATEWAY setting. The result goes to standard output;\n"
    "progress, notes, the library's log lines (unless UKO_LOG_FILE is set) and\n"
    "errors go to standard error. On a terminal one progress line is redrawn in\n"
    "the terminal's width; otherwise a plain progress line is printed each second.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments, 3 cancelled, 4 paused.\n";

struct Failure {
    std::string text;
};
// A table of contents that cannot describe a distribution (exit status 2).
struct BadTable {
    std::string text;
};

struct Args {
    std::string dist_id, toc_file, from_dir, version = "1", save_toc, depot, target, upload;
    int32_t upload_offset = 0;
    uint32_t lifetime = 86400;
    bool mobile = false;
    bool quiet = false;
    bool json = false;
};

Args parse(int argc, char** argv, Asked& asked) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw BadArgs{o + " needs a value"};
            return argv[++i];
        };
        auto number = [&](long long hi) -> long long {
            std::string v = value();
            char* end = nullptr;
            long long n = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > hi) throw BadArgs{o + ": not a number: " + v};
            return n;
        };
        asked = fanout2::cli::asked_by(o, argc);
        if (asked != Asked::run) return a;
        if (o == "--toc") a.toc_file = value();
        else if (o == "--from-dir") a.from_dir = value();
        else if (o == "--segment-version") a.version = value();
        else if (o == "--save-toc") a.save_toc = value();
        else if (o == "--depot") a.depot = value();
        else if (o == "--target") a.target = value();
        else if (o == "--lifetime") a.lifetime = static_cast<uint32_t>(number(UINT32_MAX / 2));
        else if (o == "--upload") a.upload = value();
        else if (o == "--upload-offset") a.upload_offset = static_cast<int32_t>(number(INT32_MAX));
        else if (o == "--mobile") a.mobile = true;
        else if (o == "-q" || o == "--quiet") a.quiet = true;
        else if (o == "--json") a.json = true;
        else if (!o.empty() && o[0] == '-') throw BadArgs{"unknown option: " + o};
        else if (a.dist_id.empty()) a.dist_id = o;
        else throw BadArgs{"one distribution identifier only: " + o};
    }
    if (a.dist_id.empty()) throw BadArgs{"a distribution identifier is required"};
    if (a.toc_file.empty() == a.from_dir.empty()) throw BadArgs{"give either --toc or --from-dir"};
    if (a.depot.empty() == a.target.empty()) throw BadArgs{"give either --depot or --target"};
    return a;
}

// ---- standard error: notes and progress ---------------------------------

// Everything but the result goes to standard error: notes, errors, the
// library's log lines and the progress. On a terminal the progress is one
// line, redrawn in the terminal's width (a note clears it and it is drawn
// again below); elsewhere it is a plain line each second. -q: no progress.
class Console {
public:
    static Console& get() {
        static Console console;
        return console;
    }

    void quiet(bool q) { quiet_ = q; }
    // A line of its own: a note, an error, a log line.
    void say(const std::string& line) {
        if (drawn_) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "%s\n", line.c_str());
        if (drawn_) draw(nullptr);
        std::fflush(stderr);
    }
    void error(const std::string& text) { say(std::string(kName) + ": " + text); }

    // ---- progress ----
    void start(int64_t total, int64_t done) {
        total_ = total;
        done_ = done;
        started_ = false;
    }
    void segment(const std::string& id) { current_ = id; }
    void add(int64_t n) {
        const auto now = Clock::now();
        if (!started_) {
            // The rate is measured from the first block on: the time to
            // connect and hand the table over is no part of it.
            started_ = true;
            first_ = now;
            first_done_ = done_ + n;
        }
        done_ += n;
        if (now - last_ >= (tty_ ? kRedraw : kLinePeriod)) {
            last_ = now;
            show(nullptr);
        }
    }
    void segment_done() {
        if (quiet_) return;
        if (tty_) show(nullptr);
        else std::fprintf(stderr, "segment %s done\n", current_.c_str());
        std::fflush(stderr);
    }
    // The last line, with how the reading ended ("done", "paused", ...) in
    // place of the time left.
    void finish(const char* outcome) {
        show(outcome);
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
        std::fflush(stderr);
    }

    // The progress line in `width` columns: the share done, the octets done
    // and in all, the rate, the time left (or the outcome) and the segment.
    // Less goes in where less room is: the segment's name is shortened, then
    // the rate, the sizes and the share are left out, in that order.
    std::string line(const char* outcome, std::size_t width) const {
        const double secs = started_ ? std::chrono::duration<double>(Clock::now() - first_).count() : 0;
        const double rate = secs > 0 ? static_cast<double>(done_ - first_done_) / secs : 0;
        std::string rate_text, when;
        // A rate, and so an estimate, once there is a second of data to
        // base it on; the last line gives the rate of however long it took.
        if (rate > 0 && (secs >= kEstimateAfter || outcome != nullptr))
            rate_text = fanout2::cli::binary_size(static_cast<uint64_t>(rate)) + "/s";
        if (outcome != nullptr) when = outcome;
        else if (!rate_text.empty()) when = clock_text(static_cast<double>(total_ - done_) / rate) + " left";
        const int64_t share = total_ > 0 ? done_ * 100 / total_ : 100;
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share));
        const std::string sizes = fanout2::cli::binary_size(static_cast<uint64_t>(done_)) + " of " +
                                  fanout2::cli::binary_size(static_cast<uint64_t>(total_));
        // From the richest layout to the poorest, the first in which the
        // name keeps at least kShortestName characters (or all of its own).
        const std::vector<std::vector<std::string>> layouts = {{percent, sizes, rate_text, when},
                                                               {percent, sizes, when},
                                                               {percent, when},
                                                               {when}};
        const std::size_t wanted = std::min(current_.size(), kShortestName);
        for (std::size_t i = 0; i < layouts.size(); ++i) {
            std::string fixed;
            for (const std::string& field : layouts[i])
                if (!field.empty()) fixed += field + "  ";
            if (fixed.size() + wanted <= width || i + 1 == layouts.size())
                return cut(fixed + shortened(current_, width > fixed.size() ? width - fixed.size() : 0), width);
        }
        return {};
    }

private:
    static constexpr auto kRedraw = std::chrono::milliseconds(100);
    static constexpr auto kLinePeriod = std::chrono::seconds(1);
    static constexpr double kEstimateAfter = 1.0;  // seconds of data
    static constexpr std::size_t kShortestName = 12;

    Console() : tty_(::isatty(STDERR_FILENO) == 1) {}

    void show(const char* outcome) {
        if (quiet_) return;
        if (tty_) {
            std::fprintf(stderr, "\r\033[K%s", line(outcome, columns() - 1).c_str());
            drawn_ = true;
        } else {
            std::fprintf(stderr, "progress: %s\n", line(outcome, SIZE_MAX).c_str());
        }
        std::fflush(stderr);
    }
    void draw(const char* outcome) { std::fputs(line(outcome, columns() - 1).c_str(), stderr); }

    // The terminal's width: its size, else COLUMNS, else 80. One column
    // stays free, so that a line never wraps.
    static std::size_t columns() {
        struct winsize size {};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
        const char* text = std::getenv("COLUMNS");
        const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return n > 1 && n < 10000 ? static_cast<std::size_t>(n) : 80;
    }
    // "h:mm:ss", rounded up.
    static std::string clock_text(double seconds) {
        const auto s = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
        char text[32];
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
        return text;
    }
    static std::string shortened(const std::string& name, std::size_t room) {
        if (name.size() <= room) return name;
        if (room <= 3) return name.substr(0, room);
        return name.substr(0, room - 3) + "...";
    }
    static std::string cut(std::string text, std::size_t width) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text.size() > width) text.resize(width);
        return text;
    }

    bool tty_;
    bool quiet_ = false;
    bool drawn_ = false;  // a progress line is on the terminal, without its line feed
    int64_t total_ = 0, done_ = 0, first_done_ = 0;
    bool started_ = false;
    std::string current_;
    Clock::time_point first_{}, last_{};
};

// ---- the library's log -----------------------------------------------

// Without UKO_LOG_FILE the library's log lines would go to standard error
// on their own, through the progress line and whether they matter to the
// run or not. The tool takes them instead and tells them as its own lines,
// at the level UKO_LOG_LEVEL asks for, except the endpoint depot lookup's
// when the run does not rely on it (a run into a target directory, or one
// that is not to be served from the depot: its lookup stops at the first
// segment not there, which is no news). With UKO_LOG_FILE set, every line
// goes to the file as the library writes it.
bool depot_lookup_matters = false;
int shown_log_level = 1;

bool depot_lookup_line(std::string_view line) {
    return line == "fanout: Unable to locate UKO config file." ||
           line == "fanout: Local depot directory is not configured." ||
           line.starts_with("fanout: Unable to find entry for segment ");
}

void tell_log_line(int level, const char* line, void*) {
    if (level > shown_log_level || (!depot_lookup_matters && depot_lookup_line(line))) return;
    Console::get().error(line);
}

void take_library_log() {
    const char* file = std::getenv("UKO_LOG_FILE");
    if (file != nullptr && *file != '\0') return;
    // The library's own reading of UKO_LOG_LEVEL: a number, else 1.
    const char* level = std::getenv("UKO_LOG_LEVEL");
    char* end = nullptr;
    const long n = level != nullptr && *level != '\0' ? std::strtol(level, &end, 10) : 1;
    shown_log_level = end == nullptr || *end == '\0' ? static_cast<int>(std::clamp(n, -1L, 1000L)) : 1;
    ::setenv("UKO_LOG_LEVEL", "-1", 1);  // the library writes none itself
    uko_log_reconfigure();
    uko_log_set_capture(tell_log_line, nullptr);
}

// ---- the table of contents ---------------------------------------------

struct Segment {
    std::string id, version;
    int32_t size = 0;
    // The table's "checksum", carried whatever its length; one of 32
    // octets is the SHA-256 of the segment's data (digest()).
    std::vector<uint8_t> checksum{};

    std::optional<fanout2::Digest> digest() const {
        if (checksum.size() != FANOUT2_CHECKSUM_SIZE) return std::nullopt;
        fanout2::Digest d{};
        std::copy(checksum.begin(), checksum.end(), d.begin());
        return d;
    }
};
using Table = std::vector<Segment>;

Table table_from_dir(const Args& a) {
    const auto cannot = [&](const std::string& what, const std::error_code& ec) {
        return Failure{"cannot read " + what + " (--from-dir): " + ec.message()};
    };
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(a.from_dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code kind; it->is_regular_file(kind) && !it->is_symlink(kind)) files.push_back(it->path());
    if (ec) throw cannot("the directory " + a.from_dir, ec);
    std::sort(files.begin(), files.end());
    Table table;
    for (const auto& p : files) {
        const auto size = fs::file_size(p, ec);
        if (ec) throw cannot(p.string(), ec);
        if (size > INT32_MAX) throw Failure{p.string() + " is larger than a segment can be (2 GiB - 1 octets)"};
        table.push_back(Segment{p.filename().string(), a.version, static_cast<int32_t>(size)});
    }
    return table;
}

// The table of a property-list file. Sizes and offsets must be those of a
// segment, and a segment is listed once. An "offset" is only checked: the
// checkpoints are what this tool wrote itself.
Table table_from_file(const std::string& path) {
    const auto toc = PropertyList::load(path).get<fanout2::TableOfContents>(JOB_TOC_KEY);
    Table table;
    std::set<std::pair<std::string, std::string>> listed;
    for (const fanout2::SegmentRef entry : toc) {
        const std::span<const uint8_t> checksum = entry.checksum();
        Segment s{std::string(entry.id()), std::string(entry.version()), entry.size(),
                  std::vector<uint8_t>(checksum.begin(), checksum.end())};
        const auto bad = [&](const std::string& what) { return BadTable{"segment " + s.id + ": " + what}; };
        const int32_t offset = entry.offset();
        if (s.size < 0) throw bad("a size of " + std::to_string(s.size) + " octets");
        if (offset < 0) throw bad("an offset of " + std::to_string(offset) + " octets");
        if (offset > s.size)
            throw bad("an offset of " + std::to_string(offset) + " octets, past its size of " + std::to_string(s.size));
        if (!listed.emplace(s.id, s.version).second)
            throw BadTable{"segment " + s.id + " version " + s.version + " is listed twice"};
        table.push_back(std::move(s));
    }
    return table;
}

// The table as the stream takes it: each segment with the octets kept of
// it (the gateway sends from there).
fanout2::TableOfContents handed_over(const Table& table, const std::vector<int32_t>& kept) {
    fanout2::TableOfContents toc;
    for (std::size_t i = 0; i < table.size(); ++i) {
        fanout2::SegmentRef entry = toc.add(table[i].id, table[i].version, table[i].size);
        entry.properties().put(SEGMENT_OFFSET_KEY, kept[i]);
        if (!table[i].checksum.empty())
            entry.properties().put(SEGMENT_CHECKSUM_KEY, std::span<const uint8_t>(table[i].checksum));
    }
    return toc;
}

void save_table(const Table& table, const std::string& path) {
    PropertyList file;
    file.put(JOB_TOC_KEY, handed_over(table, std::vector<int32_t>(table.size(), 0)));
    file.save(path);
}

// ---- what this tool wrote: records ---------------------------------------

// The boot of the system this process runs in, or "" when it cannot be told.
const std::string& this_boot() {
    static const std::string boot = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string id;
        std::getline(in, id);
        return id;
    }();
    return boot;
}

constexpr const char* kDistributionKey = "distribution";
constexpr const char* kFlushedKey = "flushed";
constexpr const char* kBootKey = "boot";
constexpr const char* kFileKey = "file";
constexpr const char* kCompleteKey = "complete";

// What this tool knows it wrote for one segment, kept beside the data.
struct Record {
    std::string distribution, id, version;
    int32_t size = 0;
    int32_t flushed = 0;    // octets written and flushed to the disk
    std::string boot;       // the boot of the system they were written in
    std::string file;       // target directory: the data file ("device:inode")
    bool complete = false;  // target directory: the segment ended at its size, its checksum matched
    // The table's checksum the data is held to ("checksum", as in a segment
    // description: fanout2-depot verify reads it from a depot entry).
    std::vector<uint8_t> checksum{};

    std::vector<uint8_t> encode() const {
        PropertyList list;
        list.put(kDistributionKey, distribution);
        list.put(SEGMENT_ID_KEY, id);
        list.put(SEGMENT_VERSION_KEY, version);
        list.put(SEGMENT_SIZE_KEY, size);
        list.put(kFlushedKey, flushed);
        list.put(kBootKey, boot);
        list.put(kFileKey, file);
        list.put(kCompleteKey, complete);
        if (!checksum.empty()) list.put(SEGMENT_CHECKSUM_KEY, std::span<const uint8_t>(checksum));
        return list.encode();
    }
    // Nothing when the bytes are not a record.
    static std::optional<Record> decode(std::span<const uint8_t> bytes) {
        try {
            const PropertyList list = PropertyList::decode(bytes);
            return Record{list.get<std::string>(kDistributionKey),
                          list.get<std::string>(SEGMENT_ID_KEY),
                          list.get<std::string>(SEGMENT_VERSION_KEY),
                          list.get<int32_t>(SEGMENT_SIZE_KEY),
                          list.get<int32_t>(kFlushedKey),
                          list.get<std::string>(kBootKey, ""),
                          list.get<std::string>(kFileKey, ""),
                          list.get<bool>(kCompleteKey, false),
                          list.get<std::vector<uint8_t>>(SEGMENT_CHECKSUM_KEY, {})};
        } catch (const fanout2::CatalogError&) {
            return std::nullopt;
        }
    }

    bool describes(const std::string& dist, const Segment& s) const {
        return distribution == dist && id == s.id && version == s.version && size == s.size && checksum == s.checksum;
    }
    // The octets of the data file, now `on_disk` long, that this tool wrote
    // for the segment; nothing when the file is no longer what it wrote.
    // While the system has not restarted since, every octet written counts
    // (a killed process loses none); after a restart, those flushed.
    std::optional<int32_t> kept(int64_t on_disk) const {
        if (on_disk < flushed || on_disk > size) return std::nullopt;
        if (!boot.empty() && boot == this_boot()) return static_cast<int32_t>(on_disk);
        return flushed;
    }
};

// ---- where the data goes -------------------------------------------------

// What one segment needs, as the plan found it.
struct Need {
    bool complete = false;  // complete where the data goes: nothing to receive
    int32_t from = 0;       // the octets kept: the gateway sends the rest
    std::string note;       // why what lies there is received again, or ""
};

Need again(const std::string& why) { return Need{false, 0, why + ": received again"}; }

// A destination: the target directory or the endpoint depot. It plans each
// segment from what lies there, and writes one segment at a time from
// begin() to finish() (or keep() or discard()), recording as it goes.
class Destination {
public:
    explicit Destination(std::string distribution) : distribution_(std::move(distribution)) {}
    virtual ~Destination() = default;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // What the segment needs, from what lies there and this tool's record.
    virtual Need plan(const Segment& s) = 0;

    // Opens the segment's data at `from`, as the plan gave it (0: written
    // anew, whatever lay there), and records that.
    void begin(const Segment& s, int32_t from) {
        current_ = &s;
        file_ = open(s, from);
        save(from);
    }
    // Adds the `from` octets the data file holds already (a resumed
    // segment's) to `hash`: read back once, from the start.
    void hash_kept(fanout2::SegmentHash& hash, int32_t from) {
        if (from == 0) return;
        file_.seek(0);
        if (hash.add_file(file_, static_cast<uint64_t>(from)) != static_cast<uint64_t>(from))
            throw Failure{"segment " + current_->id + ": its data file no longer holds its first " +
                          std::to_string(from) + " octets"};
        file_.seek(from);
    }
    void write(const fanout2::Block& block) { file_.write(block.data(), block.size()); }
    // Once a second what was written is flushed and recorded: a restart
    // after a system crash resumes there.
    void checkpoint(int32_t at) {
        if (Clock::now() - saved_ >= kCheckpointInterval) save(at);
    }
    // The reading stopped at `at` (cancelled, paused, failed): what was
    // written stays, recorded. A failure is told, not thrown.
    void keep(int32_t at) noexcept {
        told([&] {
            save(at);
            file_.close();
        });
    }
    // The segment ran past its size, or its data is not what its checksum
    // says: none of it is kept.
    void discard() noexcept {
        told([&] {
            file_.resize(0);
            save(0);
            file_.close();
        });
    }
    // The segment ended at its size: flushed, closed and completed.
    void finish() {
        file_.flush();
        file_.close();
        complete(*current_);
    }

protected:
    Record record_of(const Segment& s, int32_t flushed) const {
        return Record{distribution_, s.id, s.version, s.size, flushed, this_boot(), {}, false, s.checksum};
    }
    virtual DataFile open(const Segment& s, int32_t from) = 0;
    virtual void record(const Segment& s, int32_t flushed) = 0;
    virtual void complete(const Segment& s) = 0;

    const std::string distribution_;

private:
    static constexpr auto kCheckpointInterval = std::chrono::seconds(1);

    // The record vouches for `at` octets, so they reach the disk first. The
    // record itself is not flushed: one lost in a crash of the system, or
    // left empty, only makes the segment be received again.
    void save(int32_t at) {
        if (at > 0) file_.flush();
        record(*current_, at);
        saved_ = Clock::now();
    }
    template <class Step>
    void told(Step step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            Console::get().error("segment " + current_->id + ": " + e.what());
        }
    }

    DataFile file_;
    const Segment* current_ = nullptr;
    Clock::time_point saved_{};
};

// The target directory: one file per segment, named by its identifier, and
// this tool's records in ".fanout2-recv".
class TargetDirectory final : public Destination {
public:
    TargetDirectory(const Args& a, const Table& table)
        : Destination(a.dist_id), dir_(a.target), records_(a.target + "/" + kRecordsName) {
        std::set<std::string> names;
        for (const Segment& s : table) {
            if (!fanout2::is_file_name(s.id) || s.id == kRecordsName)
                throw Failure{"segment id \"" + s.id + "\" cannot be a file name"};
            if (!names.insert(s.id).second) throw Failure{"two segments would be the file " + data_path(s)};
        }
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) throw Failure{"cannot make the target directory " + dir_ + ": " + ec.message()};
        fs::create_directory(records_, ec);
        if (fs::symlink_status(records_).type() != fs::file_type::directory)
            throw Failure{records_ + " is not a directory"};
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0644 & ~mask;
    }

    Need plan(const Segment& s) override {
        const std::string path = data_path(s);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            throw Failure{path + ": " + std::strerror(errno)};
        }
        if (!S_ISREG(st.st_mode)) return again(path + " is not a regular file");
        const auto record = load_record(s);
        if (!record || !record->describes(distribution_, s) || record->file != identity(st))
            return again(path + " was not received for " + distribution_ + " by this tool");
        if (record->complete && st.st_size == s.size) return Need{true, s.size, {}};
        const auto kept = record->complete ? std::nullopt : record->kept(st.st_size);
        if (!kept) return again(path + " has changed since this tool wrote it");
        return Need{false, *kept, {}};
    }

private:
    static constexpr const char* kRecordsName = ".fanout2-recv";
    // A record is a short property list: anything longer is not one.
    static constexpr std::size_t kRecordLimit = std::size_t{64} * 1024;

    std::string data_path(const Segment& s) const { return dir_ + "/" + s.id; }
    std::string record_path(const Segment& s) const { return records_ + "/" + s.id; }
    static std::string identity(const struct stat& st) {
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    std::optional<Record> load_record(const Segment& s) const {
        try {
            DataFile file = DataFile::open(record_path(s), PAL_OPEN_READ | PAL_OPEN_REGULAR_ONLY);
            std::vector<uint8_t> bytes(kRecordLimit + 1);
            std::size_t got = 0;
            for (std::size_t n = 1; n > 0 && got < bytes.size(); got += n)
                n = file.read(&bytes[got], bytes.size() - got);
            if (got > kRecordLimit) return std::nullopt;
            bytes.resize(got);
            return Record::decode(bytes);
        } catch (const DepotError&) {  // none, or none that can be read
            return std::nullopt;
        }
    }

    DataFile open(const Segment& s, int32_t from) override {
        const std::string path = data_path(s);
        DataFile file;
        if (from > 0) {
            // This tool's own part, resumed: what lies past the checkpoint goes.
            file = DataFile::open(path, PAL_OPEN_READ_WRITE | PAL_OPEN_REGULAR_ONLY);
            file.resize(from);
            file.seek(from);
        } else {
            // A new regular file, whatever lay there (a link is removed, never
            // written through).
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw Failure{"cannot replace " + path + ": " + std::strerror(errno)};
            file = DataFile::open(path,
                                  PAL_OPEN_READ_WRITE | PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE | PAL_OPEN_REGULAR_ONLY);
            if (::fchmod(file.fd(), mode_) != 0) throw Failure{path + ": " + std::strerror(errno)};
        }
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) throw Failure{path + ": " + std::strerror(errno)};
        identity_ = identity(st);
        return file;
    }
    void record(const Segment& s, int32_t flushed) override { save_record(s, flushed, false); }
    void complete(const Segment& s) override { save_record(s, s.size, true); }
    void save_record(const Segment& s, int32_t flushed, bool complete) {
        Record r = record_of(s, flushed);
        r.file = identity_;
        r.complete = complete;
        fanout2::replace_file(record_path(s), r.encode());
    }

    const std::string dir_, records_;
    mode_t mode_ = 0644;
    std::string identity_;  // of the data file being written
};

// The endpoint depot: a segment is complete when the depot says so and its
// data file is a usable copy; this tool's record of a pending segment is the
// entry's properties block.
class EndpointDepot final : public Destination {
public:
    explicit EndpointDepot(const Args& a)
        : Destination(a.dist_id), dir_(a.depot), lifetime_(a.lifetime), depot_(open_depot(a.depot)) {
        // The depot makes its directory one level deep at most.
        std::error_code ec;
        if (!fs::is_directory(dir_, ec))
            throw Failure{"there is no depot directory " + dir_ + " and it cannot be made"};
    }

    Need plan(const Segment& s) override {
        const auto entry = depot_.find(s.id, s.version);
        if (!entry) return {};
        if (!entry->pending()) {
            // Complete, or in use by a reader: used only as a usable copy.
            const fanout2::LocalCopy copy = fanout2::check_local_copy(entry->location, s.size, s.digest());
            if (copy == fanout2::LocalCopy::usable) return Need{true, s.size, {}};
            std::string what = fanout2::describe(copy);
            if (copy == fanout2::LocalCopy::wrong_size) what = "it is not " + std::to_string(s.size) + " octets long";
            throw Failure{"segment " + s.id + ": the depot's copy " + entry->location + " is not usable: " + what +
                          " (fanout2-depot delete " + s.id + "^" + s.version + " removes it)"};
        }
        std::error_code ec;
        const auto on_disk = static_cast<int64_t>(fs::file_size(entry->location, ec));
        const auto record = Record::decode(entry->properties);
        if (!record || !record->describes(distribution_, s)) {
            if (ec || on_disk == 0) return {};  // nothing of it there
            return again("the depot's pending copy was not received for " + distribution_ + " by this tool");
        }
        const auto kept = ec ? std::nullopt : record->kept(on_disk);
        if (!kept) return again("the depot's pending copy has changed since this tool wrote it");
        return Need{false, *kept, {}};
    }

    // Registers this receiver's use of a complete segment.
    void register_use(const Segment& s) {
        const auto entry = depot_.add(s.id, s.version);
        if (!entry || !entry->complete()) throw Failure{"cannot register " + s.id};
        depot_.complete(s.id, s.version, deadline());
    }

private:
    static fanout2::DepotHandle open_depot(const std::string& dir) {
        try {
            return fanout2::DepotHandle(dir);
        } catch (const DepotError& e) {
            throw Failure{"cannot open the depot " + dir + ": " + e.what()};
        }
    }
    uint32_t deadline() const { return static_cast<uint32_t>(std::time(nullptr)) + lifetime_; }

    DataFile open(const Segment& s, int32_t from) override {
        const std::string name = s.id + "^" + s.version;
        if (from > 0 || written_.count(name) != 0) {
            // This tool's own part, resumed (or written again from its start
            // after a mismatch): what lies past the checkpoint goes. A segment
            // completed since the plan is never written.
            const auto entry = depot_.find(s.id, s.version);
            if (!entry || !entry->pending())
                throw Failure{"segment " + s.id + " was completed or removed by another process meanwhile"};
            DataFile file = depot_.open_write(s.id, s.version, from == 0);
            file.resize(from);
            file.seek(from);
            return file;
        }
        // A new segment, or a pending one whose writer is gone, taken over
        // (and emptied) by the addition.
        const auto entry = depot_.add(s.id, s.version);
        if (!entry) throw Failure{"segment " + s.id + " is being written or read by another process"};
        if (!entry->pending()) throw Failure{"segment " + s.id + " was completed by another process meanwhile"};
        written_.insert(name);  // its writer's mark is this handle's from now on
        return depot_.open_write(s.id, s.version, true);
    }
    void record(const Segment& s, int32_t flushed) override {
        depot_.set_properties(s.id, s.version, record_of(s, flushed).encode());
    }
    void complete(const Segment& s) override {
        depot_.measure(s.id, s.version);
        depot_.complete(s.id, s.version, deadline());
    }

    const std::string dir_;
    const uint32_t lifetime_;
    fanout2::DepotHandle depot_;
    std::set<std::string> written_;  // "id^version" of the segments this handle added
};

// What each segment needs. A segment is complete only once the gateway
// ended it at exactly its size, so a checkpoint stays below the size: a
// segment whose octets are all there but that was never completed gets its
// last octet and its end again.
std::vector<Need> plan(const Table& table, Destination& destination) {
    std::vector<Need> needs;
    for (const Segment& s : table) {
        Need need = destination.plan(s);
        if (!need.complete && s.size > 0) need.from = std::min(need.from, s.size - 1);
        if (!need.note.empty()) Console::get().say("segment " + s.id + ": " + need.note);
        needs.push_back(std::move(need));
    }
    return needs;
}

// ---- what the run did: the report ---------------------------------------

// What became of one segment in this run.
struct SegmentReport {
    std::string outcome = "not received";  // received, complete, cancelled, paused, failed, not received
                                           // ("mismatch" until a second pass receives it again)
    std::string source;                    // where its octets came from in this run ("" for none)
    int32_t from = 0;                      // the octet the run received it from
    int64_t octets = 0;                    // octets received in this run
    bool verified = false;                 // its data was held to the table's checksum
};

// What the run did, for --json: one object on standard output at the end.
struct Report {
    std::string outcome = "failed";  // done, failed, cancelled, paused, bad table
    int exit_status = kFailed;
    std::string error;
    Table table;
    std::vector<SegmentReport> segments;
    std::string upload_outcome;  // uploaded, failed, or "" when none was asked for
    std::string status_file;

    nlohmann::ordered_json json(const Args& a) const {
        nlohmann::ordered_json out;
        out["distribution"] = a.dist_id;
        out[a.target.empty() ? "depot" : "target"] = a.target.empty() ? a.depot : a.target;
        out["outcome"] = outcome;
        out["exit_status"] = exit_status;
        if (!error.empty()) out["error"] = error;
        out["segments"] = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Segment& s = table[i];
            const SegmentReport& r = segments[i];
            nlohmann::ordered_json segment;
            segment["id"] = s.id;
            segment["version"] = s.version;
            segment["size"] = s.size;
            segment["outcome"] = r.outcome;
            segment["octets"] = r.octets;
            segment["from"] = r.from;
            segment["source"] = r.source.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.source);
            segment["checksum_verified"] = r.verified;
            out["segments"].push_back(std::move(segment));
        }
        if (!a.upload.empty()) {
            out["upload"] = {{"file", a.upload},
                             {"offset", a.upload_offset},
                             {"outcome", upload_outcome.empty() ? "not sent" : upload_outcome}};
        }
        if (!status_file.empty()) out["status_file"] = status_file;
        return out;
    }
};

// Where a stream of this type takes its data from.
const char* source_of(int32_t type) {
    switch (type) {
    case STREAM_LOCAL_DEPOT: return "endpoint depot";
    case STREAM_LOCAL_CD: return "CD";
    case STREAM_LOCAL_REMOTE_DIRS:
    case STREAM_LOCAL_REMOTE_DIRS_CD: return "listed directories";
    case STREAM_LOCAL_EP_DIR: return "key directory";
    case STREAM_FILES: return "files";
    default: return "gateway";
    }
}

// ---- receiving -----------------------------------------------------------

// A message on one line: a raised message's text ends with blank lines.
std::string one_line(const char* text) {
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "<what> failed: <the channel's reason> (<code>)", and what to do about it.
std::string channel_failure(const std::string& what, int32_t code) {
    std::string reason = uko_channel_strerror(code);
    std::string hint;
    const std::string gateway = setting("UKO_GATEWAY");
    switch (code) {
    case -1:  // refused before the gateway: without one set, that is why
        if (gateway.empty()) {
            reason = "no gateway is set";
            hint = "set UKO_GATEWAY to the gateway's Unix socket path or host:port";
        } else {
            hint = "the library's log says why";
        }
        break;
    case UKO_CHANNEL_ECONNECT: hint = "is a gateway listening on " + gateway + " (UKO_GATEWAY)?"; break;
    case UKO_CHANNEL_ECLOSED:
    case UKO_CHANNEL_EIO: hint = "running fanout2-recv again resumes from what was received"; break;
    case UKO_CHANNEL_ETIMEOUT:
        hint = "UKO_GATEWAY_TIMEOUT sets the wait in milliseconds; running fanout2-recv again resumes";
        break;
    case UKO_CHANNEL_EREFUSED: hint = "the gateway's log says why"; break;
    default: break;
    }
    return what + " failed: " + reason + " (" + std::to_string(code) + ")" + (hint.empty() ? "" : "; " + hint);
}

// The segments this run finished where the data goes, and those of them
// whose data was held to a checksum.
struct Finished {
    int segments = 0;
    int verified = 0;
};

// Receives one segment's blocks, from `from` to its end, into
// `destination`, and finishes it there; `source` says where the stream
// reads from. Without a destination (a segment served by the endpoint
// depot, which the stream held to its checksum) the blocks are only
// counted. The stream ends a segment only at exactly its size, and when the
// table gives its checksum it is finished only when every octet (those kept
// from before read back first) hashes to it: one that ends short keeps what
// it received, one that runs long or does not match keeps nothing. Returns
// kDone, kMismatch, kCancelled or kPaused; a failure throws Failure, its
// line the run's error.
int receive_segment(const Stream::Blocks& blocks, const Segment& s, int32_t from, const char* source,
                    Destination* destination, SegmentReport& report, Finished& finished) {
    Console& console = Console::get();
    console.segment(s.id);
    report.from = from;
    report.source = source;
    const auto interrupted = [&](const char* outcome, int code, const std::string& message) {
        report.outcome = outcome;
        console.finish(outcome);
        console.say(message);
        return code;
    };
    // A failure ends the run: its line is the run's error.
    const auto failed = [&](const std::string& message) -> int {
        report.outcome = "failed";
        console.finish("failed");
        throw Failure{message};
    };
    int64_t at = from;
    bool finishing = false;
    std::optional<fanout2::SegmentHash> hash;
    try {
        if (destination != nullptr) {
            destination->begin(s, from);
            if (const auto expected = s.digest()) {
                hash.emplace(*expected);
                destination->hash_kept(*hash, from);
            }
        }
        for (const fanout2::Block& block : blocks) {
            if (destination != nullptr) destination->write(block);
            if (hash) hash->add(block);
            at += static_cast<int64_t>(block.size());
            report.octets = at - from;
            console.add(static_cast<int64_t>(block.size()));
            if (destination != nullptr) destination->checkpoint(static_cast<int32_t>(at));
        }
        // The segment ended at its size: completed only when its data is
        // what the table's checksum says.
        if (hash && !hash->matches()) {
            destination->discard();
            report.outcome = "mismatch";
            console.say("segment " + s.id + ": its data does not match the table's checksum; discarded");
            return kMismatch;
        }
        finishing = true;
        if (destination != nullptr) {
            destination->finish();
            ++finished.segments;
            if (hash) ++finished.verified;
        }
        report.verified = hash.has_value();
    } catch (const fanout2::Interrupted& e) {
        if (destination != nullptr) destination->keep(static_cast<int32_t>(at));
        const char* outcome = e.cancelled() ? "cancelled" : "paused";
        return interrupted(outcome, e.cancelled() ? kCancelled : kPaused,
                           std::string(outcome) + " by the gateway in segment " + s.id);
    } catch (const fanout2::StreamError& e) {
        if (destination != nullptr) {
            if (e.ended_short()) destination->keep(static_cast<int32_t>(at));
            else destination->discard();
        }
        if (!e.ended_short()) report.octets = 0;
        return failed(std::string(e.what()) +
                      (e.ended_short() ? "; running fanout2-recv again resumes there" : "; none of it is kept"));
    } catch (const fanout2::ChannelError& e) {
        if (destination != nullptr) destination->keep(static_cast<int32_t>(at));
        return failed(channel_failure("receiving segment " + s.id, e.result()));
    } catch (const DepotError& e) {
        failed("segment " + s.id + ": " + (finishing ? "cannot complete it: " : "") + e.what());
    }
    report.outcome = "received";
    console.segment_done();
    return kDone;
}

// Closes a stream whose run ends early or by a throw: a failed close (the
// close record of a status file, say) is told, never thrown from here.
void close_after_failure(Stream& stream) noexcept {
    try {
        stream.close();
    } catch (const std::exception& e) {
        Console::get().error("closing the stream: " + one_line(e.what()));
    }
}

// A failure of the stream outside a segment's blocks (moving on to the next
// segment, or reading the stream's end), from within its catch: a cancel or
// a pause there ends the run with its exit status; anything else ends the
// progress line and throws, a channel failure in words.
int read_failure() {
    Console& console = Console::get();
    try {
        throw;
    } catch (const fanout2::Interrupted& e) {
        const char* outcome = e.cancelled() ? "cancelled" : "paused";
        console.finish(outcome);
        console.say(std::string(outcome) + " by the gateway");
        return e.cancelled() ? kCancelled : kPaused;
    } catch (const fanout2::ChannelError& e) {
        console.finish("failed");
        throw Failure{channel_failure("reading the stream", e.result())};
    } catch (...) {
        console.finish("failed");
        throw;
    }
}

// Receives once more, from their start, the segments whose data did not
// match their checksums, on a stream of their own (the first one has ended):
// its table gives every other segment as complete, so the gateway sends only
// these. A second mismatch fails the run.
int receive_again(const Args& a, const Table& table, const std::vector<std::size_t>& again, Destination& destination,
                  Finished& finished, Report& report) {
    Console& console = Console::get();
    std::vector<int32_t> kept;
    int64_t total = 0, left = 0;
    for (const Segment& s : table) {
        kept.push_back(s.size);
        total += s.size;
    }
    for (const std::size_t i : again) {
        kept[i] = 0;
        left += table[i].size;
    }
    Stream stream(fanout2::OwnedStreamKey::network(a.dist_id, a.mobile));
    int code = kDone;
    try {
        stream.hand_over(handed_over(table, kept));
        console.start(total, total - left);
        try {
            for (auto& incoming : stream.segments()) {
                const std::size_t i = incoming.index();
                if (std::find(again.begin(), again.end(), i) == again.end()) continue;  // an empty one, received
                const Segment& s = table[i];
                console.say("segment " + s.id + ": received again from its start");
                code = receive_segment(incoming.blocks, s, 0, source_of(stream.type()), &destination,
                                       report.segments[i], finished);
                if (code == kMismatch) {
                    report.segments[i].outcome = "failed";
                    console.finish("failed");
                    throw Failure{"segment " + s.id +
                                  ": its data does not match the table's checksum a second time; nothing of it is "
                                  "kept"};
                }
                if (code != kDone) break;
            }
        } catch (const fanout2::Error&) {  // between segments, or the stream's end did not come
            code = read_failure();
        }
        if (code == kDone) console.finish("done");
    } catch (...) {
        close_after_failure(stream);
        throw;
    }
    if (code != kDone) {
        close_after_failure(stream);
        return code;
    }
    stream.close();
    return kDone;
}

// Everything between the opening of the stream and its close.
int run_stream(Stream& stream, const Args& a, const Table& table, const std::vector<Need>& needs,
               Destination& destination, Report& report) {
    Console& console = Console::get();
    // Every segment is complete in the depot: the stream is served from
    // there, and this receiver registers its use (the stream gives its own
    // back at close).
    auto* depot = dynamic_cast<EndpointDepot*>(&destination);
    const bool from_depot = depot != nullptr && !table.empty() &&
                            std::all_of(needs.begin(), needs.end(), [](const Need& n) { return n.complete; });
    int64_t total = 0, done = 0;
    std::vector<int32_t> kept;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Segment& s = table[i];
        total += s.size;
        if (needs[i].complete) report.segments[i].outcome = "complete";
        if (from_depot) {
            depot->register_use(s);
            kept.push_back(0);  // read again from the depot's files
            continue;
        }
        kept.push_back(needs[i].complete ? s.size : needs[i].from);
        if (!needs[i].complete && needs[i].from > 0)
            console.say("segment " + s.id + ": resuming at " + std::to_string(needs[i].from) + " of " +
                        std::to_string(s.size) + " octets");
        done += kept.back();
    }
    // The stream's own lookup of the endpoint depot matters to this run
    // only when it is to serve the stream: its log lines are told then.
    depot_lookup_matters = from_depot;
    stream.hand_over(handed_over(table, kept));
    depot_lookup_matters = false;
    if (stream.type() == STREAM_LOCAL_DEPOT) console.say("served from the endpoint depot: the gateway sends nothing");
    // Complete in the depot, but the stream's own lookup did not take it
    // (another depot configured, an entry busy): nothing needs receiving.
    const bool nothing_to_read = from_depot && stream.type() != STREAM_LOCAL_DEPOT;
    if (nothing_to_read) console.say("every segment is complete in " + a.depot + " already");

    Finished finished;
    std::vector<std::size_t> again;  // the segments whose data did not match their checksums
    if (!nothing_to_read) {
        console.start(total, done);
        try {
            // The segments the stream sends, in table order; after the last
            // one the range reads the stream's end.
            for (auto& incoming : stream.segments()) {
                const std::size_t i = incoming.index();
                if (needs[i].complete && !from_depot) continue;  // an empty segment complete there
                const int code = receive_segment(incoming.blocks, table[i], kept[i], source_of(stream.type()),
                                                 from_depot ? nullptr : &destination, report.segments[i], finished);
                if (code == kMismatch) again.push_back(i);
                else if (code != kDone) return code;
                if (from_depot) report.segments[i].outcome = "complete";
            }
        } catch (const fanout2::Error&) {  // between segments, or the stream's end did not come
            if (const int code = read_failure(); code != kDone) return code;
        }
        console.finish(again.empty() ? "done" : "some to receive again");
    }
    if (!again.empty()) {
        if (const int code = receive_again(a, table, again, destination, finished, report); code != kDone) return code;
    }
    if (!a.json) {
        std::printf("received %s: %s, %s\n", a.dist_id.c_str(), fanout2::cli::counted(table.size(), "segment").c_str(),
                    fanout2::cli::counted(static_cast<uint64_t>(total), "octet").c_str());
        // Told when the table has checksums to verify.
        if (finished.segments > 0 &&
            std::any_of(table.begin(), table.end(), [](const Segment& s) { return s.digest(); }))
            std::printf("checksums verified: %d of the %s received\n", finished.verified,
                        fanout2::cli::counted(static_cast<uint64_t>(finished.segments), "segment").c_str());
    }
    if (!a.upload.empty()) {
        std::fflush(stdout);
        try {
            stream.send_file(a.upload, a.upload_offset);
        } catch (const fanout2::ChannelError& e) {
            report.upload_outcome = "failed";
            throw Failure{channel_failure("the upload of " + a.upload, e.result())};
        }
        report.upload_outcome = "uploaded";
        if (!a.json) std::printf("uploaded %s\n", a.upload.c_str());
    }
    const ::NetStream* raw = stream.get();
    if (a.mobile && raw->mstat != nullptr && raw->mstat->file_name != nullptr) {
        report.status_file = raw->mstat->file_name;
        if (!a.json) std::printf("status file: %s\n", raw->mstat->file_name);
    }
    std::fflush(stdout);
    return kDone;
}

int receive(const Args& a, Report& report) {
    fanout2::init();
    const Table table = !a.toc_file.empty() ? table_from_file(a.toc_file) : table_from_dir(a);
    report.table = table;
    report.segments.assign(table.size(), SegmentReport{});
    if (!a.save_toc.empty()) save_table(table, a.save_toc);
    std::unique_ptr<Destination> destination;
    if (!a.target.empty()) destination = std::make_unique<TargetDirectory>(a, table);
    else destination = std::make_unique<EndpointDepot>(a);
    const std::vector<Need> needs = plan(table, *destination);

    const auto key = fanout2::OwnedStreamKey::network(a.dist_id, a.mobile);
    std::optional<Stream> stream;
    try {
        stream.emplace(key);
    } catch (const fanout2::ArgumentError&) {
        throw Failure{"cannot open a stream for " + a.dist_id};
    }
    int code = kFailed;
    try {
        code = run_stream(*stream, a, table, needs, *destination, report);
    } catch (...) {
        close_after_failure(*stream);
        throw;
    }
    if (code != kDone) {
        close_after_failure(*stream);  // what was received stays, with its record
        return code;
    }
    stream->close();  // a failed close fails the run
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    Asked asked = Asked::run;
    Args a;
    try {
        a = parse(argc, argv, asked);
    } catch (const BadArgs& e) {
        std::fprintf(stderr, "fanout2-recv: %s (fanout2-recv -h shows the usage)\n", e.text.c_str());
        return kBadArgs;
    }
    if (fanout2::cli::answer(asked, kUsage, kName)) return kDone;
    Console::get().quiet(a.quiet);
    take_library_log();
    Report report;
    try {
        report.exit_status = receive(a, report);
    } catch (const BadTable& e) {
        report.error = "bad table of contents: " + e.text;
        report.exit_status = kBadArgs;
    } catch (const Failure& f) {
        report.error = f.text;
    } catch (const fanout2::CatalogError& e) {
        report.error = one_line(e.what());
    } catch (const fs::filesystem_error& e) {
        report.error = fanout2::cli::failure_line(e);
    } catch (const std::exception& e) {
        report.error = e.what();
    }
    if (!report.error.empty()) {
        Console::get().error(report.error);
        if (report.exit_status == kDone) report.exit_status = kFailed;
    }
    static constexpr const char* kOutcomes[] = {"done", "failed", "bad table", "cancelled", "paused"};
    report.outcome = kOutcomes[report.exit_status];
    if (a.json)
        std::printf("%s\n", report.json(a).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return report.exit_status;
}
