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
//
// The files of this folder: options (the command line), signals (the stop
// and the control signals), log, distribution (the segments served),
// table_file (--save-toc), listener and server (accepting endpoints),
// session (one connection's frames), send_distribution and receive_upload
// (what a session does for a request and an upload), faults (when each
// fault asked for fires), upload (storing one upload), fd.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fanout2/fanout2.h>

#include "cli.hpp"
#include "log.hpp"
#include "options.hpp"
#include "server.hpp"
#include "signals.hpp"
#include "table_file.hpp"

namespace fanout2::gateway {

namespace {

// A directory the gateway is given: it must be one.
void check_directory(const std::string& dir, const char* option) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw Failure{"cannot use " + dir + " (" + option + "): " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode)) throw Failure{"cannot use " + dir + " (" + option + "): not a directory"};
}

int run(int argc, char** argv) {
    Asked asked = Asked::run;
    Options o;
    try {
        o = parse(argc, argv, asked);
    } catch (const BadArgs& e) {
        logf("%s (fanout2-gateway -h lists the options)", e.text.c_str());
        return 2;
    }
    if (cli::answer(asked, kUsage, "fanout2-gateway")) return 0;
    check_directory(o.dir, "--dir");
    if (!o.uploads.empty()) check_directory(o.uploads, "--uploads");
    catch_signals();
    fanout_init();
    if (!o.save_toc.empty()) save_table(o);
    Server server(o);
    return server.run();
}

}  // namespace

}  // namespace fanout2::gateway

int main(int argc, char** argv) {
    using fanout2::gateway::Failure;
    using fanout2::gateway::logf;
    try {
        return fanout2::gateway::run(argc, argv);
    } catch (const Failure& f) {
        logf("%s", f.text.c_str());
    } catch (const std::exception& e) {
        logf("%s", e.what());
    }
    return 1;
}
