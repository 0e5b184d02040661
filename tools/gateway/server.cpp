// Accepting endpoints and running their sessions.
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "session.hpp"
#include "signals.hpp"

namespace fanout2::gateway {

// Serves endpoints from one loop that joins ended sessions, decides whether another may start, and
// waits on the stop pipe and the listener. A session's thread sets a shared flag as its last act;
// the join, the close and the count are left to the loop's thread. Leaving the loop, by stop or by
// limit, goes through shutdown_all.
int Server::run() {
    if (!opt_.ready_file.empty()) write_ready_file();
    logf("serving %s on %s%s", opt_.dir.c_str(), listener_.address().c_str(),
         opt_.sequential ? " (one endpoint at a time)" : "");
    while (!stopping()) {
        reap();
        if (opt_.sessions > 0 && ended_ >= opt_.sessions && active() == 0) break;
        // Ids start at 1, so with a limit of 3 the third accept leaves next_id_ at 4 and no fourth
        // session starts.
        bool accepting = !(opt_.sequential && active() > 0) && !(opt_.sessions > 0 && next_id_ > opt_.sessions);
        pollfd p[2] = {{stop_fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        // A session's end does not wake the poll, so the 100 ms bound how late reap sees it. A
        // count of 1 leaves the listener out: a waiting connection would otherwise end each poll
        // at once.
        int r = ::poll(p, accepting ? 2 : 1, 100);
        if (r < 0 && errno != EINTR) throw Failure{std::string("poll: ") + std::strerror(errno)};
        if (r > 0 && accepting && (p[1].revents & POLLIN)) accept_one();
    }
    shutdown_all();
    const std::string sessions = fanout2::cli::counted(static_cast<uint64_t>(ended_), "session");
    if (stop_signal() != 0) logf("stopped by signal %d after %s", stop_signal(), sessions.c_str());
    else logf("stopped after %s", sessions.c_str());
    return 0;
}

// The address served, written under a temporary name and renamed: a reader
// never sees it half written.
void Server::write_ready_file() const {
    std::string part = opt_.ready_file + ".part";
    std::string text = listener_.address() + "\n";
    Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!f.valid() || ::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(part.c_str(), opt_.ready_file.c_str()) != 0)
        throw Failure{"cannot write " + opt_.ready_file + ": " + std::strerror(errno)};
}

void Server::accept_one() {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int id = next_id_++;
    // Held by the thread and the entry alike, since entries move when the vector grows or erases.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    running_.push_back(Running{std::thread([this, id, fd, done] {
                                   Session(opt_, id, fd).run();
                                   done->store(true);
                               }),
                               fd, done});
}

void Server::reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->done->load()) {
            // The join comes before the close, or a new connection could get this descriptor
            // number while the session still uses it.
            it->thread.join();
            ::close(it->fd);
            ++ended_;
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::shutdown_all() {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Every socket is shut down before the first join, so the sessions wind down together.
    for (Running& r : running_) ::shutdown(r.fd, SHUT_RDWR);
    for (Running& r : running_) {
        r.thread.join();
        ::close(r.fd);
        ++ended_;
    }
    running_.clear();
}

}  // namespace fanout2::gateway
