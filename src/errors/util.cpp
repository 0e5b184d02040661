// Int64Length, the time formatter, the sequence helpers the runtime lacks,
// and value comparison by encoding.
#include <fanout2/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <uko/adr.h>
#include <uko/except.h>
#include <uko/memory.h>

#include "errors/raise.hpp"

namespace {

// The record comes zero-filled from mg_calloc and belongs to the caller, who gives it back through
// int64_length_delete.
Int64Length* new_length(uint32_t thousands, int32_t units) {
    auto* length = static_cast<Int64Length*>(mg_calloc(1, sizeof(Int64Length)));
    length->thousands = thousands;
    length->units = units;
    return length;
}

// Reads as far as the digits go: "12x" gives 12, and a text without leading digits gives 0, the
// same as NULL.
long decimal(const char* text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

// Frees an encode buffer and its bytes when the comparison is done.
class EncodeBuffer {
public:
    [[nodiscard]] static EncodeBuffer make() { return EncodeBuffer(adr_init_encode_buffer()); }
    // The source gives up its pointer, so just one of the two objects frees the buffer.
    EncodeBuffer(EncodeBuffer&& other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }
    EncodeBuffer(const EncodeBuffer&) = delete;
    EncodeBuffer& operator=(const EncodeBuffer&) = delete;
    EncodeBuffer& operator=(EncodeBuffer&&) = delete;
    ~EncodeBuffer() { adr_free_buf(buf_); }
    adr_buf* operator->() const noexcept { return buf_; }
    adr_buf* get() const noexcept { return buf_; }

private:
    explicit EncodeBuffer(adr_buf* buf) noexcept : buf_(buf) {}
    adr_buf* buf_;
};

}  // namespace

extern "C" {

FANOUT2_API Int64Length* int64_length_new(void) { return new_length(0, 0); }

FANOUT2_API Int64Length* int64_length_new2(const char* thousands, const char* units) {
    // The units are stored as read, without carrying: "1500" stays 1500 and adds nothing to the
    // thousands. A thousands text of "-1" wraps to 4294967295.
    return new_length(static_cast<uint32_t>(decimal(thousands)), static_cast<int32_t>(decimal(units)));
}

FANOUT2_API Int64Length* int64_length_clone(const Int64Length* length) {
    return new_length(length->thousands, length->units);
}

FANOUT2_API int32_t int64_length_equal(const Int64Length* a, const Int64Length* b) {
    // Compares field by field, not by total: 1 thousand with 1000 units differs from 2 thousands
    // with 0 units.
    return a->thousands == b->thousands && a->units == b->units ? 1 : 0;
}

FANOUT2_API void int64_length_add(Int64Length* length, int32_t amount) {
    const int32_t q = amount / 1000;  // truncates toward zero: r has the sign of amount
    const int32_t r = amount - q * 1000;
    // A negative q wraps to a large unsigned word, and the modular addition then subtracts: with
    // amount -2300, q is -2 and 5 thousands become 3.
    length->thousands += static_cast<uint32_t>(q);
    // In 64 bits: units read from a text may be anywhere in the 32-bit range.
    const int64_t units = int64_t{length->units} + r;
    // One carry is enough for units that start at 999 or less, because r is at most 999 too.
    // Adding 2300 to 1 thousand and 800 units gives q = 2 and r = 300; units reach 1100, so the
    // result is 4 thousands and 100 units.
    if (units > 999) {
        length->thousands += 1;
        length->units = static_cast<int32_t>(units - 1000);
    } else {
        length->units = static_cast<int32_t>(units);
    }
}

FANOUT2_API char* int64_length_to_string(const Int64Length* length) {
    // Two 32-bit numbers take at most 10 digits each, so with the newline and the terminator 22
    // bytes are used. 12 thousands and 7 units give "12007" and a newline; the padding to three
    // digits keeps the places right.
    constexpr std::size_t kSize = 32;
    auto* text = static_cast<char*>(mg_calloc(1, kSize));
    // units as a 32-bit unsigned word (a negative count cannot be shown
    // otherwise), so that the text always fits.
    std::snprintf(text, kSize, "%lu%03lu\n", static_cast<unsigned long>(length->thousands),
                  static_cast<unsigned long>(static_cast<uint32_t>(length->units)));
    return text;
}

FANOUT2_API void int64_length_delete(Int64Length* length) { mg_free(length); }

FANOUT2_API size_t time_to_string(char* buffer, size_t size, const time_t* when) {
    std::tm local{};
    std::size_t written = 0;
    if (localtime_r(when, &local) != nullptr) written = std::strftime(buffer, size, "%Y/%m/%d %H:%M:%S ", &local);
    // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified, so
    // an empty text is stored instead. With a four-digit year the text has 20 characters, trailing
    // space included, and needs a size of at least 21.
    if (written == 0 && size > 0) buffer[0] = '\0';
    return written;
}

FANOUT2_API void seq_init(void* seq) {
    auto* s = static_cast<uko_sequence*>(seq);
    // An earlier buffer is forgotten here, not freed.
    s->_maximum = 0;
    s->_length = 0;
    s->_buffer = nullptr;
}

FANOUT2_API void seq_free(void* seq) {
    auto* s = static_cast<uko_sequence*>(seq);
    if (s == nullptr) return;
    // A maximum of 0 marks a buffer the sequence does not own, which is left alone. Memory that
    // the elements point to is not freed either.
    if (s->_maximum != 0) mg_free(s->_buffer);
    mg_free(s);
}

FANOUT2_API void* seq_replace(void* seq, const void* element, uint32_t index, uint32_t size) {
    auto* s = static_cast<uko_sequence*>(seq);
    // raise_catalog does not return, so below this line the slot lies within the used length.
    if (index >= s->_length) fanout2::raise_catalog(39, static_cast<int32_t>(index), static_cast<int32_t>(s->_length));
    char* slot = static_cast<char*>(s->_buffer) + std::size_t{index} * size;
    // The old element's bytes move to a new block that the caller must free. Both copies are
    // shallow: pointers inside the elements are carried over as they are.
    void* old = mg_malloc(size);
    std::memcpy(old, slot, size);
    std::memcpy(slot, element, size);
    return old;
}

FANOUT2_API int32_t uko_generic_equal(TypeCode type, Environment* env, const void* a, const void* b) {
    // Cleared before the shortcut below, so that an exception left from an earlier call is not
    // taken for a result of this one.
    if (env != nullptr) uko_env_clear(env);
    if (a == b) return 1;
    auto first = EncodeBuffer::make();
    auto second = EncodeBuffer::make();
    // Encoding only reads the values.
    marshal_item(first.get(), type, const_cast<void*>(a));
    marshal_item(second.get(), type, const_cast<void*>(b));
    if (first->error == 0 && second->error == 0) {
        // The counts must agree before memcmp may read that many bytes from both buffers; two
        // empty encodings are equal without touching the byte pointers.
        return first->count == second->count &&
                       (first->count == 0 || std::memcmp(first->bytes, second->bytes, first->count) == 0)
                   ? 1
                   : 0;
    }
    // A failed encoding also returns 0, so only the exception in env tells it from unequal values.
    // When both encodings fail, the first one's error is reported.
    if (env != nullptr)
        vaRaiseException(env, 0, -1, "Marshalling error (%1$d)", first->error != 0 ? first->error : second->error);
    return 0;
}

}  // extern "C"
