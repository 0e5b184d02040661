// Property lists as bytes (the runtime's value encoding) and in the three
// file forms: plain (host-order length word), improved (big-endian version
// and length words) and without length.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <fanout2/fileio.h>
#include <fanout2/property_files.h>
#include <uko/adr.h>
#include <uko/memory.h>

#include "errors/raise.hpp"
#include "fileio/owned_file.hpp"
#include "fileio/regular_file.hpp"
#include "records/bounded_load.hpp"
#include "records/support.hpp"

namespace fanout2::records {
namespace {

using fanout2::fileio::OwnedFile;

constexpr int32_t kReadNullHandle = 18;
constexpr int32_t kReadFailed = 19;
constexpr int32_t kEncodeFailed = 34;
constexpr int32_t kDecodeFailed = 35;
constexpr uint32_t kImprovedVersion = 1;
constexpr int32_t kSaveMode = 0600;
// No bound on a file's size beyond what its form allows.
constexpr int64_t kUnbounded = -1;

using Form = FileForm;

// An ADR buffer, released with adr_free_buf unless its bytes were taken.
class AdrBuffer {
public:
    [[nodiscard]] static AdrBuffer for_encoding() { return AdrBuffer(adr_init_encode_buffer()); }
    [[nodiscard]] static AdrBuffer for_decoding(const void* bytes, uint32_t length) {
        return AdrBuffer(adr_init_decode_buffer(bytes, length));
    }
    AdrBuffer(AdrBuffer&& other) noexcept : buf_(std::exchange(other.buf_, nullptr)) {}
    AdrBuffer(const AdrBuffer&) = delete;
    AdrBuffer& operator=(const AdrBuffer&) = delete;
    ~AdrBuffer() {
        if (buf_ != nullptr) adr_free_buf(buf_);
    }

    adr_buf* get() const noexcept { return buf_; }
    int32_t error() const noexcept { return buf_->error; }

    // Hands the encoded bytes to the caller and frees only the buffer record.
    MgPtr<uint8_t> take_bytes(uint32_t& length) noexcept {
        MgPtr<uint8_t> bytes(buf_->bytes);
        length = buf_->count;
        mg_free(std::exchange(buf_, nullptr));
        return bytes;
    }

private:
    explicit AdrBuffer(adr_buf* buf) noexcept : buf_(buf) {}
    adr_buf* buf_;
};

// The contents of a list record that lives on the stack, released unless
// release() hands them on.
class ListContents {
public:
    explicit ListContents(Properties* list) noexcept : list_(list) {}
    ListContents(const ListContents&) = delete;
    ListContents& operator=(const ListContents&) = delete;
    ~ListContents() {
        if (list_ != nullptr) qrv_free_generic(list_, TC_QRV_Fanout2_Properties);
    }
    Properties release() noexcept { return *std::exchange(list_, nullptr); }

private:
    Properties* list_;
};

struct Encoded {
    MgPtr<uint8_t> bytes;
    uint32_t length = 0;
    std::span<const uint8_t> span() const { return {bytes.get(), length}; }
};

Encoded encode(TypeCode type, const void* value) {
    AdrBuffer buf = AdrBuffer::for_encoding();
    marshal_item(buf.get(), type, const_cast<void*>(value));
    if (buf.error() != 0) raise_catalog(kEncodeFailed, buf.error());
    Encoded out;
    out.bytes = buf.take_bytes(out.length);
    return out;
}

void decode(TypeCode type, std::span<const uint8_t> bytes, void* value) {
    int32_t error;
    {
        AdrBuffer buf = AdrBuffer::for_decoding(bytes.data(), static_cast<uint32_t>(bytes.size()));
        marshal_item(buf.get(), type, value);
        error = buf.error();
    }
    if (error != 0) raise_catalog(kDecodeFailed, error);
}

uint32_t to_big_endian(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, sizeof out);
    return out;
}

uint32_t from_big_endian(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// file_read and file_write take 32-bit signed counts.
constexpr size_t kChunk = size_t{1} << 30;

void write_all(FileHandle* handle, std::span<const uint8_t> bytes) {
    do {
        const size_t n = std::min(bytes.size(), kChunk);
        file_write(handle, bytes.data(), static_cast<int32_t>(n));
        bytes = bytes.subspan(n);
    } while (!bytes.empty());
}

// Reads until `into` is full or the file ends; returns the bytes read.
size_t read_all(FileHandle* handle, std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
        const size_t n = std::min(into.size() - done, kChunk);
        const int32_t got = file_read(handle, into.data() + done, static_cast<int32_t>(n));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void write_word(FileHandle* handle, uint32_t word) {
    write_all(handle, {reinterpret_cast<const uint8_t*>(&word), sizeof word});
}

void write_form(FileHandle* handle, Form form, const Encoded& encoded) {
    if (form == Form::plain) write_word(handle, encoded.length);
    if (form == Form::improved) {
        write_word(handle, to_big_endian(kImprovedVersion));
        write_word(handle, to_big_endian(encoded.length));
    }
    write_all(handle, encoded.span());
}

[[noreturn]] void raise_short_read(const FileHandle* handle, uint32_t length, int error) {
    raise_catalog(kReadFailed, static_cast<const char*>(handle->path), static_cast<int32_t>(length),
                  static_cast<int32_t>(error));
}

// Reads a length word; a short read raises 19 with the length read so far.
uint32_t read_word(FileHandle* handle, uint32_t length_so_far) {
    uint32_t word = 0;
    if (read_all(handle, {reinterpret_cast<uint8_t*>(&word), sizeof word}) != sizeof word)
        raise_short_read(handle, length_so_far, errno);
    return word;
}

// Reads a whole file of the form and decodes it into `list`, which is only
// filled when everything succeeded. Sizes are checked before anything is
// allocated, so a lying length word costs nothing. With a `limit`, the size
// of the open file is checked against it before anything is read, and is
// the size the form is read with (a file that grows meanwhile is read no
// further).
void read_form(FileHandle* handle, Form form, Properties* list, int64_t limit = kUnbounded) {
    // The form without length asks for the size of the handle's path first.
    if (handle == nullptr) raise_catalog(kReadNullHandle);
    const int64_t bounded_size = limit != kUnbounded ? fanout2::fileio::size_within(handle, limit) : kUnbounded;
    errno = 0;  // a short read is reported with the errno of a real failure only
    uint32_t length = 0;
    int64_t prefix = 0;
    if (form == Form::plain) {
        length = read_word(handle, 0);
        prefix = 4;
    } else if (form == Form::improved) {
        (void)from_big_endian(read_word(handle, 0));  // the version is not examined
        length = from_big_endian(read_word(handle, 0));
        prefix = 8;
    }
    const int64_t size = bounded_size != kUnbounded ? bounded_size : file_get_size(handle->path);
    if (form == Form::without_len) {
        length = static_cast<uint32_t>(size);
    } else if (size != int64_t{length} + prefix) {
        raise_short_read(handle, length, errno);
    }

    MgPtr<uint8_t> bytes(static_cast<uint8_t*>(mg_malloc(std::max<uint32_t>(length, 1))));
    if (read_all(handle, {bytes.get(), length}) != length) raise_short_read(handle, length, errno);

    Properties decoded{};
    decode(TC_QRV_Fanout2_Properties, {bytes.get(), length}, &decoded);
    *list = decoded;
}

void save(const Properties* list, const char* path, Form form) {
    const Encoded encoded = encode(TC_QRV_Fanout2_Properties, list);  // before the file is touched
    OwnedFile file(file_create(path, O_WRONLY | O_TRUNC, kSaveMode));
    write_form(file.get(), form, encoded);
    file.close();
}

// Only a regular file is opened: a FIFO would make the open wait for a
// writer, and no other kind of file holds a list. It is one the path still
// names once open, since a list being saved (a status file) is whole only
// there.
void load(Properties* list, const char* path, Form form, int64_t limit = kUnbounded) {
    OwnedFile file(fanout2::fileio::open_regular_file_at_name(path));
    Properties loaded{};
    read_form(file.get(), form, &loaded, limit);
    ListContents guard(&loaded);
    file.close();
    *list = guard.release();
}

}  // namespace

void load_bounded(Properties* list, const char* path, FileForm form, int64_t limit) { load(list, path, form, limit); }

}  // namespace fanout2::records

using namespace fanout2::records;

extern "C" {

void properties_encode(TypeCode type, const void* value, uint8_t** bytes, uint32_t* length) {
    Encoded encoded = encode(type, value);
    *length = encoded.length;
    *bytes = encoded.bytes.release();
}

void properties_decode(TypeCode type, const void* bytes, uint32_t length, void* value) {
    decode(type, {static_cast<const uint8_t*>(bytes), length}, value);
}

void properties_write(const Properties* list, FileHandle* handle) {
    write_form(handle, Form::plain, encode(TC_QRV_Fanout2_Properties, list));
}

void properties_write_improved(const Properties* list, FileHandle* handle) {
    write_form(handle, Form::improved, encode(TC_QRV_Fanout2_Properties, list));
}

void properties_read(Properties* list, FileHandle* handle) { read_form(handle, Form::plain, list); }

void properties_read_improved(Properties* list, FileHandle* handle) { read_form(handle, Form::improved, list); }

void properties_read_without_len(Properties* list, FileHandle* handle) { read_form(handle, Form::without_len, list); }

void properties_save(const Properties* list, const char* path) { save(list, path, Form::plain); }

void properties_save_improved(const Properties* list, const char* path) { save(list, path, Form::improved); }

void properties_save_without_len(const Properties* list, const char* path) { save(list, path, Form::without_len); }

void properties_load(Properties* list, const char* path) { load(list, path, Form::plain); }

void properties_load_improved(Properties* list, const char* path) { load(list, path, Form::improved); }

void properties_load_without_len(Properties* list, const char* path) { load(list, path, Form::without_len); }

}  // extern "C"
