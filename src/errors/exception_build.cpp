// The steps that build the service's exception records: the message entry
// made from a positional format and its arguments, the message list, and the
// record that vaMThrow and vaMThrowChild raise. Exported with C linkage so
// that callers and tests can drive each step on its own.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <uko/generic.h>
#include <uko/memory.h>
#include <uko/types.h>

#include "errors/exception_build.hpp"

namespace fanout2::detail {

// The argument texts of one entry while the format is scanned. Owns the
// texts until release() hands them over as a string list record.
class ArgTexts {
public:
    ArgTexts() = default;
    ~ArgTexts() { clear(); }
    ArgTexts(const ArgTexts&) = delete;
    ArgTexts& operator=(const ArgTexts&) = delete;

    // Grows by 10 slots at a time, plus one spare slot.
    void push(char* text) {
        if (count_ == capacity_) {
            capacity_ += 10;
            texts_ = static_cast<char**>(mg_realloc(texts_, (capacity_ + 1) * sizeof(char*)));
        }
        texts_[count_++] = text;
    }

    void clear() noexcept {
        for (uint32_t i = 0; i < count_; ++i) mg_free(texts_[i]);
        mg_free(texts_);
        texts_ = nullptr;
        count_ = capacity_ = 0;
    }

    // A new list record (maximum = length = count) owning the texts.
    [[nodiscard]] QRV_Types_StringList* release() {
        auto* list = static_cast<QRV_Types_StringList*>(mg_calloc(1, sizeof(QRV_Types_StringList)));
        list->_maximum = count_;
        list->_length = count_;
        list->_buffer = texts_;
        texts_ = nullptr;
        count_ = capacity_ = 0;
        return list;
    }

private:
    char** texts_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

char* integer_text(int32_t value) {
    constexpr std::size_t kSize = 21;
    auto* text = static_cast<char*>(mg_malloc(kSize));
    std::snprintf(text, kSize, "%u", static_cast<unsigned>(value));
    return text;
}

// The system's message for `error`, or "errno=<n>" when it has none.
char* errno_text(int error) {
    if (const char* description = strerrordesc_np(error)) return mg_strdup(description);
    constexpr std::size_t kSize = 40;
    auto* text = static_cast<char*>(mg_malloc(kSize));
    std::snprintf(text, kSize, "errno=%d", error);
    return text;
}

bool is_integer_conversion(char c) { return c == 'd' || c == 'o' || c == 'u' || c == 'x' || c == 'X'; }

}  // namespace fanout2::detail

extern "C" {

// A new message entry: catalog (copied, or NULL), the format as message text,
// the key, and one argument text per conversion of the format, taken from
// `arguments` in the order the conversions appear (the position digits are
// not interpreted). Only "%n$s" and "%n$d/o/u/x/X" are accepted; integers are
// stored in their unsigned decimal form. Any other conversion makes the entry
// the illegal-format message carrying the whole format; no argument is read
// for a conversion that is not accepted. The caller frees the entry block
// (its contents belong to whoever takes the entry over).
FANOUT2_API QRV_Types_MessageEntry* make_msg_ent(const char* catalog, int32_t key, const char* format,
                                                 va_list arguments) {
    const int saved_errno = errno;  // "$errno" reports the caller's errno
    if (format == nullptr) format = "";
    const char* text = format;
    fanout2::detail::ArgTexts args;
    const char* scan = format;
    while ((scan = std::strchr(scan, '%')) != nullptr) {
        if (scan[1] == '%') {
            scan += 2;
            continue;
        }
        const char* p = scan + 1;
        while (*p != '\0' && std::strchr("0123456789.", *p) != nullptr) ++p;
        bool legal = *p == '$';
        if (legal) {
            const char letter = p[1];
            if (fanout2::detail::is_integer_conversion(letter)) {
                args.push(fanout2::detail::integer_text(va_arg(arguments, int32_t)));
            } else if (letter == 's') {
                const char* value = va_arg(arguments, const char*);
                if (value == nullptr) {
                    args.push(mg_strdup("(null)"));
                } else if (std::strcmp(value, fanout2::kErrnoArgument) == 0) {
                    args.push(fanout2::detail::errno_text(saved_errno));
                } else {
                    args.push(mg_strdup(value));
                }
            } else {
                legal = false;
            }
            scan = p + 2;
        }
        if (!legal) {
            catalog = nullptr;
            key = 0;
            args.clear();
            args.push(mg_strdup(format));
            text = fanout2::kIllegalFormatText;
            break;
        }
    }
    auto* entry = static_cast<QRV_Types_MessageEntry*>(mg_calloc(1, sizeof(QRV_Types_MessageEntry)));
    entry->catalog = mg_strdup(catalog);
    entry->text = mg_strdup(text);
    entry->key = key;
    entry->args._type = &TC_QRV_Types_StringList;
    entry->args._value = args.release();
    return entry;
}

// Appends the entry made from the arguments to `list` (a new, zero-filled
// list record when NULL) and returns the list.
FANOUT2_API QRV_Types_XOpenMessage* vAddMsg(QRV_Types_XOpenMessage* list, const char* catalog, int32_t key,
                                            const char* format, va_list arguments) {
    if (list == nullptr) list = static_cast<QRV_Types_XOpenMessage*>(mg_calloc(1, sizeof(QRV_Types_XOpenMessage)));
    QRV_Types_MessageEntry* entry = make_msg_ent(catalog, key, format, arguments);
    seq_add(list, entry, sizeof(*entry));  // copies the entry's words
    mg_free(entry);
    return list;
}

// A new zero-filled record of `size` bytes (at least the seven common
// members) of type `type_name`, stamped with the current time, whose emsg
// takes over the list's maximum, length and buffer. The list record itself
// stays the caller's. Ends the process when the texts cannot be copied.
FANOUT2_API ExException* msg_to_ExErrorDerived(const QRV_Types_XOpenMessage* list, const char* type_name,
                                               uint32_t size) {
    const std::size_t bytes = std::max<std::size_t>(size, sizeof(ExException));
    auto* record = static_cast<ExException*>(mg_calloc(1, bytes));
    record->type_name = mg_strdup(type_name);
    record->default_msg = mg_strdup(fanout2::kRecordDefaultMsg);
    if (record->type_name == nullptr || record->default_msg == nullptr) std::abort();
    record->time_stamp = static_cast<int32_t>(std::time(nullptr));
    record->emsg._maximum = list->_maximum;
    record->emsg._length = list->_length;
    record->emsg._buffer = list->_buffer;
    return record;
}

// The record of `size` bytes with one message entry made from the arguments.
FANOUT2_API ExException* vMakeExErrorDerived(const char* type_name, uint32_t size, const char* catalog, int32_t key,
                                             const char* format, va_list arguments) {
    QRV_Types_XOpenMessage* list = vAddMsg(nullptr, catalog, key, format, arguments);
    ExException* record = msg_to_ExErrorDerived(list, type_name, size);
    mg_free(list);  // its buffer now belongs to the record
    return record;
}

}  // extern "C"
