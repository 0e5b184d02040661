// Raising: uko::Exception, vaThrow, eh_throw, and freeing and rendering
// exception records.
#include <uko/exception.hpp>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <uko/generic.h>
#include <uko/memory.h>

#include "positional.hpp"
#include "record.hpp"

namespace uko {

namespace {

// Length and buffer are both checked, so a list that claims entries but has no buffer counts as
// empty. Callers then fall back to the record's own fields.
const QRV_Types_MessageEntry* first_entry(const ExException* r) noexcept {
    if (r == nullptr || r->emsg._length == 0 || r->emsg._buffer == nullptr) return nullptr;
    return &r->emsg._buffer[0];
}

// The arguments are an untyped value with a type code beside it. The cast is sound only once that
// code equals the string list's; a value of another type counts as no arguments.
const QRV_Types_StringList* entry_args(const QRV_Types_MessageEntry* e) noexcept {
    if (e == nullptr || e->args._value == nullptr) return nullptr;
    if (!TypeCode_equal(e->args._type, nullptr, &TC_QRV_Types_StringList)) return nullptr;
    return static_cast<const QRV_Types_StringList*>(e->args._value);
}

// An entry's text wins and is rendered with its arguments. Without an entry, or with one whose
// text is null, default_msg is used unrendered.
std::string render_record(const ExException* r) {
    if (r == nullptr) return "";
    const QRV_Types_MessageEntry* e = first_entry(r);
    if (e != nullptr && e->text != nullptr) {
        const QRV_Types_StringList* list = entry_args(e);
        std::span<const char* const> args;
        if (list != nullptr && list->_buffer != nullptr) args = {list->_buffer, list->_length};
        return fmt::render(e->text, args);
    }
    return r->default_msg ? std::string(r->default_msg) : std::string();
}

// The first message entry's key, else the record's own.
int record_key(const ExException* r) noexcept {
    const auto* e = first_entry(r);
    return e ? e->key : (r ? r->key : 0);
}

}  // namespace

Error::~Error() = default;

// Takes ownership of the record. The text is rendered once, here, so it outlives a later
// release().
Exception::Exception(ExException* record) noexcept : Error(record_key(record)), record_(record) {
    try {
        text_ = render_record(record_);
    } catch (...) {
        // The constructor is noexcept, so an exception escaping from rendering would terminate the
        // process; the text is left empty instead.
        text_.clear();
    }
}

Exception::Exception(Exception&& other) noexcept : Error(other), record_(other.record_), text_(std::move(other.text_)) {
    // Without this, both destructors would free the same record.
    other.record_ = nullptr;
}

Exception::~Exception() { uko_exception_free(record_); }

// The caller now owns the record. Afterwards key() gives 0, catalog() gives null and arg_count()
// gives 0.
ExException* Exception::release() noexcept {
    ExException* r = record_;
    record_ = nullptr;
    return r;
}

int Exception::key() const noexcept { return record_key(record_); }

const char* Exception::catalog() const noexcept {
    const auto* e = first_entry(record_);
    // An entry with a null catalog yields null; the record's own catalog is consulted only when
    // there is no entry.
    return e ? e->catalog : (record_ ? record_->catalog : nullptr);
}

int Exception::arg_count() const noexcept {
    const auto* list = entry_args(first_entry(record_));
    return list ? static_cast<int>(list->_length) : 0;
}

const char* Exception::arg(int index) const noexcept {
    const auto* list = entry_args(first_entry(record_));
    if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->_length || list->_buffer == nullptr)
        return nullptr;
    return list->_buffer[index];
}

}  // namespace uko

extern "C" {

UKO_API void vaThrow(const char* catalog, int32_t key, const char* default_text, ...) {
    const char* format = default_text ? default_text : "";
    auto scan = uko::fmt::scan(format);
    std::vector<std::string> args;
    const char* entry_text = format;
    // The scan decides how the variadic arguments are read, so they are touched only for a legal
    // format.
    if (scan.legal) {
        std::va_list ap;
        va_start(ap, default_text);
        args = uko::fmt::collect(scan, ap);
        va_end(ap);
    } else {
        // An unusable format travels as the argument of a fixed text, so
        // that no argument is read on its account.
        args.emplace_back(format);
        entry_text = uko::kIllegalFormatText;
    }
    throw uko::Exception(uko::make_record(catalog, key, default_text, entry_text, args));
}

// The thrown exception owns the record and ends by passing it to mg_free, so a caller must hand
// over a heap record and not free it.
UKO_API void eh_throw(const char* type_name, void* record) {
    auto* r = static_cast<ExException*>(record);
    if (r == nullptr) {
        // Zeroed memory means no entries and a null default_msg, so this record renders as empty
        // text with key 0.
        r = static_cast<ExException*>(mg_calloc(1, sizeof(ExException)));
        r->type_name = mg_strdup(type_name ? type_name : uko::kErrorMsgType);
    } else if (r->type_name == nullptr && type_name != nullptr) {
        r->type_name = mg_strdup(type_name);
    }
    throw uko::Exception(r);
}

UKO_API void uko_exception_free(ExException* record) {
    if (record == nullptr) return;
    // Derived records are freed by their own type code when it is known, so
    // that members after the seven common ones are released too.
    TypeCode type = record->type_name ? uko_type_lookup(record->type_name) : nullptr;
    // An unknown or non-record type falls back to the common layout.
    if (type == nullptr || (type->kind != tk_struct && type->kind != tk_except))
        type = &TC_SysAdminException_ExErrorMsg;
    // Members go first, since they are reached through the record.
    qrv_free_generic(record, type);
    mg_free(record);
}

UKO_API char* uko_exception_render(const ExException* record) {
    try {
        return mg_strdup(uko::render_record(record).c_str());
    } catch (...) {
        return mg_strdup("");
    }
}

}  // extern "C"
