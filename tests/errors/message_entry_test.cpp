// Message entries built from positional formats.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "entry_support.hpp"

namespace {

using fanout2_test::arg_texts;
using fanout2_test::EntryPtr;
using fanout2_test::make_entry;

// Checks what make_msg_ent builds from a format and its arguments. Most cases are table rows:
// with() binds the arguments of a row into a callable, and the parameterized test calls it with
// the row's format and compares the entry's catalog, key, text and argument texts. A refused
// format is expected to give a null catalog, key 0, a fixed text and the whole format as the only
// argument. The tests after the table cover copying, empty lists, null inputs and the "$errno"
// argument.
constexpr char kCatalog[] = "Fanout2Catalog";
// Must not be 0, the key of a refused format, or the two outcomes could not be told apart.
constexpr int32_t kKey = 42;

struct EntryCase {
    // Also becomes part of the test's name, so it has to be unique and use only letters, digits
    // and underscores.
    const char* name;
    const char* format;
    // Hides the argument types, which differ from row to row, behind one signature.
    std::function<EntryPtr(const char*)> make;  // makes the entry from `format`
    bool legal;                                 // the format was accepted as it is
    // For a refused format this is the format itself.
    std::vector<std::string> args;              // expected argument texts
};

// Shown by its name and format (printed as raw bytes, the case would show
// its padding, which is never written).
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name << " \"" << c.format << "\""; }

// Calls make_entry with the case's format and the given arguments.
template <class... Args>
std::function<EntryPtr(const char*)> with(Args... args) {
    // Captures by value because the call happens long after with() has returned. String literals
    // arrive as pointers and stay valid for the whole run.
    return [=](const char* format) { return make_entry(kCatalog, kKey, format, args...); };
}

std::vector<EntryCase> entry_cases() {
    // Arguments are taken in the order the conversions appear, not by their position numbers:
    // "%2$s before %1$s" with "a", "b" gives "a", "b", and "%7$d" simply takes the second argument
    // of its row. Integers become unsigned decimal whatever the letter, so -1 gives "4294967295"
    // and 8 under "%1$o" gives "8". When a later conversion is illegal, the arguments already
    // gathered are discarded.
    return {
        {"no_percent", "plain text\n", with(), true, {}},
        {"doubled_percent", "100%% done %%", with(), true, {}},
        {"order_of_appearance", "%2$s before %1$s", with("a", "b"), true, {"a", "b"}},
        {"mixed_kinds_in_order", "%1$s %2$d %3$s", with("x", int32_t{5}, "y"), true, {"x", "5", "y"}},
        {"minus_one_unsigned", "%1$d", with(int32_t{-1}), true, {"4294967295"}},
        {"hex_letter_still_decimal", "%1$x %2$X", with(int32_t{255}, int32_t{16}), true, {"255", "16"}},
        {"octal_and_unsigned", "%1$o %2$u", with(int32_t{8}, int32_t{7}), true, {"8", "7"}},
        {"digits_and_dots_skipped", "%12.3$s|%%|%7$d", with("t", int32_t{3}), true, {"t", "3"}},
        {"null_text_argument", "%1$s", with(static_cast<const char*>(nullptr)), true, {"(null)"}},
        {"eleven_conversions",
         "%1$s %2$s %3$s %4$s %5$s %6$s %7$s %8$s %9$s %10$s %11$d",
         with("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", int32_t{11}),
         true,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
        {"twenty_one_conversions",
         "%1$d%2$d%3$d%4$d%5$d%6$d%7$d%8$d%9$d%10$d%11$d%12$d%13$d%14$d%15$d%16$d%17$d%18$d%19$d"
         "%20$d%21$d",
         with(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21),
         true,
         {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
          "12", "13", "14", "15", "16", "17", "18", "19", "20", "21"}},
        // Formats that cannot be used: the entry carries the whole format.
        {"letter_c", "%1$c", with(), false, {"%1$c"}},
        {"bare_d", "count %d", with(), false, {"count %d"}},
        {"modifier", "%1$ld", with(), false, {"%1$ld"}},
        {"width_without_position", "%5s", with(), false, {"%5s"}},
        {"percent_at_end", "50%", with(), false, {"50%"}},
        {"dollar_at_end", "%1$", with(), false, {"%1$"}},
        {"digits_to_end", "%12", with(), false, {"%12"}},
        {"illegal_after_gathered_args", "%1$s %2$d %3$t", with("a", int32_t{1}), false, {"%1$s %2$d %3$t"}},
        {"illegal_after_ten_args",
         "%1$s%2$s%3$s%4$s%5$s%6$s%7$s%8$s%9$s%10$s%11$lu",
         with("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
         false,
         {"%1$s%2$s%3$s%4$s%5$s%6$s%7$s%8$s%9$s%10$s%11$lu"}},
    };
}

// Holds no state; it only gives TEST_P its parameter type.
class MessageEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(MessageEntryTest, BuildsEntry) {
    const EntryCase& c = GetParam();
    EntryPtr entry = c.make(c.format);
    ASSERT_NE(entry, nullptr);
    // The value is an untyped pointer, and the type code is what justifies the cast on the next
    // line.
    EXPECT_EQ(entry->args._type, &TC_QRV_Types_StringList);
    const auto* list = static_cast<const QRV_Types_StringList*>(entry->args._value);
    ASSERT_NE(list, nullptr);
    // The list is sized exactly, with no spare slots.
    EXPECT_EQ(list->_maximum, list->_length);
    EXPECT_EQ(arg_texts(*entry), c.args);
    if (c.legal) {
        ASSERT_NE(entry->catalog, nullptr);
        EXPECT_STREQ(entry->catalog, kCatalog);
        EXPECT_EQ(entry->key, kKey);
        // The text is the unexpanded format, so "100%% done %%" keeps its doubled percent signs.
        EXPECT_STREQ(entry->text, c.format);
    } else {
        EXPECT_EQ(entry->catalog, nullptr);
        EXPECT_EQ(entry->key, 0);
        EXPECT_STREQ(entry->text, "Format has illegal types (%1$s)");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MessageEntryTest, ::testing::ValuesIn(entry_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MessageEntry, KeepsFormatAsTextAndCopiesIt) {
    std::string format = "Cannot open the file %1$s.\n";
    std::string catalog = kCatalog;
    EntryPtr entry = make_entry(catalog.c_str(), 11, format.c_str(), "/x");
    // Same length as before, so the old characters are overwritten in place. An entry that had
    // kept the caller's pointers would now show '#'.
    format.assign(format.size(), '#');
    catalog.assign(catalog.size(), '#');
    EXPECT_STREQ(entry->text, "Cannot open the file %1$s.\n");
    EXPECT_STREQ(entry->catalog, kCatalog);
    EXPECT_EQ(entry->key, 11);
}

// Without conversions the list record itself still exists; just its buffer is null and both counts
// are 0.
TEST(MessageEntry, EmptyArgumentListHasNoBuffer) {
    EntryPtr entry = make_entry(kCatalog, 9, "Cannot create the directory because the path name is NULL.\n");
    const auto* list = static_cast<const QRV_Types_StringList*>(entry->args._value);
    EXPECT_EQ(list->_maximum, 0u);
    EXPECT_EQ(list->_length, 0u);
    EXPECT_EQ(list->_buffer, nullptr);
}

TEST(MessageEntry, NullCatalogAndNullFormat) {
    EntryPtr no_catalog = make_entry(nullptr, 3, "%1$s", "v");
    // A null catalog alone does not mean a refused format: here the key and the arguments are
    // kept.
    EXPECT_EQ(no_catalog->catalog, nullptr);
    EXPECT_EQ(no_catalog->key, 3);
    EXPECT_EQ(arg_texts(*no_catalog), std::vector<std::string>{"v"});

    EntryPtr no_format = make_entry(kCatalog, 3, nullptr);
    // A null format is treated as an empty one and gives an empty text, not a null one.
    EXPECT_STREQ(no_format->text, "");
    EXPECT_TRUE(arg_texts(*no_format).empty());
}

TEST(MessageEntry, ErrnoArgumentBecomesSystemText) {
    struct {
        int error;
        const char* expected;
    } const cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {100000, "errno=100000"},  // beyond the system's texts
        {-5, "errno=-5"},
    };
    for (const auto& c : cases) {
        // Set directly before the entry is made, since other library calls in between may change
        // errno.
        errno = c.error;
        // "$errno" uses up its place in the list like any other text, so the integer after it
        // still arrives as "4".
        EntryPtr entry = make_entry(kCatalog, 19, "%1$s: %2$s (%3$d)", "/f", "$errno", int32_t{4});
        EXPECT_EQ(arg_texts(*entry), (std::vector<std::string>{"/f", c.expected, "4"})) << "errno " << c.error;
    }
    // Only the exact text is replaced.
    errno = ENOENT;
    // A trailing blank or other letter case is enough for the argument to be passed on as it is.
    EntryPtr near = make_entry(kCatalog, 1, "%1$s%2$s", "$errno ", "$ERRNO");
    EXPECT_EQ(arg_texts(*near), (std::vector<std::string>{"$errno ", "$ERRNO"}));
}

}  // namespace
