// Base64 codec: the building blocks, the whole-buffer operations, a
// comparison with coreutils base64 over random inputs, damaged input and
// allocation failures.
#include <fanout2/base64.h>
#include <fanout2/pal_memory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pal/alloc_fault.hpp"
#include "temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A character's position is its 6-bit value, which the table test below relies on. The array has
// 65 elements with the terminator, so a comparison over sizeof covers the NUL too.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Copying by range keeps embedded NULs, which the "\xff\xfe\0" case needs.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encode's result as a string; checks the buffer's NUL terminator on the way.
std::string encode(const Bytes& in) {
    // Both outputs start with values Encode could not sensibly leave: a non-null pointer and a
    // length of 99. If it returned without setting them, the null check would not be taken and the
    // reads below would go to address 1.
    char* text = reinterpret_cast<char*>(1);
    std::uint32_t length = 99;
    Encode(in.data(), static_cast<std::uint32_t>(in.size()), &text, &length);
    // Null is the expected result for empty input, but only together with a zero length.
    if (text == nullptr) {
        EXPECT_EQ(length, 0u);
        return {};
    }
    EXPECT_EQ(text[length], '\0');
    std::string out(text, length);
    PalMemoryFree(text);
    return out;
}

Bytes decode(const std::string& text) {
    // Preset like the outputs in encode, so that a Decode that leaves them alone shows up.
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(1);
    std::uint32_t length = 99;
    const PalError e = Decode(text.data(), static_cast<std::uint32_t>(text.size()), &data, &length);
    EXPECT_EQ(e.code, PAL_SUCCESS);
    if (data == nullptr) {
        EXPECT_EQ(length, 0u);
        return {};
    }
    Bytes out(data, data + length);
    PalMemoryFree(data);
    return out;
}

// The record of a zero fill that had nothing to fill (PalMemorySet's).
void expect_fill_refused(PalError e) {
    // Clear, AllocDecode and AllocEncode hand back this record when there is no buffer to fill. A
    // failed allocation therefore looks the same as a null argument and is not reported as lack of
    // memory.
    EXPECT_EQ(e.code, PAL_INVALID_ARGUMENT);
    EXPECT_EQ(e.nativeError, 0);
    EXPECT_EQ(e.location, 1);
}

TEST(Base64Tables, AlphabetDecodeTableAndSkippedCharacters) {
    EXPECT_EQ(std::memcmp(Base64Digits, kAlphabet, sizeof kAlphabet), 0);
    EXPECT_EQ(init().code, PAL_SUCCESS);
    for (int b = 0; b < 256; ++b) {
        // The table repeats after 128 entries, so byte 0xC1 (193) is expected to decode like 'A'
        // (65), to 0. Zero is kept away from strchr, which would find the terminator and give 64
        // instead of 254.
        const char* digit = b % 128 != 0 ? std::strchr(kAlphabet, b % 128) : nullptr;
        int expected = 254;
        if (digit != nullptr) expected = static_cast<int>(digit - kAlphabet);
        // '=' is not in the alphabet, so this replaces the 254 of an ordinary foreign byte. The
        // decoder needs the two apart: 255 shortens a group, 254 does not.
        if (b % 128 == '=') expected = 255;
        EXPECT_EQ(m_DecodeTable[b], expected) << "byte " << b;
        // Unlike the table, this test does not fold the high half: 0x8A is not skipped although
        // 0x0A is.
        EXPECT_EQ(IsBadMimeChar(b), (b >= 7 && b <= 13) || b == 32 ? 1 : 0) << "byte " << b;
    }
    EXPECT_EQ(IsBadMimeChar(0x100 + '\n'), 1);  // only the low 8 bits count
    EXPECT_EQ(IsBadMimeChar(0x100 + 'A'), 0);
}

TEST(Base64Groups, RawSplitAndJoinAreInverse) {
    std::uint8_t values[4];
    const std::uint8_t man[3] = {'M', 'a', 'n'};
    // "Man" is 4D 61 6E, or 010011 010110 000101 101110 in groups of six bits, hence 19, 22, 5 and
    // 46.
    EncodeRaw(values, man);
    EXPECT_EQ(values[0], 19);
    EXPECT_EQ(values[1], 22);
    EXPECT_EQ(values[2], 5);
    EXPECT_EQ(values[3], 46);
    // The step is 4096 + 3, so the low byte changes every time and all three bytes vary, while
    // only 4094 of the 2^24 groups are tried.
    for (std::uint32_t v = 0; v < (1u << 24); v += 4099) {
        const std::uint8_t in[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v)};
        std::uint8_t out[3];
        EncodeRaw(values, in);
        for (std::uint8_t x : values) ASSERT_LT(x, 64);
        DecodeRaw(out, values);
        ASSERT_EQ(std::memcmp(in, out, 3), 0) << v;
    }
}

TEST(Base64Groups, EncodeToBufferPadsShortGroupsAndIgnoresBytesBeyondCount) {
    struct Case {
        std::uint8_t count;
        const char* expected;
    } cases[] = {{1, "TQ=="}, {2, "TWE="}, {3, "TWFu"}};
    for (const Case& c : cases) {
        // The fourth byte is never part of an encoded group, so 'x' must not show in any result.
        Base64Group g{{'M', 'a', 'n', 'x'}, c.count};
        // With two bytes, 'a' leaves the bits 0001 for the third character, giving 000100, 'E'. If
        // the 0xFF leaked in, it would be 000111, 'H'.
        if (c.count < 3) g.data[2] = 0xFF;  // beyond count: counts as 0
        // Four characters are written per group; the fifth element stays zero and ends the string
        // for EXPECT_STREQ.
        char out[5] = {};
        EncodeToBuffer(g, out);
        EXPECT_STREQ(out, c.expected);
    }
    EncodeToBuffer(Base64Group{{1, 2, 3, 0}, 3}, nullptr);  // writes nothing, no crash
}

TEST(Base64Groups, DecodeToBufferCountsBytesOtherThanFF) {
    std::uint8_t out[3];
    EXPECT_EQ(DecodeToBuffer(Base64Group{{19, 22, 5, 46}, 4}, out), 3);
    EXPECT_EQ(std::memcmp(out, "Man", 3), 0);
    // Four times 63 gives FF FF FF, and no byte is counted. The return value is thus not a data
    // length when the data itself may hold FF, which is why decode_by_groups works out its own.
    EXPECT_EQ(DecodeToBuffer(Base64Group{{63, 63, 63, 63}, 4}, out), 0);
    EXPECT_EQ(DecodeToBuffer(Base64Group{{63, 63, 0, 0}, 4}, out), 2);  // FF F0 00
    EXPECT_EQ(DecodeToBuffer(Base64Group{{0, 0, 0, 0}, 4}, nullptr), 0);
}

TEST(Base64Groups, ClearZeroesTheGroup) {
    Base64Group g{{1, 2, 3, 4}, 4};
    EXPECT_EQ(Clear(&g).code, PAL_SUCCESS);
    EXPECT_EQ(g.count, 0);
    for (std::uint8_t b : g.data) EXPECT_EQ(b, 0);
    expect_fill_refused(Clear(nullptr));
}

TEST(Base64Buffers, SizingRuleKeepsLargeEnoughBuffersAndClearsThem) {
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t length = 7;
    // Nothing needed and no buffer: nothing to clear.
    expect_fill_refused(AllocDecode(&buffer, &capacity, &length, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);

    // The steps share one buffer and must stay in this order, since each starts from the capacity
    // the last one left. A buffer is kept while needed <= capacity, so 4096 fits in 4096 and 100
    // does not shrink 8192. Otherwise the new capacity is the next multiple of 4096 above needed:
    // 4097 gives 8192 and 8193 gives 12288.
    struct Step {
        std::uint32_t needed;
        std::uint32_t capacity;
        bool same_buffer;
    } steps[] = {{1, 4096, false},    {4095, 4096, true}, {4096, 4096, true},
                 {4097, 8192, false}, {100, 8192, true},  {8193, 12288, false}};
    for (const Step& s : steps) {
        const std::uint8_t* before = buffer;
        // Dirties the whole capacity, so the zero check below proves that a kept buffer is cleared
        // to its end and not just over the bytes needed.
        if (buffer != nullptr) std::memset(buffer, 0xAB, capacity);
        length = 5;
        ASSERT_EQ(AllocDecode(&buffer, &capacity, &length, s.needed).code, PAL_SUCCESS) << s.needed;
        EXPECT_EQ(capacity, s.capacity) << s.needed;
        EXPECT_EQ(length, 0u);
        // Nothing is asked of the address after a replacement, because an allocator may hand a
        // freed address out again.
        if (s.same_buffer) {
            EXPECT_EQ(buffer, before) << s.needed;
        }
        for (std::uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], 0) << i;
    }
    PalMemoryFree(buffer);

    char* text = nullptr;
    // Capacity describes the buffer it is passed with. The 12288 left from above would claim room
    // that the null text does not have.
    capacity = 0;
    // A new buffer always gets strictly more than needed.
    EXPECT_EQ(AllocEncode(&text, &capacity, &length, 4096).code, PAL_SUCCESS);
    EXPECT_EQ(capacity, 8192u);
    PalMemoryFree(text);
    expect_fill_refused(AllocEncode(nullptr, &capacity, &length, 10));
    expect_fill_refused(AllocDecode(&buffer, nullptr, &length, 10));
}

TEST(Base64Buffers, FailedAllocationLeavesNoBufferAndIsRetried) {
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
    {
        // The fault covers only this block, so the second AllocDecode below can succeed.
        fanout2::pal::AllocationFault fault(1);
        expect_fill_refused(AllocDecode(&buffer, &capacity, &length, 10));
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(buffer, nullptr);
    // Capacity must stay 0 along with the null pointer. A recorded 4096 would make the retry for
    // 10 bytes look as if it already had room.
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(AllocDecode(&buffer, &capacity, &length, 10).code, PAL_SUCCESS);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, 4096u);
    PalMemoryFree(buffer);
}

TEST(Base64, KnownTextsBothWays) {
    struct Case {
        std::string data;
        const char* text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"a\nb", "YQpi"},
                 {std::string("\xff\xfe\0", 3), "//4A"}};
    // The newline in "a\nb" is data and survives; only newlines in the encoded text are skipped.
    // The last case shows that a data byte of FF is kept, although DecodeToBuffer would not count
    // it.
    for (const Case& c : cases) {
        EXPECT_EQ(encode(bytes_of(c.data)), c.text) << c.text;
        EXPECT_EQ(decode(c.text), bytes_of(c.data)) << c.text;
    }
}

// Padding adds nothing to the decoded length; an unpadded tail of r
// characters gives r - 1 bytes.
TEST(Base64, DecodedLengthIsTheTrueDataLength) {
    // "YWJjZGU" is one whole group, three bytes, plus a tail of three characters, two bytes. In
    // "YQ==YWI=" the padding ends only its own group and decoding goes on with the next.
    struct Case {
        const char* text;
        std::string data;
    } cases[] =
        {
            {"YQ==", "a"},        {"YWI=", "ab"}, {"YWJj", "abc"},     {"YQ", "a"},
            {"YWI", "ab"},        {"Y", ""},      {"YWJjZA", "abcd"},  {"YWJjZGU", "abcde"},
            {"YWJjZA==", "abcd"}, {"YQ=", "a"},   {"YQ==YWI=", "aab"},  // concatenated padded texts
        };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), bytes_of(c.data)) << c.text;
}

TEST(Base64, LineBreaksAndBlanksAreSkippedWhenDecoding) {
    const Bytes data = bytes_of("The quick brown fox jumps over the lazy dog, twice over.");
    const std::string text = encode(data);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string broken;
    const char* noise[] = {"\r\n", " ", "\t", "\n", "\v\f", "\a\b"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        broken += text[i];
        // A break after every fifth character drifts against the groups of four, so it falls at
        // each position within a group. The indices 4, 9, 14, 19, 24 and 29 pick all six noise
        // strings in turn.
        if (i % 5 == 4) broken += noise[i % 6];
    }
    EXPECT_EQ(decode(broken), data);
    EXPECT_EQ(decode(" \r\n\t"), Bytes{});  // nothing but blanks: no data
}

TEST(Base64, EmptyMissingAndNullArgumentsWriteNothing) {
    char* text = reinterpret_cast<char*>(1);
    std::uint32_t length = 5;
    Encode(reinterpret_cast<const std::uint8_t*>("x"), 0, &text, &length);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0u);
    length = 5;
    // A null input counts as empty even with a nonzero size.
    Encode(nullptr, 4, &text, &length);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0u);
    Encode(reinterpret_cast<const std::uint8_t*>("x"), 1, nullptr, &length);
    // Text is still null from the calls above, so this shows that no buffer is handed out when its
    // length could not be reported.
    Encode(reinterpret_cast<const std::uint8_t*>("x"), 1, &text, nullptr);
    EXPECT_EQ(text, nullptr);

    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(1);
    length = 5;
    // Decode reports success for empty and missing arguments alike, so a caller has to look at the
    // pointer and the length, not the code.
    EXPECT_EQ(Decode("", 0, &data, &length).code, PAL_SUCCESS);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    length = 5;
    EXPECT_EQ(Decode(nullptr, 4, &data, &length).code, PAL_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Decode("YQ==", 4, nullptr, &length).code, PAL_SUCCESS);
    EXPECT_EQ(Decode("YQ==", 4, &data, nullptr).code, PAL_SUCCESS);
    EXPECT_EQ(data, nullptr);
}

TEST(Base64, AllocationFailureGivesNoBuffer) {
    const Bytes data = bytes_of("abcdef");
    {
        fanout2::pal::AllocationFault fault(1);
        char* text = reinterpret_cast<char*>(1);
        std::uint32_t length = 5;
        Encode(data.data(), 6, &text, &length);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(length, 0u);
    }
    {
        fanout2::pal::AllocationFault fault(1);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(1);
        std::uint32_t length = 5;
        // The code is PAL_SUCCESS even here. For text that is not empty, the null buffer is what
        // tells a failed allocation from a text that decodes to nothing.
        EXPECT_EQ(Decode("YWJjZGVm", 8, &out, &length).code, PAL_SUCCESS);
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

// Damaged or hostile text is decoded without reading or writing out of
// bounds (the sanitizer build checks the accesses); no more bytes come out
// than three for each four characters kept.
TEST(Base64, DamagedInputStaysInBounds) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t n = rng() % 64;
        std::vector<char> text(n);  // exactly sized: no terminator to lean on
        // Even rounds draw from all byte values. Odd rounds draw from five characters, so that
        // padding, skipped and foreign bytes meet often within one group.
        for (char& c : text) c = round % 2 == 0 ? static_cast<char>(rng() % 256) : "A=\n*/"[rng() % 5];
        std::size_t kept = 0;
        for (char c : text) kept += IsBadMimeChar(static_cast<unsigned char>(c)) == 0 ? 1u : 0u;
        std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        ASSERT_EQ(Decode(text.data(), static_cast<std::uint32_t>(n), &data, &length).code, PAL_SUCCESS);
        // The characters kept are rounded up to whole groups: 5 kept allow at most 6 bytes.
        EXPECT_LE(length, (kept + 3) / 4 * 3);
        // Text that is all blanks still gets a buffer, with length 0; only empty text gives null.
        if (n > 0) {
            ASSERT_NE(data, nullptr);
        }
        PalMemoryFree(data);
    }
    // Bytes outside the alphabet are not rejected: they decode as garbage bits.
    EXPECT_EQ(decode("*").size(), 0u);
    EXPECT_EQ(decode("Y*==").size(), 1u);
    EXPECT_EQ(decode("YWJj*A==").size(), 4u);
}

// The decoding rules applied one group at a time with the exported building
// blocks; Decode must give the same bytes for any mixture of characters,
// padding, skipped bytes and bytes outside the alphabet, wherever they fall
// relative to whole groups.
Bytes decode_by_groups(const std::string& text) {
    Bytes out;
    Base64Group group{};
    auto flush = [&] {
        // The number of characters that carry data; the group yields one byte fewer. For "YQ=="
        // the third value is 255, so chars becomes 2 and one byte comes out, whatever the fourth
        // value is.
        unsigned chars = group.count;
        if (chars >= 3 && group.data[2] == 255) chars = 2;
        else if (chars == 4 && group.data[3] == 255) chars = 3;
        // In a full group, padding in the first two places is not cleared and goes into the bits
        // as it is. In a short tail, padding is cleared in every place.
        for (unsigned i = group.count == 4 ? 2 : 0; i < group.count; ++i)
            if (group.data[i] == 255) group.data[i] = 0;
        std::uint8_t bytes[3];
        (void)DecodeToBuffer(group, bytes);
        // Flush runs only with at least one character in the group; with none, the unsigned chars
        // - 1 would wrap around.
        out.insert(out.end(), bytes, bytes + chars - 1);
        // Zeroes the values as well as the count, so a short tail is not filled up with bits of
        // the group before it.
        group = Base64Group{};
    };
    for (const char c : text) {
        // Plain char may be signed, and a negative value would index in front of the table.
        const auto b = static_cast<std::uint8_t>(c);
        if (IsBadMimeChar(b) != 0) continue;
        group.data[group.count++] = m_DecodeTable[b];
        // The group holds four values, so it has to be emptied before the next one is stored.
        if (group.count == 4) flush();
    }
    if (group.count > 0) flush();
    return out;
}

TEST(Base64, DecodeAgreesWithTheGroupRulesOnMixedText) {
    std::mt19937 rng(1312);
    // The NUL is appended as its own string because it would end a literal. By the decode table,
    // C1 reads as 'A' and BD as '='.
    const std::string pool = std::string("QUJDabc019+/") + "=\n\r *\xC1\xBD" + std::string(1, '\0');
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 48, 'A');
        // Mostly alphabet characters, so that whole plain groups alternate
        // with the other kinds at every position.
        for (char& c : text)
            if (rng() % 4 == 0) c = pool[rng() % pool.size()];
            else c = kAlphabet[rng() % 64];
        ASSERT_EQ(decode(text), decode_by_groups(text)) << testing::PrintToString(text);
    }
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    // A command that exits with an error fails the test here, even if its output happens to match.
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

void write_file(const std::string& path, const std::string& content) {
    // The stream is closed when the function returns, so the command run next sees the complete
    // file.
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Compared with an independent implementation (coreutils base64) over
// random inputs of many lengths, in both directions, including coreutils'
// line-wrapped output.
TEST(Base64, AgreesWithCoreutilsOverRandomInputs) {
    fanout2_test::TempDir dir;
    const std::string raw = dir.file("raw");
    const std::string txt = dir.file("txt");
    std::mt19937 rng(4242);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    // 57 bytes fill one 76-character line of coreutils output, so 56 to 58 surround a line break.
    // 3072 bytes encode to exactly 4096 characters, the step in which buffers grow.
    for (std::size_t n :
         std::initializer_list<std::size_t>{56, 57, 58, 100, 255, 256, 1000, 3071, 3072, 3073, 4095, 4096, 4097, 65537})
        lengths.push_back(n);
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 20000);

    for (std::size_t n : lengths) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const std::string data_str(data.begin(), data.end());
        write_file(raw, data_str);

        const std::string ours = encode(data);
        // -w0 turns off wrapping and the final newline, so the outputs can be compared directly.
        EXPECT_EQ(ours, run("base64 -w0 " + raw)) << "length " << n;
        write_file(txt, ours);
        EXPECT_EQ(run("base64 -d " + txt), data_str) << "length " << n;
        EXPECT_EQ(decode(run("base64 " + raw)), data) << "wrapped, length " << n;
    }
}

}  // namespace
