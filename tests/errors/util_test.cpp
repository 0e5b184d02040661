// Int64Length, time_to_string, the sequence helpers and uko_generic_equal.
#include <gtest/gtest.h>

#include <fanout2/util.h>
#include <uko/except.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sends unique_ptr destruction through int64_length_delete, so a record goes back through its own
// release function even when a failed assertion leaves the test early.
struct LengthDeleter {
    void operator()(Int64Length* l) const { int64_length_delete(l); }
};
using LengthPtr = std::unique_ptr<Int64Length, LengthDeleter>;

// int64_length_to_string hands over a text that the caller must release with mg_free. It is copied
// into a std::string first, so the checks can compare it by value without owning anything.
std::string to_string(const Int64Length* l) {
    char* text = int64_length_to_string(l);
    std::string s = text;
    mg_free(text);
    return s;
}

// The number held is thousands * 1000 + units. Adding 1500 and then 600 gives units 500 + 600 =
// 1100, so one thousand is carried and the fields end as 2 and 100. The text is the thousands
// followed by the units padded to three digits, which is how 2 and 7 become "2007". A negative
// unit is left as it is and printed as unsigned, hence "0" followed by "4294967295".
TEST(Int64Length, AddsWithCarry) {
    struct {
        const char* name;
        // Added in this order to a fresh record; an empty list checks the state that
        // int64_length_new leaves.
        std::vector<int32_t> amounts;
        uint32_t thousands;
        int32_t units;
        const char* text;
    } const cases[] = {
        {"zero", {}, 0, 0, "0000\n"},
        {"thousands_and_units", {1500}, 1, 500, "1500\n"},
        {"units_carry", {1500, 600}, 2, 100, "2100\n"},
        {"carry_to_exact_thousand", {1, 999}, 1, 0, "1000\n"},
        {"small_units_padded", {2007}, 2, 7, "2007\n"},
        {"beyond_32_bits", {2000000000, 2000000000, 2000000000}, 6000000, 0, "6000000000\n"},
        {"negative_not_normalised", {-1}, 0, -1, "04294967295\n"},
    };
    for (const auto& c : cases) {
        LengthPtr l(int64_length_new());
        for (int32_t amount : c.amounts) int64_length_add(l.get(), amount);
        EXPECT_EQ(l->thousands, c.thousands) << c.name;
        EXPECT_EQ(l->units, c.units) << c.name;
        EXPECT_EQ(to_string(l.get()), c.text) << c.name;
    }
}

// 1000 in one step and 999 + 1 in two steps both end as thousands 1, units 0. Equality of two
// separately built records relies on the carry bringing them to the same fields.
TEST(Int64Length, NewCloneEqual) {
    LengthPtr once(int64_length_new());
    int64_length_add(once.get(), 1000);
    LengthPtr twice(int64_length_new());
    int64_length_add(twice.get(), 999);
    int64_length_add(twice.get(), 1);
    EXPECT_EQ(int64_length_equal(once.get(), twice.get()), 1);

    // The two texts are the fields themselves, thousands first, so "12" and "345" stand for 12345.
    LengthPtr parsed(int64_length_new2("12", "345"));
    EXPECT_EQ(parsed->thousands, 12u);
    EXPECT_EQ(parsed->units, 345);
    LengthPtr copy(int64_length_clone(parsed.get()));
    EXPECT_NE(copy.get(), parsed.get());
    EXPECT_EQ(int64_length_equal(copy.get(), parsed.get()), 1);
    // Moves the copy to units 346 while the source keeps 345, which shows that the clone shares no
    // storage with it.
    int64_length_add(copy.get(), 1);
    EXPECT_EQ(int64_length_equal(copy.get(), parsed.get()), 0);

    // A text that is no number and a null pointer both give a zero field instead of an error.
    LengthPtr junk(int64_length_new2("not a number", nullptr));
    EXPECT_EQ(junk->thousands, 0u);
    EXPECT_EQ(junk->units, 0);
}

TEST(Int64Length, ExtremeFieldsStillFormat) {
    // Fields read from texts can hold any 32-bit value; the text still fits.
    LengthPtr l(int64_length_new2("4294967295", "-2147483648"));
    // The units -2147483648 are printed as unsigned 2147483648, right after the ten digits of the
    // thousands, which gives 20 digits and the newline.
    EXPECT_EQ(to_string(l.get()), "42949672952147483648\n");
    // units + amount is taken without overflow.
    LengthPtr high(int64_length_new2("0", "2147483647"));
    // 2147483647 + 999 = 2147484646 is beyond int32_t. Only one thousand is carried, leaving
    // 2147483646, so units that start above 999 are not brought fully into range by an add.
    int64_length_add(high.get(), 999);
    EXPECT_EQ(high->thousands, 1u);
    EXPECT_EQ(high->units, 2147483646);
}

// Pins the process time zone to UTC for each test, since the expected texts are local times and
// would otherwise depend on the machine.
class TimeToString : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied because the storage getenv points to may change with the setenv below. An empty
        // optional records that TZ was not set at all, so TearDown can unset it rather than set it
        // to an empty value.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Makes the C library read the changed TZ; TearDown needs the same call after restoring
        // it.
        tzset();
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(TimeToString, FormatsLocalTimeWithTrailingSpace) {
    char buffer[64];
    std::time_t epoch = 0;
    // 19 characters of date and time plus the trailing space; the NUL is not counted.
    ASSERT_EQ(time_to_string(buffer, sizeof buffer, &epoch), 20u);
    EXPECT_STREQ(buffer, "1970/01/01 00:00:00 ");
    std::time_t later = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(time_to_string(buffer, sizeof buffer, &later), 20u);
    EXPECT_STREQ(buffer, "2023/11/14 22:13:20 ");
}

TEST_F(TimeToString, TooSmallBufferGivesZeroAndEmptyText) {
    char buffer[20];  // one short of the text and its NUL
    // With no NUL in the buffer beforehand, the empty text found below can only come from
    // time_to_string itself.
    std::memset(buffer, 'x', sizeof buffer);
    std::time_t epoch = 0;
    EXPECT_EQ(time_to_string(buffer, sizeof buffer, &epoch), 0u);
    EXPECT_STREQ(buffer, "");
}

// Header layout the sequence helpers work on. They do not know the element type, so seq_add and
// seq_replace are given the element size with each call.
struct IntSeq {
    uint32_t _maximum;
    uint32_t _length;
    int32_t* _buffer;
};

TEST(Sequence, InitAndFree) {
    // On the heap because seq_free releases the record as well as its buffer.
    auto* seq = static_cast<IntSeq*>(mg_malloc(sizeof(IntSeq)));
    // Garbage in every field, so the zeros checked next must come from seq_init.
    std::memset(seq, 0xA5, sizeof *seq);
    seq_init(seq);
    EXPECT_EQ(seq->_maximum, 0u);
    EXPECT_EQ(seq->_length, 0u);
    EXPECT_EQ(seq->_buffer, nullptr);
    int32_t value = 7;
    seq_add(seq, &value, sizeof value);
    seq_add(seq, &value, sizeof value);
    seq_free(seq);  // buffer and record; the sanitizer build reports a leak otherwise
    seq_free(nullptr);
}

class SeqReplace : public ::testing::Test {
protected:
    void SetUp() override {
        seq_init(&seq_);
        for (int32_t v : {10, 20, 30}) seq_add(&seq_, &v, sizeof v);
    }
    // The header is a member of the fixture, so only its buffer may be freed; seq_free would also
    // try to free the record.
    void TearDown() override { seq_free_buffer(&seq_); }
    std::vector<int32_t> values() const { return {seq_._buffer, seq_._buffer + seq_._length}; }
    IntSeq seq_;
};

TEST_F(SeqReplace, ReturnsOldElement) {
    for (uint32_t index : {1u, 2u}) {
        const int32_t replacement = 100 + static_cast<int32_t>(index);
        // The old element comes back in memory of its own, which the caller releases with mg_free.
        auto* old = static_cast<int32_t*>(seq_replace(&seq_, &replacement, index, sizeof replacement));
        EXPECT_EQ(*old, index == 1 ? 20 : 30);
        mg_free(old);
    }
    EXPECT_EQ(values(), (std::vector<int32_t>{10, 101, 102}));
}

TEST_F(SeqReplace, IndexOutOfRangeRaisesMessage39) {
    const int32_t replacement = 1;
    // 3 equals the length and is the first index out of range; 0xFFFFFFFF is the largest one,
    // where index + 1 would wrap to 0.
    for (uint32_t index : {3u, 0xFFFFFFFFu}) {
        try {
            seq_replace(&seq_, &replacement, index, sizeof replacement);
            ADD_FAILURE() << "index " << index << " was accepted";
        } catch (const uko::Exception& e) {
            EXPECT_EQ(e.key(), 39);
            EXPECT_STREQ(e.catalog(), "Fanout2Catalog");
            // Asserted, not just expected, because both arguments are read next: the index as an
            // unsigned decimal, then the length.
            ASSERT_EQ(e.arg_count(), 2);
            EXPECT_EQ(std::string(e.arg(0)), std::to_string(index));
            EXPECT_STREQ(e.arg(1), "3");
        }
    }
    EXPECT_EQ(values(), (std::vector<int32_t>{10, 20, 30}));
}

TEST(GenericEqual, ComparesByEncoding) {
    // Separate allocations of the same text, so equality cannot come from matching pointers.
    char* seg = mg_strdup("segment");
    char* seg2 = mg_strdup("segment");
    char* segs = mg_strdup("segments");
    char* empty = mg_strdup("");
    char* none = nullptr;
    int32_t five = 5, five2 = 5, minus5 = -5;
    char* texts_a[] = {seg, segs};
    char* texts_b[] = {seg2, segs};
    char* texts_c[] = {segs, seg};
    QRV_Types_StringList list_a{2, 2, texts_a}, list_b{2, 2, texts_b}, list_c{2, 2, texts_c};
    // Shares its buffer with list_a, so the two differ in their counts alone.
    QRV_Types_StringList list_short{1, 1, texts_a};
    any any_five{&TC_long, &five}, any_five2{&TC_long, &five2}, any_text{&TC_string, &seg};

    const struct {
        const char* name;
        TypeCode type;
        // Address of the value, not the value: for TC_string it is the address of a char*, hence
        // &seg.
        const void* a;
        const void* b;
        int32_t equal;
    } cases[] = {
        {"same_text", &TC_string, &seg, &seg2, 1},
        {"longer_text", &TC_string, &seg, &segs, 0},
        {"null_text_is_not_empty", &TC_string, &none, &empty, 0},
        {"same_long", &TC_long, &five, &five2, 1},
        {"other_long", &TC_long, &five, &minus5, 0},
        {"same_list", &TC_QRV_Types_StringList, &list_a, &list_b, 1},
        {"list_order_counts", &TC_QRV_Types_StringList, &list_a, &list_c, 0},
        {"list_length_counts", &TC_QRV_Types_StringList, &list_a, &list_short, 0},
        {"same_any", &TC_any, &any_five, &any_five2, 1},
        {"any_of_other_type", &TC_any, &any_five, &any_text, 0},
    };
    for (const auto& c : cases) {
        // A new environment for each case, so the check of _major cannot see an error left by an
        // earlier one.
        Environment env{};
        EXPECT_EQ(uko_generic_equal(c.type, &env, c.a, c.b), c.equal) << c.name;
        EXPECT_EQ(env._major, 0) << c.name;
    }
    EXPECT_EQ(uko_generic_equal(&TC_long, nullptr, &five, &five2), 1);
    for (char* text : {seg, seg2, segs, empty}) mg_free(text);
}

TEST(GenericEqual, SameAddressNeedsNoEncoding) {
    int32_t x = 1;
    Environment env{};
    // No type code at all: only the address is looked at.
    EXPECT_EQ(uko_generic_equal(nullptr, &env, &x, &x), 1);
    EXPECT_EQ(env._major, 0);
}

TEST(GenericEqual, EncodingFailureIsStoredInEnvironment) {
    int32_t x = 1, y = 1;
    Environment env{};
    // Distinct addresses force an encoding, which fails without a type code. The failure is not
    // thrown: the result is 0, the same as for unequal values, and only _major tells the two
    // apart.
    EXPECT_EQ(uko_generic_equal(nullptr, &env, &x, &y), 0);
    ASSERT_NE(env._major, 0);
    ASSERT_NE(env._exception, nullptr);
    char* text = uko_exception_render(env._exception);
    // 19 is the length of the fixed prefix; the rest of the text is not checked.
    EXPECT_EQ(std::strncmp(text, "Marshalling error (", 19), 0) << text;
    mg_free(text);
    // A held exception is released when the environment is used again.
    EXPECT_EQ(uko_generic_equal(&TC_long, &env, &x, &y), 1);
    EXPECT_EQ(env._major, 0);
    EXPECT_EQ(env._exception, nullptr);
}

}  // namespace
