// Tag locator: which element a name finds, where its pieces lie, and that
// nothing past the region is read.
#include <fanout2/lite_xml.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace {

using Text = std::optional<std::string>;

// The characters of a scope, or nullopt for a NULL scope. An empty content
// must end one before its start.
Text text_of(TagScope s) {
    EXPECT_EQ(s.begin == nullptr, s.end == nullptr);
    if (s.begin == nullptr || s.end == nullptr) return std::nullopt;
    EXPECT_GE(s.end + 1, s.begin);
    // The end is inclusive, so one is added to form the range. Empty content has end + 1 == begin
    // and gives "", which stays distinct from the nullopt of a NULL scope; the tables below rely
    // on that difference.
    return std::string(s.begin, s.end + 1);
}

// A copy of the first `n` characters of a text in a buffer of exactly that
// size, with no terminator: any read past the limit is out of bounds.
std::unique_ptr<char[]> unterminated(const std::string& text, std::size_t n) {
    auto buf = std::make_unique<char[]>(n);
    std::memcpy(buf.get(), text.data(), n);
    return buf;
}

struct Case {
    const char* rule;
    std::string doc;
    const char* name;
    int limit;  // index of the last usable character, -1 for the whole text
    // What getTagScope must give with 0 as its last argument; nullopt stands for a NULL scope, ""
    // for an element that is there but empty.
    Text content;
    // The same call with 1: the element including both tags. It is nullopt when no closing tag is
    // recognised, even where content is still reported.
    Text whole;
};

TEST(TagLocator, FindsTheElementTheRulesName) {
    // Most texts carry an extra '>' at the end because a closing tag counts only if one more
    // character of the region follows it. In "<<id>7</id>><id>8</id>>" the closing tag's '>' is at
    // index 10: with limit 11 the content is "7", with limit 10 the tag is not recognised and the
    // content runs on to the limit as "7</id>".
    const Case cases[] = {
        {"first element wins", "<<id>1</id><id>2</id>>", "id", -1, "1", "<id>1</id>"},
        {"nested same name ends the outer element at the inner close", "<<id>a<id>b</id>c</id>>", "id", -1, "a<id>b",
         "<id>a<id>b</id>"},
        {"'>' inside an attribute value ends the opening tag", "<<id k=\"x>y\">v</id>>", "id", -1, "y\">v",
         "<id k=\"x>y\">v</id>"},
        {"attributes after a blank", "<<id a=\"1\">v</id>>", "id", -1, "v", "<id a=\"1\">v</id>"},
        {"tab after the name", "<<id\tk>v</id>>", "id", -1, "v", "<id\tk>v</id>"},
        {"line feed after the name", "<<id\nk>v</id>>", "id", -1, "v", "<id\nk>v</id>"},
        {"prefix of a longer name does not match", "<<idx>1</idx><id>2</id>>", "id", -1, "2", "<id>2</id>"},
        {"only a longer name", "<<idx>1</idx>>", "id", -1, std::nullopt, std::nullopt},
        {"other character after the name", "<<id-x>v</id-x>>", "id", -1, std::nullopt, std::nullopt},
        {"suffix of a longer name does not match", "<<xid>1</xid><id>2</id>>", "id", -1, "2", "<id>2</id>"},
        {"closing tags of longer names are passed over", "<<id>1</xid>2</idx>3</id>>", "id", -1, "1</xid>2</idx>3",
         "<id>1</xid>2</idx>3</id>"},
        {"the name in text is passed over", "<<a>id id</a><id>3</id>>", "id", -1, "3", "<id>3</id>"},
        {"the name inside the content", "<<id>the id</id>>", "id", -1, "the id", "<id>the id</id>"},
        {"a '<' before the '>' is no opening tag", "<<id <b>x</id>>", "id", -1, std::nullopt, std::nullopt},
        {"the name without '<'", "id>x</id>>", "id", -1, std::nullopt, std::nullopt},
        {"one element of several", "<<id>7</id><version>2</version>>", "version", -1, "2", "<version>2</version>"},
        {"empty content", "<<id></id>>", "id", -1, "", "<id></id>"},
        {"no character after the closing tag: not recognised", "<id>7</id>", "id", -1, "7</id>", std::nullopt},
        {"self-closing", "<<id/>>", "id", -1, std::nullopt, "<id/>"},
        {"self-closing after a blank", "<<id />>", "id", -1, std::nullopt, "<id />"},
        {"limit after the closing tag", "<<id>7</id>><id>8</id>>", "id", 11, "7", "<id>7</id>"},
        {"limit on the closing tag's '>'", "<<id>7</id>><id>8</id>>", "id", 10, "7</id>", std::nullopt},
        {"limit on the opening tag's '>'", "<<id>7</id>>", "id", 4, "", std::nullopt},
        {"limit inside the opening tag", "<<id>7</id>>", "id", 3, std::nullopt, std::nullopt},
        {"a region of one character", "<<id>7</id>>", "id", 0, std::nullopt, std::nullopt},
        {"empty text", "", "id", -1, std::nullopt, std::nullopt},
        {"empty name", "<<>x</>>", "", -1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const char* doc = c.doc.c_str();
        // Only -1 means no limit; 0 is a real limit that leaves a region of one character.
        const char* limit = c.limit == -1 ? nullptr : doc + c.limit;
        EXPECT_EQ(text_of(getTagScope(c.name, doc, limit, 0)), c.content);
        EXPECT_EQ(text_of(getTagScope(c.name, doc, limit, 1)), c.whole);

        // The same region in a buffer that ends right after it.
        const std::size_t n = c.limit >= 0 ? static_cast<std::size_t>(c.limit) + 1 : c.doc.size();
        // An empty region has no last character to point at, and buf.get() + n - 1 would lie
        // before the buffer.
        if (n == 0) continue;
        auto buf = unterminated(c.doc, n);
        // The copy has no terminator, so the limit must be passed explicitly here; nullptr would
        // mean reading on to a '\0'.
        EXPECT_EQ(text_of(getTagScope(c.name, buf.get(), buf.get() + n - 1, 0)), c.content);
        EXPECT_EQ(text_of(getTagScope(c.name, buf.get(), buf.get() + n - 1, 1)), c.whole);
    }
}

TEST(TagLocator, RangesPointIntoTheText) {
    char doc[] = "<<id>7</id><version>2</version>>";
    // All six pointers are inclusive. With '7' at index 5, the content starts and ends at doc + 5,
    // and the closing tag covers 6 to 10.
    TagRanges r = getTagRanges("id", doc, nullptr);
    EXPECT_EQ(r.openStart, doc + 1);
    EXPECT_EQ(r.openEnd, doc + 4);
    EXPECT_EQ(r.contentStart, doc + 5);
    EXPECT_EQ(r.contentEnd, doc + 5);
    EXPECT_EQ(r.closeStart, doc + 6);
    EXPECT_EQ(r.closeEnd, doc + 10);

    char empty[] = "<<id></id>>";
    r = getTagRanges("id", empty, nullptr);
    EXPECT_EQ(r.contentStart, empty + 5);  // the '<' of the closing tag
    EXPECT_EQ(r.contentEnd, empty + 4);

    char self[] = "<<id/>>";
    r = getTagRanges("id", self, nullptr);
    // A self-closing element reports its single tag as both opening and closing tag and has no
    // content pointers. This tells it apart from an empty element, whose content pointers are set,
    // and from an unclosed one, whose close pointers are null.
    EXPECT_EQ(r.closeStart, r.openStart);
    EXPECT_EQ(r.closeEnd, r.openEnd);
    EXPECT_EQ(r.contentStart, nullptr);
    EXPECT_EQ(r.contentEnd, nullptr);

    char open[] = "<id>7</id>";
    r = getTagRanges("id", open, nullptr);
    EXPECT_EQ(r.contentEnd, open + 9);  // runs to the last character
    EXPECT_EQ(r.closeStart, nullptr);
    EXPECT_EQ(r.closeEnd, nullptr);

    const TagRanges none = getTagRanges(nullptr, doc, nullptr);
    EXPECT_EQ(none.openStart, nullptr);
    EXPECT_EQ(getTagRanges("id", nullptr, nullptr).openStart, nullptr);
    EXPECT_EQ(getTagRanges("id", doc + 5, doc + 4).openStart, nullptr);  // limit before start
}

// The search rules read literally: the name and the brackets looked for in
// the whole string, then tested against the region's last character, and
// the closing-tag search stepping n characters at a time.
TagRanges literal_search(const std::string& s, const std::string& name, long limit) {
    TagRanges r{};
    // The results point into the caller's string, which is why it is taken by reference: they can
    // be compared directly with pointers that getTagRanges returns for the same text. The cast
    // only fits the field type; nothing is written through it.
    char* base = const_cast<char*>(s.c_str());
    const long n = static_cast<long>(name.size());
    long last = static_cast<long>(s.size()) - 1;
    // For an empty string last is -1, so neither search loop runs.
    if (limit >= 0 && limit < last) last = limit;
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '/' || c == '>'; };
    auto char_at = [&](long i) { return s[static_cast<std::size_t>(i)]; };
    auto find = [&](const std::string& what, long from) {
        const auto at = s.find(what, static_cast<std::size_t>(from));
        return at == std::string::npos ? -1L : static_cast<long>(at);
    };
    long open_end = -1;
    long h = -1;
    for (long c = 0; c < last; c = h + n) {
        h = find(name, c);
        // The character behind the name must still be in the region, since the next test reads it
        // at h + n.
        if (h < 0 || h + n > last) return r;
        if (h - 1 >= c && char_at(h - 1) == '<' && sep(char_at(h + n))) {
            const long gt = find(">", h + n);
            const long lt = find("<", h + n);
            // The first '>' behind the name ends the tag, quoted or not, but only if it is in the
            // region and no '<' comes before it. Thus "<id <b>x</id>" has no opening tag for "id".
            if (gt >= 0 && gt <= last && (lt < 0 || lt > gt)) {
                open_end = gt;
                break;
            }
        }
    }
    if (open_end < 0) return r;
    r.openStart = base + h - 1;
    r.openEnd = base + open_end;
    if (char_at(open_end - 1) == '/') {
        r.closeStart = r.openStart;
        r.closeEnd = r.openEnd;
        return r;
    }
    // c advances by n wherever the name was found, so the same occurrence may turn up several
    // times. The first c beyond a rejected occurrence h is at most h + n, so a "</" that follows
    // that occurrence is not stepped over.
    for (long c = open_end + 1; c < last; c += n) {
        h = find(name, c);
        // h + n is where the closing '>' would be, and one more character must follow it. In
        // "<id>7</id>" h is 7 and last is 9, so 7 + 2 + 1 exceeds last and the element stays
        // unclosed.
        if (h < 0 || h + n + 1 > last) break;
        if (h >= c + 2 && char_at(h - 1) == '/' && char_at(h - 2) == '<' && char_at(h + n) == '>') {
            r.closeStart = base + h - 2;
            r.closeEnd = base + h + n;
            break;
        }
    }
    r.contentStart = base + open_end + 1;
    // Without a closing tag the content runs to the region's last character. If the opening tag
    // ends right there, the end is one before the start, which reads as empty content.
    r.contentEnd = r.closeStart != nullptr ? r.closeStart - 1 : base + last;
    return r;
}

std::array<char*, 6> fields(const TagRanges& r) {
    return {r.openStart, r.openEnd, r.contentStart, r.contentEnd, r.closeStart, r.closeEnd};
}

// The locator reads only its region and steps past rejected occurrences in
// one go; over random texts, including names that overlap themselves, it
// finds what the literal rules find.
TEST(TagLocator, AgreesWithTheLiteralRulesOnRandomTexts) {
    // The fixed seed, with plain remainders instead of library distributions, gives the same texts
    // on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    int closed = 0;
    const char* pieces[] = {"<a>", "</a>", "<aa>", "</aa>", "<ab", "<aba", "</aba>", "/>", ">",
                            "<",   "</",   "a",    "aa",    "b",   " ",    "\n",     "x"};
    const std::string names[] = {"a", "aa", "ab", "aba", "bab"};
    for (int round = 0; round < 20000; ++round) {
        std::string doc;
        for (auto k = static_cast<unsigned>(rng() % 12); k > 0; --k) doc += pieces[rng() % std::size(pieces)];
        const std::string& name = names[rng() % 5];
        // The empty text is tested first because the remainder by doc.size() would otherwise
        // divide by zero. About half of the other texts get a limit, anywhere from the first
        // character to the last.
        const long limit = doc.empty() || rng() % 2 == 0 ? -1 : static_cast<long>(rng() % doc.size());
        const TagRanges want = literal_search(doc, name, limit);
        const char* end = limit < 0 ? nullptr : doc.c_str() + limit;
        const TagRanges got = getTagRanges(name.c_str(), doc.c_str(), end);
        ASSERT_EQ(fields(got), fields(want)) << "text '" << doc << "', name '" << name << "', limit " << limit;
        // Self-closing elements have closeStart equal to openStart and are not counted, so the
        // total covers only elements with a closing tag of their own.
        closed += want.closeStart != nullptr && want.closeStart != want.openStart ? 1 : 0;
    }
    // Guards against a run in which both searches agree merely because they find nothing.
    EXPECT_GT(closed, 200);  // the texts do hold whole elements
}

TEST(TagLocator, DocTypeGivesTheDeclarationOrItsName) {
    struct DocCase {
        std::string doc;
        Text name;
        Text whole;
    } cases[] = {
        {"<!DOCTYPE note><note>x</note>.", "note", "<!DOCTYPE note>"},
        {"<!DOCTYPE \t\n note SYSTEM \"n.dtd\">", "note", "<!DOCTYPE \t\n note SYSTEM \"n.dtd\">"},
        {"<!DOCTYPE toc/>", "toc", "<!DOCTYPE toc/>"},
        {"<!DOCTYPE >", std::nullopt, "<!DOCTYPE >"},  // no name
        {"<!DOCTYPE>", std::nullopt, "<!DOCTYPE>"},
        {"<!DOCTYPEnote>", std::nullopt, std::nullopt},
        {"<note>x</note>.", std::nullopt, std::nullopt},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.doc);
        // With 0 the scope is the name alone, with 1 the whole declaration. The two can differ in
        // success: "<!DOCTYPE>" is found as a declaration but has no name, while "<!DOCTYPEnote>"
        // gives neither.
        EXPECT_EQ(text_of(getDocType(c.doc.c_str(), nullptr, 0)), c.name);
        EXPECT_EQ(text_of(getDocType(c.doc.c_str(), nullptr, 1)), c.whole);
        auto buf = unterminated(c.doc, c.doc.size());
        EXPECT_EQ(text_of(getDocType(buf.get(), buf.get() + c.doc.size() - 1, 0)), c.name);
    }
    EXPECT_EQ(getDocType(nullptr, nullptr, 1).begin, nullptr);
}

}  // namespace
