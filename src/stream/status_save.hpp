// Saving a status file whole, cheaply enough to be done after every block
// of a stream: the spare file that a status record keeps open between its
// saves (status_save.cpp; docs/stream.md, "Status files").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fanout2::stream {

class StatusSaver {
public:
    StatusSaver() noexcept = default;
    StatusSaver(const StatusSaver&) = delete;
    StatusSaver& operator=(const StatusSaver&) = delete;
    ~StatusSaver() { close_all(); }

    // Makes `length` octets the content of the status file `path`, whole or
    // not at all; on disk (for every process to read) when it returns.
    // Failures raise catalog message 12 (the file cannot be put in place)
    // or 21 (a write failed), naming `path`.
    void save(const char* path, const uint8_t* bytes, uint32_t length);
    // Gives up the files kept for `path`: removes its spare and closes
    // both. Before the status file is renamed, and when the record goes.
    void release(const char* path) noexcept;

    // Removes what saves of `path` that were killed left behind and no
    // live saver holds: the spare, and files made where it could not serve.
    static void remove_abandoned(const char* path) noexcept;

    // The names a save of the status file '<parent>/<dir>/<name>' uses: the
    // spare '<parent>/.<dir>/<name>' and the template of a new file beside
    // the status file. A path without a directory of its own has no spare.
    struct Names {
        explicit Names(const char* path);
        Names() = default;
        std::string status;     // the status file
        std::string name;       // its own name
        std::string dir;        // its directory
        std::string temporary;  // the template of a new file beside it
        std::string spare_dir;  // empty: no spare
        std::string spare;
    };

private:
    // A file this saver holds open, locked exclusively (flock).
    struct Held {
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;  // octets written
        mode_t mode = 0;
        bool shown = true;  // has been the status file: a reader may hold it open
    };

    const Names& names_of(const char* path);
    bool take_spare(const char* spare, const char* spare_dir) noexcept;
    bool renew_spare_if_read(const Names& names) noexcept;
    bool write_spare(const char* path, const char* spare, const uint8_t* bytes, uint32_t length, mode_t mode);
    void drop(Held& held) noexcept;
    void drop_spare(const char* spare) noexcept;
    void close_all() noexcept;

    pid_t owner_ = 0;  // the process that opened them: a forked child holds copies only
    Held status_;      // what this saver put at the status file's name, while it is still there
    Held spare_;       // the spare, at its name
    Names names_;      // those of the last save
};

}  // namespace fanout2::stream
