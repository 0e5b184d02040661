// The exported catalog: its texts, and that make_msg_ent can use them.
#include <gtest/gtest.h>

#include <fanout2/catalog.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "entry_support.hpp"

namespace {

using fanout2_test::arg_texts;
using fanout2_test::EntryPtr;
using fanout2_test::make_entry;

// Pins the exported message table and proves that its texts work with the entry builder. Size and
// sample texts are checked first; then each key's text is scanned by conversion_kinds into one
// letter per argument, entry_for turns the letters into real arguments, and the resulting entry is
// compared with the table. Slot 0 holds the catalog's name, so the message keys start at 1. Texts
// the builder refuses are collected and must match a fixed set.
TEST(Catalog, HoldsNameAndEveryKey) {
    // Slot 0 plus keys 1 to 202. The assertion is fatal, so the lookups below do not run on a
    // table of another size.
    ASSERT_EQ(sizeof(Fanout2Catalog) / sizeof(Fanout2Catalog[0]), 203u);
    EXPECT_STREQ(Fanout2Catalog[0], "Fanout2Catalog");
    for (int key = 1; key < FANOUT2_CATALOG_SIZE; ++key) {
        ASSERT_NE(Fanout2Catalog[key], nullptr) << "key " << key;
        EXPECT_GT(std::strlen(Fanout2Catalog[key]), 0u) << "key " << key;
    }
}

TEST(Catalog, TextsAreExact) {
    // Compared character by character, so doubled spaces, tabs and the blank after a final newline
    // are part of the expected text.
    struct {
        int key;
        const char* text;
    } const cases[] = {
        {1, "There is an invalid multibyte character in the string: %1$s.\n"},
        {19, "Cannot read from file %1$s. The number of bytes to read was %2$d and the error code is %3$d.\n"},
        {39, "The item was not replaced in the sequence. The index %1$d is not within the sequence length %2$d.\n"},
        {44,
         "An error occurred while creating the file cache due to one or more of the following "
         "parameters: \n maxCacheSize = %1$u, minCacheSize = %2$u, and pageSize = %3$u.\n "},
        {89,
         "Could not set the max_sessions configuration value    because the specified value %1$d for "
         "priority %2$d was not greater than or equal to 0.\n"},
        {134,
         "Usage: \n %1$s\n %2$s help\n %3$s repeater_name describe\n %4$s repeater_name add "
         "id^version [source_host:]file\n %5$s repeater_name image id^version "
         "[source_host:]file image_dir\n %6$s repeater_name list [id^version] [-l]\n %7$s "
         "repeater_name delete id^version\n %8$s repeater_name purge\n"},
        {135, "Name"},
        {141, "%1$t{%Y/%m/%d %H:%M:%S}\n"},
        {143, "Id: \t\t\t%1$s\n"},
        {145, "Bytes received: \t%1$d(%2$d%%)\n"},
        {147, "File  change time:\t"},
        {168, "Could not find the job sent to target %1$s.\n "},
        {179, " The repeater failed to send all data to the target.  %1$d of %2$d bytes sent.\n"},
        {202, "The EnqueueCancelRequest method received an invalid distribution ID."},
    };
    for (const auto& c : cases) EXPECT_STREQ(Fanout2Catalog[c.key], c.text) << "key " << c.key;
}

// Conversions of a catalog text as make_msg_ent reads them: 's' for a text,
// 'd' for an integer; empty when the text is not a usable format.
std::string conversion_kinds(const char* text) {
    std::string kinds;
    for (const char* p = std::strchr(text, '%'); p != nullptr; p = std::strchr(p, '%')) {
        // Both characters are skipped, or the second '%' would be taken for the start of a
        // conversion: "%1$d(%2$d%%)" gives "dd".
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
        // strchr also finds the terminator of its set, so a text ending right after '$' needs the
        // separate test for '\0'. A bare "%d" fails at the '$' and "%1$t" at its letter; either
        // way the kinds gathered so far are dropped.
        if (*p != '$' || std::strchr("sdouxX", p[1]) == nullptr || p[1] == '\0') return {};
        kinds += p[1] == 's' ? 's' : 'd';
        p += 2;
    }
    return kinds;
}

// Calls make_entry with one argument per kind: "s<n>" for texts, n for
// integers (n counts from 1).
template <class... Args>
EntryPtr entry_for(int key, const std::string& kinds, Args... args) {
    constexpr std::size_t n = sizeof...(Args);
    // The number of arguments is fixed at compile time but the length of `kinds` is known only at
    // run time, so each level adds one argument and calls the next. This bound ends the
    // instantiation at 8 arguments. For "sdd" the final call passes "s1", 2, 3.
    if constexpr (n < 8) {
        if (n < kinds.size()) {
            static const char* const texts[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"};
            return kinds[n] == 's' ? entry_for(key, kinds, args..., texts[n])
                                   : entry_for(key, kinds, args..., static_cast<int32_t>(n + 1));
        }
    }
    return make_entry(Fanout2Catalog[0], key, Fanout2Catalog[key], args...);
}

TEST(Catalog, EveryTextMakesAnEntry) {
    // Texts written for other formatters, which the entry builder does not
    // take: a bare "%d" (116, 117) and a time conversion (141).
    const std::set<int> unusable = {116, 117, 141};
    std::set<int> refused;
    for (int key = 1; key < FANOUT2_CATALOG_SIZE; ++key) {
        const std::string kinds = conversion_kinds(Fanout2Catalog[key]);
        // With more than 8 kinds entry_for would stop early, and the builder would read arguments
        // that were never passed.
        ASSERT_LE(kinds.size(), 8u) << "key " << key;
        EntryPtr entry = entry_for(key, kinds);
        // The loop starts at 1, so key 0 can only come from a refused format.
        if (entry->key == 0) {
            refused.insert(key);
            EXPECT_STREQ(entry->text, "Format has illegal types (%1$s)");
            continue;
        }
        EXPECT_STREQ(entry->text, Fanout2Catalog[key]);
        EXPECT_STREQ(entry->catalog, "Fanout2Catalog");
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            expected.push_back(kinds[i] == 's' ? "s" + std::to_string(i + 1) : std::to_string(i + 1));
        EXPECT_EQ(arg_texts(*entry), expected) << "key " << key;
    }
    // Comparing whole sets catches a text that is newly refused as well as one of the three that
    // is newly accepted.
    EXPECT_EQ(refused, unusable);
}

}  // namespace
