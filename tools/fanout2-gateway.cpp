// fanout2-gateway: the gateway end of the endpoint channel, for trying
// endpoints on one machine.
//
// Serves the regular files of one directory as one distribution (segment id
// = file name) over the framed protocol of docs/channel.md: it decodes the
// table of contents an endpoint sends with its receive request and sends
// each listed segment from its "offset" to its "size", skipping those whose
// offset equals their size; it answers uploads (message 20 with the block
// size and the window, 21 for every 11) and stores each upload byte for
// byte. It can write the distribution's table of contents, with every
// segment's checksum, for endpoints to receive by. Faults can be asked for
// (cancel, pause, drop after N octets, a flipped octet, a refused or failed
// upload, a rate limit) to exercise endpoints. One thread per connection; a
// malformed frame ends only its own connection. SIGINT and SIGTERM end it
// cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>

#include <fanout2/fanout2.h>
#include <uko/exception.hpp>
#include <uko/uko.h>

#include "cli.hpp"
#include "uko/gateway_wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace uko::wire;

constexpr char kUsage[] =
    "usage: fanout2-gateway -l ADDRESS -d DIR [options]\n"
    "  -l, --listen ADDRESS     a Unix socket path, or host:port on loopback\n"
    "  --allow-remote           let host:port be an address that is not loopback\n"
    "                           (endpoints are not authenticated: only on a network\n"
    "                           that nobody else reaches, such as a test's own)\n"
    "  -d, --dir DIR            the distribution: every regular file of DIR is a segment\n"
    "  -u, --uploads DIR        store every upload in DIR (default: count and drop them)\n"
    "  --save-toc FILE          write the distribution's table of contents to FILE before\n"
    "                           serving: \"j_toc\" with id, version, size and checksum\n"
    "                           (SHA-256) of every segment, in the improved file form\n"
    "  --segment-version V      the segments' version in that table (default \"1\")\n"
    "  --block-size N           data octets per block sent (default 65536)\n"
    "  --upload-block N         block size asked for in reply to message 20 (default 65536)\n"
    "  --upload-window N        upload blocks taken ahead of their acknowledgements, announced\n"
    "                           in reply to message 20 (default 8; 1: each block waits for its own)\n"
    "  --cancel-after N         send a cancel block after N data octets of a session\n"
    "  --pause-after N          send a pause block after N data octets of a session\n"
    "  --drop-after N           close the connection after N data octets of a session\n"
    "  --corrupt ID[@N]         send octet N (default 0) of segment ID with its bits\n"
    "                           inverted, each time it is sent\n"
    "  --corrupt-times K        ... only the first K times (default: every time)\n"
    "  --refuse-upload STATUS   reply to message 20 with STATUS (negative)\n"
    "  --fail-upload-after N    fail the block of an upload that goes past N octets of it\n"
    "                           (status -261), once per session\n"
    "  --control-on-connect cancel|pause\n"
    "                           send that control block right after the welcome\n"
    "  --fault-sessions K       the faults above apply to the first K sessions only\n"
    "                           (default: to every session)\n"
    "  --rate N[k|m]            at most N octets a second per session\n"
    "  --sessions N             stop after N sessions have ended (default: run until a signal)\n"
    "  --sequential             serve one endpoint at a time (default: all at once)\n"
    "  --ready-file FILE        write the address served (with the port chosen for port 0)\n"
    "                           to FILE once the gateway accepts connections\n"
    "  --timeout MS             give up a frame or a send after MS ms without progress (default 30000)\n"
    "  --idle-timeout S         close a connection idle for S seconds (default 600)\n"
    "  -h, --help               this text\n"
    "  --version                the gateway's and the library's version\n"
    "SIGUSR1 sends a cancel block, SIGUSR2 a pause block, to every connected endpoint:\n"
    "in a stream it ends the request; between requests the endpoint's poll finds it.\n"
    "Sizes take a k or m suffix (1024, 1048576). Exit status: 0 after a signal or\n"
    "--sessions, 2 for bad arguments, 1 when the gateway cannot start.\n";

// ---- options ----------------------------------------------------------

struct Options {
    std::string listen;
    std::string dir;
    std::string uploads;
    std::string save_toc;
    std::string version = "1";
    uint32_t block_size = 65536;
    int32_t upload_block = 65536;
    int32_t upload_window = 8;
    std::optional<uint64_t> cancel_after, pause_after, drop_after;
    std::optional<int32_t> refuse_upload;
    std::optional<uint64_t> fail_upload_after;
    std::string corrupt_id;  // empty: no octet is corrupted
    uint64_t corrupt_at = 0;
    std::optional<uint64_t> corrupt_times;
    uint8_t control_on_connect = 0;
    std::optional<int> fault_sessions;
    uint64_t rate = 0;
    int sessions = 0;
    bool sequential = false;
    bool allow_remote = false;
    std::string ready_file;
    int timeout_ms = kDefaultTimeoutMs;
    int idle_timeout_s = 600;
};

struct BadArgs {
    std::string text;
};
// A failure that stops the gateway (it cannot start, or cannot go on).
struct Failure {
    std::string text;
};

uint64_t size_arg(const std::string& option, const char* text) {
    if (text == nullptr) throw BadArgs{option + " needs a value"};
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || *text == '-') throw BadArgs{option + ": not a size: " + text};
    uint64_t mult = 1;
    if (*end == 'k' || *end == 'K') mult = 1024, ++end;
    else if (*end == 'm' || *end == 'M') mult = uint64_t{1024} * 1024, ++end;
    if (*end != '\0' || v > UINT64_MAX / mult) throw BadArgs{option + ": not a size: " + text};
    return v * mult;
}

int64_t int_arg(const std::string& option, const char* text, int64_t lo, int64_t hi) {
    if (text == nullptr) throw BadArgs{option + " needs a value"};
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        throw BadArgs{option + ": expected a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ": " +
                      text};
    return v;
}

enum class Asked { run, help, version };

Options parse(int argc, char** argv, Asked& asked) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&] {
            if (v == nullptr) throw BadArgs{a + " needs a value"};
            ++i;
            return std::string(v);
        };
        if (a == "-h" || a == "--help") {
            asked = Asked::help;
            return o;
        } else if (a == "--version") {
            // Alone, as people call it; among other options it would be
            // taken for the segments' version, which is --segment-version.
            if (argc != 2) throw BadArgs{"--version is given alone; the segments' version is --segment-version V"};
            asked = Asked::version;
            return o;
        } else if (a == "-l" || a == "--listen") o.listen = take();
        else if (a == "-d" || a == "--dir") o.dir = take();
        else if (a == "-u" || a == "--uploads") o.uploads = take();
        else if (a == "--save-toc") o.save_toc = take();
        else if (a == "--segment-version") o.version = take();
        else if (a == "--corrupt") {
            const std::string c = take();
            const auto at = c.rfind('@');
            o.corrupt_id = c.substr(0, at);
            if (o.corrupt_id.empty()) throw BadArgs{a + ": a segment id is needed"};
            if (at != std::string::npos) o.corrupt_at = size_arg(a, c.c_str() + at + 1);
        } else if (a == "--corrupt-times") o.corrupt_times = size_arg(a, v), ++i;
        else if (a == "--block-size") {
            uint64_t n = size_arg(a, v);
            if (n == 0 || n > kMaxPayload - 5) throw BadArgs{a + ": from 1 to " + std::to_string(kMaxPayload - 5)};
            o.block_size = static_cast<uint32_t>(n), ++i;
        } else if (a == "--upload-block") {
            uint64_t n = size_arg(a, v);
            if (n == 0 || n > (1u << 20)) throw BadArgs{a + ": from 1 to 1048576"};
            o.upload_block = static_cast<int32_t>(n), ++i;
        } else if (a == "--upload-window") {
            o.upload_window = static_cast<int32_t>(int_arg(a, v, 1, 1024)), ++i;
        } else if (a == "--cancel-after") o.cancel_after = size_arg(a, v), ++i;
        else if (a == "--pause-after") o.pause_after = size_arg(a, v), ++i;
        else if (a == "--drop-after") o.drop_after = size_arg(a, v), ++i;
        else if (a == "--fail-upload-after") o.fail_upload_after = size_arg(a, v), ++i;
        else if (a == "--refuse-upload") o.refuse_upload = static_cast<int32_t>(int_arg(a, v, INT32_MIN, -1)), ++i;
        else if (a == "--control-on-connect") {
            std::string c = take();
            if (c == "cancel") o.control_on_connect = UKO_BLOCK_TAG_CANCEL;
            else if (c == "pause") o.control_on_connect = UKO_BLOCK_TAG_PAUSE;
            else throw BadArgs{a + ": cancel or pause"};
        } else if (a == "--fault-sessions") o.fault_sessions = static_cast<int>(int_arg(a, v, 0, INT32_MAX)), ++i;
        else if (a == "--rate") o.rate = size_arg(a, v), ++i;
        else if (a == "--sessions") o.sessions = static_cast<int>(int_arg(a, v, 1, INT32_MAX)), ++i;
        else if (a == "--sequential") o.sequential = true;
        else if (a == "--allow-remote") o.allow_remote = true;
        else if (a == "--ready-file") o.ready_file = take();
        else if (a == "--timeout") o.timeout_ms = static_cast<int>(int_arg(a, v, 1, 3600000)), ++i;
        else if (a == "--idle-timeout") o.idle_timeout_s = static_cast<int>(int_arg(a, v, 1, 86400)), ++i;
        else throw BadArgs{"unknown option: " + a};
    }
    if (o.listen.empty()) throw BadArgs{"--listen is required"};
    if (o.dir.empty()) throw BadArgs{"--dir is required"};
    return o;
}

// ---- log --------------------------------------------------------------

std::mutex log_mutex;

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s fanout2-gateway: %s\n", stamp, text);
    std::fflush(stderr);
}

// ---- stopping ---------------------------------------------------------

int stop_pipe[2] = {-1, -1};
std::atomic<bool> stopping{false};
std::atomic<int> stop_signal{0};

extern "C" void on_signal(int sig) {
    stop_signal = sig;
    stopping = true;
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(stop_pipe[1], &c, 1);
}

// Control blocks an operator asks for: SIGUSR1 a cancel, SIGUSR2 a pause.
// The handler only counts; every session sends one block for each signal
// that came while it was connected.
std::atomic<uint32_t> cancel_requests{0};
std::atomic<uint32_t> pause_requests{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

extern "C" void on_control_signal(int sig) { (sig == SIGUSR1 ? cancel_requests : pause_requests).fetch_add(1); }

// Octets flipped so far for --corrupt, in all sessions (--corrupt-times).
std::atomic<uint64_t> corruptions{0};

// How long a waiting session sleeps before it looks for such a request.
constexpr int kControlCheckMs = 50;

// Sleeps until `until` or a stop, whichever comes first.
std::mutex sleep_mutex;
std::condition_variable sleep_cv;
void sleep_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(sleep_mutex);
    sleep_cv.wait_until(lock, until, [] { return stopping.load(); });
}

// ---- the distribution -------------------------------------------------

struct Segment {
    std::string id;
    int64_t offset = 0;
    int64_t size = 0;
};

// A segment id names a file of the distribution directory and nothing else.
bool plain_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// The whole distribution, for a request without a table: every regular
// file, by name, from 0.
std::vector<Segment> whole_distribution(const std::string& dir) {
    std::vector<Segment> segments;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
        segments.push_back(Segment{e.path().filename().string(), 0, static_cast<int64_t>(e.file_size(ec))});
    }
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.id < b.id; });
    return segments;
}

// Decodes the table of contents octets: one property list per segment,
// "id" mandatory, "offset" and "size" 0 when absent. Raises on damage.
std::vector<Segment> decode_toc(const uint8_t* bytes, uint32_t length) {
    struct Owned {
        PropertiesList list{};
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() { properties_list_delete(&list); }
    } owned;
    properties_decode(TC_QRV_Fanout2_PropertiesList, bytes, length, &owned.list);
    std::vector<Segment> segments;
    for (uint32_t i = 0; i < owned.list._length; ++i) {
        const Properties* p = &owned.list._buffer[i];
        Segment s;
        s.id = properties_get_string(p, SEGMENT_ID_KEY);
        s.offset = properties_get_long2(p, SEGMENT_OFFSET_KEY, 0);
        s.size = properties_get_long2(p, SEGMENT_SIZE_KEY, 0);
        segments.push_back(std::move(s));
    }
    return segments;
}

// Writes the table of contents of the whole distribution: "j_toc", one
// segment per file with its id, version, size and checksum (the SHA-256 of
// the file). Written beside the file and renamed over it, so that an
// endpoint never reads half a table.
void save_table(const Options& o) {
    struct Owned {
        Properties file{};
        PropertiesList list{};
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            properties_list_delete(&list);
            properties_delete(&file);
        }
    } table;
    const std::vector<Segment> segments = whole_distribution(o.dir);
    for (const Segment& s : segments) {
        if (s.size > INT32_MAX) throw Failure{"segment " + s.id + " is larger than a segment can be"};
        uint8_t digest[FANOUT2_CHECKSUM_SIZE];
        const std::string path = o.dir + "/" + s.id;
        const PalError e = fanout2_checksum_file(path.c_str(), digest);
        if (e.code != PAL_SUCCESS)
            throw Failure{"cannot hash " + path + ": " +
                          (e.nativeError != 0 ? std::strerror(e.nativeError) : "code " + std::to_string(e.code))};
        QRV_Types_OctetList checksum{FANOUT2_CHECKSUM_SIZE, FANOUT2_CHECKSUM_SIZE, digest};
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, s.id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, o.version.c_str());
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, static_cast<int32_t>(s.size));
        properties_put_OctetList_dup(&p, SEGMENT_CHECKSUM_KEY, &checksum);
        seq_add(&table.list, &p, sizeof p);  // the list takes the contents over
    }
    properties_put_properties_list_dup(&table.file, JOB_TOC_KEY, &table.list);
    const std::string part = o.save_toc + ".part";
    properties_save_improved(&table.file, part.c_str());
    if (::rename(part.c_str(), o.save_toc.c_str()) != 0) {
        const int error = errno;
        ::unlink(part.c_str());
        throw Failure{"cannot write " + o.save_toc + ": " + std::strerror(error)};
    }
    logf("table of contents of %zu segments, with their checksums, written to %s", segments.size(), o.save_toc.c_str());
}

// ---- one session ------------------------------------------------------

// A file descriptor of the distribution or of an upload.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An upload being stored: written to a hidden part file, renamed to its
// name at message 23, removed when the upload does not end.
class Upload {
public:
    Upload(const std::string& dir, int session) {
        if (dir.empty()) return;
        for (int k = 1; k < 10000; ++k) {
            std::string name = "session-" + std::to_string(session) + "-upload-" + std::to_string(k);
            std::string final_path = dir + "/" + name;
            std::string part = dir + "/." + name + ".part";
            if (::access(final_path.c_str(), F_OK) == 0) continue;
            int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                error_ = part + ": " + std::strerror(errno);
                return;
            }
            fd_ = Fd(fd);
            part_ = part;
            final_ = final_path;
            return;
        }
        error_ = "no free upload name in " + dir;
    }
    ~Upload() {
        if (!part_.empty()) ::unlink(part_.c_str());
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    const std::string& error() const { return error_; }
    uint64_t octets() const { return octets_; }
    bool write(const uint8_t* p, std::size_t n) {
        octets_ += n;
        while (n > 0 && fd_.valid()) {
            ssize_t w = ::write(fd_.get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = std::strerror(errno);
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Stores the upload under its name; the name, or "" when not stored.
    std::string finish() {
        if (!fd_.valid()) return {};
        int fd = fd_.release();
        bool ok = ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(part_.c_str(), final_.c_str()) != 0) {
            error_ = std::strerror(errno);
            return {};
        }
        part_.clear();
        return final_;
    }

private:
    Fd fd_;
    std::string part_, final_, error_;
    uint64_t octets_ = 0;
};

// "host:port" ("[host]:port" for IPv6) of an IP socket address; "" for
// any other.
std::string numeric_address(const sockaddr_storage& ss, socklen_t len) {
    char host[64] = "";
    char port[16] = "";
    if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// " from host:port" for a TCP peer, "" for a Unix one: which endpoint a
// session served, for the log.
std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    std::string a = numeric_address(ss, len);
    return a.empty() ? a : " from " + a;
}

struct Incoming {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

// Why a session ended early.
struct SessionEnd {
    std::string why;
};

class Session {
public:
    Session(const Options& o, int id, int fd) : opt_(o), id_(id), fd_(fd) {
        faults_ = !o.fault_sessions || id <= *o.fault_sessions;
    }

    // ---- control blocks asked for by a signal ----

    // Whether a signal asked for a control block this session has not sent.
    bool control_requested() const {
        return cancel_requests.load() != cancels_seen_ || pause_requests.load() != pauses_seen_;
    }

    // Sends the control block a signal asked for, once the session has its
    // welcome and is not in an upload (which has no place for one); true
    // when one went out. In a stream it ends the request.
    bool send_requested_control() {
        if (!welcomed_ || upload_ || !control_requested()) return false;
        uint8_t tag = UKO_BLOCK_TAG_PAUSE;
        if (uint32_t n = cancel_requests.load(); n != cancels_seen_) {
            cancels_seen_ = n;
            tag = UKO_BLOCK_TAG_CANCEL;
        } else {
            pauses_seen_ = pause_requests.load();
        }
        send(kBlock, &tag, 1, nullptr, 0, "a control block");
        logf("session %d: sent a %s block (%s) after %llu data octets", id_,
             tag == UKO_BLOCK_TAG_CANCEL ? "cancel" : "pause", tag == UKO_BLOCK_TAG_CANCEL ? "SIGUSR1" : "SIGUSR2",
             static_cast<unsigned long long>(sent_));
        return true;
    }

    void run() {
        serve_frames();
        upload_.reset();
        ::shutdown(fd_, SHUT_RDWR);  // the endpoint sees the end now, not when the thread is reaped
        // Every session's counts, however it ended: what went out again
        // after a lost connection shows in the sum over an endpoint's sessions.
        logf("session %d: closed; %llu data octets sent, %llu upload octets received", id_,
             static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(uploaded_));
    }

private:
    // The session's frames until the endpoint closes or the session ends.
    void serve_frames() {
        try {
            handshake();
            Incoming in;  // one buffer for every frame of the session
            for (;;) {
                if (!read_frame(in)) {
                    if (stopping) throw SessionEnd{"stopped"};
                    if (upload_) logf("session %d: the endpoint closed during an upload; it is dropped", id_);
                    logf("session %d: the endpoint closed the connection", id_);
                    return;
                }
                switch (in.type) {
                case kRequest: serve(in); break;
                case kUploadBegin: upload_begin(in); break;
                case kData: upload_data(in); break;
                case kUploadEnd: upload_end(in); break;
                default: malformed("a " + std::to_string(in.type) + " frame is not sent by endpoints");
                }
            }
        } catch (const SessionEnd& e) {
            if (!e.why.empty()) logf("session %d: %s", id_, e.why.c_str());
        } catch (const std::exception& e) {
            logf("session %d: %s; connection closed", id_, e.what());
        }
    }

    [[noreturn]] void malformed(const std::string& why) {
        throw SessionEnd{"malformed frame refused: " + why + "; connection closed"};
    }
    [[noreturn]] void io_end(Io io, const char* during) {
        if (stopping) throw SessionEnd{"stopped"};
        throw SessionEnd{std::string(io == Io::timeout ? "no progress" : "connection lost") + " while " + during +
                         "; connection closed"};
    }

    // Reads one frame from the endpoint; false at a clean close before a
    // frame. Mid-frame stalls and malformed headers end the session.
    bool read_frame(Incoming& in) {
        uint8_t header[kHeaderSize];
        std::size_t got = 0;
        // The header may be there already (an upload's blocks come one after
        // another); else wait for its first octet as long as the idle limit
        // allows, sending meanwhile the control blocks that signals ask for.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.idle_timeout_s);
        for (;;) {
            ssize_t r = ::recv(fd_, header, sizeof header, MSG_DONTWAIT);
            if (r == 0) return false;
            if (r > 0) {
                got = static_cast<std::size_t>(r);
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                if (io_from_errno(errno) == Io::closed) return false;
                io_end(io_from_errno(errno), "reading a frame header");
            }
            while (wait_for(fd_, POLLIN, kControlCheckMs) == Io::timeout) {
                if (stopping) throw SessionEnd{"stopped"};
                send_requested_control();
                if (std::chrono::steady_clock::now() >= limit)
                    throw SessionEnd{"idle for " + std::to_string(opt_.idle_timeout_s) + " s; connection closed"};
            }
        }
        if (got < sizeof header) {
            if (Io io = read_exact(fd_, header + got, sizeof header - got, opt_.timeout_ms); io != Io::ok) {
                if (io == Io::closed) malformed("truncated header");
                io_end(io, "reading a frame header");
            }
        }
        in.type = get32(header);
        uint32_t length = get32(header + 4);
        if (!header_ok(in.type, length))
            malformed("type " + std::to_string(in.type) + " with " + std::to_string(length) + " octets");
        in.payload.resize(length);
        if (length > 0) {
            if (Io io = read_exact(fd_, in.payload.data(), length, opt_.timeout_ms); io != Io::ok) {
                if (io == Io::closed) malformed("truncated frame (" + std::to_string(length) + " octets announced)");
                io_end(io, "reading a frame");
            }
        }
        return true;
    }

    void send(uint32_t type, const void* head, uint32_t hn, const void* body, uint32_t bn, const char* what) {
        if (Io io = write_frame(fd_, type, head, hn, body, bn, opt_.timeout_ms); io != Io::ok) {
            if (io == Io::closed)
                throw SessionEnd{std::string("the endpoint closed early (while sending ") + what + ")"};
            io_end(io, what);
        }
    }
    void send_word(uint32_t type, int32_t w, const char* what) {
        uint8_t b[4];
        put32(b, static_cast<uint32_t>(w));
        send(type, b, 4, nullptr, 0, what);
    }
    void send_ack(int32_t status, int32_t word0 = 0) {
        uint8_t b[8];
        put32(b, static_cast<uint32_t>(word0));
        put32(b + 4, static_cast<uint32_t>(status));
        send(kAck, b, 8, nullptr, 0, "an acknowledgement");
    }
    [[noreturn]] void refuse(const std::string& why) {
        logf("session %d: request refused: %s", id_, why.c_str());
        send_word(kFail, kErrRefused, "a fail frame");
        throw SessionEnd{"connection closed after the refusal"};
    }

    void handshake() {
        Incoming in;
        if (!read_frame(in)) throw SessionEnd{"the endpoint closed before its hello"};
        if (in.type != kHello) malformed("expected hello first");
        if (get32(in.payload.data()) != kVersion) {
            send_word(kFail, kErrProtocol, "a fail frame");
            throw SessionEnd{"protocol version " + std::to_string(get32(in.payload.data())) + " refused"};
        }
        uint8_t w[8];
        put32(w, kVersion);
        put32(w + 4, static_cast<uint32_t>(id_));
        send(kWelcome, w, 8, nullptr, 0, "the welcome");
        welcomed_ = true;
        logf("session %d: endpoint connected%s", id_, peer_text(fd_).c_str());
        if (opt_.control_on_connect != 0 && faults_) {
            send(kBlock, &opt_.control_on_connect, 1, nullptr, 0, "a control block");
            logf("session %d: sent a %s block", id_,
                 opt_.control_on_connect == UKO_BLOCK_TAG_CANCEL ? "cancel" : "pause");
        }
    }

    void check_session(const Incoming& in) {
        int32_t s = static_cast<int32_t>(get32(in.payload.data()));
        if (s != id_) malformed("session " + std::to_string(s) + " is not this connection's");
    }

    // ---- sending a distribution ----

    void serve(const Incoming& in) {
        uint32_t flag = get32(in.payload.data());
        std::vector<Segment> segments;
        if (flag == 1) {
            try {
                segments = decode_toc(in.payload.data() + 4, static_cast<uint32_t>(in.payload.size() - 4));
            } catch (const uko::Exception& e) {
                std::string what = e.what();
                while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
                refuse("malformed table of contents (" + what + ")");
            }
            logf("session %d: receive request, table of %s (%zu octets), %llu octets to send", id_,
                 fanout2::cli::counted(segments.size(), "segment").c_str(), in.payload.size() - 4, to_send(segments));
        } else if (flag == 0) {
            segments = whole_distribution(opt_.dir);
            logf("session %d: receive request without a table: the whole distribution (%s, %llu octets)", id_,
                 fanout2::cli::counted(segments.size(), "segment").c_str(), to_send(segments));
        } else {
            malformed("request flag " + std::to_string(flag));
        }
        // Check every segment before the first octet goes out.
        std::vector<Fd> files;
        for (const Segment& s : segments) {
            if (!plain_name(s.id)) refuse("segment id \"" + s.id + "\" does not name a file of the distribution");
            if (s.offset < 0 || s.size < 0 || s.offset > s.size)
                refuse("segment " + s.id + ": offset " + std::to_string(s.offset) + " and size " +
                       std::to_string(s.size) + " do not fit");
            Fd fd(::open((opt_.dir + "/" + s.id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                refuse("segment " + s.id + " is not in the distribution");
            if (st.st_size < s.size)
                refuse("segment " + s.id + " holds " + std::to_string(st.st_size) + " octets, the table asks for " +
                       std::to_string(s.size));
            files.push_back(std::move(fd));
        }
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            if (s.offset == s.size) {
                logf("session %d: segment %s complete at the endpoint (%lld octets), skipped", id_, s.id.c_str(),
                     static_cast<long long>(s.size));
                continue;
            }
            if (!send_segment(s, files[i].get())) return;  // a control block ended the stream
        }
        send(kFinish, nullptr, 0, nullptr, 0, "the end of the stream");
        logf("session %d: end of the stream (%llu data octets sent in this session)", id_,
             static_cast<unsigned long long>(sent_));
    }

    // The data octets a request asks for: what its table says the endpoint
    // lacks (a table that does not fit is refused after this).
    static unsigned long long to_send(const std::vector<Segment>& segments) {
        unsigned long long n = 0;
        for (const Segment& s : segments)
            if (s.offset >= 0 && s.size > s.offset) n += static_cast<unsigned long long>(s.size - s.offset);
        return n;
    }

    // The next fault point at or after the octets sent so far, if any.
    std::optional<uint64_t> next_fault() const {
        std::optional<uint64_t> n;
        if (!faults_) return n;
        for (auto f : {opt_.cancel_after, opt_.pause_after, opt_.drop_after})
            if (f && *f >= sent_ && !(n && *n <= *f)) n = f;
        return n;
    }

    // Sends a fault that is due; false when it ends the stream.
    bool fault_due() {
        if (send_requested_control()) return false;
        if (!faults_) return true;
        if (opt_.drop_after && !dropped_ && sent_ >= *opt_.drop_after) {
            dropped_ = true;
            throw SessionEnd{"dropped the connection after " + std::to_string(sent_) + " data octets"};
        }
        for (auto [when, tag, done] : {std::tuple{opt_.cancel_after, uint8_t{UKO_BLOCK_TAG_CANCEL}, &cancelled_},
                                       std::tuple{opt_.pause_after, uint8_t{UKO_BLOCK_TAG_PAUSE}, &paused_}}) {
            if (when && !*done && sent_ >= *when) {
                *done = true;
                send(kBlock, &tag, 1, nullptr, 0, "a control block");
                logf("session %d: sent a %s block after %llu data octets", id_,
                     tag == UKO_BLOCK_TAG_CANCEL ? "cancel" : "pause", static_cast<unsigned long long>(sent_));
                return false;
            }
        }
        return true;
    }

    bool send_segment(const Segment& s, int fd) {
        std::vector<uint8_t> frame(kHeaderSize + 1 + opt_.block_size);
        int64_t at = s.offset;
        uint64_t start_sent = sent_;
        while (at < s.size) {
            if (!fault_due()) return false;
            uint64_t n = std::min<uint64_t>(opt_.block_size, static_cast<uint64_t>(s.size - at));
            if (auto f = next_fault(); f && *f > sent_) n = std::min<uint64_t>(n, *f - sent_);
            ssize_t r = ::pread(fd, frame.data() + kHeaderSize + 1, n, at);
            if (r <= 0)
                throw SessionEnd{"segment " + s.id + " could not be read: " +
                                 (r < 0 ? std::strerror(errno) : std::string("shorter than before"))};
            n = static_cast<uint64_t>(r);
            corrupt(s, at, n, frame.data() + kHeaderSize + 1);
            put32(frame.data(), kBlock);
            put32(frame.data() + 4, static_cast<uint32_t>(n + 1));
            frame[kHeaderSize] = UKO_BLOCK_TAG_DATA;
            if (Io io = write_all(fd_, frame.data(), kHeaderSize + 1 + n, opt_.timeout_ms); io != Io::ok) {
                if (io == Io::closed)
                    throw SessionEnd{"the endpoint closed early (in segment " + s.id + " at " + std::to_string(at) +
                                     ")"};
                io_end(io, "sending data");
            }
            at += static_cast<int64_t>(n);
            sent_ += n;
            pace();
        }
        if (!fault_due()) return false;
        send(kEnd, nullptr, 0, nullptr, 0, "the end of a segment");
        logf("session %d: sent segment %s from %lld to %lld (%s)", id_, s.id.c_str(), static_cast<long long>(s.offset),
             static_cast<long long>(s.size), fanout2::cli::counted(sent_ - start_sent, "octet").c_str());
        return true;
    }

    // Flips the bits of the octet --corrupt names when it lies in the `n`
    // data octets at `data`, which are the segment's from `at`.
    void corrupt(const Segment& s, int64_t at, uint64_t n, uint8_t* data) {
        if (!faults_ || s.id != opt_.corrupt_id) return;
        const auto first = static_cast<uint64_t>(at);
        if (opt_.corrupt_at < first || opt_.corrupt_at - first >= n) return;
        if (opt_.corrupt_times && corruptions.fetch_add(1) >= *opt_.corrupt_times) return;
        data[opt_.corrupt_at - first] ^= 0xff;
        logf("session %d: sent octet %llu of segment %s with its bits inverted", id_,
             static_cast<unsigned long long>(opt_.corrupt_at), s.id.c_str());
    }

    // Holds the session to the rate limit.
    void pace() {
        if (opt_.rate == 0) return;
        using namespace std::chrono;
        if (!pace_start_) pace_start_ = steady_clock::now();
        auto due = *pace_start_ + duration_cast<steady_clock::duration>(
                                      duration<double>(static_cast<double>(sent_) / static_cast<double>(opt_.rate)));
        // In steps, so that a control block asked for meanwhile goes out.
        while (due > steady_clock::now() && !stopping && !control_requested())
            sleep_until(std::min(due, steady_clock::now() + milliseconds(kControlCheckMs)));
        if (stopping) throw SessionEnd{"stopped"};
    }

    // ---- receiving uploads ----

    void upload_begin(const Incoming& in) {
        check_session(in);
        if (upload_) {
            logf("session %d: a new upload begins before the last ended; the last is dropped", id_);
            upload_.reset();
        }
        if (faults_ && opt_.refuse_upload) {
            send_ack(*opt_.refuse_upload);
            logf("session %d: upload refused with status %d", id_, *opt_.refuse_upload);
            return;
        }
        failed_upload_.reset();
        upload_ = std::make_unique<Upload>(opt_.uploads, id_);
        if (!upload_->error().empty()) {
            logf("session %d: upload refused: %s", id_, upload_->error().c_str());
            upload_.reset();
            send_ack(kErrRefused);
            return;
        }
        // The first word is the window: how many blocks may come before
        // their acknowledgements.
        send_ack(opt_.upload_block, opt_.upload_window);
        logf("session %d: upload begins (block size %d, window %d)", id_, opt_.upload_block, opt_.upload_window);
    }

    void upload_data(const Incoming& in) {
        check_session(in);
        // Blocks that were in flight when one failed are answered with that
        // failure too, until message 23 ends the upload.
        if (!upload_ && failed_upload_) return send_ack(*failed_upload_);
        if (!upload_) malformed("message 11 outside an upload");
        if (in.payload.size() - 4 > static_cast<std::size_t>(opt_.upload_block))
            malformed("message 11 of " + std::to_string(in.payload.size() - 4) + " octets, above the block size");
        const std::size_t n = in.payload.size() - 4;
        uploaded_ += n;
        if (faults_ && opt_.fail_upload_after && !upload_failed_once_ &&
            upload_->octets() + n > *opt_.fail_upload_after) {
            upload_failed_once_ = true;
            logf("session %d: upload failed after %llu octets, as asked", id_,
                 static_cast<unsigned long long>(upload_->octets()));
            upload_.reset();
            failed_upload_ = kErrIo;
            send_ack(kErrIo);
            return;
        }
        if (!upload_->write(in.payload.data() + 4, n)) {
            logf("session %d: upload failed: %s", id_, upload_->error().c_str());
            upload_.reset();
            failed_upload_ = kErrIo;
            send_ack(kErrIo);
            return;
        }
        send_ack(0);
    }

    void upload_end(const Incoming& in) {
        check_session(in);
        failed_upload_.reset();
        if (!upload_) return;  // the end after a refusal or a failed block
        std::unique_ptr<Upload> u = std::move(upload_);
        if (opt_.uploads.empty()) {
            logf("session %d: upload of %llu octets received (not stored)", id_,
                 static_cast<unsigned long long>(u->octets()));
            return;
        }
        std::string path = u->finish();
        if (path.empty())
            logf("session %d: upload of %llu octets could not be stored: %s", id_,
                 static_cast<unsigned long long>(u->octets()), u->error().c_str());
        else
            logf("session %d: upload stored: %s (%llu octets)", id_, path.c_str(),
                 static_cast<unsigned long long>(u->octets()));
    }

    const Options& opt_;
    int id_;
    int fd_;
    bool faults_;
    uint64_t sent_ = 0;      // data octets of this session's blocks
    uint64_t uploaded_ = 0;  // result octets of its message 11 frames
    bool cancelled_ = false, paused_ = false, dropped_ = false, upload_failed_once_ = false;
    bool welcomed_ = false;
    // The signal counts this session has answered (those before it began
    // are not its own).
    uint32_t cancels_seen_ = cancel_requests.load();
    uint32_t pauses_seen_ = pause_requests.load();
    std::optional<std::chrono::steady_clock::time_point> pace_start_;
    std::unique_ptr<Upload> upload_;
    std::optional<int32_t> failed_upload_;  // the status a block of this upload failed with
};

// ---- the listener -----------------------------------------------------

bool loopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// The listening socket; a Unix socket file it made is removed with it.
class Listener {
public:
    Listener(const std::string& text, bool allow_remote) {
        Address a = parse_address(text);
        if (a.unix_socket) {
            sockaddr_un sa{};
            if (!unix_address(a.path, sa)) throw Failure{"socket path too long: " + a.path};
            struct stat st {};
            if (::lstat(a.path.c_str(), &st) == 0) {
                if (!S_ISSOCK(st.st_mode)) throw Failure{a.path + " exists and is not a socket"};
                std::string why;
                if (connect_to(a, 1000, why).valid()) throw Failure{"a gateway already listens on " + a.path};
                ::unlink(a.path.c_str());  // a stale socket of a gateway that is gone
            }
            sock_ = Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!sock_.valid() || ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                throw Failure{"cannot bind " + a.path + ": " + std::strerror(errno)};
            path_ = a.path;
        } else {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_PASSIVE;
            addrinfo* list = nullptr;
            if (int r = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list); r != 0)
                throw Failure{text + ": " + ::gai_strerror(r)};
            std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
            // Endpoints are not authenticated: the gateway listens on
            // loopback only unless told that the network is a closed one.
            if (!allow_remote && !loopback(list->ai_addr))
                throw Failure{text + " is not a loopback address (--allow-remote allows it)"};
            sock_ = Socket(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
            int one = 1;
            if (sock_.valid()) ::setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (!sock_.valid() || ::bind(sock_.get(), list->ai_addr, list->ai_addrlen) != 0)
                throw Failure{"cannot bind " + text + ": " + std::strerror(errno)};
        }
        // Hundreds of endpoints may connect at one instant (a gateway
        // restarted): the system's largest backlog keeps their SYNs.
        if (::listen(sock_.get(), SOMAXCONN) != 0) throw Failure{"cannot listen: " + std::string(std::strerror(errno))};
        address_ = text;
        if (!a.unix_socket) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
                if (std::string bound = numeric_address(ss, len); !bound.empty()) address_ = bound;
        }
    }
    // The address served, with the port the system chose for port 0.
    const std::string& address() const { return address_; }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        sock_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int get() const { return sock_.get(); }

private:
    Socket sock_;
    std::string path_;
    std::string address_;
};

class Server {
public:
    explicit Server(const Options& o) : opt_(o), listener_(o.listen, o.allow_remote) {}

    int run() {
        if (!opt_.ready_file.empty()) {
            // Written under a temporary name and renamed: a reader never sees it half written.
            std::string part = opt_.ready_file + ".part";
            std::string text = listener_.address() + "\n";
            Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (!f.valid() || ::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                ::rename(part.c_str(), opt_.ready_file.c_str()) != 0)
                throw Failure{"cannot write " + opt_.ready_file + ": " + std::strerror(errno)};
        }
        logf("serving %s on %s%s", opt_.dir.c_str(), listener_.address().c_str(),
             opt_.sequential ? " (one endpoint at a time)" : "");
        while (!stopping) {
            reap();
            if (opt_.sessions > 0 && ended_ >= opt_.sessions && active() == 0) break;
            bool accepting = !(opt_.sequential && active() > 0) && !(opt_.sessions > 0 && next_id_ > opt_.sessions);
            pollfd p[2] = {{stop_pipe[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            int r = ::poll(p, accepting ? 2 : 1, 100);
            if (r < 0 && errno != EINTR) throw Failure{std::string("poll: ") + std::strerror(errno)};
            if (r > 0 && accepting && (p[1].revents & POLLIN)) accept_one();
        }
        shutdown_all();
        const std::string sessions = fanout2::cli::counted(static_cast<uint64_t>(ended_), "session");
        if (stop_signal != 0) logf("stopped by signal %d after %s", stop_signal.load(), sessions.c_str());
        else logf("stopped after %s", sessions.c_str());
        return 0;
    }

private:
    struct Running {
        std::thread thread;
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
    };

    int active() const { return static_cast<int>(running_.size()); }

    void accept_one() {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        int id = next_id_++;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mutex_);
        running_.push_back(Running{std::thread([this, id, fd, done] {
                                       Session(opt_, id, fd).run();
                                       done->store(true);
                                   }),
                                   fd, done});
    }

    void reap() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                it->thread.join();
                ::close(it->fd);
                ++ended_;
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void shutdown_all() {
        stopping = true;
        sleep_cv.notify_all();
        std::lock_guard<std::mutex> lock(mutex_);
        for (Running& r : running_) ::shutdown(r.fd, SHUT_RDWR);
        for (Running& r : running_) {
            r.thread.join();
            ::close(r.fd);
            ++ended_;
        }
        running_.clear();
    }

    const Options& opt_;
    Listener listener_;
    std::mutex mutex_;
    std::vector<Running> running_;
    int next_id_ = 1;
    int ended_ = 0;
};

int run(int argc, char** argv) {
    Asked asked = Asked::run;
    Options o;
    try {
        o = parse(argc, argv, asked);
    } catch (const BadArgs& e) {
        logf("%s (fanout2-gateway -h lists the options)", e.text.c_str());
        return 2;
    }
    if (asked == Asked::help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (asked == Asked::version) {
        fanout2::cli::print_version("fanout2-gateway");
        return 0;
    }
    // A directory the gateway is given: it must be one.
    const auto check_directory = [](const std::string& dir, const char* option) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            throw Failure{"cannot use " + dir + " (" + option + "): " + std::strerror(errno)};
        if (!S_ISDIR(st.st_mode)) throw Failure{"cannot use " + dir + " (" + option + "): not a directory"};
    };
    check_directory(o.dir, "--dir");
    if (!o.uploads.empty()) check_directory(o.uploads, "--uploads");
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure{std::string("pipe: ") + std::strerror(errno)};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_control_signal;
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    fanout_init();
    if (!o.save_toc.empty()) save_table(o);
    Server server(o);
    return server.run();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        logf("%s", f.text.c_str());
    } catch (const std::exception& e) {
        logf("%s", e.what());
    }
    return 1;
}
