// Saving a status file whole, cheaply enough to be done after every block
// of a stream: a new file exchanged with the status file (status_save.cpp;
// docs/stream.md, "Status files").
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
    ~StatusSaver() = default;

    // Makes `length` octets the content of the status file `path`, whole or
    // not at all; on disk (for every process to read) when it returns.
    // Failures raise catalog message 12 (the file cannot be put in place)
    // or 21 (a write failed), naming `path`.
    void save(const char* path, const uint8_t* bytes, uint32_t length);
    // Removes the spares' directory of `path` once no status file uses it.
    // Before the status file is renamed, and when the record goes.
    void release(const char* path) noexcept;

    // Removes what saves of `path` that were killed left behind and no
    // live saver holds: their new files, with the old content or the new.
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
    const Names& names_of(const char* path);

    Names names_;  // those of the last save
};

}  // namespace fanout2::stream
