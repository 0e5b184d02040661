// The runtime's exception records: built here, freed by uko_exception_free.
#include "record.hpp"

#include <ctime>

#include <uko/memory.h>

namespace uko {

ExException* make_record(const char* catalog, int32_t key, const char* default_text, const char* entry_text,
                         const std::vector<std::string>& args) {
    // The zeroed list counts up from 0 in the loop below and, for empty args, keeps a NULL buffer
    // with length and maximum 0.
    auto* list = static_cast<QRV_Types_StringList*>(mg_calloc(1, sizeof(QRV_Types_StringList)));
    if (!args.empty()) {
        list->_buffer = static_cast<char**>(mg_calloc(args.size(), sizeof(char*)));
        for (const auto& a : args) list->_buffer[list->_length++] = mg_strdup(a.c_str());
        list->_maximum = list->_length;
    }

    auto* entry = static_cast<QRV_Types_MessageEntry*>(mg_calloc(1, sizeof(QRV_Types_MessageEntry)));
    // Entry and record each get their own copy of catalog, so neither depends on the other's text.
    entry->catalog = mg_strdup(catalog);
    entry->text = mg_strdup(entry_text ? entry_text : "");
    entry->key = key;
    entry->args._type = &TC_QRV_Types_StringList;
    entry->args._value = list;

    auto* record = static_cast<ExException*>(mg_calloc(1, sizeof(ExException)));
    record->type_name = mg_strdup(kErrorMsgType);
    record->catalog = mg_strdup(catalog);
    record->key = key;
    record->default_msg = mg_strdup(default_text);
    record->time_stamp = static_cast<int32_t>(std::time(nullptr));
    // The single entry, allocated on its own, serves directly as the one-element buffer of emsg.
    record->emsg._maximum = 1;
    record->emsg._length = 1;
    record->emsg._buffer = entry;
    return record;
}

ExException* make_foreign_record(std::string_view what) {
    // The text goes in as argument 1 of a fixed format, not as the format itself, so a '%' in it
    // stays literal.
    std::vector<std::string> args{std::string(what.empty() ? "unknown failure" : what)};
    return make_record(nullptr, 0, "%1$s", "%1$s", args);
}

}  // namespace uko
