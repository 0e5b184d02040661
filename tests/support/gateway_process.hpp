// A fanout2-gateway process for a test: started on a Unix socket in a
// temporary directory, ready when its ready file appears (waited for with
// a deadline), stopped with SIGTERM when the object ends. Its log goes to
// a file, read with log().
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"

namespace fanout2::test {

// Waits for `done()` to hold, checking every few milliseconds, at most
// `limit`; whether it held.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class GatewayProcess {
public:
    // `program`: the fanout2-gateway binary; `dir`: a temporary directory
    // for the socket, the ready file and the log; `args`: further options.
    // `listen`: the address to listen on (default: "gw.sock" in `dir`).
    GatewayProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                   const std::string& listen = {})
        : socket_(listen.empty() ? dir + "/gw.sock" : listen), log_(dir + "/gateway.log"), ready_(dir + "/gw.ready") {
        std::vector<std::string> options = {"--listen", socket_, "--ready-file", ready_};
        options.insert(options.end(), args.begin(), args.end());
        ::unlink(ready_.c_str());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            FILE* f = std::freopen(log_.c_str(), "a", stderr);
            (void)f;
            fanout2_test::exec_program(program, options);
        }
        if (!wait_until([&] { return ::access(ready_.c_str(), F_OK) == 0 || exited(); }))
            throw std::runtime_error("the gateway did not get ready");
        std::ifstream in(ready_);
        std::getline(in, address_);
    }
    ~GatewayProcess() { stop(); }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    const std::string& socket() const { return socket_; }
    // The address served (for host:0, with the port the gateway got).
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

    // Sends `sig` and waits for the end; the exit status as waitpid gave it.
    int stop(int sig = SIGTERM) {
        if (pid_ > 0 && !exited()) ::kill(pid_, sig);
        return wait();
    }
    // Waits for the end (after --sessions, or a signal).
    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits until the log holds `text`.
    bool log_shows(const std::string& text) const {
        return wait_until([&] { return log().find(text) != std::string::npos; });
    }

private:
    bool exited() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    std::string socket_, log_, ready_, address_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace fanout2::test
