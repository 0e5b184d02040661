// Parsing the gateway's command line, and its usage text.
#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace fanout2::gateway {

using namespace uko::wire;

// The defaults quoted here are plain text that repeats the initialisers of Options: a change to
// one needs the same change to the other.
const char kUsage[] =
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

namespace {

// Reads decimal digits, then at most one suffix letter: "64k" gives 64 * 1024 = 65536. A null text
// means that the option was the last argument.
uint64_t size_arg(const std::string& option, const char* text) {
    if (text == nullptr) throw BadArgs{option + " needs a value"};
    char* end = nullptr;
    // strtoull reports a number too large for it through errno and does not clear errno on
    // success, so an old value would look like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts "-1" and wraps it round to the largest value without an error, so a leading
    // minus is refused here.
    if (end == text || errno != 0 || *text == '-') throw BadArgs{option + ": not a size: " + text};
    uint64_t mult = 1;
    // Stepping over the suffix lets the next test insist on the end of the text: "64k" passes,
    // "64kb" does not.
    if (*end == 'k' || *end == 'K') mult = 1024, ++end;
    else if (*end == 'm' || *end == 'M') mult = uint64_t{1024} * 1024, ++end;
    // Dividing the limit instead of multiplying the value finds an overflow before it happens;
    // with the m suffix the largest number accepted is 2^44 - 1.
    if (*end != '\0' || v > UINT64_MAX / mult) throw BadArgs{option + ": not a size: " + text};
    return v * mult;
}

// Both bounds are included, and no suffix is taken: "8k" is refused. Callers narrow the result to
// int or int32_t, so the bounds they pass must fit that type.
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

}  // namespace

// Goes through the arguments once, from left to right; when an option is repeated, the later value
// replaces the earlier one.
Options parse(int argc, char** argv, Asked& asked) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Only a look at the next argument, null at the end of argv. A branch that uses it must
        // also step `i` over it, or the value would be read as an option in the next round; `take`
        // does both.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&] {
            if (v == nullptr) throw BadArgs{a + " needs a value"};
            ++i;
            return std::string(v);
        };
        asked = cli::asked_by(a, argc);
        // Returns before the required options are checked, so that help works without them. The
        // options may then be half filled, and the caller must look at `asked` before using them.
        if (asked != Asked::run) return o;
        if (a == "-l" || a == "--listen") o.listen = take();
        else if (a == "-d" || a == "--dir") o.dir = take();
        else if (a == "-u" || a == "--uploads") o.uploads = take();
        else if (a == "--save-toc") o.save_toc = take();
        else if (a == "--segment-version") o.version = take();
        else if (a == "--corrupt") {
            const std::string c = take();
            // The last @ divides the id from the octet, so an id may contain one: "a@b@5" is octet
            // 5 of "a@b". Such an id always needs its @N, since "a@b" alone is read as octet "b"
            // and refused. Without any @, substr takes the whole text.
            const auto at = c.rfind('@');
            o.corrupt_id = c.substr(0, at);
            if (o.corrupt_id.empty()) throw BadArgs{a + ": a segment id is needed"};
            if (at != std::string::npos) o.corrupt_at = size_arg(a, c.c_str() + at + 1);
        } else if (a == "--corrupt-times") o.corrupt_times = size_arg(a, v), ++i;
        else if (a == "--block-size") {
            uint64_t n = size_arg(a, v);
            // With a block size of 0, send_segment would read nothing and end the session as if
            // the file had become shorter.
            if (n == 0 || n > kMaxPayload - 5) throw BadArgs{a + ": from 1 to " + std::to_string(kMaxPayload - 5)};
            o.block_size = static_cast<uint32_t>(n), ++i;
        } else if (a == "--upload-block") {
            uint64_t n = size_arg(a, v);
            // The upper bound also keeps the value within int32_t for the cast below: 1m is
            // accepted, 1048577 is not.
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
            // The field keeps the block tag itself; its default of 0 stands for no control block.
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
    // Checked after the loop, because the options may come in any order. An empty value, as in -l
    // "", counts as missing too.
    if (o.listen.empty()) throw BadArgs{"--listen is required"};
    if (o.dir.empty()) throw BadArgs{"--dir is required"};
    return o;
}

}  // namespace fanout2::gateway
