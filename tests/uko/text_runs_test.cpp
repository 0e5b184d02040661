// Texts and type names of every short length: the encoder copies, pads,
// checks and compares short runs inline, a word or two at a time, so each
// length and each byte position is its own case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uko/adr.h>
#include <uko/generic.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes word(uint32_t w) { return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)}; }

// The counted run of `s`: length word, bytes, zero padding.
Bytes run(const std::string& s) {
    Bytes b = word(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

int32_t decode(TypeCode t, const Bytes& in, void* v) {
    adr_buf* b = adr_init_decode_buffer(in.data(), static_cast<uint32_t>(in.size()));
    int32_t e = marshal_item(b, t, v);
    adr_free_buf(b);
    return e;
}

std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(TextRuns, EveryLengthEncodesDecodesAndIsChecked) {
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string s = text_of(n);
        const Bytes expected = run(s);

        // Written after other bytes, so that the run does not start at the
        // beginning of the buffer.
        adr_buf* out = adr_init_encode_buffer();
        int32_t one = 1;
        const char* text = s.c_str();
        ASSERT_EQ(marshal_item(out, &TC_long, &one), ADR_OK);
        ASSERT_EQ(marshal_item(out, &TC_string, &text), ADR_OK);
        EXPECT_EQ(Bytes(out->bytes + 4, out->bytes + out->count), expected);
        adr_free_buf(out);

        char* back = nullptr;
        ASSERT_EQ(decode(&TC_string, expected, &back), ADR_OK);
        EXPECT_EQ(std::string(back), s);
        qrv_free_generic(&back, &TC_string);

        for (std::size_t at = 0; at < n; ++at) {
            Bytes with_nul = expected;
            with_nul[4 + at] = 0;
            char* v = nullptr;
            EXPECT_EQ(decode(&TC_string, with_nul, &v), ADR_E_RANGE) << "NUL at " << at;
            EXPECT_EQ(v, nullptr);
        }
        for (std::size_t at = 4 + n; at < expected.size(); ++at) {
            Bytes bad_pad = expected;
            bad_pad[at] = 'x';
            char* v = nullptr;
            EXPECT_EQ(decode(&TC_string, bad_pad, &v), ADR_E_PADDING) << "padding byte " << at;
        }
    }
}

// A known name is remembered once found; a name one byte off it, or one
// byte longer or shorter, is still no type.
TEST(TextRuns, TypeNameMustMatchWhole) {
    const char* names[] = {
        "long", "string", "boolean", "unsigned long", "QRV_Types::OctetList", "_sequence_any_MsgContext"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string known = name;
        const TypeCode type = uko_type_lookup(name);
        ASSERT_NE(type, nullptr);
        // A value the kind's decoder accepts: a word 0 (an empty sequence,
        // the empty text, false, zero).
        auto any_of = [](const std::string& n) {
            Bytes b = run(n);
            const Bytes zero = word(0);
            b.insert(b.end(), zero.begin(), zero.end());
            return b;
        };
        any a{};
        ASSERT_EQ(decode(&TC_any, any_of(known), &a), ADR_OK);
        EXPECT_EQ(a._type, type);
        qrv_free_generic(&a, &TC_any);

        std::vector<std::string> others = {known.substr(1), known.substr(0, known.size() - 1), known + "x"};
        for (std::size_t at = 0; at < known.size(); ++at) {
            std::string changed = known;
            changed[at] = changed[at] == 'Z' ? 'Y' : 'Z';
            others.push_back(changed);
        }
        for (const std::string& other : others) {
            any b{};
            EXPECT_EQ(decode(&TC_any, any_of(other), &b), ADR_E_UNKNOWN_TYPE) << other;
            EXPECT_EQ(b._type, nullptr);
        }
    }
}

}  // namespace
