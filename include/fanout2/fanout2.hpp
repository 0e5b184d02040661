// The C++ interface of the Fanout 2 library: owning types over the C API.
//
// Header-only, C++20. Every type here owns one C object and gives it back
// in its destructor; all are movable and none is copyable (deep copies are
// explicit: clone()). A moved-from object holds nothing: it may only be
// destroyed or assigned to.
//
// Reaching the C types: get() returns the C pointer (still owned by the C++
// object), release() hands it over (the caller frees it as the C header
// says) and leaves the object empty. Borrowed views (PropertyListRef,
// SegmentRef) never free anything.
//
// Errors: every exception thrown here derives from fanout2::Error (the
// runtime's uko::Error), whose what() is the message and code() a number
// the derived type gives:
// - CatalogError (uko::Exception): a catalog exception a C function raised;
//   code() and key() are the catalog key (11: a file that cannot be opened,
//   36: a missing property, 37: a property of another type, ...).
// - DepotError: a depot or platform operation failed; code() is the code of
//   its PalError record, which it carries and renders in what().
// - ChannelError: the gateway channel reported a failure; code() is the
//   negative result of the read or upload.
// - Interrupted: the distribution was cancelled or paused while a range of
//   Stream read it; code() is the read's result (-2 or -3).
// - StreamError: the data of a stream does not fit its table of contents (a
//   segment ended short of its size or ran past it); code() is ENODATA or
//   EOVERFLOW.
// - ArgumentError: a call its arguments or the object's state do not allow
//   (a key that makes no stream, a comma that would split a key's text, a
//   value no property kind holds); code() is EINVAL.
// Each call below says what it throws besides CatalogError, which any call
// into the C API may raise. Destructors never throw: a stream that cannot
// be closed cleanly is logged through LogQ. Stream::read() keeps the C
// results for callers that want them (nothing thrown for a cancel, a pause
// or a channel failure).
//
// Threads: none is started, and nothing here may be used by two threads at
// once. The gateway channel is one connection per process, so one stream
// of a process talks to the gateway at a time; the depot's locks serialise
// processes, not the threads of one process.
//
// NULL rules: key and path arguments are C texts, std::strings or string
// views (never NULL); constructors that adopt a C pointer take NULL as
// "empty".
#pragma once

// Below C++20 the header stops with this one message (the rest, skipped up
// to the #endif at its end, would fail in many places).
#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "fanout2/fanout2.hpp needs C++20 (-std=c++20): the CMake target Fanout2::fanout2 asks for it, pkg-config gives it with --variable=cxxflags"
#else

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fanout2/checksum.h>
#include <fanout2/depot.h>
#include <fanout2/fileio.h>
#include <fanout2/pal_error.h>
#include <fanout2/pal_file.h>
#include <fanout2/pal_memory.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <uko/channel.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.h>

namespace fanout2 {

// ---- Errors ---------------------------------------------------------------

// The base of every exception of this interface and of the catalog
// exceptions the C functions raise: catching it catches them all.
using Error = uko::Error;

// The exception every raising C function throws; see uko/exception.hpp.
using CatalogError = uko::Exception;

// Registers the library's types with the runtime (once per process). The
// types below call it wherever a value is decoded; call it yourself before
// decoding through the C API.
inline void init() { fanout_init(); }

// The name of a PalError code, for messages.
inline const char* pal_code_name(int32_t code) noexcept {
    switch (code) {
    case PAL_SUCCESS: return "success";
    case PAL_INVALID_ARGUMENT: return "invalid argument";
    case PAL_SYSTEM_ERROR: return "system error";
    case PAL_NO_MEMORY: return "out of memory";
    case PAL_TOO_BIG: return "text too long";
    case PAL_NO_MORE_ENTRIES: return "no such entry";
    case PAL_END_OF_LIST: return "end of list";
    case PAL_WAIT_TIMEOUT: return "lock not obtained";
    case PAL_NOT_SUPPORTED: return "not supported";
    case DEPOT_NO_SPACE: return "no space left in the depot budget";
    case DEPOT_OTHER_LOCKS: return "depot guarded by another working directory's lock files";
    default: return "unknown code";
    }
}

// A PalError for messages: "code -4 (system error: Permission denied),
// location 3".
inline std::string render(const PalError& e) {
    std::string text = "code " + std::to_string(e.code) + " (" + pal_code_name(e.code);
    if (e.nativeError != 0) text += std::string(": ") + std::strerror(e.nativeError);
    text += "), location " + std::to_string(e.location);
    return text;
}

namespace detail {

// An Error with a message of its own.
class TextError : public Error {
public:
    const char* what() const noexcept override { return text_.c_str(); }

protected:
    TextError(int code, std::string text) : Error(code), text_(std::move(text)) {}

private:
    std::string text_;
};

// The results of net_stream_read for a cancelled and a paused distribution:
// minus the tag of the control block.
inline constexpr int32_t kCancelledResult = -UKO_BLOCK_TAG_CANCEL;
inline constexpr int32_t kPausedResult = -UKO_BLOCK_TAG_PAUSE;

}  // namespace detail

// A depot or platform operation failed: code() is its PalError code.
class DepotError : public detail::TextError {
public:
    // A failed operation with the record it returned.
    DepotError(const std::string& operation, const PalError& record)
        : TextError(record.code, operation + ": " + render(record)), operation_(operation), record_(record) {}
    // A failed operation whose C function gives no record (it returned
    // NULL): code() is 0.
    DepotError(const std::string& operation, const std::string& what)
        : TextError(PAL_SUCCESS, operation + ": " + what), operation_(operation) {}

    // The name of the C function that failed.
    const std::string& operation() const noexcept { return operation_; }
    // The record, when the C function returned one.
    const std::optional<PalError>& record() const noexcept { return record_; }
    // The segment asked for is not in the depot.
    bool not_found() const noexcept { return code() == PAL_NO_MORE_ENTRIES; }

private:
    std::string operation_;
    std::optional<PalError> record_;
};

// Throws DepotError for a record that is not PAL_SUCCESS.
inline void check(const PalError& e, const char* operation) {
    if (e.code != PAL_SUCCESS) throw DepotError(operation, e);
}

// The gateway channel reported a failure (a lost connection, a refused
// upload, a timeout): code() is the negative result. The stream cannot go
// on: close it.
class ChannelError : public detail::TextError {
public:
    // `operation` is the C call that got `result`.
    ChannelError(const std::string& operation, int32_t result)
        : TextError(result, operation + ": the gateway channel reported " + std::to_string(result)) {}
    // The negative result, as code().
    int32_t result() const noexcept { return code(); }
};

// The distribution was cancelled or paused: the range that read the stream
// ends with this. The stream stays open; what a method does next is in
// docs/method.md (record what it kept, close, and let the next run resume).
class Interrupted : public detail::TextError {
public:
    // `result` is the read's: -2 (cancelled) or -3 (paused).
    explicit Interrupted(int32_t result)
        : TextError(result, result == detail::kCancelledResult ? "the distribution was cancelled"
                                                               : "the distribution was paused") {}
    // Which of the two it was.
    bool cancelled() const noexcept { return code() == detail::kCancelledResult; }
    bool paused() const noexcept { return code() == detail::kPausedResult; }
};

// The data of a stream does not fit its table of contents: a segment ended
// before its size (code ENODATA; also a segment the stream would never
// deliver) or ran past it (EOVERFLOW; also data after the last segment).
// The stream is out of step with its table afterwards: close it.
class StreamError : public detail::TextError {
public:
    // `what` says how, for the segment `segment` ("" for none).
    StreamError(int code, std::string segment, const std::string& what)
        : TextError(code, segment.empty() ? what : "segment " + segment + ": " + what), segment_(std::move(segment)) {}
    // The segment's identifier ("" for data after the last segment).
    const std::string& segment() const noexcept { return segment_; }
    // Less data than the table says (ENODATA), rather than more.
    bool ended_short() const noexcept { return code() == ENODATA; }

private:
    std::string segment_;
};

// A call its arguments or the object's state do not allow: code() is EINVAL.
class ArgumentError : public detail::TextError {
public:
    explicit ArgumentError(const std::string& what) : TextError(EINVAL, what) {}
};

// A C text argument: a NUL-terminated text, a std::string, or a
// std::string_view (copied, up to its first NUL).
class CText {
public:
    CText(const char* text) noexcept : text_(text) {}                         // NOLINT: implicit by design
    CText(const std::string& text) noexcept : text_(text.c_str()) {}          // NOLINT
    CText(std::string_view text) : copy_(text.substr(0, text.find('\0'))) {}  // NOLINT
    // The text; valid while this object is.
    const char* c_str() const noexcept { return text_ != nullptr ? text_ : copy_.c_str(); }

private:
    std::string copy_;
    const char* text_ = nullptr;  // NULL: the text is copy_
};

class PropertyList;
class PropertyListRef;
class TableOfContents;

namespace detail {

// One owned C object: a unique_ptr that gives it back with `Release`. Every
// owning type below holds one, so their moves are the unique_ptr's.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* object) const noexcept {
        Release(object);
    }
};
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release> >;

inline void free_list(Properties* list) noexcept {
    properties_delete(list);
    mg_free(list);
}
inline void free_table(PropertiesList* list) noexcept {
    properties_list_delete(list);
    mg_free(list);
}
inline void free_depot(::Depot* depot) noexcept { (void)DepotFree(depot); }
inline void close_file(PalFile* file) noexcept { (void)PalFileClose(&file); }
inline void close_stream_quietly(::NetStream* stream) noexcept;

template <class>
inline constexpr bool always_false = false;

// One C property kind: its type code and how its storage reads. Only the
// kinds below are defined.
template <class T>
struct Kind {
    static_assert(always_false<T>,
                  "get<T>: T is one of int32_t (long), uint32_t (ulong), int16_t (short), bool (boolean), "
                  "std::string or std::string_view (string), std::vector<uint8_t> or std::span<const uint8_t> "
                  "(OctetList), PropertyListRef or PropertyList (a nested list), TableOfContents (a nested "
                  "PropertiesList)");
    static TypeCode type() noexcept;
    static T read(void* storage);
};

template <>
struct Kind<int32_t> {
    static TypeCode type() noexcept { return &TC_long; }
    static int32_t read(void* storage) { return *static_cast<int32_t*>(storage); }
};
template <>
struct Kind<uint32_t> {
    static TypeCode type() noexcept { return &TC_ulong; }
    static uint32_t read(void* storage) { return *static_cast<uint32_t*>(storage); }
};
template <>
struct Kind<int16_t> {
    static TypeCode type() noexcept { return &TC_short; }
    static int16_t read(void* storage) { return *static_cast<int16_t*>(storage); }
};
template <>
struct Kind<bool> {
    static TypeCode type() noexcept { return &TC_boolean; }
    static bool read(void* storage) { return *static_cast<uint8_t*>(storage) != 0; }
};
// A text as a view into the list; a NULL text reads as "".
template <>
struct Kind<std::string_view> {
    static TypeCode type() noexcept { return &TC_string; }
    static std::string_view read(void* storage) {
        const char* text = *static_cast<char**>(storage);
        return text != nullptr ? std::string_view(text) : std::string_view();
    }
};
template <>
struct Kind<std::string> {
    static TypeCode type() noexcept { return &TC_string; }
    static std::string read(void* storage) { return std::string(Kind<std::string_view>::read(storage)); }
};
// Octets as a view into the list.
template <>
struct Kind<std::span<const uint8_t> > {
    static TypeCode type() noexcept { return &TC_QRV_Types_OctetList; }
    static std::span<const uint8_t> read(void* storage) {
        const auto* octets = static_cast<const QRV_Types_OctetList*>(storage);
        return octets->_length == 0 ? std::span<const uint8_t>()
                                    : std::span<const uint8_t>(octets->_buffer, octets->_length);
    }
};
template <>
struct Kind<std::vector<uint8_t> > {
    static TypeCode type() noexcept { return &TC_QRV_Types_OctetList; }
    static std::vector<uint8_t> read(void* storage) {
        const auto octets = Kind<std::span<const uint8_t> >::read(storage);
        return {octets.begin(), octets.end()};
    }
};
// Kind<PropertyListRef>, Kind<PropertyList> and Kind<TableOfContents> follow
// the classes.

// Character types are neither texts nor numbers to put().
template <class T>
inline constexpr bool is_character =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

}  // namespace detail

// ---- Property lists -------------------------------------------------------

// The three file forms of a saved list (fanout2/property_files.h): a length
// word in the host's order, a version and a length word in network order
// (the form the library's own files use), or the bare encoding.
enum class FileForm { plain, improved, without_length };

// The operations of a property list, shared by the owning PropertyList and
// the borrowed PropertyListRef. Self::get() gives the C list.
template <class Self>
class PropertyAccess {
public:
    // The value of `key` as T: int32_t (long), uint32_t (ulong), int16_t
    // (short), bool (boolean), std::string or std::string_view (string; the
    // view points into the list), std::span<const uint8_t> or
    // std::vector<uint8_t> (OctetList), PropertyListRef or PropertyList (a
    // nested list, borrowed or copied), TableOfContents (a nested
    // PropertiesList, copied). A missing key raises catalog message 36, a
    // value of another type message 37 (CatalogError).
    template <class T>
    T get(CText key) const {
        return detail::Kind<T>::read(properties_get(list(), key.c_str(), detail::Kind<T>::type(), 1));
    }
    // As get, but a missing key gives `fallback` (another type still raises
    // message 37).
    template <class T>
    T get(CText key, T fallback) const {
        void* storage = properties_get(list(), key.c_str(), detail::Kind<T>::type(), 0);
        return storage == nullptr ? std::move(fallback) : detail::Kind<T>::read(storage);
    }

    // Stores a copy of the value under `key` (replacing the value in place
    // when the key is present).
    void put(CText key, const char* value) { properties_put_string_dup(list(), key.c_str(), value); }
    void put(CText key, std::string_view value) {
        const std::string text(value);
        properties_put_string_dup(list(), key.c_str(), text.c_str());
    }
    // An integer: bool is a boolean, int16_t a short, uint32_t a ulong, and
    // every other integer type a long (an integer literal too, and a size_t);
    // a value a long cannot hold throws ArgumentError.
    template <std::integral T>
    void put(CText key, T value) {
        static_assert(!detail::is_character<T>, "put: a character is no property kind; put a text or a number");
        if constexpr (std::is_same_v<T, bool>) {
            properties_put_boolean_dup(list(), key.c_str(), value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int16_t>) {
            properties_put_short_dup(list(), key.c_str(), value);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            properties_put_ulong_dup(list(), key.c_str(), value);
        } else {
            if (!std::in_range<int32_t>(value))
                throw ArgumentError(std::string("put ") + key.c_str() + ": " + std::to_string(value) +
                                    " does not fit a long");
            properties_put_long_dup(list(), key.c_str(), static_cast<int32_t>(value));
        }
    }
    // Octets, as an OctetList.
    void put(CText key, std::span<const uint8_t> octets) {
        QRV_Types_OctetList view{static_cast<uint32_t>(octets.size()), static_cast<uint32_t>(octets.size()),
                                 const_cast<uint8_t*>(octets.data())};
        properties_put_OctetList_dup(list(), key.c_str(), &view);
    }
    void put(CText key, const std::vector<uint8_t>& octets) { put(key, std::span<const uint8_t>(octets)); }
    // A copy of another list, nested.
    template <class Other>
    void put(CText key, const PropertyAccess<Other>& nested) {
        properties_put_properties_dup(list(), key.c_str(), static_cast<const Other&>(nested).get());
    }
    // Moves a whole list in without copying it; `nested` is empty afterwards.
    void put(CText key, PropertyList&& nested);
    // A copy of a table, nested as a PropertiesList.
    void put(CText key, const TableOfContents& table);
    // Moves a table in without copying it; `table` is empty afterwards.
    void put(CText key, TableOfContents&& table);

    // Whether the key is present, of whatever kind.
    bool contains(CText key) const { return properties_find(list(), key.c_str()) != 0; }
    // Removes the property; false when the key is absent.
    bool remove(CText key) {
        if (!contains(key)) return false;
        properties_remove_and_destroy(list(), key.c_str());
        return true;
    }
    // The number of properties.
    std::size_t size() const noexcept { return list()->_length; }
    bool empty() const noexcept { return size() == 0; }

    // The keys, in the list's order (a NULL key reads as "").
    class KeyIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        KeyIterator() = default;
        explicit KeyIterator(const Property* at) noexcept : at_(at) {}
        std::string_view operator*() const noexcept { return at_->key != nullptr ? at_->key : ""; }
        KeyIterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        KeyIterator operator++(int) noexcept {
            KeyIterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const KeyIterator&) const = default;

    private:
        const Property* at_ = nullptr;
    };
    // The range of the keys; valid until the list changes.
    struct Keys {
        KeyIterator first, last;
        KeyIterator begin() const noexcept { return first; }
        KeyIterator end() const noexcept { return last; }
    };
    // The keys, in the list's order.
    Keys keys() const noexcept {
        const Property* at = list()->_buffer;
        return at == nullptr ? Keys{} : Keys{KeyIterator(at), KeyIterator(at + list()->_length)};
    }

    // The value encoding of the list (catalog message 34 when it fails).
    std::vector<uint8_t> encode() const {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        properties_encode(TC_QRV_Fanout2_Properties, list(), &bytes, &length);
        std::vector<uint8_t> out(bytes, bytes + length);
        mg_free(bytes);
        return out;
    }

    // Saves the list to `path` (created or truncated, mode 0600) in one of
    // the file forms; the file helpers' catalog messages when it fails.
    using Form = FileForm;
    void save(CText path, Form form = Form::improved) const {
        switch (form) {
        case Form::plain: properties_save(list(), path.c_str()); break;
        case Form::improved: properties_save_improved(list(), path.c_str()); break;
        case Form::without_length: properties_save_without_len(list(), path.c_str()); break;
        }
    }

protected:
    Properties* list() const noexcept { return static_cast<const Self*>(this)->get(); }
};

// A borrowed property list: a view of a list someone else owns (a nested
// list, a segment of a table). Valid as long as that list is.
class PropertyListRef : public PropertyAccess<PropertyListRef> {
public:
    explicit PropertyListRef(Properties* list) noexcept : list_(list) {}
    using PropertyAccess<PropertyListRef>::get;  // get<T>(key) beside get()
    // The C list (not owned).
    Properties* get() const noexcept { return list_; }

private:
    Properties* list_;
};

// An owned property list (a Properties record from properties_new with its
// contents).
class PropertyList : public PropertyAccess<PropertyList> {
public:
    using Form = FileForm;

    // An empty list.
    PropertyList() : list_(properties_new()) {}
    // Takes over a record from properties_new or properties_clone (NULL:
    // an empty object).
    static PropertyList adopt(Properties* list) noexcept { return PropertyList(list, Adopt{}); }
    // A deep copy of a C list (NULL: an empty list).
    static PropertyList copy_of(const Properties* list) {
        return list != nullptr ? adopt(properties_clone(list)) : PropertyList();
    }
    // A list decoded from its value encoding (catalog message 35 when the
    // bytes are not one).
    static PropertyList decode(std::span<const uint8_t> bytes) {
        init();
        PropertyList out;
        properties_decode(TC_QRV_Fanout2_Properties, bytes.data(), static_cast<uint32_t>(bytes.size()), out.get());
        return out;
    }
    // A list read from a file in one of the file forms (the file helpers'
    // catalog messages, 19 for a file its form does not fit, 35 for bytes
    // that decode to no list).
    static PropertyList load(CText path, Form form = Form::improved) {
        init();
        PropertyList out;
        switch (form) {
        case Form::plain: properties_load(out.get(), path.c_str()); break;
        case Form::improved: properties_load_improved(out.get(), path.c_str()); break;
        case Form::without_length: properties_load_without_len(out.get(), path.c_str()); break;
        }
        return out;
    }

    // A deep copy.
    PropertyList clone() const { return copy_of(get()); }
    using PropertyAccess<PropertyList>::get;  // get<T>(key) beside get()
    // The C list, still owned by this object.
    Properties* get() const noexcept { return list_.get(); }
    // Hands the record over: free it with properties_delete, then mg_free.
    Properties* release() noexcept { return list_.release(); }
    // A borrowed view of the same list.
    PropertyListRef ref() const noexcept { return PropertyListRef(get()); }
    explicit operator bool() const noexcept { return list_ != nullptr; }

private:
    struct Adopt {};
    PropertyList(Properties* list, Adopt) noexcept : list_(list) {}
    detail::Owned<Properties, &detail::free_list> list_;
};

// ---- Segments and tables of contents -------------------------------------

// A segment's property list read through the segment keys (fanout2/segment.h).
// Every accessor reads the list as it is now; absent optional keys read as
// 0, false or "". A key holding another type raises catalog message 37.
class SegmentRef {
public:
    explicit SegmentRef(Properties* properties) noexcept : list_(properties) {}

    // "id" and "version", which every segment has (message 36 when absent).
    std::string_view id() const { return list_.get<std::string_view>(SEGMENT_ID_KEY); }
    std::string_view version() const { return list_.get<std::string_view>(SEGMENT_VERSION_KEY); }
    std::string_view location() const { return text(SEGMENT_LOCATION_KEY); }
    // Where the stream found or reads the segment's data, if anywhere.
    std::string_view data_path() const { return text(SEGMENT_DATA_PATH_KEY); }
    std::string_view dat_file() const { return text(SEGMENT_DAT_FILE_KEY); }
    // The octets of the segment, and those received already (its
    // checkpoint: the stream delivers the rest).
    int32_t size() const { return list_.get<int32_t>(SEGMENT_SIZE_KEY, 0); }
    int32_t offset() const { return list_.get<int32_t>(SEGMENT_OFFSET_KEY, 0); }
    int32_t ctime() const { return list_.get<int32_t>(SEGMENT_CTIME_KEY, 0); }
    int32_t mtime() const { return list_.get<int32_t>(SEGMENT_MTIME_KEY, 0); }
    // The octets under "checksum", a view into the list (empty when absent).
    std::span<const uint8_t> checksum() const { return list_.get<std::span<const uint8_t> >(SEGMENT_CHECKSUM_KEY, {}); }
    bool disposable() const { return list_.get<bool>(SEGMENT_DISPOSABLE_KEY, false); }
    bool is_result() const { return list_.get<bool>(SEGMENT_IS_RESULT_KEY, false); }
    bool is_collection() const { return list_.get<bool>(SEGMENT_IS_COLLECTION_KEY, false); }
    bool delete_at_source() const { return list_.get<bool>(SEGMENT_DELETE_AT_SOURCE_KEY, false); }
    // Every octet already received (the stream reads nothing for it).
    bool received() const { return offset() >= size(); }

    // The segment's whole list, to read or set other keys.
    PropertyListRef properties() const noexcept { return list_; }
    Properties* get() const noexcept { return list_.get(); }

private:
    std::string_view text(const char* key) const { return list_.get<std::string_view>(key, {}); }
    PropertyListRef list_;
};

// Whether a segment identifier can name a file directly inside a directory:
// not empty, not "." or "..", and without "/", a backslash (the platform
// layer reads it as "/") or NUL.
inline bool is_file_name(std::string_view id) noexcept {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Whether a file can serve as the local copy of a segment of `size` octets,
// by the rule the stream side applies to every copy it takes (a CD, a listed
// directory, the endpoint depot: docs/stream.md): a regular file (a link is
// followed), no comma in its path (the stream's file list is
// comma-separated), at most 2^31 - 1 octets, and exactly `size` octets when
// `size` is above 0. The form with a digest (Checksums, below) also holds
// the content to it.
enum class LocalCopy { usable, missing, not_regular, comma_in_path, wrong_size, unreadable, wrong_content };
inline LocalCopy check_local_copy(const std::string& path, int64_t size) noexcept {
    struct stat st {};
    if (stat_ex(path.c_str(), &st) != 0) return LocalCopy::missing;
    if (!S_ISREG(st.st_mode)) return LocalCopy::not_regular;
    if (path.find(',') != std::string::npos) return LocalCopy::comma_in_path;
    if (st.st_size > INT32_MAX || (size > 0 && st.st_size != size)) return LocalCopy::wrong_size;
    return LocalCopy::usable;
}
// What the check found, for messages: "usable", "missing", "not a regular
// file", "a comma in its path", "another size", "cannot be read", "content
// that does not match its checksum".
inline const char* describe(LocalCopy copy) noexcept {
    switch (copy) {
    case LocalCopy::usable: return "usable";
    case LocalCopy::missing: return "missing";
    case LocalCopy::not_regular: return "not a regular file";
    case LocalCopy::comma_in_path: return "a comma in its path";
    case LocalCopy::wrong_size: return "another size";
    case LocalCopy::unreadable: return "cannot be read";
    case LocalCopy::wrong_content: return "content that does not match its checksum";
    }
    return "unknown";
}

// A table of contents: an owned PropertiesList with one segment list per
// entry. Every segment holds a text "id" and "version" and a long "size"
// (its octets; 0 for an empty segment): add() and the constructors from C
// lists check this (catalog message 36 for a missing key, 37 for another
// type), so no segment counts as received for want of a size. Whether the
// values can be those of a distribution (a size of 0 or more, an offset
// from 0 to the size) is checked when a stream takes the table
// (Stream::hand_over).
class TableOfContents {
public:
    using Form = FileForm;

    // An empty table.
    TableOfContents() : list_(properties_list_new()) {}
    // Takes over a record from properties_list_new / properties_list_clone
    // (NULL: an empty table); checks every segment (and frees the record
    // when one fails).
    static TableOfContents adopt(PropertiesList* list) {
        TableOfContents table(list != nullptr ? list : properties_list_new(), Adopt{});
        for (const SegmentRef segment : table) check_segment(segment);
        return table;
    }
    // A deep copy of a C list, checked as adopt() does.
    static TableOfContents copy_of(const PropertiesList* list) {
        return adopt(list != nullptr ? properties_list_clone(list) : nullptr);
    }
    // The table saved in a property-list file: the list under "j_toc"
    // (JOB_TOC_KEY) of the file's list, the form fanout2-recv --toc reads.
    // Throws what PropertyList::load throws, message 36 or 37 for a file
    // without such a table and for a segment it does not check out.
    static TableOfContents load(CText path, Form form = Form::improved);
    // Saves the table so that load() reads it back: a list holding a copy
    // of it under "j_toc".
    void save(CText path, Form form = Form::improved) const;

    // Appends a segment, moved in without copying; `segment` is empty
    // afterwards. A segment without a text "id" or "version" or a long
    // "size" raises catalog message 36 or 37 and is not added.
    SegmentRef add(PropertyList&& segment) {
        check_segment(SegmentRef(segment.get()));
        seq_add(get(), segment.get(), sizeof(Properties));  // the table takes the contents
        mg_free(segment.release());                         // and the emptied record goes
        return (*this)[size() - 1];
    }
    // Appends a copy of a segment, checked as above.
    SegmentRef add(const PropertyList& segment) { return add(segment.clone()); }
    // A new segment with an identifier, a version, its size in octets and
    // an "offset" of 0, to be filled in further (the offset to resume from,
    // a "data_path" for a file stream). A size below 0 or above what a long
    // holds throws ArgumentError.
    SegmentRef add(std::string_view id, std::string_view version, int64_t size) {
        if (size < 0 || size > INT32_MAX)
            throw ArgumentError("segment " + std::string(id) + ": no segment has " + std::to_string(size) + " octets");
        PropertyList segment;
        segment.put(SEGMENT_ID_KEY, id);
        segment.put(SEGMENT_VERSION_KEY, version);
        segment.put(SEGMENT_SIZE_KEY, size);
        segment.put(SEGMENT_OFFSET_KEY, 0);
        return add(std::move(segment));
    }

    // The number of segments.
    std::size_t size() const noexcept { return get()->_length; }
    bool empty() const noexcept { return size() == 0; }
    // Segment `index` (below size()); valid until the table changes.
    SegmentRef operator[](std::size_t index) const noexcept { return SegmentRef(&get()->_buffer[index]); }

    // The segments in table order, as SegmentRef.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SegmentRef;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SegmentRef;
        Iterator() = default;
        explicit Iterator(Properties* at) noexcept : at_(at) {}
        SegmentRef operator*() const noexcept { return SegmentRef(at_); }
        Iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const Iterator&) const = default;

    private:
        Properties* at_ = nullptr;
    };
    Iterator begin() const noexcept { return get()->_buffer ? Iterator(get()->_buffer) : Iterator(); }
    Iterator end() const noexcept { return get()->_buffer ? Iterator(get()->_buffer + size()) : Iterator(); }

    // A deep copy.
    TableOfContents clone() const { return copy_of(get()); }
    // The C list, still owned by this object.
    PropertiesList* get() const noexcept { return list_.get(); }
    // Hands the record over: free it with properties_list_delete, then mg_free.
    PropertiesList* release() noexcept { return list_.release(); }
    explicit operator bool() const noexcept { return list_ != nullptr; }

    // What every segment of a table holds (see the class); raises catalog
    // message 36 or 37 when it does not.
    static void check_segment(const SegmentRef& segment) {
        (void)segment.id();
        (void)segment.version();
        (void)segment.properties().get<int32_t>(SEGMENT_SIZE_KEY);
        (void)segment.offset();
    }

private:
    struct Adopt {};
    TableOfContents(PropertiesList* list, Adopt) noexcept : list_(list) {}
    detail::Owned<PropertiesList, &detail::free_table> list_;
};

namespace detail {

template <>
struct Kind<PropertyListRef> {
    static TypeCode type() noexcept { return TC_QRV_Fanout2_Properties; }
    static PropertyListRef read(void* storage) { return PropertyListRef(static_cast<Properties*>(storage)); }
};
template <>
struct Kind<PropertyList> {
    static TypeCode type() noexcept { return TC_QRV_Fanout2_Properties; }
    static PropertyList read(void* storage) { return PropertyList::copy_of(static_cast<Properties*>(storage)); }
};
template <>
struct Kind<TableOfContents> {
    static TypeCode type() noexcept { return TC_QRV_Fanout2_PropertiesList; }
    static TableOfContents read(void* storage) {
        return TableOfContents::copy_of(static_cast<PropertiesList*>(storage));
    }
};

}  // namespace detail

template <class Self>
void PropertyAccess<Self>::put(CText key, PropertyList&& nested) {
    properties_put_properties(list(), key.c_str(), nested.get());
    nested.release();  // the list holds it now
}
template <class Self>
void PropertyAccess<Self>::put(CText key, const TableOfContents& table) {
    properties_put_properties_list_dup(list(), key.c_str(), table.get());
}
template <class Self>
void PropertyAccess<Self>::put(CText key, TableOfContents&& table) {
    properties_put_properties_list(list(), key.c_str(), table.get());
    table.release();
}

inline TableOfContents TableOfContents::load(CText path, Form form) {
    return PropertyList::load(path, form).get<TableOfContents>(JOB_TOC_KEY);
}
inline void TableOfContents::save(CText path, Form form) const {
    PropertyList file;
    file.put(JOB_TOC_KEY, *this);
    file.save(path, form);
}

// ---- Depot ----------------------------------------------------------------

// One depot segment as a value: a copy of its entry's fields, taken when it
// was read. It stays valid whatever happens to the depot afterwards.
struct DepotEntryInfo {
    std::string id;
    std::string version;
    std::string location;                 // the data file
    std::string toc_path;                 // the TOC document
    int32_t state = DEPOT_ENTRY_PENDING;  // DEPOT_ENTRY_*
    int32_t reference_count = 0;          // registrations
    int32_t checksum = 0;                 // kept for the caller, never computed
    uint32_t deadline = 0;                // seconds since the epoch after which it may be purged
    uint64_t size = 0;                    // bytes of the data file, as last measured
    std::vector<uint8_t> properties;      // the caller's opaque block

    // The state, asked.
    bool pending() const noexcept { return state == DEPOT_ENTRY_PENDING; }
    bool complete() const noexcept { return state == DEPOT_ENTRY_COMPLETE; }
    bool in_use() const noexcept { return state == DEPOT_ENTRY_IN_USE; }

    // A copy of the entry's fields.
    static DepotEntryInfo from(const ::DepotEntry& entry) {
        DepotEntryInfo info;
        info.id = text(entry.id);
        info.version = text(entry.version);
        info.location = text(entry.location);
        info.toc_path = text(entry.tocPath);
        info.state = entry.state;
        info.reference_count = entry.referenceCount;
        info.checksum = entry.checksum;
        info.deadline = entry.deadline;
        info.size = entry.size;
        if (entry.properties != nullptr)
            info.properties.assign(entry.properties, entry.properties + entry.propertiesLength);
        return info;
    }

private:
    static std::string text(const char* value) { return value != nullptr ? value : ""; }
};

// An open data file of a depot segment (a PalFile). Closed by the
// destructor; close() reports a failure.
class DataFile {
public:
    // No file.
    DataFile() = default;
    // Takes over an open PalFile (NULL: no file).
    explicit DataFile(PalFile* file) noexcept : file_(file) {}
    // Opens `path` through the platform layer (PalFileOpen) with PAL_OPEN_*
    // flags; a new file gets mode 0600. With PAL_OPEN_REGULAR_ONLY a link or
    // anything but a regular file is refused, never followed or waited on;
    // with PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE an existing name is refused.
    // Throws DepotError.
    static DataFile open(CText path, uint32_t flags) {
        PalFile* file = nullptr;
        const PalError opened = PalFileOpen(&file, path.c_str(), flags);
        if (opened.code != PAL_SUCCESS) {
            if (file != nullptr) (void)PalFileClose(&file);  // the record of a failed open
            throw DepotError(std::string("PalFileOpen ") + path.c_str(), opened);
        }
        return DataFile(file);
    }
    // The operations below throw DepotError for a failure of the platform
    // layer.

    // Reads up to `count` bytes; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t count) {
        uint32_t got = 0;
        const auto n = static_cast<uint32_t>(count > UINT32_MAX ? UINT32_MAX : count);
        PalFile* file = get();
        check(PalFileRead(&file, buffer, n, &got), "PalFileRead");
        return got;
    }
    std::size_t read(std::span<std::byte> buffer) { return read(buffer.data(), buffer.size()); }
    // Writes all `count` bytes.
    void write(const void* data, std::size_t count) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (count > 0) {
            uint32_t done = 0;
            const auto n = static_cast<uint32_t>(count > UINT32_MAX ? UINT32_MAX : count);
            PalFile* file = get();
            check(PalFileWrite(&file, at, n, &done), "PalFileWrite");
            if (done == 0) throw DepotError("PalFileWrite", PalError{PAL_SYSTEM_ERROR, ENOSPC, 0});
            at += done;
            count -= done;
        }
    }
    void write(std::span<const std::byte> data) { write(data.data(), data.size()); }
    // Moves to `offset` from the start.
    void seek(int64_t offset) {
        PalFile* file = get();
        check(PalFileSetLocation(&file, offset, PAL_SEEK_START), "PalFileSetLocation");
    }
    // The current offset.
    int64_t position() {
        int64_t at = 0;
        PalFile* file = get();
        check(PalFileGetLocation(&file, &at), "PalFileGetLocation");
        return at;
    }
    // The file's size in bytes.
    int64_t size() {
        int64_t bytes = 0;
        PalFile* file = get();
        check(PalFileGetSize(&file, &bytes), "PalFileGetSize");
        return bytes;
    }
    // Cuts or extends the file to `bytes`.
    void resize(int64_t bytes) {
        PalFile* file = get();
        check(PalFileSetSize(&file, bytes), "PalFileSetSize");
    }
    // Writes the file's data through to the disk (PalFileFlushBuffers): what
    // was written before survives a system crash.
    void flush() {
        PalFile* file = get();
        check(PalFileFlushBuffers(&file), "PalFileFlushBuffers");
    }
    // Closes the file now and reports a failure (the record is freed
    // either way); the object is empty afterwards.
    void close() {
        if (!file_) return;
        PalFile* file = file_.release();
        check(PalFileClose(&file), "PalFileClose");
    }

    // The descriptor, for system calls such as copy_file_range.
    int fd() const noexcept { return file_ ? file_->fd : -1; }
    // The C file, still owned by this object.
    PalFile* get() const noexcept { return file_.get(); }
    // Hands the file over: close it with PalFileClose.
    PalFile* release() noexcept { return file_.release(); }
    explicit operator bool() const noexcept { return file_ != nullptr; }

private:
    detail::Owned<PalFile, &detail::close_file> file_;
};

// Replaces the file at `path` with `bytes` so that a reader, and a restart
// after a process died at any moment, finds the old contents or the new,
// never a part: the bytes go to a new file beside it ("<path>.XXXXXX.tmp",
// created exclusively, mode 0600, never through a link), which is renamed
// over `path` (a link at `path` is replaced, not followed). On a failure the
// new file is removed, `path` is left as it was, and DepotError says which
// step failed. Like the library's own saves (TOC files, status files) it
// does not flush: after a crash of the system the file may hold its old
// contents, or on a file system that does not order a rename after the
// data an empty file, never a mixture.
inline void replace_file(const std::string& path, std::span<const uint8_t> bytes) {
    std::string name(path.size() + 16, '\0');
    PalFile* raw = nullptr;
    const PalError made =
        PalFileCreateUnique(&raw, (path + ".").c_str(), ".tmp", name.data(), static_cast<uint32_t>(name.size()));
    DataFile file(raw);  // closes also the record of a failed create
    check(made, "PalFileCreateUnique");
    name.resize(std::strlen(name.c_str()));
    try {
        file.write(bytes.data(), bytes.size());
        file.close();
        check(PalFileRename(name.c_str(), path.c_str()), "PalFileRename");
    } catch (...) {
        (void)PalFileRemove(name.c_str());
        throw;
    }
}

// A depot handle (DepotNew / DepotFree). Segments are named by identifier
// and version; each operation looks the segment up, so entries are handed
// out as values (DepotEntryInfo) and no entry pointer outlives a call. The
// handle's locks are the working directory's (fanout2/depot.h): every
// operation takes and releases them inside its C call, so nothing is held
// between calls or after an exception.
class DepotHandle {
public:
    // The depot in `directory` ("depot" in the working directory when
    // empty), created when missing; `budget` in kilobytes (0: none).
    // Throws DepotError; so do the operations below unless they say
    // otherwise.
    explicit DepotHandle(const std::string& directory = {}, uint32_t budget = 0) {
        ::Depot* depot = nullptr;
        const PalError made = DepotNew(&depot, directory.empty() ? nullptr : directory.c_str(), budget);
        depot_.reset(depot);
        check(made, "DepotNew");
    }
    // Takes over a handle from DepotNew (NULL: no handle).
    static DepotHandle adopt(::Depot* depot) noexcept { return DepotHandle(depot, Adopt{}); }

    // The depot directory, and another one for this handle.
    std::string directory() const { return DepotGetDir(depot_.get()); }
    void set_directory(const std::string& directory) {
        check(DepotSetDir(depot_.get(), directory.c_str()), "DepotSetDir");
    }
    // The budget and what of it is not reserved, in kilobytes.
    uint32_t capacity() const noexcept { return depot_->capacity; }
    uint32_t free_space() const noexcept { return depot_->freeSpace; }

    // The segment, or nothing when it is not in the depot.
    std::optional<DepotEntryInfo> find(CText id, CText version) {
        const ::DepotEntry* entry = DepotGetEntry(depot_.get(), id.c_str(), version.c_str());
        if (entry == nullptr) return std::nullopt;
        return DepotEntryInfo::from(*entry);
    }
    // Every segment of the directory, in the directory's order, each with
    // its data file measured (a size of 0 when it cannot be). The objects
    // the enumeration loads are let go again.
    std::vector<DepotEntryInfo> entries() {
        Enumerator walk(depot_.get());
        std::vector<DepotEntryInfo> out;
        while (::DepotEntry* entry = DepotEntryEnumNextElement(walk.get())) {
            const EntryRelease release(depot_.get(), entry);
            uint64_t bytes = 0;
            if (DepotEntryGetFileSize(depot_.get(), entry, &bytes).code != PAL_SUCCESS) entry->size = 0;
            out.push_back(DepotEntryInfo::from(*entry));
        }
        walk.end();
        return out;
    }

    // Adds a pending segment (its TOC file and an empty data file) with an
    // opaque properties block, or hands back the segment when it is complete
    // already. Nothing when the segment is pending or in use (another
    // process is writing or reading it); DepotError for a failure.
    std::optional<DepotEntryInfo> add(CText id, CText version, std::span<const uint8_t> properties = {}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ::DepotEntry* entry = DepotAddEntry(depot_.get(), id.c_str(), version.c_str(), properties.data(),
                                                      static_cast<uint32_t>(properties.size()));
            if (entry != nullptr) return DepotEntryInfo::from(*entry);
            // The depot says no more than NULL: a segment in progress is
            // still there and not complete; one that completed meanwhile is
            // asked for once more.
            const auto existing = find(id, version);
            if (!existing) break;
            if (!existing->complete()) return std::nullopt;
        }
        throw DepotError("DepotAddEntry", "cannot add " + std::string(id.c_str()) + "^" + version.c_str() +
                                              " (the depot's log says why)");
    }
    // Completes a pending segment, or registers a complete one once more.
    void complete(CText id, CText version, uint32_t deadline) {
        check(DepotCompleteEntry(depot_.get(), entry(id, version, "DepotCompleteEntry"), deadline),
              "DepotCompleteEntry");
    }
    // Sets the segment's state (DEPOT_ENTRY_*; in use marks it as this
    // process's, which another live reader's mark refuses).
    void change_state(CText id, CText version, int32_t state) {
        check(DepotEntryChangeState(depot_.get(), entry(id, version, "DepotEntryChangeState"), state),
              "DepotEntryChangeState");
    }
    // Replaces the caller's properties block of the segment (an empty block
    // stores none) and writes its TOC file (DepotSaveEntry, only over a file
    // that still describes the segment). The block stays with the segment
    // until it is removed or another writer takes it over (DepotAddEntry
    // stores that writer's block). The depot's other fields are written as
    // this handle last read them: meant for the writer of a pending segment.
    void set_properties(CText id, CText version, std::span<const uint8_t> properties) {
        ::DepotEntry* found = entry(id, version, "DepotSaveEntry");
        uint8_t* block = nullptr;
        if (!properties.empty()) {
            block = static_cast<uint8_t*>(PalMemoryMalloc(static_cast<uint32_t>(properties.size())));
            if (block == nullptr) throw DepotError("DepotSaveEntry", PalError{PAL_NO_MEMORY, 0, 0});
            std::memcpy(block, properties.data(), properties.size());
        }
        std::swap(found->properties, block);
        const uint32_t length = std::exchange(found->propertiesLength, static_cast<uint32_t>(properties.size()));
        const PalError saved = DepotSaveEntry(depot_.get(), found);
        if (saved.code != PAL_SUCCESS) {
            // The object keeps what its file still holds.
            std::swap(found->properties, block);
            found->propertiesLength = length;
        }
        PalMemoryFree(block);
        check(saved, "DepotSaveEntry");
    }
    // Whether the segment is in use and its reader is gone (nobody marks
    // it): the depot takes such a segment as complete. False for a segment
    // that is not in the depot.
    bool reader_gone(CText id, CText version) {
        ::DepotEntry* found = DepotGetEntry(depot_.get(), id.c_str(), version.c_str());
        return found != nullptr && DepotEntryReaderGone(depot_.get(), found) != 0;
    }
    // Removes the segment's files when it has no registrations, or whatever
    // it has with `force`.
    void remove(CText id, CText version, bool force) {
        check(DepotRemoveEntry(depot_.get(), entry(id, version, "DepotRemoveEntry"), force ? 1 : 0),
              "DepotRemoveEntry");
    }
    // Gives back one registration; the last one removes the files.
    void unregister(CText id, CText version, bool force = false) {
        check(DepotUnregisterEntry(depot_.get(), entry(id, version, "DepotUnregisterEntry"), force ? 1 : 0),
              "DepotUnregisterEntry");
    }
    // Removes every segment without registrations (all of them with
    // `force`, and damaged files too).
    void purge(bool force) { check(DepotPurge(depot_.get(), force ? 1 : 0), "DepotPurge"); }
    // Removes the complete segments whose deadline has passed.
    void purge_expired() { check(DepotPurgeExpiredEntries(depot_.get()), "DepotPurgeExpiredEntries"); }

    // Reserves kilobytes of the budget; false when they do not fit.
    bool reserve(uint32_t kilobytes) {
        const PalError e = DepotReserveDiskSpace(depot_.get(), kilobytes);
        if (e.code == DEPOT_NO_SPACE) return false;
        check(e, "DepotReserveDiskSpace");
        return true;
    }
    // Gives kilobytes back to the budget.
    void unreserve(uint32_t kilobytes) noexcept { DepotUnreserveDiskSpace(depot_.get(), kilobytes); }
    // Gives back what the segment reserved beyond its data file's size.
    void adjust_reserved(CText id, CText version) {
        check(DepotAdjustReservedSpace(depot_.get(), id.c_str(), version.c_str()), "DepotAdjustReservedSpace");
    }
    // Measures the data file and records its size in the entry.
    uint64_t measure(CText id, CText version) {
        uint64_t bytes = 0;
        check(DepotEntryGetFileSize(depot_.get(), entry(id, version, "DepotEntryGetFileSize"), &bytes),
              "DepotEntryGetFileSize");
        return bytes;
    }
    // Kilobytes of the data files inside the depot directory.
    uint32_t permanent_storage() {
        uint32_t total = 0;
        check(DepotGetPermStorage(depot_.get(), &total), "DepotGetPermStorage");
        return total;
    }

    // The segment's data file, opened for reading (a missing segment:
    // DepotError, not_found()).
    DataFile open_read(CText id, CText version) {
        PalFile* file = nullptr;
        check(DepotFileOpenForRead(depot_.get(), entry(id, version, "DepotFileOpenForRead"), &file),
              "DepotFileOpenForRead");
        return DataFile(file);
    }
    // The data file opened for writing, emptied with `truncate`.
    DataFile open_write(CText id, CText version, bool truncate = false) {
        PalFile* file = nullptr;
        check(DepotFileOpenForWrite(depot_.get(), entry(id, version, "DepotFileOpenForWrite"), &file, truncate ? 1 : 0),
              "DepotFileOpenForWrite");
        return DataFile(file);
    }
    // True when the segment was opened for writing at another time than
    // `time` through this handle (or was loaded again since).
    bool modified(CText id, CText version, uint32_t time) {
        return DepotEntryModified(depot_.get(), id.c_str(), version.c_str(), time) != 0;
    }
    // The length written so far when `time` is that of the last open for
    // writing; nothing otherwise.
    std::optional<uint64_t> checkpoint(CText id, CText version, uint32_t time) {
        uint64_t offset = UINT64_MAX;
        check(DepotSetCheckpointOffset(depot_.get(), id.c_str(), version.c_str(), time, &offset),
              "DepotSetCheckpointOffset");
        if (offset == UINT64_MAX) return std::nullopt;
        return offset;
    }

    // The C handle, still owned by this object.
    ::Depot* get() const noexcept { return depot_.get(); }
    // Hands the handle over: free it with DepotFree.
    ::Depot* release() noexcept { return depot_.release(); }
    explicit operator bool() const noexcept { return depot_ != nullptr; }

private:
    struct Adopt {};
    DepotHandle(::Depot* depot, Adopt) noexcept : depot_(depot) {}
    ::DepotEntry* entry(CText id, CText version, const char* operation) {
        ::DepotEntry* found = DepotGetEntry(depot_.get(), id.c_str(), version.c_str());
        if (found == nullptr) throw DepotError(operation, PalError{PAL_NO_MORE_ENTRIES, 0, 0});
        return found;
    }

    // The enumerator of one walk, deleted on every way out.
    class Enumerator {
    public:
        explicit Enumerator(::Depot* depot) { check(DepotEnumNew(depot, &walk_), "DepotEnumNew"); }
        Enumerator(const Enumerator&) = delete;
        Enumerator& operator=(const Enumerator&) = delete;
        ~Enumerator() {
            if (walk_ != nullptr) DepotEntryEnumDelete(walk_);
        }
        DepotEnum* get() const noexcept { return walk_; }
        void end() {
            const PalError e = DepotEntryEnumDelete(walk_);
            if (e.code == PAL_SUCCESS) walk_ = nullptr;  // a failed delete frees nothing
            check(e, "DepotEntryEnumDelete");
        }

    private:
        DepotEnum* walk_ = nullptr;
    };
    // Lets go of an object the enumeration loaded (its files stay).
    struct EntryRelease {
        ::Depot* depot;
        ::DepotEntry* entry;
        EntryRelease(::Depot* d, ::DepotEntry* e) noexcept : depot(d), entry(e) {}
        EntryRelease(const EntryRelease&) = delete;
        EntryRelease& operator=(const EntryRelease&) = delete;
        ~EntryRelease() { DepotFreeEntry(depot, entry); }
    };

    detail::Owned< ::Depot, &detail::free_depot> depot_;
};

// ---- Streams --------------------------------------------------------------

// An owned stream key (StreamKey; stream_key_delete). The builders make a
// key of each stream type that opens a stream, laid out as docs/stream.md
// describes every octet: octet 0 the type, octet 1 0 (the library reads it
// nowhere), octet 2 the endpoint marker (1 on a mobile endpoint, which keeps
// the distribution's status file; 2 on any other), and from octet 3 the
// text, ended by a NUL inside the key. The builders throw ArgumentError for
// a text holding NUL, and for a comma where the key's text is split at one:
// in the identifier of a mobile key, a file key or a key with a directory.
class OwnedStreamKey {
public:
    // The types whose segments are read from copies on the endpoint (see
    // docs/stream.md, "Local sources"); type 9 is endpoint_directory().
    enum class Local : uint8_t {
        cd = STREAM_LOCAL_CD,                          // 6: the CD (UKO_CDROM)
        remote_dirs = STREAM_LOCAL_REMOTE_DIRS,        // 7: the directories of "remote.dir"
        remote_dirs_cd = STREAM_LOCAL_REMOTE_DIRS_CD,  // 8: "remote.dir", then the CD
        depot = STREAM_LOCAL_DEPOT,                    // 10: the endpoint depot
    };

    // Type 2: received from the gateway (a stream whose segments all lie in
    // the endpoint depot is served from there; see the hand-over).
    static OwnedStreamKey network(std::string_view distribution, bool mobile = false) {
        return text_key(STREAM_NETWORK, mobile, identifier(distribution, mobile));
    }
    // Type 3: a stream that reads nothing (every read reports the end).
    static OwnedStreamKey no_read(std::string_view distribution) {
        return text_key(STREAM_NETWORK_NOREAD, false, identifier(distribution, false));
    }
    // Type 4: the local data files (one per segment; each segment of the
    // table names its file under "data_path"). A comma inside a text would
    // split the list, so it is refused.
    static OwnedStreamKey files(std::string_view distribution, std::span<const std::string> paths,
                                bool mobile = false) {
        std::string list = identifier(distribution, true);
        for (const std::string& path : paths) {
            list += ',';
            list += checked("the path " + path, path, true);
        }
        // The key's text is its texts joined by commas: one joined text
        // gives the same octets.
        return OwnedStreamKey(file_stream_key_new(mobile ? 1 : 0, 1, list.c_str()));
    }
    static OwnedStreamKey files(std::string_view distribution, std::initializer_list<std::string> paths,
                                bool mobile = false) {
        return files(distribution, std::span<const std::string>(paths.begin(), paths.size()), mobile);
    }
    // Types 6, 7, 8 and 10: the segments' copies found on the endpoint.
    static OwnedStreamKey local(Local source, std::string_view distribution, bool mobile = false) {
        return text_key(static_cast<int>(source), mobile, identifier(distribution, mobile));
    }
    // Type 9: the copies in `directory` (text "<distribution>,<directory>").
    // A directory holding a comma is refused too: no copy inside it could be
    // read, since the stream's list of files is comma-separated.
    static OwnedStreamKey endpoint_directory(std::string_view distribution, std::string_view directory,
                                             bool mobile = false) {
        return text_key(STREAM_LOCAL_EP_DIR, mobile,
                        identifier(distribution, true) + "," + checked("the endpoint directory", directory, true));
    }
    // A key holding these octets (a key handed over by the framework), as
    // they are; opening it decides whether it makes a stream.
    static OwnedStreamKey from_octets(std::span<const uint8_t> octets) {
        auto* key = static_cast< ::StreamKey*>(mg_calloc(1, sizeof(::StreamKey)));
        key->_buffer = static_cast<uint8_t*>(mg_calloc(octets.size() + 1, 1));
        if (!octets.empty()) std::memcpy(key->_buffer, octets.data(), octets.size());
        key->_length = static_cast<uint32_t>(octets.size());
        return OwnedStreamKey(key);
    }
    // Takes over a key from file_stream_key_new or mg_* (NULL: no key).
    explicit OwnedStreamKey(::StreamKey* key) noexcept : key_(key) {}

    // Octet 0, the stream type (0 for no key).
    int type() const noexcept { return key_ && key_->_length > 0 ? key_->_buffer[0] : 0; }
    // Whether a stream of this key keeps a status file (is_mobile_ep).
    bool mobile() const noexcept { return key_ && is_mobile_ep(key_.get()) != 0; }
    // The key's octets, a view into it.
    std::span<const uint8_t> octets() const noexcept {
        return key_ ? std::span<const uint8_t>(key_->_buffer, key_->_length) : std::span<const uint8_t>();
    }
    // The C key, still owned by this object.
    ::StreamKey* get() const noexcept { return key_.get(); }
    // Hands the key over: free it with stream_key_delete.
    ::StreamKey* release() noexcept { return key_.release(); }

private:
    static constexpr uint8_t kMobileMarker = 1;
    static constexpr uint8_t kFixedMarker = 2;  // as file_stream_key_new writes it

    // `text` when it holds no NUL and, with `comma_ends_it`, no comma.
    static std::string checked(const std::string& what, std::string_view text, bool comma_ends_it) {
        if (text.find('\0') != std::string_view::npos) throw ArgumentError("a NUL in " + what);
        if (comma_ends_it && text.find(',') != std::string_view::npos)
            throw ArgumentError("a comma in " + what + ": the key's text is split at it");
        return std::string(text);
    }
    static std::string identifier(std::string_view distribution, bool comma_ends_it) {
        return checked("the distribution identifier " + std::string(distribution), distribution, comma_ends_it);
    }
    static OwnedStreamKey text_key(int type, bool mobile, const std::string& text) {
        std::vector<uint8_t> octets(3 + text.size() + 1, 0);  // the text ends with a NUL inside the key
        octets[0] = static_cast<uint8_t>(type);
        octets[2] = mobile ? kMobileMarker : kFixedMarker;
        std::memcpy(octets.data() + 3, text.data(), text.size());
        return from_octets(octets);
    }

    detail::Owned< ::StreamKey, &stream_key_delete> key_;
};

namespace detail {

// Gives a block back to the stream that handed it out.
struct BlockRelease {
    ::NetStream* stream = nullptr;
    void operator()(void* data) const noexcept { net_stream_free_buffer(stream, data); }
};

}  // namespace detail

// One block read from a stream. It gives itself back to its stream when it
// is destroyed or reset; it must not outlive the stream.
class Block {
public:
    // No block.
    Block() = default;
    // What a read of `stream` handed out: `data` (or NULL) with `result`.
    Block(::NetStream* stream, void* data, int32_t result) noexcept
        : data_(data, detail::BlockRelease{stream}), result_(result) {}

    // The result of the read: > 0 data octets, 0 the end of a segment or of
    // the stream, -2 cancelled, -3 paused, other negative values a channel
    // failure (see net_stream_read).
    int32_t result() const noexcept { return result_; }
    // The data octets (NULL when the block holds none).
    const char* data() const noexcept { return static_cast<const char*>(data_.get()); }
    std::size_t size() const noexcept { return data_ && result_ > 0 ? static_cast<std::size_t>(result_) : 0; }
    std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(data_.get()), size()}; }

    // Gives the block back now.
    void reset() noexcept {
        data_.reset();
        result_ = 0;
    }
    // Hands the block over: give it back with net_stream_free_buffer.
    void* release() noexcept {
        result_ = 0;
        return data_.release();
    }

private:
    std::unique_ptr<void, detail::BlockRelease> data_;
    int32_t result_ = 0;
};

// A distribution's data stream (net_stream_open / net_stream_close).
//
//     fanout2::Stream stream(key);
//     stream.hand_over(toc);
//     for (auto& [segment, blocks] : stream.segments()) {
//         std::ofstream out(dir / std::string(segment.id()), std::ios::binary);
//         for (const fanout2::Block& block : blocks) out.write(block.data(), block.size());
//     }
//     stream.write_begin(); ...; stream.write_end();   // an upload, on the same connection
//     stream.close();
//
// segments() yields each segment that needs data, with its blocks, in the
// order the stream delivers them, and reads the stream's end after the
// last. A cancel or pause ends it with Interrupted, data that does not fit
// the table with StreamError, a channel failure with ChannelError.
class Stream {
public:
    // Opens a stream from a key, which stays the caller's. A key that makes
    // no stream (NULL, types 1, 5 and outside 2 to 10) throws ArgumentError;
    // a status file that cannot be made, its catalog message.
    explicit Stream(const ::StreamKey* key) : stream_(net_stream_open(key)) {
        if (!stream_) throw ArgumentError("the stream key makes no stream");
    }
    explicit Stream(const OwnedStreamKey& key) : Stream(key.get()) {}
    // Takes over a stream from net_stream_open (NULL: no stream).
    static Stream adopt(::NetStream* stream) noexcept { return Stream(stream, Adopt{}); }

    // A move ends a segments() iteration of the stream moved.
    Stream(Stream&& other) noexcept : stream_(std::move(other.stream_)), current_(std::move(other.current_)) {
        other.range_ = Range{};
    }
    Stream& operator=(Stream&& other) noexcept {
        current_.reset();  // blocks go back before their stream
        range_ = Range{};
        stream_ = std::move(other.stream_);
        current_ = std::move(other.current_);
        other.range_ = Range{};
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() = default;  // current_ goes first, then the stream

    // Hands the stream the distribution's table of contents (the stream
    // keeps its own copy and looks for local copies of the segments). Every
    // segment must hold a size of 0 or more and an offset from 0 to it
    // (ArgumentError) besides what a TableOfContents checks (catalog
    // message 36 or 37; on a mobile stream, which counts its progress from
    // them, an "offset" too); the lookups raise their own messages (182 for
    // a segment a local stream finds nowhere).
    void hand_over(const TableOfContents& toc) { hand_over(toc.get()); }
    void hand_over(const PropertiesList* toc) {
        if (toc == nullptr) throw ArgumentError("hand_over: no table of contents");
        for (uint32_t i = 0; i < toc->_length; ++i) check_values(SegmentRef(&toc->_buffer[i]), stream_->mobile != 0);
        current_.reset();
        range_ = Range{};
        // The C call copies the list and never writes the caller's.
        net_stream_save_modified_toc(stream_.get(), const_cast<PropertiesList*>(toc));
    }

    // The blocks of the segment a segments() iteration is on: an input range
    // of Block whose element the stream owns and gives back when the
    // iteration moves on (move it out to keep it longer). It ends at the
    // segment's end; the octets must add up to what the segment needs
    // (StreamError), and a cancel or pause throws Interrupted, a channel
    // failure ChannelError.
    class Blocks {
    public:
        class Iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = Block;
            using difference_type = std::ptrdiff_t;
            using pointer = Block*;
            using reference = Block&;
            Iterator() = default;
            explicit Iterator(Stream* stream) : stream_(stream) { next(); }
            Block& operator*() const noexcept { return stream_->current_; }
            Block* operator->() const noexcept { return &stream_->current_; }
            Iterator& operator++() {
                next();
                return *this;
            }
            void operator++(int) { next(); }
            bool operator==(std::default_sentinel_t) const noexcept { return stream_ == nullptr; }

        private:
            void next() {
                if (!stream_->next_block()) stream_ = nullptr;
            }
            Stream* stream_ = nullptr;
        };

        // Reads the first block. The blocks of a segment the iteration has
        // moved past throw ArgumentError.
        Iterator begin() const {
            if (stream_->range_.done || stream_->range_.at != step_)
                throw ArgumentError("the blocks of a segment the stream has read past");
            return Iterator(stream_);
        }
        std::default_sentinel_t end() const noexcept { return {}; }

    private:
        friend class Stream;
        friend struct SegmentBlocks;
        Blocks(Stream* stream, std::size_t step, std::size_t index) noexcept
            : stream_(stream), step_(step), index_(index) {}
        Stream* stream_;
        std::size_t step_;   // the step of the iteration it belongs to
        std::size_t index_;  // the segment's place in the table
    };

    // One element of segments(): the segment, as the stream's copy of the
    // table holds it (valid until the stream closes or takes another
    // table), and its blocks.
    struct SegmentBlocks {
        SegmentRef segment;
        Blocks blocks;
        // The segment's place in the table handed over.
        std::size_t index() const noexcept { return blocks.index_; }
    };

    // The range of segments(): an input range of SegmentBlocks. Moving on
    // reads what is left of a segment's blocks (the caller skipped them)
    // and, after the last segment, the stream's end, so that an upload that
    // follows goes out on the connection the stream used.
    class Segments {
    public:
        class Iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = SegmentBlocks;
            using difference_type = std::ptrdiff_t;
            using pointer = SegmentBlocks*;
            using reference = SegmentBlocks&;
            Iterator() = default;
            explicit Iterator(Stream* stream) noexcept : stream_(stream) {}
            SegmentBlocks& operator*() const noexcept { return *stream_->range_.element; }
            SegmentBlocks* operator->() const noexcept { return &*stream_->range_.element; }
            Iterator& operator++() {
                stream_->advance();
                return *this;
            }
            void operator++(int) { stream_->advance(); }
            bool operator==(std::default_sentinel_t) const noexcept {
                return stream_ == nullptr || stream_->range_.done;
            }

        private:
            Stream* stream_ = nullptr;
        };

        // Moves to the first segment (reading the stream's end at once when
        // no segment needs data).
        Iterator begin() {
            stream_->start();
            return Iterator(stream_);
        }
        std::default_sentinel_t end() const noexcept { return {}; }

    private:
        friend class Stream;
        explicit Segments(Stream& stream) noexcept : stream_(&stream) {}
        Stream* stream_;
    };

    // The segments that need data, each with its blocks (see the class).
    // Called once, after hand_over and before any read; ArgumentError
    // otherwise, and StreamError (ENODATA) when a segment that needs data
    // is one the stream will not deliver (a file stream whose key names no
    // file for it).
    Segments segments() {
        if (!stream_) throw ArgumentError("segments(): no stream");
        if (stream_->toc == nullptr) throw ArgumentError("segments(): hand the table of contents over first");
        if (!range_.done) throw ArgumentError("segments(): the stream is being read by segments() already");
        if (stream_->started != 0) throw ArgumentError("segments(): the stream was read already");
        current_.reset();
        range_ = Range{};
        range_.steps = plan();
        range_.done = false;
        return Segments(*this);
    }

    // One read, with the C results (see Block::result): nothing is thrown
    // for an interruption or a channel failure. Not while segments() reads
    // the stream (ArgumentError).
    Block read() {
        if (!range_.done) throw ArgumentError("read() while segments() reads the stream");
        return read_block();
    }

    // Result upload. A negative status from the gateway throws ChannelError
    // (the upload has ended on the gateway's side then).
    void write_begin() { result("net_stream_write_begin", net_stream_write_begin(stream_.get())); }
    // Sends `count` octets, in blocks of the size the gateway asked for.
    void write(const void* data, std::size_t count) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (count > 0) {
            const auto n = static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
            result("net_stream_write", net_stream_write(stream_.get(), at, n));
            at += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    void write(std::span<const std::byte> data) { write(data.data(), data.size()); }
    void write(std::string_view text) { write(text.data(), text.size()); }
    void write_end() { result("net_stream_write_end", net_stream_write_end(stream_.get())); }
    // Sends a whole file, or its tail from `offset` (a file that cannot be
    // read: catalog message 11).
    void send_file(CText path, int32_t offset = 0) {
        result("net_stream_send_file", net_stream_send_file(stream_.get(), path.c_str(), offset));
    }

    // Closes the stream now (records the close, gives back depot entries);
    // raises what net_stream_close raises. The object is empty afterwards.
    void close() {
        if (!stream_) return;
        current_.reset();  // blocks go back before their stream
        range_ = Range{};
        // The C close releases everything also when it raises (it raises
        // catalog message 30 for a type-3 stream after releasing it).
        net_stream_close(stream_.release());
    }

    // The stream type (a network stream served from the depot is 10 after
    // the hand-over).
    int32_t type() const noexcept { return stream_ ? stream_->type : 0; }
    // The C stream, still owned by this object.
    ::NetStream* get() const noexcept { return stream_.get(); }
    // Hands the stream over: close it with net_stream_close.
    ::NetStream* release() noexcept {
        current_.reset();
        range_ = Range{};
        return stream_.release();
    }
    explicit operator bool() const noexcept { return stream_ != nullptr; }

private:
    struct Adopt {};
    Stream(::NetStream* stream, Adopt) noexcept : stream_(stream) {}

    static constexpr std::size_t kNoSegment = static_cast<std::size_t>(-1);

    // The state of the one segments() iteration.
    struct Range {
        // What each step reads: the table index of a segment, or kNoSegment
        // for a file of the list that is no segment (the reader gives one
        // end for it).
        std::vector<std::size_t> steps;
        std::size_t at = 0;    // the step the iteration is on
        int64_t size = 0;      // the current segment's octets
        int64_t at_octet = 0;  // the octets of it received or read so far
        bool open = false;     // its end is still to be read
        bool started = false;  // begin() moved onto the first step
        bool done = true;      // the stream's end was read, or the range ended
        std::optional<SegmentBlocks> element;
    };

    static void result(const char* operation, int32_t value) {
        if (value < 0) throw ChannelError(operation, value);
    }
    static void check_values(const SegmentRef& segment, bool mobile) {
        TableOfContents::check_segment(segment);
        if (mobile) (void)segment.properties().get<int32_t>(SEGMENT_OFFSET_KEY);
        const int32_t size = segment.size(), offset = segment.offset();
        const auto bad = [&](const std::string& what) {
            return ArgumentError("segment " + std::string(segment.id()) + ": " + what);
        };
        if (size < 0) throw bad("a size of " + std::to_string(size) + " octets");
        if (offset < 0 || offset > size)
            throw bad("an offset of " + std::to_string(offset) + " octets, outside its size of " +
                      std::to_string(size));
    }
    Block read_block() {
        void* data = nullptr;
        const int32_t result = net_stream_read(stream_.get(), &data);
        return Block(stream_.get(), data, result);
    }
    SegmentRef segment_at(std::size_t index) const noexcept { return SegmentRef(&stream_->toc->_buffer[index]); }

    std::vector<std::size_t> plan() const;
    [[noreturn]] void fail_with(int32_t result);
    [[noreturn]] void fail(int code, const std::string& what);
    void start();
    void settle();
    bool next_block();
    void expect_end();
    void advance();

    detail::Owned< ::NetStream, &detail::close_stream_quietly> stream_;
    Block current_;  // the block a Blocks iteration is on; goes before the stream
    Range range_;
};

// The steps the stream's reads will take, as its reader takes them: a
// network stream sends the segments of its table in table order; a
// file-backed one reads the files of its list in the list's order (table
// order, except for a file key, whose list the caller gave), each as the
// first segment whose "data_path" it is. A segment received already takes
// no step and no read; an empty one (size 0) a step without a read, so
// that a method still makes it.
inline std::vector<std::size_t> Stream::plan() const {
    const PropertiesList& toc = *stream_->toc;
    const auto wanted = [&](std::size_t index) {
        const SegmentRef segment = segment_at(index);
        return segment.size() == 0 || segment.offset() < segment.size();
    };
    std::vector<std::size_t> steps;
    const bool file_backed = stream_->type >= STREAM_FILES && stream_->type <= STREAM_LOCAL_DEPOT;
    if (!file_backed) {
        for (std::size_t i = 0; i < toc._length; ++i)
            if (wanted(i)) steps.push_back(i);
        return steps;
    }
    const auto* cursor = static_cast<const FileListCursor*>(stream_->source);
    if (cursor != nullptr && cursor->next != nullptr) {
        std::string_view rest(cursor->next);
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            std::size_t index = kNoSegment;
            for (std::size_t i = 0; i < toc._length && index == kNoSegment; ++i) {
                const SegmentRef segment = segment_at(i);
                if (segment.properties().contains(SEGMENT_DATA_PATH_KEY) && segment.data_path() == item) index = i;
            }
            if (index == kNoSegment || wanted(index)) steps.push_back(index);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Every segment that needs data is read.
    for (std::size_t i = 0; i < toc._length; ++i) {
        const SegmentRef segment = segment_at(i);
        if (segment.offset() >= segment.size()) continue;
        if (std::find(steps.begin(), steps.end(), i) == steps.end())
            throw StreamError(ENODATA, std::string(segment.id()),
                              "the stream does not read it (no file of its list is its \"data_path\")");
    }
    return steps;
}

// Ends the range with the exception of a read result below 0.
inline void Stream::fail_with(int32_t result) {
    range_.done = true;
    range_.open = false;
    if (result == detail::kCancelledResult || result == detail::kPausedResult) throw Interrupted(result);
    throw ChannelError("net_stream_read", result);
}
// Ends the range with StreamError for the current segment ("" past the last).
inline void Stream::fail(int code, const std::string& what) {
    std::string id;
    if (range_.element && range_.at < range_.steps.size()) id = range_.element->segment.id();
    range_.done = true;
    range_.open = false;
    throw StreamError(code, std::move(id), what);
}

inline void Stream::start() {
    if (range_.started) return;
    range_.started = true;
    settle();
}

// Moves the range onto its current step: a step without a segment has its
// end read, and past the last step the stream's end is read.
inline void Stream::settle() {
    while (!range_.done) {
        if (range_.at == range_.steps.size()) {
            range_.element.reset();
            expect_end();
            range_.done = true;
            return;
        }
        const std::size_t index = range_.steps[range_.at];
        if (index == kNoSegment) {
            expect_end();
            ++range_.at;
            continue;
        }
        const SegmentRef segment = segment_at(index);
        range_.size = segment.size();
        range_.at_octet = segment.offset();
        range_.open = range_.at_octet < range_.size;
        range_.element.emplace(SegmentBlocks{segment, Blocks(this, range_.at, index)});
        return;
    }
}

// Reads the next block of the current segment into current_: true when it
// is one, false at the segment's end.
inline bool Stream::next_block() {
    current_.reset();
    if (!range_.open) return false;
    Block block = read_block();
    const int32_t result = block.result();
    if (result > 0) {
        if (result > range_.size - range_.at_octet)
            fail(EOVERFLOW, "more data than its " + std::to_string(range_.size) + " octets");
        range_.at_octet += result;
        current_ = std::move(block);
        return true;
    }
    if (result < 0) fail_with(result);
    range_.open = false;
    if (range_.at_octet < range_.size)
        fail(ENODATA, "ended at " + std::to_string(range_.at_octet) + " of " + std::to_string(range_.size) + " octets");
    return false;
}

// Reads a result that must be an end.
inline void Stream::expect_end() {
    const Block block = read_block();
    if (block.result() < 0) fail_with(block.result());
    if (block.result() > 0) fail(EOVERFLOW, "the stream holds data past its table of contents");
}

inline void Stream::advance() {
    if (range_.done) return;
    while (next_block()) {
    }
    ++range_.at;
    settle();
}

namespace detail {

// Closes a stream whose object ends: a failure is logged, never thrown.
inline void close_stream_quietly(::NetStream* stream) noexcept {
    try {
        net_stream_close(stream);
    } catch (const std::exception& e) {
        LogQ("fanout: closing a stream failed: %s", e.what());
    } catch (...) {
        LogQ("fanout: closing a stream failed");
    }
}

}  // namespace detail

// ---- Checksums ------------------------------------------------------------

// A segment's "checksum" of FANOUT2_CHECKSUM_SIZE (32) octets is the SHA-256
// of its whole data (fanout2/checksum.h); any other checksum is carried and
// checked by no one. Hashing failures (no memory, a file that cannot be
// read) throw DepotError named after the C call.

using Digest = std::array<uint8_t, FANOUT2_CHECKSUM_SIZE>;

// The digest a segment's data must have, or nothing when its table entry
// carries no checksum of 32 octets (then nothing is checked).
inline std::optional<Digest> expected_digest(const SegmentRef& segment) {
    const std::span<const uint8_t> checksum = segment.checksum();
    if (checksum.size() != FANOUT2_CHECKSUM_SIZE) return std::nullopt;
    Digest digest{};
    std::memcpy(digest.data(), checksum.data(), digest.size());
    return digest;
}

// The SHA-256 of a file (a link is followed; anything but a regular file is
// refused).
inline Digest file_digest(CText path) {
    Digest digest{};
    check(fanout2_checksum_file(path.c_str(), digest.data()), "fanout2_checksum_file");
    return digest;
}

// Whether the file at `path` holds the segment's data: true when it matches
// the segment's checksum or when the segment has none to check (the file is
// not read then).
inline bool verify_file(const SegmentRef& segment, CText path) {
    const std::optional<Digest> expected = expected_digest(segment);
    return !expected || file_digest(path) == *expected;
}

// check_local_copy (above) and, when `expected` is given, the content: the
// whole file is read once, after everything else holds, unless the setting
// UKO_VERIFY_COPIES is "0" (the stream side's rule for the copies it takes).
inline LocalCopy check_local_copy(const std::string& path, int64_t size,
                                  const std::optional<Digest>& expected) noexcept {
    const LocalCopy copy = check_local_copy(path, size);
    if (copy != LocalCopy::usable || !expected || fanout2_checksum_verify_copies() == 0) return copy;
    Digest digest{};
    if (fanout2_checksum_file(path.c_str(), digest.data()).code != PAL_SUCCESS) return LocalCopy::unreadable;
    return digest == *expected ? LocalCopy::usable : LocalCopy::wrong_content;
}

// The hash of one segment's data as it arrives (a Fanout2Checksum), held to
// the segment's checksum:
//
//     for (auto& [segment, blocks] : stream.segments()) {
//         fanout2::SegmentHash hash(segment);
//         for (const fanout2::Block& block : blocks) {
//             out.write(block.data(), block.size());
//             hash.add(block);
//         }
//         if (!hash.matches()) ...  // the data is not the segment's: receive it again
//     }
//
// A segment resumed at a checkpoint adds the octets it holds first
// (add_file). matches() ends the hash; adding after it begins a new one.
class SegmentHash {
public:
    // A hash held to nothing: matches() is always true, digest() still hashes.
    SegmentHash() {
        Fanout2Checksum* hash = nullptr;
        const PalError made = fanout2_checksum_new(&hash);
        hash_.reset(hash);
        check(made, "fanout2_checksum_new");
    }
    // A hash held to the segment's checksum, or to `expected`.
    explicit SegmentHash(const SegmentRef& segment) : SegmentHash() { expected_ = expected_digest(segment); }
    explicit SegmentHash(const Digest& expected) : SegmentHash() { expected_ = expected; }

    // Whether there is a checksum to hold the data to.
    bool checked() const noexcept { return expected_.has_value(); }
    const std::optional<Digest>& expected() const noexcept { return expected_; }

    // Adds octets that arrived, in order.
    void add(const void* data, std::size_t count) {
        check(fanout2_checksum_update(get(), data, count), "fanout2_checksum_update");
    }
    void add(std::span<const std::byte> data) { add(data.data(), data.size()); }
    void add(const Block& block) { add(block.data(), block.size()); }
    // Adds what `file` holds from its position on, at most `limit` octets
    // (a resumed segment's octets received before); the count added.
    uint64_t add_file(DataFile& file, uint64_t limit = UINT64_MAX) {
        std::vector<std::byte> buffer(std::size_t{1} << 16);
        uint64_t added = 0;
        while (added < limit) {
            const auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), limit - added));
            const std::size_t got = file.read(buffer.data(), want);
            if (got == 0) break;
            add(buffer.data(), got);
            added += got;
        }
        return added;
    }
    // Drops what was added (the segment is received again from its start).
    void reset() noexcept { fanout2_checksum_reset(get()); }

    // The SHA-256 of what was added; ends the hash.
    Digest digest() {
        Digest digest{};
        check(fanout2_checksum_final(get(), digest.data()), "fanout2_checksum_final");
        return digest;
    }
    // Whether what was added is the segment's data (true when there is no
    // checksum to check); ends the hash.
    bool matches() {
        const Digest got = digest();
        return !expected_ || got == *expected_;
    }

    // The C hash, still owned by this object.
    Fanout2Checksum* get() const noexcept { return hash_.get(); }

private:
    detail::Owned<Fanout2Checksum, &fanout2_checksum_delete> hash_;
    std::optional<Digest> expected_;
};

}  // namespace fanout2

#endif  // C++20
