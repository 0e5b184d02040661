// The value encoding: exact bytes, round trips of every kind, both struct
// paths, and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uko/adr.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A module struct of the tests: every member kind in one record.
struct Sample {
    // The order of the members is written down three times: here, in kSampleParams and in
    // adr_v_Sample. They have to change together, or the two struct paths stop giving the same
    // bytes.
    char* name;
    int32_t count;
    // Freeing a Sample frees this value too, so a test that points it at something it does not own
    // empties it first.
    any value;
    uint8_t flag;
    int16_t small;
    QRV_Types_StringList words;
};

// Declared ahead because the type code below names the routine before its body appears.
int32_t adr_v_Sample(adr_buf* b, void* v);

extern const uko_typecode TC_Sample;
extern const uko_typecode TC_SampleByKind;
extern const uko_typecode TC_SampleList;
extern const uko_typecode TC_WordLists;

// The type's name, then a name and a type for each member. Six members make 1 + 6 * 2 = 13
// entries, the number given in the type codes; the closing nullptr is not counted.
const void* const kSampleParams[] = {"Test::Sample",
                                     "name",
                                     &TC_string,
                                     "count",
                                     &TC_long,
                                     "value",
                                     &TC_any,
                                     "flag",
                                     &TC_boolean,
                                     "small",
                                     &TC_short,
                                     "words",
                                     &TC_QRV_Types_StringList,
                                     nullptr};
const uko_typecode TC_Sample = {"Test::Sample", 1, tk_struct, 32, adr_v_Sample, 13, kSampleParams};
// The same type without a routine, which forces the codec to walk the members by kind. Comparing
// it with TC_Sample checks one path against the other.
const uko_typecode TC_SampleByKind = {"Test::Sample", 1, tk_struct, 32, nullptr, 13, kSampleParams};
// A sequence lists its element type and its bound, so its count is 2, again without the closing
// nullptr.
const void* const kSampleListParams[] = {&TC_Sample, &_any_bound_zero, nullptr};
const uko_typecode TC_SampleList = {
    "Test::_sequence_Sample_SampleList", 1, tk_sequence, 12, adr_v_dummy, 2, kSampleListParams};
const void* const kWordListsParams[] = {&TC_QRV_Types_StringList, &_any_bound_zero, nullptr};
const uko_typecode TC_WordLists = {
    "Test::_sequence_StringList_WordLists", 1, tk_sequence, 12, adr_v_dummy, 2, kWordListsParams};
// A kind that has neither a routine nor parameters. It is in the lookup table, so decoding finds
// the name and must then refuse the type itself.
const uko_typecode TC_Union = {"Test::Union", 1, tk_union, 8, nullptr, 0, nullptr};

// As the module glue writes it: start, one field routine per member, end.
int32_t adr_v_Sample(adr_buf* b, void* v) {
    // Serves both directions, as the buffer decides whether members are written or read. The
    // results of the single calls can be ignored because the first error stays in the buffer and
    // adr_end_struct returns it.
    auto* s = static_cast<Sample*>(v);
    adr_start_struct(b);
    adr_v_string(b, &s->name);
    adr_v_long(b, &s->count);
    adr_v_any(b, &s->value);
    marshal_item(b, &TC_boolean, &s->flag);
    marshal_item(b, &TC_short, &s->small);
    adr_v_tc_sequence(b, &s->words, &TC_QRV_Types_StringList);
    return adr_end_struct(b);
}

// An any carries only the name of its type, so any type used inside one must be listed here or in
// an included repository. TC_SampleByKind has the same name as TC_Sample and is left out, so
// "Test::Sample" resolves to the type with the routine. The empty name ends the list.
const uko_type_pair kTestLookup[] = {{"Test::Sample", &TC_Sample},
                                     {"Test::_sequence_Sample_SampleList", &TC_SampleList},
                                     {"Test::_sequence_StringList_WordLists", &TC_WordLists},
                                     {"Test::Union", &TC_Union},
                                     {"", nullptr}};
const uko_type_repository* const kTestIncludes[] = {&stypes_type_repository, nullptr};
const uko_type_repository kTestRepo = {kTestLookup, kTestIncludes};

class Encoding : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, since decoding an any needs the names
    // registered. The array is static and so outlives this call, and type_repository_null closes
    // it.
    static void SetUpTestSuite() {
        const uko_type_repository* const repos[] = {&kTestRepo, &type_repository_null};
        adr_type_init(repos);
    }
};

// Copies out what was written even when encoding failed, so only the returned code tells whether
// the bytes are complete. The const_cast is needed because marshal_item serves both directions;
// encoding only reads the value.
int32_t encode(TypeCode t, const void* v, Bytes& out) {
    adr_buf* b = adr_init_encode_buffer();
    int32_t e = marshal_item(b, t, const_cast<void*>(v));
    out.assign(b->bytes, b->bytes + b->count);
    adr_free_buf(b);
    return e;
}

// The target must have room for the host form of the type. After ADR_OK it may own heap memory, to
// be released with qrv_free_generic; after an error it is left empty and needs no freeing.
int32_t decode(TypeCode t, const Bytes& in, void* v) {
    adr_buf* b = adr_init_decode_buffer(in.data(), static_cast<uint32_t>(in.size()));
    int32_t e = marshal_item(b, t, v);
    adr_free_buf(b);
    return e;
}

// Helpers that build heap values (freed with qrv_free_generic).
QRV_Types_StringList words(std::initializer_list<const char*> ws) {
    // What is added is the pointer, hence the size of a char*, so the list takes over the
    // duplicated text and frees it along with its buffer.
    QRV_Types_StringList l{};
    for (const char* w : ws) {
        char* copy = mg_strdup(w);
        seq_add(&l, &copy, sizeof copy);
    }
    return l;
}
// Only stores the two pointers: the any borrows the value, which must outlive it.
any make_any(TypeCode t, void* v) { return any{t, v}; }

// The any is taken over as it is, without copying what it points to. The negative numbers show
// whether signs survive, and the empty word in the middle shows whether a length of 0 keeps its
// place.
Sample sample(const char* name, any value) {
    Sample s{};
    s.name = mg_strdup(name);
    s.count = -7;
    s.value = value;
    s.flag = 1;
    s.small = -300;
    s.words = words({"a", "", "bcd"});
    return s;
}

TEST_F(Encoding, ExactBytes) {
    struct Case {
        const char* name;
        TypeCode type;
        std::vector<uint8_t> value;  // host bytes of the value
        Bytes expected;
    };
    const char* abc = "abc";
    const char* none = nullptr;
    // The value of a string type is a char*, so the bytes handed to the encoder are those of the
    // pointer and not those of the text.
    auto ptr_bytes = [](const char* p) {
        std::vector<uint8_t> v(sizeof p);
        std::memcpy(v.data(), &p, sizeof p);
        return v;
    };
    // The host bytes are taken with memcpy, so the case holds on hosts of either byte order while
    // the expected encoding stays the same.
    int16_t minus2 = -2;
    std::vector<uint8_t> short_bytes(2);
    std::memcpy(short_bytes.data(), &minus2, 2);
    int32_t big = 0x01020304;
    std::vector<uint8_t> long_bytes(4);
    std::memcpy(long_bytes.data(), &big, 4);
    // A text is a length word, its octets and zeros up to a multiple of four: "abc" gives 3, three
    // octets and one zero. The length 0xFFFFFFFF stands for NULL, which keeps it apart from the
    // empty text with length 0. Small numbers each take a whole word.
    const Case cases[] = {
        {"text with padding", &TC_string, ptr_bytes(abc), {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"NULL text", &TC_string, ptr_bytes(none), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty text", &TC_string, ptr_bytes(""), {0, 0, 0, 0}},
        {"short sign-extended", &TC_short, short_bytes, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"long big-endian", &TC_long, long_bytes, {1, 2, 3, 4}},
        {"boolean as a word", &TC_boolean, {1}, {0, 0, 0, 1}},
        {"octet as a word", &TC_octet, {0xC8}, {0, 0, 0, 0xC8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(encode(c.type, c.value.data(), out), ADR_OK);
        EXPECT_EQ(out, c.expected);
    }

    int32_t five = 5;
    // An any is the name of its type as a text, followed by the value. "long" fills exactly one
    // word, so no padding comes between the name and the 5.
    any a{&TC_long, &five};
    Bytes out;
    EXPECT_EQ(encode(&TC_any, &a, out), ADR_OK);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 4, 'l', 'o', 'n', 'g', 0, 0, 0, 5}));
    // Without a type, the name is written as a NULL text and no value follows.
    any empty{};
    EXPECT_EQ(encode(&TC_any, &empty, out), ADR_OK);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Octets in a list are packed, unlike a single octet, which takes a word: five octets and
    // three zeros of padding follow the count.
    uint8_t octets[] = {9, 8, 7, 6, 5};
    QRV_Types_OctetList ol{5, 5, octets};
    EXPECT_EQ(encode(&TC_QRV_Types_OctetList, &ol, out), ADR_OK);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 0, 0}));
}

// Encode, decode, compare and encode again: equal values, equal bytes.
void round_trip(TypeCode t, void* value) {
    // Comparing values alone would miss an error made the same way in both directions of a copy,
    // so the decoded value is also encoded again and its bytes compared. Only the decoded copy is
    // freed here; the value passed in stays with the caller.
    Bytes first, second;
    ASSERT_EQ(encode(t, value, first), ADR_OK);
    // The fill pattern makes a member that decoding skipped show up as a wrong value instead of a
    // zero that happens to fit.
    std::vector<uint8_t> storage(uko_type_host_size(t) + 1, 0xAB);  // decoding clears it first
    ASSERT_EQ(decode(t, first, storage.data()), ADR_OK);
    Environment env{};
    // Equality is the result 1, and _major still being 0 shows that the comparison raised no
    // exception.
    EXPECT_EQ(_generic_equal(t, &env, value, storage.data()), 1);
    EXPECT_EQ(env._major, 0);
    ASSERT_EQ(encode(t, storage.data(), second), ADR_OK);
    EXPECT_EQ(first, second);
    qrv_free_generic(storage.data(), t);
}

TEST_F(Encoding, EveryKindRoundTrips) {
    // The lengths 0, 1, 4, 5 and 14 need 0, 3, 0, 3 and 2 octets of padding. The NULL at the end
    // must come back as NULL and not as an empty text.
    const char* texts[] = {"", "a", "abcd", "abcde", "with\ttab and \xE9", nullptr};
    for (const char* t : texts) {
        SCOPED_TRACE(t ? t : "(NULL)");
        char* text = const_cast<char*>(t);
        round_trip(&TC_string, &text);
        any a{&TC_string, &text};
        round_trip(&TC_any, &a);
    }

    uint8_t octets[] = {0, 255, 1};
    QRV_Types_OctetList ol{3, 3, octets};
    QRV_Types_StringList sl = words({"x", "", "yz"});
    QRV_Types_StringList none{};
    // The extremes show a lost sign or a cut-off word at once, for example INT16_MIN coming back
    // positive.
    int32_t lng = INT32_MIN;
    uint32_t ulng = UINT32_MAX;
    int16_t shrt = INT16_MIN;
    uint8_t yes = 1, no = 0, oct = 255;
    Object obj = 77;
    any nested{&TC_long, &lng};
    // Wrapping each value in an any also tests the lookup of its type name. The last entry has
    // neither type nor value and stands for the empty any.
    any primitives[] = {{&TC_long, &lng},
                        {&TC_ulong, &ulng},
                        {&TC_short, &shrt},
                        {&TC_boolean, &yes},
                        {&TC_boolean, &no},
                        {&TC_octet, &oct},
                        {&TC_Object, &obj},
                        {&TC_QRV_Types_OctetList, &ol},
                        {&TC_QRV_Types_StringList, &sl},
                        {&TC_QRV_Types_StringList, &none},
                        {&TC_any, &nested},
                        {nullptr, nullptr}};
    for (auto& a : primitives) {
        SCOPED_TRACE(a._type ? a._type->name : "NULL any");
        round_trip(&TC_any, &a);
    }

    // Nested sequences: a sequence of string sequences, one of them empty.
    QRV_Types_StringList lists[] = {words({"p", "q"}), {}, words({"r"})};
    uko_sequence ll{3, 3, lists};
    round_trip(&TC_WordLists, &ll);
    any all{&TC_WordLists, &ll};
    round_trip(&TC_any, &all);

    // Structs, in a sequence, and inside anys.
    Sample s[2] = {sample("first", make_any(&TC_QRV_Types_StringList, &sl)), sample("second", any{})};
    uko_sequence list{2, 2, s};
    round_trip(&TC_SampleList, &list);
    any in_any{&TC_Sample, &s[0]};
    round_trip(&TC_any, &in_any);

    // The lists own their texts and are released here, each exactly once.
    qrv_free_generic(&sl, &TC_QRV_Types_StringList);
    for (auto& l : lists) qrv_free_generic(&l, &TC_QRV_Types_StringList);
    for (auto& x : s) {
        // Cuts the link to the borrowed value, or qrv_free_generic would free the list a second
        // time through the sample.
        x.value = any{};
        qrv_free_generic(&x, &TC_Sample);
    }
}

TEST_F(Encoding, ExceptionRecordRoundTrips) {
    // A real record is obtained by throwing. release() takes it out of the exception object, which
    // is destroyed when the handler ends, so from then on the test owns the record and frees it at
    // the end.
    ExException* r = nullptr;
    try {
        vaThrow("Fanout2Catalog", 19, "Cannot read from file %1$s. %2$d %3$d\n", "/f", 4, -1);
    } catch (uko::Exception& e) {
        r = e.release();
    }
    // Also catches the case in which vaThrow returned without throwing.
    ASSERT_NE(r, nullptr);
    round_trip(&TC_SysAdminException_ExErrorMsg, r);
    // The message is a member of the record and goes through on its own as well, with its own type
    // code.
    round_trip(&TC_QRV_Types_XOpenMessage, &r->emsg);
    uko_exception_free(r);
}

TEST_F(Encoding, StructRoutineAndKindWalkGiveTheSameBytes) {
    int32_t n = 3;
    Sample s = sample("name", any{&TC_long, &n});
    Bytes by_routine, by_kind;
    ASSERT_EQ(encode(&TC_Sample, &s, by_routine), ADR_OK);
    ASSERT_EQ(encode(&TC_SampleByKind, &s, by_kind), ADR_OK);
    EXPECT_EQ(by_routine, by_kind);
    Sample back{};
    // The decoding is crossed over: bytes from the routine are read by the walk over the kinds,
    // and further down the other way round, so each path must understand the other.
    ASSERT_EQ(decode(&TC_SampleByKind, by_routine, &back), ADR_OK);
    EXPECT_EQ(_generic_equal(&TC_Sample, nullptr, &s, &back), 1);
    qrv_free_generic(&back, &TC_Sample);
    // The same variable can be used again because its contents were freed above and decoding
    // starts by clearing the target.
    ASSERT_EQ(decode(&TC_Sample, by_kind, &back), ADR_OK);
    EXPECT_EQ(_generic_equal(&TC_SampleByKind, nullptr, &s, &back), 1);
    qrv_free_generic(&back, &TC_Sample);
    // The value points at n on the stack, which must not reach the free function.
    s.value = any{};
    qrv_free_generic(&s, &TC_Sample);
}

// Writes the most significant octet first, whatever the host's byte order: word(5) is 0, 0, 0, 5.
Bytes word(uint32_t w) { return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)}; }
// Builds the encoding by hand, so the inputs do not depend on the encoder under test. The length
// counts the text without its padding: "a" becomes a word of 1, the letter and three zeros, eight
// octets in all.
Bytes text(const std::string& s) {
    Bytes b = word(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}
// Takes copies of its parts, so the result can be assigned to a variable that is itself one of
// them, as the nesting loops do.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool all_zero(const std::vector<uint8_t>& v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] != 0) return false;
    return true;
}

TEST_F(Encoding, HostileInputGivesItsOwnCode) {
    // Each "any" as a type name opens one more level, so this input needs more nesting than the
    // decoder allows. It must be refused with a code instead of using up the stack.
    Bytes depth_bomb;
    for (int i = 0; i < ADR_MAX_DEPTH + 10; ++i) depth_bomb = cat({depth_bomb, text("any")});
    depth_bomb = cat({depth_bomb, text("long"), word(1)});
    Bytes shallow;
    // The outermost any comes from the type passed to decode, so ADR_MAX_DEPTH - 2 names give
    // ADR_MAX_DEPTH - 1 nested anys around a long, which must still be accepted.
    for (int i = 0; i < ADR_MAX_DEPTH - 2; ++i) shallow = cat({shallow, text("any")});
    shallow = cat({shallow, text("long"), word(1)});

    struct Case {
        const char* name;
        TypeCode type;
        Bytes input;
        int32_t code;
    };
    // A length that cannot fit into what is left gives ADR_E_LENGTH before anything is read by it;
    // input that stops inside a fitting value gives ADR_E_TRUNCATED. With a count of 5, five
    // strings need at least 20 octets for their length words, but "a" and "b" supply only 16. With
    // a text of length 1 the letter is there and only its padding is missing.
    const Case cases[] = {
        {"valid", &TC_any, cat({text("long"), word(1)}), ADR_OK},
        {"nesting within the limit", &TC_any, shallow, ADR_OK},
        {"empty input", &TC_long, {}, ADR_E_TRUNCATED},
        {"half a word", &TC_long, {0, 0}, ADR_E_TRUNCATED},
        {"text longer than the input", &TC_string, cat({word(100), {'a', 'b', 'c', 'd'}}), ADR_E_LENGTH},
        {"text missing its padding", &TC_string, {0, 0, 0, 1, 'a'}, ADR_E_TRUNCATED},
        {"non-zero padding", &TC_string, {0, 0, 0, 3, 'a', 'b', 'c', 1}, ADR_E_PADDING},
        {"NUL inside a text", &TC_string, {0, 0, 0, 3, 'a', 0, 'c', 0}, ADR_E_RANGE},
        {"huge sequence count", &TC_QRV_Types_StringList, cat({word(0xFFFFFFF0u), text("a")}), ADR_E_LENGTH},
        {"count larger than its elements", &TC_QRV_Types_StringList, cat({word(5), text("a"), text("b")}),
         ADR_E_LENGTH},
        {"octet count beyond input", &TC_QRV_Types_OctetList, cat({word(9), word(0)}), ADR_E_LENGTH},
        {"bad boolean", &TC_any, cat({text("boolean"), word(2)}), ADR_E_BAD_BOOLEAN},
        {"short out of range", &TC_short, word(70000), ADR_E_RANGE},
        {"octet out of range", &TC_octet, word(256), ADR_E_RANGE},
        {"unknown type name", &TC_any, cat({text("No::Such"), word(1)}), ADR_E_UNKNOWN_TYPE},
        // The name is looked up where it lies in the input: it must match a
        // whole name, not a prefix of one or a name that is its prefix.
        {"type name shorter than a known one", &TC_any, cat({text("lon"), word(1)}), ADR_E_UNKNOWN_TYPE},
        {"type name longer than a known one", &TC_any, cat({text("longer"), word(1)}), ADR_E_UNKNOWN_TYPE},
        {"NUL inside a type name", &TC_any, cat({Bytes{0, 0, 0, 5, 'l', 'o', 'n', 'g', 0, 0, 0, 0}, word(1)}),
         ADR_E_RANGE},
        {"type that cannot be walked", &TC_any, cat({text("Test::Union"), word(1)}), ADR_E_BAD_TYPECODE},
        {"trailing bytes", &TC_long, cat({word(1), word(2)}), ADR_E_TRAILING},
        {"depth bomb", &TC_any, depth_bomb, ADR_E_DEPTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a pattern, so the zeros checked after a failure must have been written by
        // the decoder and were not there from the start.
        std::vector<uint8_t> storage(uko_type_host_size(c.type), 0x5A);
        EXPECT_EQ(decode(c.type, c.input, storage.data()), c.code);
        if (c.code != ADR_OK) {
            EXPECT_TRUE(all_zero(storage, storage.size()));
        } else {
            // Only a successful decode leaves anything to free; a failed one has already released
            // its parts.
            qrv_free_generic(storage.data(), c.type);
        }
    }
}

// The field routines called on their own (outside a struct) own what they
// decode, as marshal_item does: a failure leaves the value empty.
TEST_F(Encoding, FieldRoutineOnItsOwnLeavesNothingOnFailure) {
    // The count of 2 fits, since eight octets follow and two length words need just eight. The
    // first text is therefore decoded and allocated before the second turns out to be missing, and
    // the failure has something to clean up.
    const Bytes list_in_any = cat({text("QRV_Types::StringList"), word(2), text("kept")});
    const Bytes short_list = cat({word(2), text("kept")});
    {
        adr_buf* b = adr_init_decode_buffer(list_in_any.data(), static_cast<uint32_t>(list_in_any.size()));
        any a{};
        EXPECT_EQ(adr_v_any(b, &a), ADR_E_TRUNCATED);
        // Type and value must both be cleared: a type left without its value would look like a
        // filled any to later code.
        EXPECT_EQ(a._type, nullptr);
        EXPECT_EQ(a._value, nullptr);
        adr_free_buf(b);
    }
    {
        adr_buf* b = adr_init_decode_buffer(short_list.data(), static_cast<uint32_t>(short_list.size()));
        QRV_Types_StringList l{};
        EXPECT_EQ(adr_v_tc_sequence(b, &l, &TC_QRV_Types_StringList), ADR_E_TRUNCATED);
        // Buffer and length have to be reset together, as a length without a buffer would send a
        // later walk through a NULL pointer.
        EXPECT_EQ(l._buffer, nullptr);
        EXPECT_EQ(l._length, 0u);
        adr_free_buf(b);
    }
}

TEST_F(Encoding, TruncatedAtEveryOffsetFailsCleanly) {
    int32_t n = 42;
    QRV_Types_StringList sl = words({"inner", "list"});
    Sample s[2] = {sample("one", any{&TC_long, &n}), sample("two", any{&TC_QRV_Types_StringList, &sl})};
    uko_sequence list{2, 2, s};
    Bytes full;
    ASSERT_EQ(encode(&TC_SampleList, &list, full), ADR_OK);
    // Tries each shorter prefix, from no bytes up to one byte less than the whole, so the cuts
    // fall inside words, texts, padding and type names and between members. No prefix may pass as
    // a complete value.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bytes prefix(full.begin(), full.begin() + static_cast<long>(cut));
        uko_sequence back{};
        int32_t e = decode(&TC_SampleList, prefix, &back);
        // Which of the two codes comes depends on the place of the cut: inside a word or padding
        // the input just ends, while after a length or count the announced size no longer fits.
        EXPECT_TRUE(e == ADR_E_TRUNCATED || e == ADR_E_LENGTH) << e;
        EXPECT_EQ(back._buffer, nullptr);
        EXPECT_EQ(back._length, 0u);
    }
    // Both samples hold borrowed values, one on the stack and one shared with sl, so these are
    // emptied before the samples are freed.
    for (auto& x : s) {
        x.value = any{};
        qrv_free_generic(&x, &TC_Sample);
    }
    qrv_free_generic(&sl, &TC_QRV_Types_StringList);
}

TEST_F(Encoding, EncodingRefusesWhatItCannotWrite) {
    Bytes out;
    // A type without a value has nothing to write after the name; writing the name alone would
    // give bytes that cannot be decoded.
    any no_value{&TC_long, nullptr};
    EXPECT_EQ(encode(&TC_any, &no_value, out), ADR_E_NULL);
    int32_t x = 0;
    any value_without_type{nullptr, &x};
    EXPECT_EQ(encode(&TC_any, &value_without_type, out), ADR_E_NULL);
    // Two elements are claimed without a buffer. This has to be refused before the elements are
    // visited.
    QRV_Types_StringList broken{2, 2, nullptr};
    EXPECT_EQ(encode(&TC_QRV_Types_StringList, &broken, out), ADR_E_NULL);
    any un{&TC_Union, &x};
    EXPECT_EQ(encode(&TC_any, &un, out), ADR_E_BAD_TYPECODE);

    // The first error sticks: later calls fail with it and write nothing.
    adr_buf* b = adr_init_encode_buffer();
    // The sequence type codes above carry this routine as their own, yet they encode well through
    // marshal_item, which handles sequences by kind. Called directly, it only reports that the
    // type cannot be handled.
    EXPECT_EQ(adr_v_dummy(b, &x), ADR_E_BAD_TYPECODE);
    // The long on its own would be fine; it fails because the buffer already holds an error.
    // Callers can therefore make a series of calls and check only the last result.
    EXPECT_EQ(adr_v_long(b, &x), ADR_E_BAD_TYPECODE);
    EXPECT_EQ(b->count, 0u);
    adr_free_buf(b);
    EXPECT_EQ(marshal_item(nullptr, &TC_long, &x), ADR_E_NULL);
    // Creating the buffer succeeds even with NULL bytes and a size of 4; the error appears with
    // the first item that is read.
    adr_buf* d = adr_init_decode_buffer(nullptr, 4);
    EXPECT_EQ(marshal_item(d, &TC_long, &x), ADR_E_NULL);
    adr_free_buf(d);
}

TEST(HostLayout, ComputedFromKindsNotTheStoredSize) {
    // The host form of a derived exception: the base record comes first and the added member after
    // it, so the computed size must include the padding the compiler puts around both.
    struct Deferred {
        ExException base;
        int32_t defer_time;
    };
    // The type's lineage: one name, on two lines.
    constexpr char kLineage[] =
        "Exception:UserException:SysAdminException::ExException:ExErrorMsg:QRV_Fanout2::"
        "ExFanOutException:QRV_Fanout2::ExDistributionDeferred";
    // The name and eight members make 1 + 8 * 2 = 17 entries, the count in the type code below.
    // The lineage comes after them and is not counted, so a walk over the members must stop by the
    // count and not at the nullptr.
    const void* const params[] = {"QRV_Fanout2::ExDistributionDeferred",
                                  "type_name",
                                  &TC_string,
                                  "catalog",
                                  &TC_string,
                                  "key",
                                  &TC_long,
                                  "default_msg",
                                  &TC_string,
                                  "time_stamp",
                                  &TC_long,
                                  "msg_context",
                                  &TC__sequence_any_MsgContext,
                                  "emsg",
                                  &TC_QRV_Types_XOpenMessage,
                                  "defer_time",
                                  &TC_long,
                                  kLineage,
                                  nullptr};
    // The stored 48 is not what the host size is taken from: the check below compares with sizeof,
    // which depends on the width of pointers on the host.
    const uko_typecode deferred = {"QRV_Fanout2::ExDistributionDeferred", 1, tk_struct, 48, nullptr, 17, params};
    EXPECT_EQ(uko_type_host_size(&deferred), sizeof(Deferred));
    EXPECT_EQ(uko_type_host_size(&TC_SysAdminException_ExErrorMsg), sizeof(ExException));
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Types_MessageEntry), sizeof(QRV_Types_MessageEntry));
    // Sample has small members next to pointers, so this fails if the padding between members or
    // at the end is computed wrongly.
    EXPECT_EQ(uko_type_host_size(&TC_Sample), sizeof(Sample));
    EXPECT_EQ(uko_type_host_align(&TC_Sample), alignof(Sample));
    EXPECT_EQ(uko_type_host_size(&TC_any), sizeof(any));
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Types_OctetList), sizeof(QRV_Types_OctetList));
    // Two octets in memory, although a short takes a whole word of four when encoded.
    EXPECT_EQ(uko_type_host_size(&TC_short), 2u);
    // The size 0 marks a type with no known layout, so code that reserves storage by this size
    // must not take it for a real one.
    EXPECT_EQ(uko_type_host_size(&TC_Union), 0u);
}

}  // namespace

namespace {

// Damaged bytes: every decode either fails and leaves the target zeroed, or
// succeeds and, the encoding being canonical, encodes back to the same bytes.
TEST_F(Encoding, MutatedInputNeverDecodesToSomethingElse) {
    int32_t n = 42;
    uint8_t yes = 1;
    Sample s[2] = {sample("one", any{&TC_long, &n}), sample("two", any{&TC_boolean, &yes})};
    uko_sequence list{2, 2, s};
    Bytes valid;
    ASSERT_EQ(encode(&TC_SampleList, &list, valid), ADR_OK);
    // A fixed seed gives the same 3000 inputs on each run, so a round number from a failure can be
    // reproduced.
    uint32_t seed = 12345;
    // A linear congruential generator whose low bits repeat after short periods, so the lowest
    // eight are dropped. The comma operator steps the seed first and then yields the shifted
    // value.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes input = valid;
        // Changes one to three octets. A place may be picked twice or get the value it already
        // had, so some inputs can equal the valid one.
        for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) input[next() % input.size()] = uint8_t(next());
        uko_sequence back{};
        int32_t e = decode(&TC_SampleList, input, &back);
        if (e != ADR_OK) {
            // Damage may be found after several elements have been built, so an empty sequence
            // here shows that the partial result was given up as a whole.
            ASSERT_EQ(back._buffer, nullptr);
            ASSERT_EQ(back._length, 0u);
            continue;
        }
        ++decoded;
        Bytes again;
        ASSERT_EQ(encode(&TC_SampleList, &back, again), ADR_OK);
        // Compared with the damaged input and not with the valid bytes: a change inside a text is
        // a legitimate other value. A decoder that let through non-zero padding or a boolean of 2
        // would fail here, as encoding writes back zeros and 0 or 1.
        ASSERT_EQ(again, input) << "round " << round;
        qrv_free_generic(&back, &TC_SampleList);
    }
    EXPECT_GT(decoded, 0);  // some mutations only change text bytes
    // The values of both samples are on the stack and must be taken out before the samples are
    // freed.
    for (auto& x : s) {
        x.value = any{};
        qrv_free_generic(&x, &TC_Sample);
    }
}

}  // namespace
