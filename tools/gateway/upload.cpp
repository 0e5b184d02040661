// Storing an upload.
#include "upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fanout2::gateway {

// Reserves a free name by creating its part file, appends blocks to it, and renames it once the
// data is synced. With no descriptor, write still counts octets and finish returns an empty name.
// The destructor removes a part file that finish has not renamed.
Upload::Upload(const std::string& dir, int session) {
    if (dir.empty()) return;
    for (int k = 1; k < 10000; ++k) {
        std::string name = "session-" + std::to_string(session) + "-upload-" + std::to_string(k);
        std::string final_path = dir + "/" + name;
        std::string part = dir + "/." + name + ".part";
        if (::access(final_path.c_str(), F_OK) == 0) continue;
        // O_EXCL makes an existing part file count as taken: with upload 1 stored and a part file
        // for 2, the new one becomes 3.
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

Upload::~Upload() {
    if (!part_.empty()) ::unlink(part_.c_str());
}

bool Upload::write(const uint8_t* p, std::size_t n) {
    octets_ += n;
    while (n > 0 && fd_.valid()) {
        ssize_t w = ::write(fd_.get(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error_ = std::strerror(errno);
            return false;
        }
        // A write may be short: if 600 of 1000 octets went out, the next round sends the other
        // 400.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string Upload::finish() {
    if (!fd_.valid()) return {};
    int fd = fd_.release();
    bool ok = ::fsync(fd) == 0;
    // The close stands first so that it runs even after a failed fsync.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(part_.c_str(), final_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return {};
    }
    // Emptied so that the destructor has nothing left to unlink.
    part_.clear();
    return final_;
}

}  // namespace fanout2::gateway
