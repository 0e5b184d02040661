// The one owner of a FileHandle (file_open, file_create) inside the
// library: deleted, and so closed, on every way out.
#pragma once

#include <utility>

#include <fanout2/fileio.h>

namespace fanout2::fileio {

// Closes and frees a file handle in every case: when the close raises, the
// handle (closed by then) is freed all the same and the raise passes on.
// The caller's pointer is NULL afterwards; NULL is nothing to do.
inline void release_file(FileHandle*& handle) {
    FileHandle* h = std::exchange(handle, nullptr);
    if (h == nullptr) return;
    try {
        file_delete(h);
    } catch (...) {
        // file_close leaves the descriptor -1 even when it raises, so this
        // second delete only frees.
        try {
            file_delete(h);
        } catch (...) {
        }
        throw;
    }
}

// A file handle owned until close(), release() or the end of the scope.
// close() passes a failing close on; the destructor, which may run during
// a raise, only releases.
class OwnedFile {
public:
    explicit OwnedFile(FileHandle* handle) noexcept : handle_(handle) {}
    OwnedFile(OwnedFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    OwnedFile& operator=(OwnedFile&&) = delete;
    ~OwnedFile() {
        try {
            release_file(handle_);
        } catch (...) {
        }
    }
    FileHandle* get() const noexcept { return handle_; }
    // Hands the handle over to the caller.
    FileHandle* release() noexcept { return std::exchange(handle_, nullptr); }
    void close() { release_file(handle_); }

private:
    FileHandle* handle_;
};

}  // namespace fanout2::fileio
