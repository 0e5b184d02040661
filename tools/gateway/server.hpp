// The protocol server: accepts endpoints on the listener and serves each on
// a thread of its own (one at a time with --sequential), until a stop
// signal or until --sessions sessions have ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "listener.hpp"
#include "options.hpp"

namespace fanout2::gateway {

class Server {
public:
    // Listens on o.listen. Raises Failure.
    explicit Server(const Options& o) : opt_(o), listener_(o.listen, o.allow_remote) {}

    // Writes the ready file, serves, and ends every session still running;
    // 0. Raises Failure.
    int run();

private:
    struct Running {
        std::thread thread;
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
    };

    int active() const { return static_cast<int>(running_.size()); }
    void write_ready_file() const;
    void accept_one();
    void reap();
    void shutdown_all();

    const Options& opt_;
    Listener listener_;
    std::mutex mutex_;
    std::vector<Running> running_;
    int next_id_ = 1;
    int ended_ = 0;
};

}  // namespace fanout2::gateway
