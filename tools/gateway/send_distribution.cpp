// Answering a receive request: every segment of the request's table (or of
// the whole distribution) checked before the first octet goes out, then
// sent in blocks from its offset to its size, with the faults, the control
// blocks and the rate limit asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <uko/exception.hpp>

#include "cli.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "session.hpp"

namespace fanout2::gateway {

using namespace uko::wire;

namespace {

// The data octets a request asks for: what its table says the endpoint
// lacks (a table that does not fit is refused after this).
unsigned long long to_send(const std::vector<Segment>& segments) {
    // This runs before the segments are checked, so entries with a negative offset, or a size not
    // above it, are left out; their difference would turn into a huge unsigned number.
    unsigned long long n = 0;
    for (const Segment& s : segments)
        if (s.offset >= 0 && s.size > s.offset) n += static_cast<unsigned long long>(s.size - s.offset);
    return n;
}

}  // namespace

void Session::serve(const Incoming& in) {
    // The first four octets choose the kind of request: 1 means that a table follows them, 0 asks
    // for the whole directory.
    uint32_t flag = get32(in.payload.data());
    std::vector<Segment> segments;
    if (flag == 1) {
        try {
            segments = decode_toc(in.payload.data() + 4, static_cast<uint32_t>(in.payload.size() - 4));
        } catch (const uko::Exception& e) {
            // Blanks and newlines at the end of the library's message would break up the one-line
            // reason built from it.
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
        // The id comes from the endpoint and is about to be joined to the directory's path, so
        // this test has to come before the open.
        if (!plain_name(s.id)) refuse("segment id \"" + s.id + "\" does not name a file of the distribution");
        if (s.offset < 0 || s.size < 0 || s.offset > s.size)
            refuse("segment " + s.id + ": offset " + std::to_string(s.offset) + " and size " + std::to_string(s.size) +
                   " do not fit");
        // O_NOFOLLOW makes the open fail on a symbolic link, and fstat looks at the opened file,
        // not at whatever the path names by then.
        Fd fd(::open((opt_.dir + "/" + s.id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            refuse("segment " + s.id + " is not in the distribution");
        // A file longer than the table says is accepted; only its first `size` octets count.
        if (st.st_size < s.size)
            refuse("segment " + s.id + " holds " + std::to_string(st.st_size) + " octets, the table asks for " +
                   std::to_string(s.size));
        // One entry for each segment, in the same order, so that files[i] belongs to segments[i].
        // The descriptors stay open until the request ends, so the file checked is the file sent,
        // even if its name is replaced meanwhile.
        files.push_back(std::move(fd));
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // Such a segment gets neither data nor an end frame. Empty segments (0 of 0) take this way
        // too.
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

// Sends a control block or a fault that is due; false when it ends the
// stream.
bool Session::fault_due() {
    // A control block asked for from outside goes first; the counted faults are then not consulted
    // and stay due.
    if (send_requested_control()) return false;
    uint8_t tag = 0;
    switch (faults_.due(sent_)) {
    case Faults::Due::nothing: return true;
    case Faults::Due::drop: throw SessionEnd{"dropped the connection after " + std::to_string(sent_) + " data octets"};
    case Faults::Due::cancel: tag = UKO_BLOCK_TAG_CANCEL; break;
    case Faults::Due::pause: tag = UKO_BLOCK_TAG_PAUSE; break;
    }
    send_control(tag);
    logf("session %d: sent a %s block after %llu data octets", id_, block_name(tag),
         static_cast<unsigned long long>(sent_));
    return false;
}

bool Session::send_segment(const Segment& s, int fd) {
    // Header, tag and data share one buffer: pread puts the data straight into its place, and each
    // block goes out in one write.
    std::vector<uint8_t> frame(kHeaderSize + 1 + opt_.block_size);
    uint8_t* const data = frame.data() + kHeaderSize + 1;
    int64_t at = s.offset;
    uint64_t start_sent = sent_;
    while (at < s.size) {
        if (!fault_due()) return false;
        uint64_t n = std::min<uint64_t>(opt_.block_size, static_cast<uint64_t>(s.size - at));
        // Shortens the block to end at the next fault point: with 60000 octets sent and a cancel
        // after 100000, a block of 65536 becomes 40000. A point equal to `sent_` was dealt with by
        // fault_due and would make the block empty.
        if (auto f = faults_.next_point(sent_); f && *f > sent_) n = std::min<uint64_t>(n, *f - sent_);
        ssize_t r = ::pread(fd, data, n, at);
        if (r <= 0)
            throw SessionEnd{"segment " + s.id + " could not be read: " +
                             (r < 0 ? std::strerror(errno) : std::string("shorter than before"))};
        // pread may return less than asked for; the frame then carries just that much, and the
        // next round reads on from there.
        n = static_cast<uint64_t>(r);
        if (faults_.corrupt(s.id, static_cast<uint64_t>(at), n, data))
            logf("session %d: sent octet %llu of segment %s with its bits inverted", id_,
                 static_cast<unsigned long long>(opt_.corrupt_at), s.id.c_str());
        put32(frame.data(), kBlock);
        // The length includes the tag octet: 100 data octets give 101.
        put32(frame.data() + 4, static_cast<uint32_t>(n + 1));
        frame[kHeaderSize] = UKO_BLOCK_TAG_DATA;
        if (Io io = write_all(fd_, frame.data(), kHeaderSize + 1 + n, opt_.timeout_ms); io != Io::ok) {
            if (io == Io::closed)
                throw SessionEnd{"the endpoint closed early (in segment " + s.id + " at " + std::to_string(at) + ")"};
            io_end(io, "sending data");
        }
        // `at` is the place in this segment, while `sent_` runs on across segments; fault points
        // and the rate are measured by the latter.
        at += static_cast<int64_t>(n);
        sent_ += n;
        pace();
    }
    // Asked once more after the last octet, so that a fault point exactly at the segment's end
    // fires before the end frame goes out.
    if (!fault_due()) return false;
    send(kEnd, nullptr, 0, nullptr, 0, "the end of a segment");
    logf("session %d: sent segment %s from %lld to %lld (%s)", id_, s.id.c_str(), static_cast<long long>(s.offset),
         static_cast<long long>(s.size), fanout2::cli::counted(sent_ - start_sent, "octet").c_str());
    return true;
}

// Holds the session to the rate limit.
void Session::pace() {
    if (opt_.rate == 0) return;
    using namespace std::chrono;
    // The clock starts at the first block paced, and the due time follows from the total: at 1000
    // octets a second, 3000 octets are due 3 seconds after the start. A late wake-up therefore
    // does not add to later waits.
    if (!pace_start_) pace_start_ = steady_clock::now();
    auto due = *pace_start_ + duration_cast<steady_clock::duration>(
                                  duration<double>(static_cast<double>(sent_) / static_cast<double>(opt_.rate)));
    // In steps, so that a control block asked for meanwhile goes out.
    while (due > steady_clock::now() && !stopping() && !control_requested())
        sleep_until(std::min(due, steady_clock::now() + milliseconds(kControlCheckMs)));
    // A requested control block merely ends the wait; the next fault_due sends it.
    if (stopping()) throw SessionEnd{"stopped"};
}

}  // namespace fanout2::gateway
