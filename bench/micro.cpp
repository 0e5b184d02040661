// In-process benchmarks (Google Benchmark): the value encoding of property
// lists and tables of contents against msgpack-c, base64 against OpenSSL,
// and the growth of list building and matching with their size.
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fanout2/base64.h>
#include <fanout2/match.h>
#include <fanout2/pal_memory.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/types.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "harness.hpp"

namespace {

// ---- data -------------------------------------------------------------

std::string numbered(const char* fmt, int i) {
    // snprintf cuts at 95 characters plus the NUL, so a format with longer output would be
    // shortened without a sign. The format must take exactly one int.
    char text[96];
    std::snprintf(text, sizeof text, fmt, i);
    return text;
}

// The value of property i of the 1000-property list: a text, a long, an
// unsigned long or a boolean in turn.
enum class Kind { text, integer, unsigned_integer, flag };
// The enumerators' values 0 to 3 are the remainders of i % 4, so reordering Kind changes which
// property gets which type: property 6 gives 2, unsigned_integer. The constructor and pack both
// ask here, which keeps their types in step.
Kind kind_of(int i) { return static_cast<Kind>(i % 4); }

// One set of records in three forms: `list` is what the encoders read, `ours` what our decoder and
// the floor's read, `packed` what the reference decoder reads. The values come from the same
// formulas in the constructor and in pack; a change in one must be made in the other, or the two
// sides measure different data.
struct PropertySource {
    std::vector<std::string> keys, texts;
    Properties list{};
    std::vector<uint8_t> ours;  // our encoding of `list`
    msgpack_sbuffer packed{};   // the same records packed as one map

    explicit PropertySource(int n) {
        for (int i = 0; i < n; ++i) {
            keys.push_back(numbered("property.%04d", i));
            texts.push_back(numbered("value text %04d", i));
        }
        for (int i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const char* k = keys[at].c_str();
            switch (kind_of(i)) {
            case Kind::text: properties_put_string_dup(&list, k, texts[at].c_str()); break;
            // The values start below zero and cross it early: property 1 gives 7919 - 500000 =
            // -492081, property 61 gives -16941 and property 65 gives 14735. Both signs are
            // therefore measured.
            case Kind::integer: properties_put_long_dup(&list, k, i * 7919 - 500000); break;
            // The product is taken in unsigned arithmetic, where wrapping is defined: property 2
            // gives 5308871522 - 4294967296 = 1013904226. The values so spread over the 32-bit
            // range instead of staying small.
            case Kind::unsigned_integer: properties_put_ulong_dup(&list, k, uint32_t(i) * 2654435761u); break;
            case Kind::flag: properties_put_boolean_dup(&list, k, uint8_t(i % 3 == 0)); break;
            }
        }
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        // The encoder hands back a block of its own; its bytes are copied into `ours` and the
        // block goes back through mg_free, so `ours` can outlive it.
        properties_encode(TC_QRV_Fanout2_Properties, &list, &bytes, &length);
        ours.assign(bytes, bytes + length);
        mg_free(bytes);
        msgpack_sbuffer_init(&packed);
        pack(&packed);
    }

    // Used twice: once by the constructor for the decoder's input, and in the timed loop of
    // encode_ref. It appends to `out` and neither sets it up nor releases it; both are the
    // caller's part.
    void pack(msgpack_sbuffer* out) const {
        msgpack_packer pk;
        msgpack_packer_init(&pk, out, msgpack_sbuffer_write);
        // The map's header states the number of pairs ahead of them, so the loop must write
        // exactly one key and one value for each entry of `keys`.
        msgpack_pack_map(&pk, keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The records' texts are C texts, as in a property list: their
            // lengths are measured as ours are.
            msgpack_pack_str_with_body(&pk, keys[i].c_str(), std::strlen(keys[i].c_str()));
            switch (kind_of(int(i))) {
            case Kind::text: msgpack_pack_str_with_body(&pk, texts[i].c_str(), std::strlen(texts[i].c_str())); break;
            // msgpack writes an integer in its shortest form and does not keep that it was a
            // signed type: 14735 comes back as a positive integer, just as an unsigned value
            // would. props_decode_ref sees the result of this.
            case Kind::integer: msgpack_pack_int32(&pk, int32_t(i) * 7919 - 500000); break;
            case Kind::unsigned_integer: msgpack_pack_uint32(&pk, uint32_t(i) * 2654435761u); break;
            case Kind::flag: i % 3 == 0 ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk); break;
            }
        }
    }
};

// One segment of the table of contents, as the reference keeps it.
struct HostSegment {
    // The type does not tell who owns the four texts. In TocSource they point into `texts`; in
    // toc_decode_ref they are malloc copies made by text_copy.
    char* id;
    char* version;
    int32_t size;
    int32_t offset;
    char* location;
    char* data_path;
    bool disposable, is_result, has_size;
};

// The constructor fills `segments` first and derives both encodings from it: `list` and `ours`
// through our calls, `packed` through pack. The segments point into this object's own `texts`, so
// a copy of the object would still point into the first one; toc_1000 builds its instance in
// place.
struct TocSource {
    std::vector<HostSegment> segments;
    std::vector<std::string> texts;  // storage of the segments' texts
    PropertiesList list{};
    std::vector<uint8_t> ours;
    msgpack_sbuffer packed{};

    explicit TocSource(int n) {
        // Each segment adds four texts, 4000 for 1000 segments. Without the reservation a growing
        // vector would move its strings, and pointers to short ones such as "1.3", which common
        // libraries keep inside the string object, would be left dangling.
        texts.reserve(std::size_t(n) * 4);
        for (int i = 0; i < n; ++i) {
            texts.push_back(numbered("segment-%05d", i));
            char* id = texts.back().data();
            texts.push_back(numbered("1.%d", i % 17));
            char* version = texts.back().data();
            texts.push_back(numbered("/var/spool/fanout/depot/%08d.0.dat", i));
            char* location = texts.back().data();
            texts.push_back(numbered("/opt/distribution/data/segment-%05d.bin", i));
            char* data_path = texts.back().data();
            // Sizes and offsets stay non-negative and within int32_t: for the last of 1000
            // segments they are 4096000 and 511488. The flags vary with i, except has_size, which
            // is true throughout.
            segments.push_back(
                {id, version, 4096 * (i + 1), i * 512, location, data_path, i % 2 == 0, i % 5 == 0, true});
        }
        for (const HostSegment& s : segments) {
            // The nine entries are added in the order in which pack writes them, so both encodings
            // carry the same records in the same sequence.
            Properties p{};
            properties_put_string_dup(&p, SEGMENT_ID_KEY, s.id);
            properties_put_string_dup(&p, SEGMENT_VERSION_KEY, s.version);
            properties_put_long_dup(&p, SEGMENT_SIZE_KEY, s.size);
            properties_put_long_dup(&p, SEGMENT_OFFSET_KEY, s.offset);
            properties_put_string_dup(&p, SEGMENT_LOCATION_KEY, s.location);
            properties_put_string_dup(&p, SEGMENT_DATA_PATH_KEY, s.data_path);
            properties_put_boolean_dup(&p, SEGMENT_DISPOSABLE_KEY, s.disposable);
            properties_put_boolean_dup(&p, SEGMENT_IS_RESULT_KEY, s.is_result);
            properties_put_boolean_dup(&p, SEGMENT_HAS_SIZE_KEY, s.has_size);
            seq_add(&list, &p, sizeof p);
        }
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        properties_encode(TC_QRV_Fanout2_PropertiesList, &list, &bytes, &length);
        ours.assign(bytes, bytes + length);
        mg_free(bytes);
        msgpack_sbuffer_init(&packed);
        pack(&packed);
    }

    // The length is measured at each call, for the fixed keys too, so the reference pays for
    // strlen on every text it writes.
    static void pack_text(msgpack_packer* pk, const char* s) { msgpack_pack_str_with_body(pk, s, std::strlen(s)); }

    void pack(msgpack_sbuffer* out) const {
        msgpack_packer pk;
        msgpack_packer_init(&pk, out, msgpack_sbuffer_write);
        msgpack_pack_array(&pk, segments.size());
        for (const HostSegment& s : segments) {
            // Must equal the number of key and value pairs written below, since a reader takes
            // that many from the input. A tenth key needs a change here, in the constructor's list
            // and in the comparisons of toc_decode_ref.
            msgpack_pack_map(&pk, 9);
            pack_text(&pk, SEGMENT_ID_KEY);
            pack_text(&pk, s.id);
            pack_text(&pk, SEGMENT_VERSION_KEY);
            pack_text(&pk, s.version);
            pack_text(&pk, SEGMENT_SIZE_KEY);
            msgpack_pack_int32(&pk, s.size);
            pack_text(&pk, SEGMENT_OFFSET_KEY);
            msgpack_pack_int32(&pk, s.offset);
            pack_text(&pk, SEGMENT_LOCATION_KEY);
            pack_text(&pk, s.location);
            pack_text(&pk, SEGMENT_DATA_PATH_KEY);
            pack_text(&pk, s.data_path);
            pack_text(&pk, SEGMENT_DISPOSABLE_KEY);
            s.disposable ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk);
            pack_text(&pk, SEGMENT_IS_RESULT_KEY);
            s.is_result ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk);
            pack_text(&pk, SEGMENT_HAS_SIZE_KEY);
            s.has_size ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk);
        }
    }
};

// The data is built on the first call, which main makes through check_floor after fanout_init; a
// global object would be built before main. Being functions, the sources can also be template
// arguments of the benchmarks below.
const PropertySource& properties_1000() {
    static PropertySource s(1000);
    return s;
}
// Same arrangement as properties_1000: built once, then shared read-only by the table of contents
// benchmarks.
const TocSource& toc_1000() {
    static TocSource s(1000);
    return s;
}

// ---- row 3: encoding ----------------------------------------------------

// Our side and the reference's packing, the same loops for the property
// list and the table of contents: the source, its type code and record.
template <auto Source, const TypeCode& Type>
void encode_ours(benchmark::State& state) {
    // Fetched before the loop, so that building the data can't fall into the measured time.
    const auto& src = Source();
    for (auto _ : state) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        // Making the output block and giving it back are both inside the timed loop, as they are
        // in encode_ref and encode_floor. Moving either out on one side alone would shift the
        // ratio.
        properties_encode(Type, &src.list, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        mg_free(bytes);
    }
}

// `Source` needs only a const pack member, so this one loop serves both sources.
template <auto Source>
void encode_ref(benchmark::State& state) {
    const auto& src = Source();
    for (auto _ : state) {
        msgpack_sbuffer out;
        // The buffer starts empty in each iteration and grows while pack writes, so the reference
        // pays for its growth as our encoder does for its own output.
        msgpack_sbuffer_init(&out);
        src.pack(&out);
        benchmark::DoNotOptimize(out.data);
        msgpack_sbuffer_destroy(&out);
    }
}

// `Type`, `Record` and `Delete` must belong together: the decoder is told the layout by the type
// code alone and fills `Record` through a plain pointer.
template <auto Source, const TypeCode& Type, typename Record, auto Delete>
void decode_ours(benchmark::State& state) {
    const auto& src = Source();
    for (auto _ : state) {
        Record list{};
        properties_decode(Type, src.ours.data(), uint32_t(src.ours.size()), &list);
        benchmark::DoNotOptimize(list._buffer);
        // Releases what the record holds. The record itself is a local variable, so no mg_free of
        // it follows, unlike in build_list.
        Delete(&list);
    }
}

// The object must be a string, since the type isn't checked here. msgpack's strings carry a length
// and no NUL, so one byte is added for it: "1.3" has size 3 and gets 4 bytes. The result is malloc
// memory.
char* text_copy(const msgpack_object& o) {
    auto* s = static_cast<char*>(std::malloc(o.via.str.size + 1));
    std::memcpy(s, o.via.str.ptr, o.via.str.size);
    s[o.via.str.size] = '\0';
    return s;
}

// The reference's host form of one property.
struct HostProperty {
    // `kind` tells which member of the union is valid. Only `key` and, for Kind::text, `text` own
    // memory; `integer` holds signed and unsigned values alike.
    char* key;
    Kind kind;
    union {
        char* text;
        int64_t integer;
        bool flag;
    };
};

// The reference works in two steps: msgpack unpacks the bytes into its own object tree, then the
// loop copies that into host records with separately allocated texts. That brings its result close
// to what our decoder delivers, a record independent of the input.
void props_decode_ref(benchmark::State& state) {
    const auto& src = properties_1000();
    for (auto _ : state) {
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        std::size_t off = 0;
        if (msgpack_unpack_next(&u, src.packed.data, src.packed.size, &off) != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("unpack");
        // The map header lies in `u`, but the entries behind map.ptr belong to msgpack's memory
        // zone, as do the objects in them. Texts are therefore copied before the unpacked object
        // is destroyed.
        const msgpack_object_map& map = u.data.via.map;
        auto* host = static_cast<HostProperty*>(std::malloc(sizeof(HostProperty) * map.size));
        for (uint32_t i = 0; i < map.size; ++i) {
            const msgpack_object_kv& kv = map.ptr[i];
            host[i].key = text_copy(kv.key);
            switch (kv.val.type) {
            case MSGPACK_OBJECT_STR:
                host[i].kind = Kind::text;
                host[i].text = text_copy(kv.val);
                break;
            // The sign decides here, not the type that was packed: property 65, a long of 14735,
            // is filed as unsigned_integer, while property 1 with -492081 takes the next case. The
            // cast to int64_t loses nothing, as the packed values fit 32 bits.
            case MSGPACK_OBJECT_POSITIVE_INTEGER:
                host[i].kind = Kind::unsigned_integer;
                host[i].integer = int64_t(kv.val.via.u64);
                break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER:
                host[i].kind = Kind::integer;
                host[i].integer = kv.val.via.i64;
                break;
            // Booleans are the only packed kind left at this point. A new kind of property needs a
            // case of its own, or it would be read as a boolean.
            default:
                host[i].kind = Kind::flag;
                host[i].flag = kv.val.via.boolean;
                break;
            }
        }
        msgpack_unpacked_destroy(&u);
        benchmark::DoNotOptimize(host);
        for (uint32_t i = 0; i < map.size; ++i) {
            std::free(host[i].key);
            if (host[i].kind == Kind::text) std::free(host[i].text);
        }
        std::free(host);
    }
}

// The lengths are compared first, which both settles most mismatches cheaply and keeps memcmp
// within the key. strcmp would not do, because msgpack's strings have no NUL at their end.
bool key_is(const msgpack_object& k, const char* name) {
    std::size_t n = std::strlen(name);
    return k.via.str.size == n && std::memcmp(k.via.str.ptr, name, n) == 0;
}

void toc_decode_ref(benchmark::State& state) {
    const auto& src = toc_1000();
    for (auto _ : state) {
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        std::size_t off = 0;
        if (msgpack_unpack_next(&u, src.packed.data, src.packed.size, &off) != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("unpack");
        const msgpack_object_array& array = u.data.via.array;
        // calloc makes a field whose key is absent from the map null, zero or false; the loop
        // below sets only the fields whose keys it meets.
        auto* host = static_cast<HostSegment*>(std::calloc(array.size, sizeof(HostSegment)));
        for (uint32_t i = 0; i < array.size; ++i) {
            const msgpack_object_map& map = array.ptr[i].via.map;
            HostSegment& s = host[i];
            for (uint32_t j = 0; j < map.size; ++j) {
                const msgpack_object& k = map.ptr[j].key;
                const msgpack_object& v = map.ptr[j].val;
                // Keys are looked for in the order in which they were packed, so the first is
                // found after one comparison and the ninth after nine: 45 per segment, 45000 for
                // the whole table. The sizes and offsets may be read through i64 although msgpack
                // files non-negative numbers as unsigned, since small values have the same bits in
                // both members.
                if (key_is(k, SEGMENT_ID_KEY)) s.id = text_copy(v);
                else if (key_is(k, SEGMENT_VERSION_KEY)) s.version = text_copy(v);
                else if (key_is(k, SEGMENT_SIZE_KEY)) s.size = int32_t(v.via.i64);
                else if (key_is(k, SEGMENT_OFFSET_KEY)) s.offset = int32_t(v.via.i64);
                else if (key_is(k, SEGMENT_LOCATION_KEY)) s.location = text_copy(v);
                else if (key_is(k, SEGMENT_DATA_PATH_KEY)) s.data_path = text_copy(v);
                else if (key_is(k, SEGMENT_DISPOSABLE_KEY)) s.disposable = v.via.boolean;
                else if (key_is(k, SEGMENT_IS_RESULT_KEY)) s.is_result = v.via.boolean;
                else if (key_is(k, SEGMENT_HAS_SIZE_KEY)) s.has_size = v.via.boolean;
            }
        }
        msgpack_unpacked_destroy(&u);
        benchmark::DoNotOptimize(host);
        for (uint32_t i = 0; i < array.size; ++i) {
            std::free(host[i].id);
            std::free(host[i].version);
            std::free(host[i].location);
            std::free(host[i].data_path);
        }
        std::free(host);
    }
}

// ---- row 3: the format's floor ---------------------------------------------

// Straight-line code written for these two records: it writes the same
// bytes as properties_encode and builds the same records as
// properties_decode (every key, value block and text its own mg_* block),
// with every check a total decoder makes (lengths against the input,
// padding, NUL inside a text, boolean range, known type names, trailing
// bytes), but without type codes, glue routines or a generic walk. The
// distance from it is what our generic encoder adds; its own distance from
// msgpack-c is the format's (4-octet units, a type name on every value, a
// block for every value).
namespace format_floor {

using namespace std::literals;

// Stands in the length word of a NULL text, so that NULL and the empty text (length 0) stay apart.
// Readers must test for it before they take the word as a length.
constexpr uint32_t kNullText = 0xFFFFFFFFu;

// Writes the most significant byte first whatever the machine's own order: 13, the length of
// "unsigned long", becomes 00 00 00 0D. Working by bytes also sets no demand on the alignment of
// `p`.
void store_word(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
}

// The inverse of store_word. The casts come before the shifts because a byte of 0x80 or more,
// shifted by 24 as an int, would reach the sign bit.
uint32_t load_word(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A growing output buffer of mg_* memory, grown as ours is (4 KiB, then
// doubling).
struct Out {
    // `count` stays at or below `capacity`, and `bytes` is null until the first write. There is no
    // destructor: encode passes the block on to its caller.
    uint8_t* bytes = nullptr;
    uint32_t count = 0, capacity = 0;

    // Reserves the next n bytes and returns them unset, so the caller must fill all of them. The
    // pointer holds only until the next call, which may move the block.
    uint8_t* room(uint32_t n) {
        // Compared as a difference so that count + n can't overflow. With 4090 of 4096 bytes used
        // and 16 wanted, 6 is too little and the block grows to 8192.
        if (capacity - count < n) {
            uint32_t cap = capacity ? capacity : 4096;
            while (cap - count < n) cap *= 2;
            bytes = static_cast<uint8_t*>(mg_realloc(bytes, cap));
            capacity = cap;
        }
        uint8_t* p = bytes + count;
        count += n;
        return p;
    }
    void word(uint32_t w) { store_word(room(4), w); }
    // A text takes a length word, its bytes and zeros up to a multiple of four. "string" has 6
    // bytes, padded to 8, so 12 in all; "long" needs no padding and takes 8; an empty text is the
    // length word alone.
    void text(std::string_view s) {
        const auto n = uint32_t(s.size());
        const uint32_t padded = (n + 3) & ~3u;
        uint8_t* p = room(4 + padded);
        store_word(p, n);
        // For 6 bytes padded to 8 this clears text bytes 4 to 7, and memcpy then puts back 4 and
        // 5, leaving the two padding bytes zero. In the other order the end of the text would be
        // wiped.
        if (padded) store_word(p + padded, 0);  // the padding, before the bytes
        std::memcpy(p + 4, s.data(), n);
    }
    void text(const char* s) { s ? text(std::string_view(s)) : word(kNullText); }
};

// The value kinds of these records, with their type names.
void put_properties(Out& o, const Properties& list) {
    // A count, then for each property its key, the name of its type and its value. Property 1
    // takes 20 bytes for "property.0001", 8 for "long" and 4 for the number, 32 together.
    // get_properties reads in this same order.
    o.word(list._length);
    for (uint32_t i = 0; i < list._length; ++i) {
        const Property& p = list._buffer[i];
        o.text(p.key);
        // Types are told apart by the address of their type code, not by structure. What matches
        // none of the first three is written as a boolean, so the list may hold only these four
        // kinds.
        const TypeCode t = p.value._type;
        if (t == &TC_string) {
            o.text("string"sv);
            // For a string, `_value` points to a char* and not to the characters, hence the double
            // pointer; for the other kinds it points to the value itself.
            o.text(*static_cast<char* const*>(p.value._value));
        } else if (t == &TC_long) {
            o.text("long"sv);
            o.word(uint32_t(*static_cast<const int32_t*>(p.value._value)));
        } else if (t == &TC_ulong) {
            o.text("unsigned long"sv);
            o.word(*static_cast<const uint32_t*>(p.value._value));
        } else {
            o.text("boolean"sv);
            // One byte in memory becomes a whole word, and a nonzero value becomes 1, since
            // get_properties refuses anything above 1.
            o.word(*static_cast<const uint8_t*>(p.value._value) ? 1 : 0);
        }
    }
}

void put_list(Out& o, const PropertiesList& list) {
    o.word(list._length);
    for (uint32_t i = 0; i < list._length; ++i) put_properties(o, list._buffer[i]);
}

// A read position over bytes that belong to someone else; `p` stays at or before `end` because
// each read checks left() before it moves. A failed read may already have consumed the length
// word, so reading must stop at the first false.
struct In {
    const uint8_t* p;
    const uint8_t* end;

    std::size_t left() const { return std::size_t(end - p); }
    bool word(uint32_t& w) {
        if (left() < 4) return false;
        w = load_word(p);
        p += 4;
        return true;
    }
    // A text's bytes, left in the input; `n` is kNullText for the NULL text.
    bool text(const uint8_t*& s, uint32_t& n) {
        // For a NULL text the function returns true with `s` untouched, so callers set `s`
        // beforehand and look at `n` first.
        if (!word(n)) return false;
        if (n == kNullText) return true;
        const uint32_t padded = (n + 3) & ~3u;
        // Both tests are needed. A length of 0xFFFFFFFD wraps in the rounding and gives padded =
        // 0, which only the first test stops; 5 bytes with 6 left pass the first but need 8 with
        // padding, which the second stops.
        if (n > left() || padded > left()) return false;
        // The padding is the low end of the last word. For 6 bytes padded to 8 the mask is (1 <<
        // 16) - 1 = 0xFFFF, the last two bytes. The comparison before it keeps an empty text from
        // reading the word ahead of `p`.
        if (padded != n && (load_word(p + padded - 4) & ((1u << 8 * (padded - n)) - 1)) != 0) return false;
        // The decoded record holds C texts, so a NUL inside would cut the text short and it would
        // encode to other bytes than it came from.
        if (std::memchr(p, 0, n) != nullptr) return false;
        s = p;
        p += padded;
        return true;
    }
    // `out` is set only on success; on false it keeps whatever it held, and nothing has been
    // allocated. The new block belongs to the caller's record.
    bool owned_text(char*& out) {
        const uint8_t* s = nullptr;
        uint32_t n = 0;
        if (!text(s, n)) return false;
        if (n == kNullText) {
            out = nullptr;
            return true;
        }
        // n + 1 can't wrap, since text has already checked n against the bytes left.
        out = static_cast<char*>(mg_malloc(n + 1));
        std::memcpy(out, s, n);
        out[n] = '\0';
        return true;
    }
};

// The length test also guards the NULL text: there `s` is null and `n` is kNullText, which equals
// no name's length, so memcmp isn't reached.
bool named(const uint8_t* s, uint32_t n, std::string_view name) {
    return n == name.size() && std::memcmp(s, name.data(), n) == 0;
}

// Works on half-built lists too, because it goes by `_length`, and a counted property has its key
// set and its value either empty or attached.
void free_properties(Properties& list) {
    for (uint32_t i = 0; i < list._length; ++i) {
        Property& p = list._buffer[i];
        mg_free(p.key);
        // The text goes before the block that holds the pointer to it; after mg_free of that block
        // the text could no longer be reached.
        if (p.value._type == &TC_string) mg_free(*static_cast<char**>(p.value._value));
        mg_free(p.value._value);
    }
    mg_free(list._buffer);
    // Leaves a length of 0 and a null buffer, so freeing the list again does not touch the old
    // blocks. decode_floor depends on this when decode fails and has already freed the list.
    list = Properties{};
}

// The inner lists go first, since their headers lie in the outer buffer.
void free_list(PropertiesList& list) {
    for (uint32_t i = 0; i < list._length; ++i) free_properties(list._buffer[i]);
    mg_free(list._buffer);
    list = PropertiesList{};
}

// Each property is whole (key and value) before the length counts it, so
// that freeing the list at any failure frees exactly what was built.
bool get_properties(In& in, Properties& list) {
    uint32_t n = 0;
    // A property takes at least 8 bytes, the length words of its key and type name, so a larger
    // count can't be met by the input. With 800 bytes left, a count above 100 is refused before
    // memory is asked for.
    if (!in.word(n) || n > in.left() / 8) return false;
    // Returns without a buffer. The caller must pass an empty list, as decode and get_list do,
    // because nothing is reset here.
    if (n == 0) return true;
    list._buffer = static_cast<Property*>(mg_malloc(std::size_t(n) * sizeof(Property)));
    list._maximum = n;
    for (uint32_t i = 0; i < n; ++i) {
        Property& p = list._buffer[i];
        const uint8_t* name = nullptr;
        uint32_t length = 0;
        // Failing here leaves property i uncounted, which is right, as its key was not set and the
        // buffer's memory is still raw.
        if (!in.owned_text(p.key)) return false;
        // The value is emptied before the length counts the property. From then on a failure hands
        // free_properties a null type and value instead of raw memory.
        p.value = any{};
        list._length = i + 1;
        if (!in.text(name, length)) return false;
        uint32_t w = 0;
        if (named(name, length, "string"sv)) {
            auto* slot = static_cast<char**>(mg_malloc(sizeof(char*)));
            *slot = nullptr;
            // The slot is attached while its text is still null, so if reading the text fails, the
            // list already owns the slot and it gets freed. The other kinds read their word before
            // allocating, so a failure there leaves no loose block.
            p.value = any{&TC_string, slot};
            if (!in.owned_text(*slot)) return false;
        } else if (named(name, length, "long"sv)) {
            if (!in.word(w)) return false;
            auto* v = static_cast<int32_t*>(mg_malloc(sizeof(int32_t)));
            *v = int32_t(w);
            p.value = any{&TC_long, v};
        } else if (named(name, length, "unsigned long"sv)) {
            if (!in.word(w)) return false;
            auto* v = static_cast<uint32_t*>(mg_malloc(sizeof(uint32_t)));
            *v = w;
            p.value = any{&TC_ulong, v};
        } else if (named(name, length, "boolean"sv)) {
            if (!in.word(w) || w > 1) return false;
            auto* v = static_cast<uint8_t*>(mg_malloc(1));
            *v = uint8_t(w);
            p.value = any{&TC_boolean, v};
        } else {
            // Reached for unknown type names and for a NULL name.
            return false;
        }
    }
    return true;
}

bool get_list(In& in, PropertiesList& list) {
    uint32_t n = 0;
    // The smallest element is an empty property list, which is its 4-byte count alone, hence the
    // division by 4.
    if (!in.word(n) || n > in.left() / 4) return false;
    if (n == 0) return true;
    list._buffer = static_cast<Properties*>(mg_malloc(std::size_t(n) * sizeof(Properties)));
    list._maximum = n;
    for (uint32_t i = 0; i < n; ++i) {
        // Cleared before it is counted, so that free_list finds a valid header even if
        // get_properties fails at its first word; what that call built before failing is reached
        // through the same header.
        list._buffer[i] = Properties{};
        list._length = i + 1;
        if (!get_properties(in, list._buffer[i])) return false;
    }
    return true;
}

// Decodes the whole input into `list` or leaves it empty.
template <typename Record, auto Get, auto Free>
bool decode(const std::vector<uint8_t>& bytes, Record& list) {
    // Whatever `list` held is overwritten, not freed, so it should be empty on entry.
    list = Record{};
    In in{bytes.data(), bytes.data() + bytes.size()};
    // A record that ends before the input does is refused as well, and its blocks are freed.
    if (Get(in, list) && in.left() == 0) return true;
    Free(list);
    return false;
}

// The block passes to the caller, who gives it back with mg_free. Even an empty list writes its
// count, so the length is at least 4.
template <typename Record, auto Put>
void encode(const Record& list, uint8_t** bytes, uint32_t* length) {
    Out o;
    Put(o, list);
    *bytes = o.bytes;
    *length = o.count;
}

}  // namespace format_floor

template <auto Source, typename Record, auto Put>
void encode_floor(benchmark::State& state) {
    // The loop, the record and the mg_* memory are the same as in encode_ours, so that the two
    // times differ by the encoding work.
    const auto& src = Source();
    for (auto _ : state) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        format_floor::encode<Record, Put>(src.list, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        mg_free(bytes);
    }
}

template <auto Source, typename Record, auto Get, auto Free>
void decode_floor(benchmark::State& state) {
    const auto& src = Source();
    for (auto _ : state) {
        Record list{};
        // Reads `ours`, the very bytes that decode_ours reads. After a failure the list is empty,
        // and the Free below has nothing left to do.
        if (!format_floor::decode<Record, Get, Free>(src.ours, list)) state.SkipWithError("floor decode");
        benchmark::DoNotOptimize(list._buffer);
        Free(list);
    }
}

// The floor must write our bytes and build records that encode to them.
template <auto Source, const TypeCode& Type, typename Record, auto Put, auto Get, auto Free>
void check_floor() {
    // Called from main before the benchmarks are registered, so a floor that has drifted from our
    // format ends the program before any figure is printed.
    const auto& src = Source();
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    format_floor::encode<Record, Put>(src.list, &bytes, &length);
    const bool same = std::vector<uint8_t>(bytes, bytes + length) == src.ours;
    mg_free(bytes);
    if (!same) bench::die("the format floor writes other bytes than properties_encode");
    Record list{};
    if (!format_floor::decode<Record, Get, Free>(src.ours, list)) bench::die("the format floor cannot decode");
    // The decoded record is compared through its encoding, because its pointers differ from those
    // of the source. This also runs our encoder over blocks that the floor's decoder built.
    properties_encode(Type, &list, &bytes, &length);
    const bool back = std::vector<uint8_t>(bytes, bytes + length) == src.ours;
    mg_free(bytes);
    Free(list);
    if (!back) bench::die("the format floor decodes to another record");
}

// ---- row 4: base64 ------------------------------------------------------

struct Base64Source {
    std::vector<uint8_t> data;
    std::string text;  // its encoding, without line breaks
    explicit Base64Source(std::size_t n) : data(n) {
        // A xorshift generator with a fixed start: the same bytes in each run, without a short
        // repeating pattern. The start must not be zero, as shifts and XORs would then give zeros
        // forever.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& b : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = uint8_t(x);
        }
        // Four characters for each started group of three bytes: 1 MiB gives 349526 groups,
        // 1398104 characters. EVP_EncodeBlock adds a NUL behind them, which falls on the string's
        // own terminator.
        text.resize(4 * ((n + 2) / 3));
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), int(n));
    }
};

// Each size is generated once and kept. The returned references stay valid when other sizes are
// added, since std::map doesn't move its elements.
const Base64Source& base64_source(std::size_t n) {
    static std::map<std::size_t, Base64Source> sources;
    auto it = sources.find(n);
    if (it == sources.end()) it = sources.emplace(n, Base64Source(n)).first;
    return it->second;
}

// Both sides hand back a new buffer, so the reference allocates its output
// as our calls do.
void b64_encode_ours(benchmark::State& state) {
    const auto& src = base64_source(std::size_t(state.range(0)));
    for (auto _ : state) {
        char* text = nullptr;
        uint32_t length = 0;
        Encode(src.data.data(), uint32_t(src.data.size()), &text, &length);
        benchmark::DoNotOptimize(text);
        PalMemoryFree(text);
    }
    // This feeds the library's own counter. The rates in our table come from Pair::bytes and the
    // measured time.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.data.size()));
}

void b64_encode_ref(benchmark::State& state) {
    const auto& src = base64_source(std::size_t(state.range(0)));
    for (auto _ : state) {
        // One byte more than the text, for the NUL that EVP_EncodeBlock writes at the end.
        auto* text = static_cast<unsigned char*>(std::malloc(src.text.size() + 1));
        EVP_EncodeBlock(text, src.data.data(), int(src.data.size()));
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.data.size()));
}

void b64_decode_ours(benchmark::State& state) {
    const auto& src = base64_source(std::size_t(state.range(0)));
    for (auto _ : state) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        (void)Decode(src.text.data(), uint32_t(src.text.size()), &data, &length);
        benchmark::DoNotOptimize(data);
        PalMemoryFree(data);
    }
    // Counts the decoded bytes, not the characters read, so that encode and decode rates are on
    // the same scale.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.data.size()));
}

void b64_decode_ref(benchmark::State& state) {
    const auto& src = base64_source(std::size_t(state.range(0)));
    for (auto _ : state) {
        // EVP_DecodeBlock writes three bytes for each four characters, padding included: for 1 MiB
        // that is 1048578, two more than the data. The buffer is sized for that, not for
        // data.size().
        auto* data = static_cast<unsigned char*>(std::malloc(src.text.size() / 4 * 3));
        int n = EVP_DecodeBlock(data, reinterpret_cast<const unsigned char*>(src.text.data()), int(src.text.size()));
        if (n < 0) state.SkipWithError("EVP_DecodeBlock");
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.data.size()));
}

// ---- row 9: growth ------------------------------------------------------

const std::vector<std::string>& build_keys(std::size_t n) {
    static std::map<std::size_t, std::vector<std::string>> keys;
    // Looking up a new size creates an empty entry, which the test below takes as not yet built.
    // The keys are distinct and made outside the timed loop.
    auto& k = keys[n];
    if (k.empty())
        for (std::size_t i = 0; i < n; ++i) k.push_back(numbered("key.%06d", int(i)));
    return k;
}

void build_list(benchmark::State& state) {
    const auto& keys = build_keys(std::size_t(state.range(0)));
    for (auto _ : state) {
        Properties* list = properties_new();
        for (std::size_t i = 0; i < keys.size(); ++i) properties_put_long_dup(list, keys[i].c_str(), int32_t(i));
        benchmark::DoNotOptimize(list->_buffer);
        // Two steps: properties_delete releases the contents, and mg_free the record itself, which
        // came from properties_new.
        properties_delete(list);
        mg_free(list);
    }
}

struct Escaped {
    std::string pattern, text;
};

// n characters, each escaped with a backslash in the pattern.
const Escaped& escaped(std::size_t n) {
    // For n = 3 the pattern is \a\b\c and the text abc. The letters repeat after 26, and an entry
    // is built on the first request for its size.
    static std::map<std::size_t, Escaped> cache;
    auto& e = cache[n];
    if (e.text.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            char c = char('a' + i % 26);
            e.pattern += '\\';
            e.pattern += c;
            e.text += c;
        }
        // Checked once, when the entry is built: a match that failed early would look fast and
        // make the growth figures meaningless.
        if (match(e.pattern.c_str(), e.text.c_str()) != 0) bench::die("escaped pattern does not match");
    }
    return e;
}

void match_escaped(benchmark::State& state) {
    const auto& e = escaped(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(match(e.pattern.c_str(), e.text.c_str()));
}

// ---- pairs --------------------------------------------------------------

enum class Figure { time, rate };

// `ours` and `ref` are the names under which Collector files the times, so they must be spelled as
// the library reports them; reg returns that spelling. Several pairs may share one reference.
struct Pair {
    std::string label;  // the table's benchmark column
    std::string ours, ref;
    bench::Goal goal;
    Figure figure = Figure::time;
    double bytes = 0;  // per iteration, for rates
};

std::vector<Pair> register_all() {
    using bench::Goal;
    std::vector<Pair> pairs;
    // An argument becomes part of the reported name, as in "b64_encode/ours/1048576"; -1 means
    // that there is none. The unit doesn't affect the results, as Collector converts to seconds.
    auto reg = [](const std::string& name, void (*fn)(benchmark::State&), int64_t arg = -1) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
        if (arg >= 0) b->Arg(arg);
        b->Unit(benchmark::kMicrosecond);
        return arg >= 0 ? name + "/" + std::to_string(arg) : name;
    };
    auto pair = [&](const std::string& label, const char* name, void (*ours)(benchmark::State&),
                    void (*ref)(benchmark::State&), Goal goal, int64_t arg = -1) {
        // The elements of a braced list are evaluated from left to right, so `ours` is registered
        // first and runs directly before its reference. As arguments of an ordinary call the order
        // would be open.
        Pair p{label, reg(std::string(name) + "/ours", ours, arg), reg(std::string(name) + "/ref", ref, arg), goal};
        pairs.push_back(p);
        // Points into the vector and holds only until the next pair is added; the base64 loop uses
        // it at once.
        return &pairs.back();
    };

    // Row 3: each side against msgpack-c (the goal), then against the
    // format's floor (reported: what the generic encoder still adds).
    using namespace format_floor;
    pair("3 encode 1000 properties (vs msgpack-c)", "props_encode",
         encode_ours<properties_1000, TC_QRV_Fanout2_Properties>, encode_ref<properties_1000>, Goal::max(1.7));
    // Our encoder is registered a second time under another name, so that this pair too has a run
    // of it right beside its reference.
    pair("3 encode 1000 properties (vs format floor)", "props_encode_floor",
         encode_ours<properties_1000, TC_QRV_Fanout2_Properties>,
         encode_floor<properties_1000, Properties, put_properties>, Goal::none());
    pair("3 decode 1000 properties (vs msgpack-c)", "props_decode",
         decode_ours<properties_1000, TC_QRV_Fanout2_Properties, Properties, properties_delete>, props_decode_ref,
         Goal::max(1.7));
    pair("3 decode 1000 properties (vs format floor)", "props_decode_floor",
         decode_ours<properties_1000, TC_QRV_Fanout2_Properties, Properties, properties_delete>,
         decode_floor<properties_1000, Properties, get_properties, free_properties>, Goal::none());
    pair("3 encode 1000-segment TOC (vs msgpack-c)", "toc_encode", encode_ours<toc_1000, TC_QRV_Fanout2_PropertiesList>,
         encode_ref<toc_1000>, Goal::max(1.7));
    pair("3 encode 1000-segment TOC (vs format floor)", "toc_encode_floor",
         encode_ours<toc_1000, TC_QRV_Fanout2_PropertiesList>, encode_floor<toc_1000, PropertiesList, put_list>,
         Goal::none());
    pair("3 decode 1000-segment TOC (vs msgpack-c)", "toc_decode",
         decode_ours<toc_1000, TC_QRV_Fanout2_PropertiesList, PropertiesList, properties_list_delete>, toc_decode_ref,
         Goal::max(1.7));
    pair("3 decode 1000-segment TOC (vs format floor)", "toc_decode_floor",
         decode_ours<toc_1000, TC_QRV_Fanout2_PropertiesList, PropertiesList, properties_list_delete>,
         decode_floor<toc_1000, PropertiesList, get_list, free_list>, Goal::none());

    for (int64_t mib : {1, 64}) {
        int64_t n = mib << 20;
        for (bool enc : {true, false}) {
            std::string label =
                std::string("4 base64 ") + (enc ? "encode " : "decode ") + std::to_string(mib) + " MiB (vs OpenSSL)";
            // The figures are shown as rates, but the ratio is still that of the times: a goal of
            // at most 2 allows twice OpenSSL's time, which is half its rate.
            Pair* p = enc ? pair(label, "b64_encode", b64_encode_ours, b64_encode_ref, Goal::max(2), n)
                          : pair(label, "b64_decode", b64_decode_ours, b64_decode_ref, Goal::max(2), n);
            p->figure = Figure::rate;
            p->bytes = double(n);
        }
    }

    // Growth: the reference is the same operation at the smallest size;
    // linear growth gives the size factor, the goal allows twice that.
    std::string build_small = reg("build_list", build_list, 1000);
    // For 4000 keys the goal is 2 * 4000 / 1000 = 8, for 16000 it is 32. Growth with the square of
    // the size would give about 16 and 256 and miss both.
    for (int64_t n : {4000, 16000}) {
        std::string name = reg("build_list", build_list, n);
        pairs.push_back({"9 build list of " + std::to_string(n / 1000) + "k keys (vs 1k)", name, build_small,
                         Goal::max(2.0 * double(n) / 1000)});
    }
    std::string match_small = reg("match_escaped", match_escaped, 2048);
    // The same scheme: sizes 4 and 16 times the smallest give goals of 8 and 32.
    for (int64_t n : {8192, 32768}) {
        std::string name = reg("match_escaped", match_escaped, n);
        pairs.push_back({"9 match " + std::to_string(n / 1024) + "k escaped chars (vs 2k)", name, match_small,
                         Goal::max(2.0 * double(n) / 2048)});
    }
    return pairs;
}

// Keeps each benchmark's time per iteration (seconds), one entry per round.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Entry i of each vector belongs to round i, as long as a benchmark reports once per round;
    // main relies on this when it divides entry by entry.
    std::map<std::string, std::vector<double>> seconds;

    // Prints nothing, so that the library's context lines don't mix with the result lines; true
    // lets the run go on.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // An error raised with SkipWithError in a benchmark arrives here and ends the whole
            // program.
            if (r.error_occurred) bench::die(("benchmark failed: " + r.benchmark_name()).c_str());
            // The time is per iteration, in the benchmark's unit; the multiplier is units per
            // second, so 250 us / 1e6 gives 0.00025 s.
            seconds[r.benchmark_name()].push_back(r.GetAdjustedRealTime() /
                                                  benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Takes our options out of argv first, so that what is passed on to the library holds only the
    // rest.
    bench::Options opt = bench::parse_options(argc, argv);
    fanout_init();
    check_floor<properties_1000, TC_QRV_Fanout2_Properties, Properties, format_floor::put_properties,
                format_floor::get_properties, format_floor::free_properties>();
    check_floor<toc_1000, TC_QRV_Fanout2_PropertiesList, PropertiesList, format_floor::put_list, format_floor::get_list,
                format_floor::free_list>();
    std::vector<Pair> pairs = register_all();

    std::vector<std::string> args(argv, argv + argc);
    // The least measuring time per benchmark and round, in seconds: 2 ms in short mode, otherwise
    // 100 ms.
    args.push_back(opt.short_mode ? "--benchmark_min_time=0.002" : "--benchmark_min_time=0.1");
    // The pointers lead into the strings of `args`, so `args` must not change or go away while
    // they are in use. The closing null follows the form of argv and is not counted in `n`.
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int n = int(args.size());
    benchmark::Initialize(&n, cargs.data());

    // Each round runs every benchmark once, in registration order, so the
    // two sides of a pair run one after the other.
    Collector c;
    for (int r = 0; r < opt.rounds; ++r) benchmark::RunSpecifiedBenchmarks(&c);

    for (const Pair& p : pairs) {
        const auto& a = c.seconds[p.ours];
        const auto& b = c.seconds[p.ref];
        if (a.empty() && b.empty()) continue;  // left out by --benchmark_filter
        // A filter that keeps only one side ends up here: build_list/4000 alone has no times for
        // its reference build_list/1000.
        if (a.size() != b.size()) bench::die(("no figures for " + p.label).c_str());
        std::vector<double> ratios;
        // Dividing within a round cancels a disturbance that slows both sides. Times of 2, 9, 4
        // against 1, 4.5, 4 give ratios 2, 2, 1 and the median 2, whereas the medians of the
        // times, 4 and 4, would give 1.
        for (std::size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
        double ta = bench::median(a), tb = bench::median(b);
        if (p.figure == Figure::rate)
            bench::result(p.label, bench::rate_text(p.bytes / ta), bench::rate_text(p.bytes / tb),
                          bench::median(ratios), p.goal, opt.short_mode);
        else
            bench::result(p.label, bench::seconds_text(ta), bench::seconds_text(tb), bench::median(ratios), p.goal,
                          opt.short_mode);
    }
    benchmark::Shutdown();
    return 0;
}
