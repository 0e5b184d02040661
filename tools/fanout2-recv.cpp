// fanout2-recv: a receiving endpoint method on the library's public API.
//
// Given a distribution identifier, its table of contents and a place for
// the data (the endpoint depot, or a target directory), it opens a network
// stream, hands the table over with the checkpoint of every segment taken
// from what is already on disk, reads every segment and closes the stream.
// An interrupted run is resumed by running it again: the gateway sends only
// the rest. It reports cancel and pause, can upload a result file, and keeps
// the mobile status file when asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fanout2/fanout2.h>
#include <uko/exception.hpp>
#include <uko/uko.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    "  --target DIR      receive into DIR, one file per segment\n"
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

// ---- the table of contents ------------------------------------------

struct Seg {
    std::string id, version;
    int32_t size = 0;
    int32_t offset = 0;
    bool complete = false;  // already whole where the data goes
};

// A property list record owned with its contents.
struct OwnedProperties {
    Properties list{};
    ~OwnedProperties() { properties_delete(&list); }
};
struct OwnedTable {
    PropertiesList list{};
    ~OwnedTable() { properties_list_delete(&list); }
};

std::vector<Seg> table_from_dir(const Args& a) {
    std::vector<Seg> segs;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(a.from_dir))
        if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        auto size = fs::file_size(p);
        if (size > INT32_MAX) throw Failure{p.string() + " is larger than a segment can be"};
        segs.push_back(Seg{p.filename().string(), a.version, static_cast<int32_t>(size)});
    }
    return segs;
}

void build_table(const std::vector<Seg>& segs, PropertiesList& list) {
    for (const Seg& s : segs) {
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, s.id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, s.version.c_str());
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, s.size);
        properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, s.offset);
        seq_add(&list, &p, sizeof p);
    }
}

std::vector<Seg> table_from_file(const std::string& path) {
    OwnedProperties file;
    properties_load_improved(&file.list, path.c_str());
    PropertiesList* list = properties_get_properties_list(&file.list, JOB_TOC_KEY);
    std::vector<Seg> segs;
    for (uint32_t i = 0; i < list->_length; ++i) {
        const Properties* p = &list->_buffer[i];
        segs.push_back(Seg{properties_get_string(p, SEGMENT_ID_KEY), properties_get_string(p, SEGMENT_VERSION_KEY),
                           properties_get_long2(p, SEGMENT_SIZE_KEY, 0)});
    }
    return segs;
}

void save_table(const std::vector<Seg>& segs, const std::string& path) {
    OwnedProperties file;
    OwnedTable t;
    build_table(segs, t.list);
    properties_put_properties_list_dup(&file.list, JOB_TOC_KEY, &t.list);
    properties_save_improved(&file.list, path.c_str());
}

// A segment id becomes a file name of the target directory: refused when
// it would name anything else.
void check_name(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
        throw Failure{"segment id \"" + id + "\" cannot be a file name"};
}

// ---- where the data goes ----------------------------------------------

std::string describe(const PalError& e) {
    std::string t = "code " + std::to_string(e.code) + ", location " + std::to_string(e.location);
    if (e.nativeError != 0) t += ", " + std::string(std::strerror(e.nativeError));
    return t;
}
void check(const PalError& e, const std::string& what) {
    if (e.code != PAL_SUCCESS) throw Failure{what + ": " + describe(e)};
}

class DataFile {
public:
    DataFile() = default;
    ~DataFile() { close(); }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    PalFile** out() { return &file_; }
    PalFile** get() { return &file_; }
    bool open() const { return file_ != nullptr; }
    PalError close() {
        if (file_ == nullptr) return PalError{};
        PalError r = PalFileClose(&file_);
        file_ = nullptr;
        return r;
    }

private:
    PalFile* file_ = nullptr;
};

class DepotHandle {
public:
    explicit DepotHandle(const std::string& dir) {
        check(DepotNew(&depot_, dir.c_str(), 0), "cannot open the depot " + dir);
        // The depot makes its directory one level deep at most.
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) throw Failure{"there is no depot directory " + dir + " and it cannot be made"};
    }
    ~DepotHandle() {
        if (depot_) DepotFree(depot_);
    }
    DepotHandle(const DepotHandle&) = delete;
    DepotHandle& operator=(const DepotHandle&) = delete;
    Depot* get() const { return depot_; }

private:
    Depot* depot_ = nullptr;
};

// The destination: the target directory or the depot. It knows what is on
// disk already and takes each segment's octets.
class Sink {
public:
    explicit Sink(const Args& a) : target_(a.target), lifetime_(a.lifetime) {
        if (!a.depot.empty()) depot_ = std::make_unique<DepotHandle>(a.depot);
    }

    // The checkpoint of a segment from what lies on disk.
    void checkpoint(Seg& s) {
        if (!depot_) {
            check_name(s.id);
            struct stat st {};
            std::string path = target_ + "/" + s.id;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= s.size) {
                s.offset = static_cast<int32_t>(st.st_size);
                s.complete = st.st_size == s.size && s.size > 0;
            }
            return;
        }
        DepotEntry* e = DepotGetEntry(depot_->get(), s.id.c_str(), s.version.c_str());
        if (e == nullptr) return;
        if (e->state == DEPOT_ENTRY_COMPLETE || e->state == DEPOT_ENTRY_IN_USE) {
            s.complete = true;
            s.offset = s.size;
        } else {
            uint64_t off = 0;
            check(DepotSetCheckpointOffset(depot_->get(), s.id.c_str(), s.version.c_str(), 0, &off),
                  "cannot read the checkpoint of " + s.id);
            s.offset = off <= static_cast<uint64_t>(s.size) ? static_cast<int32_t>(off) : 0;
        }
    }

    bool depot() const { return depot_ != nullptr; }

    // Registers this receiver's use of a complete depot segment.
    void register_complete(const Seg& s) {
        DepotEntry* e = DepotAddEntry(depot_->get(), s.id.c_str(), s.version.c_str(), nullptr, 0);
        if (e == nullptr || e->state != DEPOT_ENTRY_COMPLETE) throw Failure{"cannot register " + s.id};
        check(DepotCompleteEntry(depot_->get(), e, deadline()), "cannot register " + s.id);
    }

    // Opens the segment's place at its checkpoint.
    void begin(const Seg& s) {
        if (!depot_) {
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (s.offset == 0 ? O_TRUNC : O_APPEND);
            fd_ = ::open((target_ + "/" + s.id).c_str(), flags, 0644);
            if (fd_ < 0) throw Failure{target_ + "/" + s.id + ": " + std::strerror(errno)};
            return;
        }
        entry_ = DepotGetEntry(depot_->get(), s.id.c_str(), s.version.c_str());
        if (entry_ == nullptr) entry_ = DepotAddEntry(depot_->get(), s.id.c_str(), s.version.c_str(), nullptr, 0);
        if (entry_ == nullptr || entry_->state != DEPOT_ENTRY_PENDING) throw Failure{"cannot add " + s.id + " to the depot"};
        check(DepotFileOpenForWrite(depot_->get(), entry_, file_.out(), s.offset == 0 ? 1 : 0),
              "cannot open the data file of " + s.id);
        check(PalFileSetLocation(file_.get(), s.offset, PAL_SEEK_START), "cannot seek in the data file of " + s.id);
    }

    void write(const void* data, uint32_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            uint32_t w = 0;
            if (!depot_) {
                ssize_t r = ::write(fd_, p, n);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) throw Failure{std::string("write: ") + std::strerror(errno)};
                w = static_cast<uint32_t>(r);
            } else {
                check(PalFileWrite(file_.get(), p, n, &w), "cannot write the data file");
                if (w == 0) throw Failure{"cannot write the data file"};
            }
            p += w;
            n -= w;
        }
    }

    // The segment is whole: closed and, in the depot, completed.
    void end() {
        if (!depot_) {
            if (::close(std::exchange(fd_, -1)) != 0) throw Failure{std::string("close: ") + std::strerror(errno)};
            return;
        }
        check(file_.close(), "cannot close the data file");
        check(DepotSetSegmentSize(depot_->get(), entry_), "cannot record the segment size");
        check(DepotCompleteEntry(depot_->get(), entry_, deadline()), "cannot complete the segment");
        entry_ = nullptr;
    }

    // An empty segment, which no stream carries.
    void empty(const Seg& s) {
        begin(Seg{s.id, s.version, 0, 0});
        end();
    }

    ~Sink() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    uint32_t deadline() const { return static_cast<uint32_t>(std::time(nullptr)) + lifetime_; }

    std::string target_;
    uint32_t lifetime_;
    std::unique_ptr<DepotHandle> depot_;
    int fd_ = -1;
    DepotEntry* entry_ = nullptr;
    DataFile file_;
};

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
                      outcome ? outcome : (std::to_string(static_cast<int>(left + 0.5)) + " s left").c_str(),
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

// ---- the stream -------------------------------------------------------

struct StreamKeyOwner {
    StreamKey key{};
    std::vector<uint8_t> octets;
    StreamKeyOwner(uint8_t type, bool mobile, const std::string& text) {
        octets.assign(3 + text.size() + 1, 0);
        octets[0] = type;
        octets[2] = mobile ? 1 : 0;
        std::memcpy(octets.data() + 3, text.data(), text.size());
        key._maximum = key._length = static_cast<uint32_t>(octets.size());
        key._buffer = octets.data();
    }
};

// A message on one line: a raised message's text ends with blank lines.
std::string one_line(const char* text) {
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// Closes a stream that ends early or by a raise: a failed close (the close
// record of a status file, say) is told and never thrown from here. The
// normal end closes explicitly, so that a failed close fails the run.
struct StreamCloser {
    void operator()(NetStream* s) const noexcept {
        try {
            net_stream_close(s);
        } catch (const uko::Exception& e) {
            std::fprintf(stderr, "fanout2-recv: closing the stream: %s\n", one_line(e.what()).c_str());
        } catch (...) {
            std::fprintf(stderr, "fanout2-recv: closing the stream failed\n");
        }
    }
};

int receive(const Args& a) {
    fanout_init();
    std::vector<Seg> segs = !a.toc_file.empty() ? table_from_file(a.toc_file) : table_from_dir(a);
    if (!a.save_toc.empty()) save_table(segs, a.save_toc);
    if (!a.target.empty()) fs::create_directories(a.target);

    Sink sink(a);
    int64_t total = 0, done = 0;
    bool all_complete = true;
    for (Seg& s : segs) {
        sink.checkpoint(s);
        total += s.size;
        if (!s.complete) all_complete = false;  // an empty segment too: it is registered below
    }
    // Everything is in the depot: the stream is served from there. This
    // receiver registers its use (the stream gives its own back at close).
    bool from_depot = sink.depot() && all_complete && !segs.empty();
    for (Seg& s : segs) {
        if (from_depot) {
            sink.register_complete(s);
            s.offset = 0;  // read again from the depot's files
        } else {
            if (s.offset > 0) std::printf("segment %s: resuming at %d of %d octets\n", s.id.c_str(), s.offset, s.size);
            done += s.offset;
        }
    }

    StreamKeyOwner key(STREAM_NETWORK, a.mobile, a.dist_id);
    std::unique_ptr<NetStream, StreamCloser> stream(net_stream_open(&key.key));
    if (!stream) throw Failure{"cannot open a stream for " + a.dist_id};
    {
        OwnedTable t;
        build_table(segs, t.list);
        net_stream_save_modified_toc(stream.get(), &t.list);
    }
    if (stream->type == STREAM_LOCAL_DEPOT)
        std::printf("served from the endpoint depot: the gateway sends nothing\n");
    std::fflush(stdout);
    // Complete in the depot, but the stream's own lookup did not take it
    // (another depot configured, an entry busy): nothing needs receiving.
    const bool nothing_to_read = from_depot && stream->type != STREAM_LOCAL_DEPOT;
    if (nothing_to_read) std::printf("every segment is complete in %s already\n", a.depot.c_str());

    Progress progress(total, done);
    int code = kDone;
    for (const Seg& s : segs) {
        if (nothing_to_read) break;
        if (s.offset >= s.size) {
            if (s.size == 0 && !s.complete && !from_depot) sink.empty(s);
            continue;
        }
        progress.segment(s.id);
        if (stream->type != STREAM_LOCAL_DEPOT) sink.begin(s);
        // A segment is complete only with exactly its octets: one that ends
        // short or runs long stays pending with what it holds.
        auto wrong_length = [&](const std::string& what) {
            progress.finish("failed");
            std::fprintf(stderr, "fanout2-recv: segment %s: %s\n", s.id.c_str(), what.c_str());
            return kFailed;
        };
        int64_t at = s.offset;
        for (;;) {
            void* block = nullptr;
            int32_t n = net_stream_read(stream.get(), &block);
            if (n > 0) {
                struct Free {
                    NetStream* s;
                    void* b;
                    ~Free() { net_stream_free_buffer(s, b); }
                } release{stream.get(), block};
                if (n > s.size - at)
                    return wrong_length("more data than its " + std::to_string(s.size) + " octets");
                if (stream->type != STREAM_LOCAL_DEPOT) sink.write(block, static_cast<uint32_t>(n));
                at += n;
                progress.add(n);
                continue;
            }
            if (block != nullptr) net_stream_free_buffer(stream.get(), block);
            if (n == 0 && at != s.size)
                return wrong_length("ended at " + std::to_string(at) + " of " + std::to_string(s.size) + " octets");
            if (n == 0) break;
            progress.finish(n == -2 ? "cancelled" : n == -3 ? "paused" : "failed");
            if (n == -2) {
                std::printf("cancelled by the gateway in segment %s\n", s.id.c_str());
                code = kCancelled;
            } else if (n == -3) {
                std::printf("paused by the gateway in segment %s\n", s.id.c_str());
                code = kPaused;
            } else {
                std::fprintf(stderr, "fanout2-recv: receiving segment %s failed (%d)\n", s.id.c_str(), n);
                code = kFailed;
            }
            return code;  // what was received stays, with its checkpoint
        }
        if (stream->type != STREAM_LOCAL_DEPOT) sink.end();
        progress.segment_done();
    }
    void* block = nullptr;
    int32_t n = nothing_to_read ? 0 : net_stream_read(stream.get(), &block);
    if (block != nullptr) net_stream_free_buffer(stream.get(), block);
    if (!nothing_to_read) progress.finish(n == 0 ? "done" : "failed");
    if (n != 0) {
        std::fprintf(stderr, "fanout2-recv: the stream did not end after the last segment (%d)\n", n);
        return kFailed;
    }
    std::printf("received %s: %zu segments, %" PRId64 " octets\n", a.dist_id.c_str(), segs.size(), total);
    if (!a.upload.empty()) {
        int32_t r = net_stream_send_file(stream.get(), a.upload.c_str(), a.upload_offset);
        if (r < 0) {
            std::fprintf(stderr, "fanout2-recv: the upload of %s failed (%d)\n", a.upload.c_str(), r);
            return kFailed;
        }
        std::printf("uploaded %s\n", a.upload.c_str());
    }
    if (a.mobile && stream->mstat != nullptr && stream->mstat->file_name != nullptr)
        std::printf("status file: %s\n", stream->mstat->file_name);
    std::fflush(stdout);
    net_stream_close(stream.release());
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
    } catch (const Failure& f) {
        std::fprintf(stderr, "fanout2-recv: %s\n", f.text.c_str());
    } catch (const uko::Exception& e) {
        std::fprintf(stderr, "fanout2-recv: %s\n", one_line(e.what()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fanout2-recv: %s\n", e.what());
    }
    return kFailed;
}
