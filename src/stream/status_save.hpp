// Saving a status file whole, cheaply enough to be done after every block
// of a stream: a spare rewritten under a lease, or a new file, exchanged
// with the status file (status_save.cpp; docs/stream.md, "Status files").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pal/file_descriptor.hpp"

namespace fanout2::stream {

// What lies at a status file's name: a regular file (not followed through
// a link), its permission bits and its identity.
struct StatusNow {
    bool regular;
    mode_t mode;
    dev_t dev;
    ino_t ino;
};

class StatusSaver {
public:
    StatusSaver() noexcept = default;
    StatusSaver(const StatusSaver&) = delete;
    StatusSaver& operator=(const StatusSaver&) = delete;
    ~StatusSaver() = default;  // closes what it holds; removing is release's

    // Makes `length` octets the content of the status file `path`, whole or
    // not at all; on disk (for every process to read) when it returns.
    // Failures raise catalog message 12 (the file cannot be put in place)
    // or 21 (a write failed), naming `path`.
    void save(const char* path, const uint8_t* bytes, uint32_t length);
    // Gives up the files kept for `path`: removes its spare, closes what it
    // holds and removes the spares' directory once no status file uses it.
    // Before the status file is renamed, and when the record goes.
    void release(const char* path) noexcept;

    // Removes what saves of `path` that were killed left behind and no
    // live saver holds: their spares and new files, old content or new.
    static void remove_abandoned(const char* path) noexcept;

    // The names a save of the status file '<parent>/<dir>/<name>' uses: the
    // template of its new file '<parent>/.<dir>/<name>.XXXXXX', and of one
    // beside the status file. A path without a directory of its own has no
    // spares' directory.
    struct Names {
        explicit Names(const char* path);
        Names() = default;
        std::string status;          // the status file
        std::string name;            // its own name
        std::string dir;             // its directory
        std::string temporary;       // the template of a new file beside it
        std::string spare_dir;       // empty: none
        std::string spare;           // the spare older versions kept between saves
        std::string spare_template;  // the template of a new file in spare_dir
    };

private:
    // A file this saver holds open and locked (flock, exclusive).
    struct Held {
        fanout2::pal::FileDescriptor fd;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;  // octets written
        mode_t mode = 0;
        std::string name;  // a spare's name
    };
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
    };

    const Names& names_of(const char* path);
    bool rewrite_spare(const char* path, const StatusNow& now, bool ours, const uint8_t* bytes, uint32_t length);
    bool save_new(const char* path, std::string name_template, const StatusNow& now, bool ours, const uint8_t* bytes,
                  uint32_t length, bool last_try);
    void keep_old(const std::string& old_name, bool ours) noexcept;
    void drop_spare() noexcept;
    void forget() noexcept;

    pid_t owner_ = 0;  // the process that opened them: a forked child holds copies only
    Identity put_;     // the file this saver last put at the status file's name
    Held shown_;       // that file, while it is open here (a spare's rewrite put it there)
    Held spare_;       // what it put there the save before, at its spare's name
    Names names_;      // those of the last save
};

}  // namespace fanout2::stream
