// Test helpers for message entries: make one from variadic arguments, own
// it, and read its argument texts.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include <uko/memory.h>
#include <uko/types.h>

#include "errors/exception_build.hpp"

namespace fanout2_test {

// Frees what an entry owns, member by member, so that a wrong ownership
// shows up as a leak or a double free.
inline void free_entry_contents(QRV_Types_MessageEntry* entry) {
    mg_free(entry->catalog);
    mg_free(entry->text);
    auto* list = static_cast<QRV_Types_StringList*>(entry->args._value);
    if (list != nullptr) {
        for (uint32_t i = 0; i < list->_length; ++i) mg_free(list->_buffer[i]);
        mg_free(list->_buffer);
        mg_free(list);
    }
}

struct EntryDeleter {
    void operator()(QRV_Types_MessageEntry* entry) const {
        free_entry_contents(entry);
        mg_free(entry);
    }
};
using EntryPtr = std::unique_ptr<QRV_Types_MessageEntry, EntryDeleter>;

inline EntryPtr make_entry(const char* catalog, int32_t key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    EntryPtr entry(fanout2::make_msg_ent(catalog, key, format, arguments));
    va_end(arguments);
    return entry;
}

inline std::vector<std::string> arg_texts(const QRV_Types_MessageEntry& entry) {
    const auto* list = static_cast<const QRV_Types_StringList*>(entry.args._value);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < list->_length; ++i) texts.emplace_back(list->_buffer[i]);
    return texts;
}

}  // namespace fanout2_test
