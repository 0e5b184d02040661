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
//    (the depot's completion, or the record saying so); the run ends with
//    the upload of a result and the close of the stream.
//
// An interrupted run is resumed by running it again. When every segment is
// complete in the depot already, the stream is served from there.
//
// Records. Beside every segment it writes, the tool keeps what it knows it
// wrote: distribution, segment, version, size, the octets flushed to the disk
// and the boot of the system they were written in. In a target directory it
// is the file ".fanout2-recv/<id>" (written atomically); in the depot it is
// the entry's properties block (saved with its TOC file).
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
#include <utility>
#include <vector>

#include <fanout2/fanout2.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fanout2::DataFile;
using fanout2::DepotError;
using fanout2::PropertyList;
using fanout2::Stream;

// Exit codes.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadArgs = 2;
constexpr int kCancelled = 3;
constexpr int kPaused = 4;

constexpr char kUsage[] =
    "usage: fanout2-recv DIST-ID (--toc FILE | --from-dir DIR [--version V])\n"
    "                    (--depot DIR | --target DIR) [options]\n"
    "  --toc FILE        the table of contents: a property-list file (improved form) whose\n"
    "                    \"j_toc\" holds one property list per segment (\"id\", \"version\", \"size\")\n"
    "  --from-dir DIR    the table built from a directory: one segment per regular file\n"
    "                    (id = file name, version V, default \"1\"); --save-toc FILE saves it\n"
    "  --depot DIR       receive into the endpoint depot DIR (the stream's own depot lookup\n"
    "                    uses \"depot_dir\" of the configuration, else UKO_DATDIR/depot)\n"
    "  --target DIR      receive into DIR, one file per segment (records in DIR/.fanout2-recv)\n"
    "  --lifetime S      seconds a depot segment is kept before it may be purged (default 86400)\n"
    "  --upload FILE     send FILE back to the gateway after the distribution\n"
    "  --upload-offset N send it from octet N\n"
    "  --mobile          keep the distribution's status file (mobile endpoint)\n"
    "  -h, --help        this text\n"
    "The gateway is the UKO_GATEWAY setting. On a terminal one progress line is\n"
    "redrawn; otherwise plain progress lines are printed.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments, 3 cancelled, 4 paused.\n";

struct Failure {
    std::string text;
};
struct BadArgs {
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
};

Args parse(int argc, char** argv, bool& help) {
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
        if (o == "-h" || o == "--help") {
            help = true;
            return a;
        } else if (o == "--toc") a.toc_file = value();
        else if (o == "--from-dir") a.from_dir = value();
        else if (o == "--version") a.version = value();
        else if (o == "--save-toc") a.save_toc = value();
        else if (o == "--depot") a.depot = value();
        else if (o == "--target") a.target = value();
        else if (o == "--lifetime") a.lifetime = static_cast<uint32_t>(number(UINT32_MAX / 2));
        else if (o == "--upload") a.upload = value();
        else if (o == "--upload-offset") a.upload_offset = static_cast<int32_t>(number(INT32_MAX));
        else if (o == "--mobile") a.mobile = true;
        else if (!o.empty() && o[0] == '-') throw BadArgs{"unknown option: " + o};
        else if (a.dist_id.empty()) a.dist_id = o;
        else throw BadArgs{"one distribution identifier only: " + o};
    }
    if (a.dist_id.empty()) throw BadArgs{"a distribution identifier is required"};
    if (a.toc_file.empty() == a.from_dir.empty()) throw BadArgs{"give either --toc or --from-dir"};
    if (a.depot.empty() == a.target.empty()) throw BadArgs{"give either --depot or --target"};
    return a;
}

// ---- the table of contents ---------------------------------------------

struct Segment {
    std::string id, version;
    int32_t size = 0;
};
using Table = std::vector<Segment>;

Table table_from_dir(const Args& a) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(a.from_dir))
        if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Table table;
    for (const auto& p : files) {
        auto size = fs::file_size(p);
        if (size > INT32_MAX) throw Failure{p.string() + " is larger than a segment can be"};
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
        Segment s{std::string(entry.id()), std::string(entry.version()), entry.size()};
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
        fanout2::SegmentRef entry = toc.add(table[i].id, table[i].version);
        entry.properties().put(SEGMENT_SIZE_KEY, table[i].size);
        entry.properties().put(SEGMENT_OFFSET_KEY, kept[i]);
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
    bool complete = false;  // target directory: the segment ended at its size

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
        return list.encode();
    }
    // Nothing when the bytes are not a record.
    static std::optional<Record> decode(std::span<const uint8_t> bytes) {
        try {
            const PropertyList list = PropertyList::decode(bytes);
            return Record{list.get<std::string>(kDistributionKey), list.get<std::string>(SEGMENT_ID_KEY),
                          list.get<std::string>(SEGMENT_VERSION_KEY), list.get<int32_t>(SEGMENT_SIZE_KEY),
                          list.get<int32_t>(kFlushedKey),         list.get<std::string>(kBootKey, ""),
                          list.get<std::string>(kFileKey, ""),    list.get<bool>(kCompleteKey, false)};
        } catch (const fanout2::CatalogError&) {
            return std::nullopt;
        }
    }

    bool describes(const std::string& dist, const Segment& s) const {
        return distribution == dist && id == s.id && version == s.version && size == s.size;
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
    // The segment ran past its size: none of it is kept.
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
        return Record{distribution_, s.id, s.version, s.size, flushed, this_boot(), {}, false};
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
            std::fprintf(stderr, "fanout2-recv: segment %s: %s\n", current_->id.c_str(), e.what());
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
        fs::create_directories(dir_);
        std::error_code ec;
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
            for (std::size_t n = 1; n > 0 && got < bytes.size(); got += n) n = file.read(&bytes[got], bytes.size() - got);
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
            file = DataFile::open(path, PAL_OPEN_READ_WRITE | PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE |
                                            PAL_OPEN_REGULAR_ONLY);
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
        if (!fs::is_directory(dir_, ec)) throw Failure{"there is no depot directory " + dir_ + " and it cannot be made"};
    }

    Need plan(const Segment& s) override {
        const auto entry = depot_.find(s.id, s.version);
        if (!entry) return {};
        if (!entry->pending()) {
            // Complete, or in use by a reader: used only as a usable copy.
            const fanout2::LocalCopy copy = fanout2::check_local_copy(entry->location, s.size);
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
        if (from > 0) {
            // This tool's own part, resumed: what lies past the checkpoint
            // goes. A segment completed since the plan is never written.
            const auto entry = depot_.find(s.id, s.version);
            if (!entry || !entry->pending())
                throw Failure{"segment " + s.id + " was completed or removed by another process meanwhile"};
            DataFile file = depot_.open_write(s.id, s.version);
            file.resize(from);
            file.seek(from);
            return file;
        }
        // A new segment, or a pending one whose writer is gone, taken over
        // (and emptied) by the addition.
        const auto entry = depot_.add(s.id, s.version);
        if (!entry) throw Failure{"segment " + s.id + " is being written or read by another process"};
        if (!entry->pending()) throw Failure{"segment " + s.id + " was completed by another process meanwhile"};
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
        if (!need.note.empty()) std::printf("segment %s: %s\n", s.id.c_str(), need.note.c_str());
        needs.push_back(std::move(need));
    }
    return needs;
}

// ---- progress ---------------------------------------------------------

class Progress {
public:
    Progress(int64_t total, int64_t done) : total_(total), done_(done), start_done_(done), tty_(::isatty(1) == 1) {}

    void segment(const std::string& id) { current_ = id; }
    void add(int64_t n) {
        done_ += n;
        auto now = Clock::now();
        if (now - last_ >= std::chrono::milliseconds(tty_ ? 100 : 1000)) {
            last_ = now;
            draw(nullptr);
        }
    }
    void segment_done() {
        if (tty_) draw(nullptr);
        else std::printf("segment %s done\n", current_.c_str());
        std::fflush(stdout);
    }
    // The last line, with how the reading ended ("done", "paused", ...) in
    // place of the time left.
    void finish(const char* outcome) {
        draw(outcome);
        if (tty_) std::printf("\n");
        std::fflush(stdout);
    }

private:
    // `outcome`: NULL while the reading goes on.
    void draw(const char* outcome) {
        double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        double rate = secs > 0 ? static_cast<double>(done_ - start_done_) / secs : 0;
        double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
        char line[256];
        std::snprintf(line, sizeof line, "%" PRId64 " of %" PRId64 " octets  %.1f MiB/s  %s  %s", done_, total_,
                      rate / (1024 * 1024),
                      outcome ? outcome : (std::to_string(std::lround(left)) + " s left").c_str(),
                      current_.c_str());
        if (tty_)
            std::printf("\r\033[K%s", line);
        else
            std::printf("progress: %s\n", line);
        std::fflush(stdout);
    }

    int64_t total_, done_, start_done_;
    bool tty_;
    std::string current_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
};

// ---- receiving -----------------------------------------------------------

// A message on one line: a raised message's text ends with blank lines.
std::string one_line(const char* text) {
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// Receives one segment from `from` to its end into `destination`, and
// finishes it there. Without a destination (a segment served by the
// endpoint depot) the blocks are only counted. A segment is finished only
// with exactly its octets: one that ends short keeps what it received, one
// that runs long keeps nothing. Returns kDone or how the reading ended.
int receive_segment(Stream& stream, const Segment& s, int32_t from, Destination* destination, Progress& progress) {
    progress.segment(s.id);
    const auto failed = [&](const std::string& message) {
        progress.finish("failed");
        std::fprintf(stderr, "fanout2-recv: %s\n", message.c_str());
        return kFailed;
    };
    int64_t at = from;
    bool finishing = false;
    try {
        if (destination != nullptr) destination->begin(s, from);
        if (from < s.size) {  // an empty segment has no blocks
            for (const fanout2::Block& block : stream.blocks()) {
                if (static_cast<int64_t>(block.size()) > s.size - at) {
                    if (destination != nullptr) destination->discard();
                    return failed("segment " + s.id + ": more data than its " + std::to_string(s.size) + " octets");
                }
                if (destination != nullptr) destination->write(block);
                at += static_cast<int64_t>(block.size());
                progress.add(static_cast<int64_t>(block.size()));
                if (destination != nullptr) destination->checkpoint(static_cast<int32_t>(at));
            }
        }
        const auto interruption = stream.interruption();
        if (interruption != Stream::Interruption::none || at != s.size) {
            if (destination != nullptr) destination->keep(static_cast<int32_t>(at));
            if (interruption == Stream::Interruption::cancelled) {
                progress.finish("cancelled");
                std::printf("cancelled by the gateway in segment %s\n", s.id.c_str());
                return kCancelled;
            }
            if (interruption == Stream::Interruption::paused) {
                progress.finish("paused");
                std::printf("paused by the gateway in segment %s\n", s.id.c_str());
                return kPaused;
            }
            return failed("segment " + s.id + ": ended at " + std::to_string(at) + " of " + std::to_string(s.size) +
                          " octets");
        }
        // The segment ended at its size. A check of its data (against a
        // checksum of the table) belongs here, before the completion.
        finishing = true;
        if (destination != nullptr) destination->finish();
    } catch (const fanout2::ChannelError& e) {
        if (destination != nullptr) destination->keep(static_cast<int32_t>(at));
        return failed("receiving segment " + s.id + " failed (" + std::to_string(e.result()) + ")");
    } catch (const DepotError& e) {
        progress.finish("failed");
        throw Failure{"segment " + s.id + ": " + (finishing ? "cannot complete it: " : "") + e.what()};
    }
    progress.segment_done();
    return kDone;
}

// Closes a stream whose run ends early or by a throw: a failed close (the
// close record of a status file, say) is told, never thrown from here.
void close_after_failure(Stream& stream) noexcept {
    try {
        stream.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fanout2-recv: closing the stream: %s\n", one_line(e.what()).c_str());
    }
}

// Everything between the opening of the stream and its close.
int run_stream(Stream& stream, const Args& a, const Table& table, const std::vector<Need>& needs,
               Destination& destination) {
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
        if (from_depot) {
            depot->register_use(s);
            kept.push_back(0);  // read again from the depot's files
            continue;
        }
        kept.push_back(needs[i].complete ? s.size : needs[i].from);
        if (!needs[i].complete && needs[i].from > 0)
            std::printf("segment %s: resuming at %d of %d octets\n", s.id.c_str(), needs[i].from, s.size);
        done += kept.back();
    }
    stream.hand_over(handed_over(table, kept));
    if (stream.type() == STREAM_LOCAL_DEPOT) std::printf("served from the endpoint depot: the gateway sends nothing\n");
    // Complete in the depot, but the stream's own lookup did not take it
    // (another depot configured, an entry busy): nothing needs receiving.
    const bool nothing_to_read = from_depot && stream.type() != STREAM_LOCAL_DEPOT;
    if (nothing_to_read) std::printf("every segment is complete in %s already\n", a.depot.c_str());
    std::fflush(stdout);

    if (!nothing_to_read) {
        Progress progress(total, done);
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (needs[i].complete && !from_depot) continue;
            const int code =
                receive_segment(stream, table[i], kept[i], from_depot ? nullptr : &destination, progress);
            if (code != kDone) return code;
        }
        const fanout2::Block end = stream.read();
        progress.finish(end.result() == 0 ? "done" : "failed");
        if (end.result() != 0) {
            std::fprintf(stderr, "fanout2-recv: the stream did not end after the last segment (%d)\n", end.result());
            return kFailed;
        }
    }
    std::printf("received %s: %zu segments, %" PRId64 " octets\n", a.dist_id.c_str(), table.size(), total);
    if (!a.upload.empty()) {
        try {
            stream.send_file(a.upload, a.upload_offset);
        } catch (const fanout2::ChannelError& e) {
            std::fprintf(stderr, "fanout2-recv: the upload of %s failed (%d)\n", a.upload.c_str(), e.result());
            return kFailed;
        }
        std::printf("uploaded %s\n", a.upload.c_str());
    }
    const ::NetStream* raw = stream.get();
    if (a.mobile && raw->mstat != nullptr && raw->mstat->file_name != nullptr)
        std::printf("status file: %s\n", raw->mstat->file_name);
    std::fflush(stdout);
    return kDone;
}

int receive(const Args& a) {
    fanout2::init();
    const Table table = !a.toc_file.empty() ? table_from_file(a.toc_file) : table_from_dir(a);
    if (!a.save_toc.empty()) save_table(table, a.save_toc);
    std::unique_ptr<Destination> destination;
    if (!a.target.empty()) destination = std::make_unique<TargetDirectory>(a, table);
    else destination = std::make_unique<EndpointDepot>(a);
    const std::vector<Need> needs = plan(table, *destination);

    const auto key = fanout2::OwnedStreamKey::network(a.dist_id, a.mobile);
    std::optional<Stream> stream;
    try {
        stream.emplace(key);
    } catch (const std::invalid_argument&) {
        throw Failure{"cannot open a stream for " + a.dist_id};
    }
    int code = kFailed;
    try {
        code = run_stream(*stream, a, table, needs, *destination);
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
    bool help = false;
    Args a;
    try {
        a = parse(argc, argv, help);
    } catch (const BadArgs& e) {
        std::fprintf(stderr, "fanout2-recv: %s (fanout2-recv -h shows the usage)\n", e.text.c_str());
        return kBadArgs;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return kDone;
    }
    try {
        return receive(a);
    } catch (const BadTable& e) {
        std::fprintf(stderr, "fanout2-recv: bad table of contents: %s\n", e.text.c_str());
        return kBadArgs;
    } catch (const Failure& f) {
        std::fprintf(stderr, "fanout2-recv: %s\n", f.text.c_str());
    } catch (const fanout2::CatalogError& e) {
        std::fprintf(stderr, "fanout2-recv: %s\n", one_line(e.what()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fanout2-recv: %s\n", e.what());
    }
    return kFailed;
}
