// Base64 and the tag locator over arbitrary input. Every buffer handed to the
// codecs is an exactly sized heap block, without a terminator where the call
// takes a length or a limit, so that any read past the end is caught.
//
// Input: byte 0 picks the operation, the rest is its material.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fanout2/base64.h>
#include <fanout2/lite_xml.h>
#include <fanout2/pal_memory.h>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_codecs: %s\n", what);
    std::abort();
}

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// An exactly sized heap copy (at least one byte is allocated so that an
// empty copy is still a valid pointer; nothing of it may be read then).
Block heap_copy(const uint8_t* data, std::size_t n, bool terminate) {
    Block b(static_cast<char*>(std::malloc(n + (terminate ? 1 : 0) + (n == 0 && !terminate ? 1 : 0))));
    if (n) std::memcpy(b.get(), data, n);
    if (terminate) b.get()[n] = '\0';
    return b;
}

int value_of(char c) {
    const char* p = std::strchr(Base64Digits, c);
    return (c != '\0' && p != nullptr) ? static_cast<int>(p - Base64Digits) : -1;
}

// Independent decoder for texts made only of alphabet characters, blanks and
// final "=" padding: the true bytes of the text.
bool reference_decode(const uint8_t* text, std::size_t n, std::string& out) {
    std::vector<int> values;
    std::size_t pads = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(text[i]);
        if ((c >= 7 && c <= 13) || c == ' ') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        int v = value_of(c);
        if (v < 0 || pads) return false;  // not in the alphabet, or text after padding
        values.push_back(v);
    }
    if (pads && ((values.size() + pads) % 4 != 0 || pads > 2)) return false;
    uint32_t acc = 0;
    int bits = 0;
    out.clear();
    for (int v : values) {
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

void base64_round_trip(const uint8_t* data, std::size_t n) {
    Block raw = heap_copy(data, n, false);
    char* text = reinterpret_cast<char*>(1);
    uint32_t text_length = 12345;
    Encode(reinterpret_cast<const uint8_t*>(raw.get()), static_cast<uint32_t>(n), &text, &text_length);
    if (n == 0) {
        if (text != nullptr || text_length != 0) fault("Encode of nothing gave a buffer");
        return;
    }
    if (text == nullptr || text_length != (n + 2) / 3 * 4) fault("Encode gave a wrong length");
    if (std::strlen(text) != text_length) fault("Encode text not terminated at its length");
    // Decode from an exactly sized copy without the terminator.
    Block exact = heap_copy(reinterpret_cast<const uint8_t*>(text), text_length, false);
    PalMemoryFree(text);
    uint8_t* back = nullptr;
    uint32_t back_length = 0;
    PalError e = Decode(exact.get(), text_length, &back, &back_length);
    if (e.code != 0) fault("Decode gave a non-zero code");
    if (back == nullptr || back_length != n || std::memcmp(back, raw.get(), n) != 0)
        fault("Decode(Encode(x)) is not x");
    PalMemoryFree(back);
}

void base64_decode(const uint8_t* data, std::size_t n) {
    Block text = heap_copy(data, n, false);
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint32_t out_length = 12345;
    PalError e = Decode(text.get(), static_cast<uint32_t>(n), &out, &out_length);
    if (e.code != 0) fault("Decode gave a non-zero code");
    if (n == 0) {
        if (out != nullptr || out_length != 0) fault("Decode of nothing gave a buffer");
        return;
    }
    if (out == nullptr && out_length != 0) fault("Decode gave a length without a buffer");
    if (out_length > n) fault("Decode gave more bytes than characters");
    std::string expected;
    if (reference_decode(data, n, expected)) {
        if (out_length != expected.size() || (out_length && std::memcmp(out, expected.data(), out_length) != 0))
            fault("Decode differs from the reference decoder on a well-formed text");
    }
    // Whatever came out must survive a round trip.
    if (out != nullptr) base64_round_trip(out, out_length);
    PalMemoryFree(out);
}

// The offsets of a result, -1 for NULL; checks every pointer lies in
// [base, last], or one past last for the first pointer when `first_past` (an
// empty content that starts after the region's last character).
std::vector<long> offsets(const char* base, const char* last, std::initializer_list<const char*> ptrs,
                          bool first_past = false) {
    std::vector<long> out;
    for (const char* p : ptrs) {
        const char* bound = first_past && out.empty() ? last + 1 : last;
        if (p == nullptr) {
            out.push_back(-1);
            continue;
        }
        if (p < base || p > bound) fault("a result points outside the region");
        out.push_back(p - base);
    }
    return out;
}

std::vector<long> ranges_of(TagRanges r, const char* base, const char* last) {
    // An empty content has contentEnd == contentStart - 1; contentStart may
    // lie one past the region when the opening tag ends it.
    auto head = offsets(base, last, {r.openStart, r.openEnd});
    auto content = offsets(base, last, {r.contentStart, r.contentEnd}, true);
    auto close = offsets(base, last, {r.closeStart, r.closeEnd});
    head.insert(head.end(), content.begin(), content.end());
    head.insert(head.end(), close.begin(), close.end());
    return head;
}

// Splits the material: byte 0 the name length (mod 16), then the name, then
// the document.
struct Split {
    std::string name;
    const uint8_t* doc;
    std::size_t doc_size;
};

bool split(const uint8_t* data, std::size_t n, Split& s) {
    if (n < 1) return false;
    std::size_t name_len = data[0] % 16;
    if (n - 1 < name_len) return false;
    s.name.assign(reinterpret_cast<const char*>(data + 1), name_len);
    if (s.name.find('\0') != std::string::npos) return false;
    s.doc = data + 1 + name_len;
    s.doc_size = n - 1 - name_len;
    return true;
}

void tags_locate(const uint8_t* data, std::size_t n, int32_t whole) {
    Split s;
    if (!split(data, n, s) || s.doc_size == 0) return;
    Block name = heap_copy(reinterpret_cast<const uint8_t*>(s.name.data()), s.name.size(), true);
    // The region given by a limit over a block without a terminator, and the
    // same text terminated with no limit: the answers must agree.
    Block open = heap_copy(s.doc, s.doc_size, false);
    Block closed = heap_copy(s.doc, s.doc_size, true);
    const char* open_last = open.get() + s.doc_size - 1;
    const char* closed_last = closed.get() + s.doc_size - 1;
    bool has_nul = std::memchr(s.doc, 0, s.doc_size) != nullptr;

    auto r1 = ranges_of(getTagRanges(name.get(), open.get(), open_last), open.get(), open_last);
    auto r2 = ranges_of(getTagRanges(name.get(), closed.get(), nullptr), closed.get(), closed_last);
    if (!has_nul && r1 != r2) fault("getTagRanges: limit and terminator disagree");

    TagScope t1 = getTagScope(name.get(), open.get(), open_last, whole);
    auto s1 = offsets(open.get(), open_last, {t1.begin, t1.end}, whole == 0);
    TagScope t2 = getTagScope(name.get(), closed.get(), nullptr, whole);
    auto s2 = offsets(closed.get(), closed_last, {t2.begin, t2.end}, whole == 0);
    if (!has_nul && s1 != s2) fault("getTagScope: limit and terminator disagree");

    TagScope d1 = getDocType(open.get(), open_last, whole);
    auto e1 = offsets(open.get(), open_last, {d1.begin, d1.end});
    TagScope d2 = getDocType(closed.get(), nullptr, whole);
    auto e2 = offsets(closed.get(), closed_last, {d2.begin, d2.end});
    if (!has_nul && e1 != e2) fault("getDocType: limit and terminator disagree");
}

// addContentToTag against the result built from getTagRanges. Material:
// byte 0 spare capacity, byte 1 content length, the content, then the name
// and document as for tags_locate.
void tags_add(const uint8_t* data, std::size_t n, int32_t replace) {
    if (n < 2) return;
    std::size_t spare = data[0] % 24;
    std::size_t content_len = data[1] % 16;
    if (n - 2 < content_len) return;
    const uint8_t* content_bytes = data + 2;
    Split s;
    if (!split(data + 2 + content_len, n - 2 - content_len, s) || s.doc_size == 0) return;

    Block name = heap_copy(reinterpret_cast<const uint8_t*>(s.name.data()), s.name.size(), true);
    Block content = heap_copy(content_bytes, content_len, false);
    const std::size_t cap = s.doc_size + spare;
    Block buf(static_cast<char*>(std::malloc(cap)));
    std::memcpy(buf.get(), s.doc, s.doc_size);
    std::memset(buf.get() + s.doc_size, 'Z', spare);  // no terminator after the document
    std::string before(buf.get(), cap);

    char* doc_last = buf.get() + s.doc_size - 1;
    char* buf_last = buf.get() + cap - 1;
    TagRanges r = getTagRanges(name.get(), buf.get(), doc_last);
    ranges_of(r, buf.get(), doc_last);

    std::string expected;
    long expected_last = -1;
    if (r.openStart && r.closeEnd && r.contentStart && r.closeStart != r.openStart) {
        std::size_t cs = static_cast<std::size_t>(r.contentStart - buf.get());
        std::size_t ce = static_cast<std::size_t>(r.contentEnd - buf.get()) + 1;  // one past
        std::size_t close = static_cast<std::size_t>(r.closeStart - buf.get());
        std::string doc(s.doc, s.doc + s.doc_size);
        std::string add(content_bytes, content_bytes + content_len);
        std::string result =
            replace ? doc.substr(0, cs) + add + doc.substr(close) : doc.substr(0, cs) + add + doc.substr(cs);
        (void)ce;
        if (result.size() <= cap) {
            expected = result;
            expected_last = static_cast<long>(result.size()) - 1;
        }
    }

    const char* content_end = content.get() + static_cast<long>(content_len) - 1;
    TagScope got =
        addContentToTag(buf.get(), doc_last, buf.get(), buf_last, name.get(), content.get(), content_end, replace);
    if (expected_last < 0) {
        if (got.begin != nullptr || got.end != nullptr) fault("addContentToTag did something it should refuse");
        if (std::memcmp(buf.get(), before.data(), cap) != 0) fault("a refused addContentToTag changed the buffer");
        return;
    }
    if (got.begin != buf.get() || got.end != buf.get() + expected_last) fault("addContentToTag: wrong range");
    if (std::memcmp(buf.get(), expected.data(), expected.size()) != 0) fault("addContentToTag: wrong document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1u << 20) return 0;
    const uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 6) {
    case 0: base64_decode(rest, n); break;
    case 1: base64_round_trip(rest, n); break;
    case 2: tags_locate(rest, n, 0); break;
    case 3: tags_locate(rest, n, 1); break;
    case 4: tags_add(rest, n, 1); break;
    default: tags_add(rest, n, 0); break;
    }
    return 0;
}
