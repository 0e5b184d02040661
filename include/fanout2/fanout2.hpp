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
// Errors come back as exceptions of these types:
// - CatalogError (uko::Exception): a catalog exception the C API raised;
//   what() is the rendered message with its arguments, key() the catalog
//   key (36: a missing property, 37: a property of another type, ...).
// - DepotError: a depot or platform operation failed; it carries the
//   operation's name and its PalError record and renders both in what().
// - ChannelError: a stream operation reported a negative result from the
//   gateway channel (cancel and pause are states, not errors: see Stream).
// - std::invalid_argument: an argument no C object can be made from (a key
//   that makes no stream, a comma inside a text of a file stream key).
// Destructors never throw: a stream that cannot be closed cleanly is logged
// through LogQ.
//
// NULL rules: key and path arguments are C texts or std::strings (never
// NULL); constructors that adopt a C pointer take NULL as "empty".
#pragma once

// Below C++20 the header stops with this one message (the rest, skipped up
// to the #endif at its end, would fail in many places).
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "fanout2/fanout2.hpp needs C++20 (-std=c++20): the CMake target Fanout2::fanout2 asks for it, pkg-config gives it with --variable=cxxflags"
#else

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.h>

namespace fanout2 {

// ---- Errors ---------------------------------------------------------------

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
        default: return "unknown code";
    }
}

// "code -4 (system error: Permission denied), location 3"
inline std::string render(const PalError& e) {
    std::string text = "code " + std::to_string(e.code) + " (" + pal_code_name(e.code);
    if (e.nativeError != 0) text += std::string(": ") + std::strerror(e.nativeError);
    text += "), location " + std::to_string(e.location);
    return text;
}

class DepotError : public std::runtime_error {
public:
    // A failed operation with the record it returned.
    DepotError(const std::string& operation, const PalError& record)
        : std::runtime_error(operation + ": " + render(record)), operation_(operation), record_(record) {}
    // A failed operation whose C function gives no record (it returned NULL).
    DepotError(const std::string& operation, const std::string& what)
        : std::runtime_error(operation + ": " + what), operation_(operation) {}

    const std::string& operation() const noexcept { return operation_; }
    // The record, when the C function returned one.
    const std::optional<PalError>& record() const noexcept { return record_; }
    int32_t code() const noexcept { return record_ ? record_->code : PAL_SUCCESS; }
    // The segment asked for is not in the depot.
    bool not_found() const noexcept { return code() == PAL_NO_MORE_ENTRIES; }

private:
    std::string operation_;
    std::optional<PalError> record_;
};

inline void check(const PalError& e, const char* operation) {
    if (e.code != PAL_SUCCESS) throw DepotError(operation, e);
}

class ChannelError : public std::runtime_error {
public:
    ChannelError(const std::string& operation, int32_t result)
        : std::runtime_error(operation + ": the gateway channel reported " + std::to_string(result)),
          result_(result) {}
    int32_t result() const noexcept { return result_; }

private:
    int32_t result_;
};

// A C text argument: a NUL-terminated text or a std::string.
class CText {
public:
    CText(const char* text) noexcept : text_(text) {}  // NOLINT: implicit by design
    CText(const std::string& text) noexcept : text_(text.c_str()) {}  // NOLINT
    const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};

class PropertyList;
class PropertyListRef;
class TableOfContents;

namespace detail {

// One C property kind: its type code and how its storage reads.
template <class T>
struct Kind;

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
struct Kind<std::span<const uint8_t>> {
    static TypeCode type() noexcept { return &TC_QRV_Types_OctetList; }
    static std::span<const uint8_t> read(void* storage) {
        const auto* octets = static_cast<const QRV_Types_OctetList*>(storage);
        return octets->_length == 0 ? std::span<const uint8_t>()
                                    : std::span<const uint8_t>(octets->_buffer, octets->_length);
    }
};
template <>
struct Kind<std::vector<uint8_t>> {
    static TypeCode type() noexcept { return &TC_QRV_Types_OctetList; }
    static std::vector<uint8_t> read(void* storage) {
        const auto octets = Kind<std::span<const uint8_t>>::read(storage);
        return {octets.begin(), octets.end()};
    }
};
// Kind<PropertyListRef>, Kind<PropertyList> and Kind<TableOfContents> follow
// the classes.

}  // namespace detail

// ---- Property lists -------------------------------------------------------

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
    // when the key is present). Integer literals are longs; pick another
    // kind with a typed value (int16_t{3}, 3u).
    void put(CText key, const char* value) { properties_put_string_dup(list(), key.c_str(), value); }
    void put(CText key, std::string_view value) {
        const std::string text(value);
        properties_put_string_dup(list(), key.c_str(), text.c_str());
    }
    void put(CText key, int32_t value) { properties_put_long_dup(list(), key.c_str(), value); }
    void put(CText key, uint32_t value) { properties_put_ulong_dup(list(), key.c_str(), value); }
    void put(CText key, int16_t value) { properties_put_short_dup(list(), key.c_str(), value); }
    void put(CText key, bool value) { properties_put_boolean_dup(list(), key.c_str(), value ? 1 : 0); }
    void put(CText key, std::span<const uint8_t> octets) {
        QRV_Types_OctetList view{static_cast<uint32_t>(octets.size()), static_cast<uint32_t>(octets.size()),
                                 const_cast<uint8_t*>(octets.data())};
        properties_put_OctetList_dup(list(), key.c_str(), &view);
    }
    void put(CText key, const std::vector<uint8_t>& octets) { put(key, std::span<const uint8_t>(octets)); }
    template <class Other>
    void put(CText key, const PropertyAccess<Other>& nested) {
        properties_put_properties_dup(list(), key.c_str(), static_cast<const Other&>(nested).get());
    }
    // Moves a whole list in without copying it; `nested` is empty afterwards.
    void put(CText key, PropertyList&& nested);
    void put(CText key, const TableOfContents& table);
    void put(CText key, TableOfContents&& table);

    bool contains(CText key) const { return properties_find(list(), key.c_str()) != 0; }
    // Removes the property; false when the key is absent.
    bool remove(CText key) {
        if (!contains(key)) return false;
        properties_remove_and_destroy(list(), key.c_str());
        return true;
    }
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
    struct Keys {
        KeyIterator first, last;
        KeyIterator begin() const noexcept { return first; }
        KeyIterator end() const noexcept { return last; }
    };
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

    // The three file forms of a saved list.
    enum class Form { plain, improved, without_length };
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
    Properties* get() const noexcept { return list_; }

private:
    Properties* list_;
};

// An owned property list (a Properties record from properties_new with its
// contents).
class PropertyList : public PropertyAccess<PropertyList> {
public:
    using Form = PropertyAccess<PropertyList>::Form;

    PropertyList() : list_(properties_new()) {}
    // Takes over a record from properties_new or properties_clone (NULL:
    // an empty object).
    static PropertyList adopt(Properties* list) noexcept { return PropertyList(list, Adopt{}); }
    // A deep copy of a C list.
    static PropertyList copy_of(const Properties* list) {
        return list != nullptr ? adopt(properties_clone(list)) : PropertyList();
    }
    // A list decoded from its value encoding (catalog message 35 when the
    // bytes are not one).
    static PropertyList decode(std::span<const uint8_t> bytes) {
        init();
        PropertyList out;
        properties_decode(TC_QRV_Fanout2_Properties, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          out.get());
        return out;
    }
    // A list read from a file in one of the three forms.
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

    PropertyList(PropertyList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    PropertyList& operator=(PropertyList&& other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList() { reset(); }

    PropertyList clone() const { return copy_of(list_); }
    using PropertyAccess<PropertyList>::get;  // get<T>(key) beside get()
    Properties* get() const noexcept { return list_; }
    // Hands the record over: free it with properties_delete, then mg_free.
    Properties* release() noexcept { return std::exchange(list_, nullptr); }
    PropertyListRef ref() const noexcept { return PropertyListRef(list_); }
    explicit operator bool() const noexcept { return list_ != nullptr; }

private:
    struct Adopt {};
    PropertyList(Properties* list, Adopt) noexcept : list_(list) {}
    void reset() noexcept {
        if (list_ == nullptr) return;
        properties_delete(list_);
        mg_free(list_);
        list_ = nullptr;
    }
    Properties* list_;
};

// ---- Segments and tables of contents -------------------------------------

// A segment's property list read through the segment keys (fanout2/segment.h).
// Every accessor reads the list as it is now; absent optional keys read as
// 0, false or "".
class SegmentRef {
public:
    explicit SegmentRef(Properties* properties) noexcept : list_(properties) {}

    std::string_view id() const { return list_.get<std::string_view>(SEGMENT_ID_KEY); }
    std::string_view version() const { return list_.get<std::string_view>(SEGMENT_VERSION_KEY); }
    std::string_view location() const { return text(SEGMENT_LOCATION_KEY); }
    std::string_view data_path() const { return text(SEGMENT_DATA_PATH_KEY); }
    std::string_view dat_file() const { return text(SEGMENT_DAT_FILE_KEY); }
    int32_t size() const { return list_.get<int32_t>(SEGMENT_SIZE_KEY, 0); }
    int32_t offset() const { return list_.get<int32_t>(SEGMENT_OFFSET_KEY, 0); }
    int32_t ctime() const { return list_.get<int32_t>(SEGMENT_CTIME_KEY, 0); }
    int32_t mtime() const { return list_.get<int32_t>(SEGMENT_MTIME_KEY, 0); }
    std::span<const uint8_t> checksum() const {
        return list_.get<std::span<const uint8_t>>(SEGMENT_CHECKSUM_KEY, {});
    }
    bool disposable() const { return list_.get<bool>(SEGMENT_DISPOSABLE_KEY, false); }
    bool is_result() const { return list_.get<bool>(SEGMENT_IS_RESULT_KEY, false); }
    bool is_collection() const { return list_.get<bool>(SEGMENT_IS_COLLECTION_KEY, false); }
    bool delete_at_source() const { return list_.get<bool>(SEGMENT_DELETE_AT_SOURCE_KEY, false); }
    // Every octet already received (the stream reads nothing for it).
    bool received() const { return offset() >= size(); }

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
// `size` is above 0.
enum class LocalCopy { usable, missing, not_regular, comma_in_path, wrong_size };
inline LocalCopy check_local_copy(const std::string& path, int64_t size) noexcept {
    struct stat st {};
    if (stat_ex(path.c_str(), &st) != 0) return LocalCopy::missing;
    if (!S_ISREG(st.st_mode)) return LocalCopy::not_regular;
    if (path.find(',') != std::string::npos) return LocalCopy::comma_in_path;
    if (st.st_size > INT32_MAX || (size > 0 && st.st_size != size)) return LocalCopy::wrong_size;
    return LocalCopy::usable;
}
// What the check found, for messages: "usable", "missing", "not a regular
// file", "a comma in its path", "another size".
inline const char* describe(LocalCopy copy) noexcept {
    switch (copy) {
        case LocalCopy::usable: return "usable";
        case LocalCopy::missing: return "missing";
        case LocalCopy::not_regular: return "not a regular file";
        case LocalCopy::comma_in_path: return "a comma in its path";
        case LocalCopy::wrong_size: return "another size";
    }
    return "unknown";
}

// A table of contents: an owned PropertiesList with one segment list per
// entry, each holding at least a text "id" and "version" (add() and the
// constructors from C lists check this: catalog message 36 or 37).
class TableOfContents {
public:
    TableOfContents() : list_(properties_list_new()) {}
    // Takes over a record from properties_list_new / properties_list_clone
    // (NULL: an empty table); checks every segment.
    static TableOfContents adopt(PropertiesList* list) {
        TableOfContents table(list != nullptr ? list : properties_list_new(), Adopt{});
        for (const SegmentRef segment : table) check_segment(segment);
        return table;
    }
    static TableOfContents copy_of(const PropertiesList* list) {
        return adopt(list != nullptr ? properties_list_clone(list) : nullptr);
    }

    TableOfContents(TableOfContents&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    TableOfContents& operator=(TableOfContents&& other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    TableOfContents(const TableOfContents&) = delete;
    TableOfContents& operator=(const TableOfContents&) = delete;
    ~TableOfContents() { reset(); }

    // Appends a segment, moved in without copying; `segment` is empty
    // afterwards. A segment without a text "id" or "version" raises catalog
    // message 36 or 37 and is not added.
    SegmentRef add(PropertyList&& segment) {
        check_segment(SegmentRef(segment.get()));
        seq_add(list_, segment.get(), sizeof(Properties));  // the table takes the contents
        mg_free(segment.release());                          // and the emptied record goes
        return (*this)[size() - 1];
    }
    SegmentRef add(const PropertyList& segment) { return add(segment.clone()); }
    // A new segment with an identifier and a version, to be filled in.
    SegmentRef add(std::string_view id, std::string_view version) {
        PropertyList segment;
        segment.put(SEGMENT_ID_KEY, id);
        segment.put(SEGMENT_VERSION_KEY, version);
        return add(std::move(segment));
    }

    std::size_t size() const noexcept { return list_->_length; }
    bool empty() const noexcept { return size() == 0; }
    SegmentRef operator[](std::size_t index) const noexcept { return SegmentRef(&list_->_buffer[index]); }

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
    Iterator begin() const noexcept { return list_->_buffer ? Iterator(list_->_buffer) : Iterator(); }
    Iterator end() const noexcept { return list_->_buffer ? Iterator(list_->_buffer + size()) : Iterator(); }

    TableOfContents clone() const { return copy_of(list_); }
    PropertiesList* get() const noexcept { return list_; }
    // Hands the record over: free it with properties_list_delete, then mg_free.
    PropertiesList* release() noexcept { return std::exchange(list_, nullptr); }
    explicit operator bool() const noexcept { return list_ != nullptr; }

private:
    struct Adopt {};
    TableOfContents(PropertiesList* list, Adopt) noexcept : list_(list) {}
    static void check_segment(const SegmentRef& segment) {
        (void)segment.id();
        (void)segment.version();
    }
    void reset() noexcept {
        if (list_ == nullptr) return;
        properties_list_delete(list_);
        mg_free(list_);
        list_ = nullptr;
    }
    PropertiesList* list_;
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

// ---- Depot ----------------------------------------------------------------

// One depot segment as a value: a copy of its entry's fields, taken when it
// was read. It stays valid whatever happens to the depot afterwards.
struct DepotEntryInfo {
    std::string id;
    std::string version;
    std::string location;  // the data file
    std::string toc_path;  // the TOC document
    int32_t state = DEPOT_ENTRY_PENDING;
    int32_t reference_count = 0;
    int32_t checksum = 0;
    uint32_t deadline = 0;
    uint64_t size = 0;              // bytes of the data file, as last measured
    std::vector<uint8_t> properties;  // the caller's opaque block

    bool pending() const noexcept { return state == DEPOT_ENTRY_PENDING; }
    bool complete() const noexcept { return state == DEPOT_ENTRY_COMPLETE; }
    bool in_use() const noexcept { return state == DEPOT_ENTRY_IN_USE; }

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
    DataFile() = default;
    // Takes over an open PalFile (NULL: no file).
    explicit DataFile(PalFile* file) noexcept : file_(file) {}
    // Opens `path` through the platform layer (PalFileOpen) with PAL_OPEN_*
    // flags; a new file gets mode 0600. With PAL_OPEN_REGULAR_ONLY a link or
    // anything but a regular file is refused, never followed or waited on;
    // with PAL_OPEN_CREATE | PAL_OPEN_EXCLUSIVE an existing name is refused.
    static DataFile open(CText path, uint32_t flags) {
        PalFile* file = nullptr;
        const PalError opened = PalFileOpen(&file, path.c_str(), flags);
        if (opened.code != PAL_SUCCESS) {
            if (file != nullptr) (void)PalFileClose(&file);  // the record of a failed open
            throw DepotError(std::string("PalFileOpen ") + path.c_str(), opened);
        }
        return DataFile(file);
    }
    DataFile(DataFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    DataFile& operator=(DataFile&& other) noexcept {
        if (this != &other) {
            reset();
            file_ = std::exchange(other.file_, nullptr);
        }
        return *this;
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    ~DataFile() { reset(); }

    // Reads up to `count` bytes; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t count) {
        uint32_t got = 0;
        const auto n = static_cast<uint32_t>(count > UINT32_MAX ? UINT32_MAX : count);
        check(PalFileRead(&file_, buffer, n, &got), "PalFileRead");
        return got;
    }
    std::size_t read(std::span<std::byte> buffer) { return read(buffer.data(), buffer.size()); }
    // Writes all `count` bytes.
    void write(const void* data, std::size_t count) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (count > 0) {
            uint32_t done = 0;
            const auto n = static_cast<uint32_t>(count > UINT32_MAX ? UINT32_MAX : count);
            check(PalFileWrite(&file_, at, n, &done), "PalFileWrite");
            if (done == 0) throw DepotError("PalFileWrite", PalError{PAL_SYSTEM_ERROR, ENOSPC, 0});
            at += done;
            count -= done;
        }
    }
    void write(std::span<const std::byte> data) { write(data.data(), data.size()); }
    void seek(int64_t offset) { check(PalFileSetLocation(&file_, offset, PAL_SEEK_START), "PalFileSetLocation"); }
    int64_t position() {
        int64_t at = 0;
        check(PalFileGetLocation(&file_, &at), "PalFileGetLocation");
        return at;
    }
    int64_t size() {
        int64_t bytes = 0;
        check(PalFileGetSize(&file_, &bytes), "PalFileGetSize");
        return bytes;
    }
    void resize(int64_t bytes) { check(PalFileSetSize(&file_, bytes), "PalFileSetSize"); }
    // Writes the file's data through to the disk (PalFileFlushBuffers): what
    // was written before survives a system crash.
    void flush() { check(PalFileFlushBuffers(&file_), "PalFileFlushBuffers"); }
    void close() {
        if (file_ == nullptr) return;
        const PalError result = PalFileClose(&file_);  // frees the record whatever the result
        file_ = nullptr;
        check(result, "PalFileClose");
    }

    // The descriptor, for system calls such as copy_file_range.
    int fd() const noexcept { return file_ != nullptr ? file_->fd : -1; }
    PalFile* get() const noexcept { return file_; }
    // Hands the file over: close it with PalFileClose.
    PalFile* release() noexcept { return std::exchange(file_, nullptr); }
    explicit operator bool() const noexcept { return file_ != nullptr; }

private:
    void reset() noexcept {
        if (file_ != nullptr) PalFileClose(&file_);
        file_ = nullptr;
    }
    PalFile* file_ = nullptr;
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
    const PalError made = PalFileCreateUnique(&raw, (path + ".").c_str(), ".tmp", name.data(),
                                              static_cast<uint32_t>(name.size()));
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
    explicit DepotHandle(const std::string& directory = {}, uint32_t budget = 0) {
        check(DepotNew(&depot_, directory.empty() ? nullptr : directory.c_str(), budget), "DepotNew");
    }
    // Takes over a handle from DepotNew (NULL: no handle).
    static DepotHandle adopt(::Depot* depot) noexcept { return DepotHandle(depot, Adopt{}); }

    DepotHandle(DepotHandle&& other) noexcept : depot_(std::exchange(other.depot_, nullptr)) {}
    DepotHandle& operator=(DepotHandle&& other) noexcept {
        if (this != &other) {
            reset();
            depot_ = std::exchange(other.depot_, nullptr);
        }
        return *this;
    }
    DepotHandle(const DepotHandle&) = delete;
    DepotHandle& operator=(const DepotHandle&) = delete;
    ~DepotHandle() { reset(); }

    std::string directory() const { return DepotGetDir(depot_); }
    void set_directory(const std::string& directory) { check(DepotSetDir(depot_, directory.c_str()), "DepotSetDir"); }
    uint32_t capacity() const noexcept { return depot_->capacity; }
    uint32_t free_space() const noexcept { return depot_->freeSpace; }

    // The segment, or nothing when it is not in the depot.
    std::optional<DepotEntryInfo> find(CText id, CText version) {
        const ::DepotEntry* entry = DepotGetEntry(depot_, id.c_str(), version.c_str());
        if (entry == nullptr) return std::nullopt;
        return DepotEntryInfo::from(*entry);
    }
    // Every segment of the directory, in the directory's order, each with
    // its data file measured (a size of 0 when it cannot be). The objects
    // the enumeration loads are let go again.
    std::vector<DepotEntryInfo> entries() {
        Enumerator walk(depot_);
        std::vector<DepotEntryInfo> out;
        while (::DepotEntry* entry = DepotEntryEnumNextElement(walk.get())) {
            const EntryRelease release(depot_, entry);
            uint64_t bytes = 0;
            if (DepotEntryGetFileSize(depot_, entry, &bytes).code != PAL_SUCCESS) entry->size = 0;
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
            const ::DepotEntry* entry = DepotAddEntry(depot_, id.c_str(), version.c_str(), properties.data(),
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
        check(DepotCompleteEntry(depot_, entry(id, version, "DepotCompleteEntry"), deadline), "DepotCompleteEntry");
    }
    void change_state(CText id, CText version, int32_t state) {
        check(DepotEntryChangeState(depot_, entry(id, version, "DepotEntryChangeState"), state),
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
        const PalError saved = DepotSaveEntry(depot_, found);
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
        ::DepotEntry* found = DepotGetEntry(depot_, id.c_str(), version.c_str());
        return found != nullptr && DepotEntryReaderGone(depot_, found) != 0;
    }
    // Removes the segment's files when it has no registrations, or whatever
    // it has with `force`.
    void remove(CText id, CText version, bool force) {
        check(DepotRemoveEntry(depot_, entry(id, version, "DepotRemoveEntry"), force ? 1 : 0), "DepotRemoveEntry");
    }
    // Gives back one registration; the last one removes the files.
    void unregister(CText id, CText version, bool force = false) {
        check(DepotUnregisterEntry(depot_, entry(id, version, "DepotUnregisterEntry"), force ? 1 : 0),
              "DepotUnregisterEntry");
    }
    void purge(bool force) { check(DepotPurge(depot_, force ? 1 : 0), "DepotPurge"); }
    void purge_expired() { check(DepotPurgeExpiredEntries(depot_), "DepotPurgeExpiredEntries"); }

    // Reserves kilobytes of the budget; false when they do not fit.
    bool reserve(uint32_t kilobytes) {
        const PalError e = DepotReserveDiskSpace(depot_, kilobytes);
        if (e.code == DEPOT_NO_SPACE) return false;
        check(e, "DepotReserveDiskSpace");
        return true;
    }
    void unreserve(uint32_t kilobytes) noexcept { DepotUnreserveDiskSpace(depot_, kilobytes); }
    void adjust_reserved(CText id, CText version) {
        check(DepotAdjustReservedSpace(depot_, id.c_str(), version.c_str()), "DepotAdjustReservedSpace");
    }
    // Measures the data file and records its size in the entry.
    uint64_t measure(CText id, CText version) {
        uint64_t bytes = 0;
        check(DepotEntryGetFileSize(depot_, entry(id, version, "DepotEntryGetFileSize"), &bytes),
              "DepotEntryGetFileSize");
        return bytes;
    }
    // Kilobytes of the data files inside the depot directory.
    uint32_t permanent_storage() {
        uint32_t total = 0;
        check(DepotGetPermStorage(depot_, &total), "DepotGetPermStorage");
        return total;
    }

    DataFile open_read(CText id, CText version) {
        PalFile* file = nullptr;
        check(DepotFileOpenForRead(depot_, entry(id, version, "DepotFileOpenForRead"), &file),
              "DepotFileOpenForRead");
        return DataFile(file);
    }
    DataFile open_write(CText id, CText version, bool truncate = false) {
        PalFile* file = nullptr;
        check(DepotFileOpenForWrite(depot_, entry(id, version, "DepotFileOpenForWrite"), &file, truncate ? 1 : 0),
              "DepotFileOpenForWrite");
        return DataFile(file);
    }
    // True when the segment was opened for writing at another time than
    // `time` through this handle (or was loaded again since).
    bool modified(CText id, CText version, uint32_t time) {
        return DepotEntryModified(depot_, id.c_str(), version.c_str(), time) != 0;
    }
    // The length written so far when `time` is that of the last open for
    // writing; nothing otherwise.
    std::optional<uint64_t> checkpoint(CText id, CText version, uint32_t time) {
        uint64_t offset = UINT64_MAX;
        check(DepotSetCheckpointOffset(depot_, id.c_str(), version.c_str(), time, &offset),
              "DepotSetCheckpointOffset");
        if (offset == UINT64_MAX) return std::nullopt;
        return offset;
    }

    ::Depot* get() const noexcept { return depot_; }
    // Hands the handle over: free it with DepotFree.
    ::Depot* release() noexcept { return std::exchange(depot_, nullptr); }
    explicit operator bool() const noexcept { return depot_ != nullptr; }

private:
    struct Adopt {};
    DepotHandle(::Depot* depot, Adopt) noexcept : depot_(depot) {}
    void reset() noexcept {
        if (depot_ != nullptr) DepotFree(depot_);
        depot_ = nullptr;
    }
    ::DepotEntry* entry(CText id, CText version, const char* operation) {
        ::DepotEntry* found = DepotGetEntry(depot_, id.c_str(), version.c_str());
        if (found == nullptr)
            throw DepotError(operation, PalError{PAL_NO_MORE_ENTRIES, 0, 0});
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

    ::Depot* depot_ = nullptr;
};

// ---- Streams --------------------------------------------------------------

// An owned stream key (StreamKey from file_stream_key_new or built from
// octets; stream_key_delete).
class OwnedStreamKey {
public:
    // A type-4 key: the distribution identifier and the local data files
    // (one per segment). A comma inside a text would split the list, so it
    // is refused (std::invalid_argument).
    static OwnedStreamKey files(std::string_view distribution, std::span<const std::string> paths,
                                bool mobile = false) {
        std::string list(distribution);
        if (list.find(',') != std::string::npos) throw std::invalid_argument("a comma in the distribution identifier");
        for (const std::string& path : paths) {
            if (path.find(',') != std::string::npos) throw std::invalid_argument("a comma in the path " + path);
            list += ',';
            list += path;
        }
        // The key's text is its texts joined by commas: one joined text
        // gives the same octets.
        return OwnedStreamKey(file_stream_key_new(mobile ? 1 : 0, 1, list.c_str()));
    }
    static OwnedStreamKey files(std::string_view distribution, std::initializer_list<std::string> paths,
                                bool mobile = false) {
        return files(distribution, std::span<const std::string>(paths.begin(), paths.size()), mobile);
    }
    // A type-2 (network) key: the distribution identifier, received from
    // the gateway (and looked up in the endpoint depot by the hand-over).
    // An identifier holding NUL is refused (std::invalid_argument).
    static OwnedStreamKey network(std::string_view distribution, bool mobile = false) {
        if (distribution.find('\0') != std::string_view::npos)
            throw std::invalid_argument("a NUL in the distribution identifier");
        std::vector<uint8_t> octets(3 + distribution.size() + 1, 0);  // the text ends with a NUL inside the key
        octets[0] = STREAM_NETWORK;
        octets[2] = mobile ? 1 : 0;
        std::memcpy(octets.data() + 3, distribution.data(), distribution.size());
        return from_octets(octets);
    }
    // A key holding these octets (a key handed over by the framework).
    static OwnedStreamKey from_octets(std::span<const uint8_t> octets) {
        auto* key = static_cast<::StreamKey*>(mg_calloc(1, sizeof(::StreamKey)));
        key->_buffer = static_cast<uint8_t*>(mg_calloc(octets.size() + 1, 1));
        if (!octets.empty()) std::memcpy(key->_buffer, octets.data(), octets.size());
        key->_length = static_cast<uint32_t>(octets.size());
        return OwnedStreamKey(key);
    }
    // Takes over a key from file_stream_key_new (NULL: no key).
    explicit OwnedStreamKey(::StreamKey* key) noexcept : key_(key) {}

    OwnedStreamKey(OwnedStreamKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    OwnedStreamKey& operator=(OwnedStreamKey&& other) noexcept {
        if (this != &other) {
            reset();
            key_ = std::exchange(other.key_, nullptr);
        }
        return *this;
    }
    OwnedStreamKey(const OwnedStreamKey&) = delete;
    OwnedStreamKey& operator=(const OwnedStreamKey&) = delete;
    ~OwnedStreamKey() { reset(); }

    int type() const noexcept { return key_ != nullptr && key_->_length > 0 ? key_->_buffer[0] : 0; }
    std::span<const uint8_t> octets() const noexcept {
        return key_ != nullptr ? std::span<const uint8_t>(key_->_buffer, key_->_length) : std::span<const uint8_t>();
    }
    ::StreamKey* get() const noexcept { return key_; }
    // Hands the key over: free it with stream_key_delete.
    ::StreamKey* release() noexcept { return std::exchange(key_, nullptr); }

private:
    void reset() noexcept {
        if (key_ != nullptr) stream_key_delete(key_);
        key_ = nullptr;
    }
    ::StreamKey* key_;
};

class Stream;

// One block read from a stream. It gives itself back to its stream when it
// is destroyed or reset; it must not outlive the stream.
class Block {
public:
    Block() = default;
    Block(::NetStream* stream, void* data, int32_t result) noexcept : stream_(stream), data_(data), result_(result) {}
    Block(Block&& other) noexcept
        : stream_(other.stream_), data_(std::exchange(other.data_, nullptr)), result_(std::exchange(other.result_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        if (this != &other) {
            reset();
            stream_ = other.stream_;
            data_ = std::exchange(other.data_, nullptr);
            result_ = std::exchange(other.result_, 0);
        }
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { reset(); }

    // The result of the read: > 0 data octets, 0 the end of a segment, -2
    // cancelled, -3 paused, other negative values a channel failure.
    int32_t result() const noexcept { return result_; }
    const char* data() const noexcept { return static_cast<const char*>(data_); }
    std::size_t size() const noexcept { return result_ > 0 ? static_cast<std::size_t>(result_) : 0; }
    std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(data_), size()}; }

    void reset() noexcept {
        if (data_ != nullptr) net_stream_free_buffer(stream_, data_);
        data_ = nullptr;
        result_ = 0;
    }
    // Hands the block over: give it back with net_stream_free_buffer.
    void* release() noexcept {
        result_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    ::NetStream* stream_ = nullptr;
    void* data_ = nullptr;
    int32_t result_ = 0;
};

// A distribution's data stream (net_stream_open / net_stream_close).
//
//     fanout2::Stream stream(key);
//     stream.hand_over(toc);
//     for (const fanout2::SegmentRef segment : toc) {
//         if (segment.received()) continue;
//         for (const fanout2::Block& block : stream.blocks()) out.write(block.data(), block.size());
//     }
//
// blocks() reads one segment: the range ends at the segment's end, or when
// the distribution was cancelled or paused (then interruption() says which;
// reading on resumes). A channel failure throws ChannelError.
class Stream {
public:
    enum class Interruption { none, cancelled, paused };

    // Opens a stream from a key, which stays the caller's. A key that makes
    // no stream (NULL, types 1, 5 and outside 2 to 10) is refused with
    // std::invalid_argument.
    explicit Stream(const ::StreamKey* key) : stream_(net_stream_open(key)) {
        if (stream_ == nullptr) throw std::invalid_argument("the stream key makes no stream");
    }
    explicit Stream(const OwnedStreamKey& key) : Stream(key.get()) {}
    // Takes over a stream from net_stream_open (NULL: no stream).
    static Stream adopt(::NetStream* stream) noexcept { return Stream(stream, Adopt{}); }

    Stream(Stream&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)),
          current_(std::move(other.current_)),
          interruption_(other.interruption_) {}
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            close_quietly();
            stream_ = std::exchange(other.stream_, nullptr);
            current_ = std::move(other.current_);
            interruption_ = other.interruption_;
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { close_quietly(); }

    // Hands the stream the distribution's table of contents (the stream
    // keeps its own copy and looks for local copies of the segments).
    void hand_over(const TableOfContents& toc) { hand_over(toc.get()); }
    void hand_over(const PropertiesList* toc) {
        // The C call copies the list and never writes the caller's.
        net_stream_save_modified_toc(stream_, const_cast<PropertiesList*>(toc));
    }

    // One read: a data block, the end of a segment (result 0) or an
    // interruption (result -2 or -3). Channel failures are returned as
    // negative results, not thrown.
    Block read() {
        void* data = nullptr;
        const int32_t result = net_stream_read(stream_, &data);
        return Block(stream_, data, result);
    }

    // The blocks of one segment: an input range whose elements give
    // themselves back when the iteration moves on.
    class Blocks;
    Blocks blocks();
    Interruption interruption() const noexcept { return interruption_; }

    // Result upload. A negative status from the gateway throws ChannelError
    // (the upload has ended on the gateway's side then).
    void write_begin() { result("net_stream_write_begin", net_stream_write_begin(stream_)); }
    void write(const void* data, std::size_t count) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (count > 0) {
            const auto n = static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
            result("net_stream_write", net_stream_write(stream_, at, n));
            at += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    void write(std::span<const std::byte> data) { write(data.data(), data.size()); }
    void write_end() { result("net_stream_write_end", net_stream_write_end(stream_)); }
    // Sends a whole file, or its tail from `offset`.
    void send_file(CText path, int32_t offset = 0) {
        result("net_stream_send_file", net_stream_send_file(stream_, path.c_str(), offset));
    }

    // Closes the stream now (records the close, gives back depot entries);
    // raises what net_stream_close raises. The object is empty afterwards.
    void close() {
        if (stream_ == nullptr) return;
        current_.reset();  // blocks go back before their stream
        // The C close releases everything also when it raises (it raises
        // catalog message 30 for a type-3 stream after releasing it).
        net_stream_close(std::exchange(stream_, nullptr));
    }

    int32_t type() const noexcept { return stream_ != nullptr ? stream_->type : 0; }
    ::NetStream* get() const noexcept { return stream_; }
    // Hands the stream over: close it with net_stream_close.
    ::NetStream* release() noexcept { return std::exchange(stream_, nullptr); }
    explicit operator bool() const noexcept { return stream_ != nullptr; }

private:
    struct Adopt {};
    Stream(::NetStream* stream, Adopt) noexcept : stream_(stream) {}
    static void result(const char* operation, int32_t value) {
        if (value < 0) throw ChannelError(operation, value);
    }
    void close_quietly() noexcept {
        try {
            close();
        } catch (const std::exception& e) {
            LogQ("fanout: closing a stream failed: %s", e.what());
        } catch (...) {
            LogQ("fanout: closing a stream failed");
        }
        stream_ = nullptr;
    }

    ::NetStream* stream_ = nullptr;
    Block current_;  // the element a Blocks iteration is on
    Interruption interruption_ = Interruption::none;
};

class Stream::Blocks {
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
            stream_->current_.reset();
            Block block = stream_->read();
            const int32_t result = block.result();
            if (result > 0) {
                stream_->current_ = std::move(block);
                return;
            }
            block.reset();
            Stream* stream = std::exchange(stream_, nullptr);  // the range ends here
            if (result == -2)
                stream->interruption_ = Interruption::cancelled;
            else if (result == -3)
                stream->interruption_ = Interruption::paused;
            else if (result < 0)
                throw ChannelError("net_stream_read", result);
        }
        Stream* stream_ = nullptr;
    };

    explicit Blocks(Stream& stream) noexcept : stream_(&stream) {}
    Iterator begin() { return Iterator(stream_); }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    Stream* stream_;
};

inline Stream::Blocks Stream::blocks() {
    interruption_ = Interruption::none;
    return Blocks(*this);
}

}  // namespace fanout2

#endif  // C++20
