// The gateway's command line: the options it runs with, the usage text,
// and the parse that turns argv into options or a BadArgs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.hpp"
#include "uko/gateway_wire.hpp"

namespace fanout2::gateway {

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
    int timeout_ms = uko::wire::kDefaultTimeoutMs;
    int idle_timeout_s = 600;
};

// The -h text.
extern const char kUsage[];

using cli::Asked;
using cli::BadArgs;

// The options of argv; `asked` says whether they are to run with, or the
// help or version was asked for. Raises BadArgs.
Options parse(int argc, char** argv, Asked& asked);

}  // namespace fanout2::gateway
