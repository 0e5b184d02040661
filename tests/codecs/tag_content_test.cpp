// Putting content into an element in place: growth, shrinking, insertion,
// refusal with the buffer unchanged, and a whole TOC document filled in.
#include <fanout2/base64.h>
#include <fanout2/lite_xml.h>
#include <fanout2/pal_memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A document at the start of a buffer of `capacity` bytes (filled with '~'
// behind the document, so that stray writes show).
class DocBuffer {
public:
    DocBuffer(const std::string& doc, std::size_t capacity) : buf_(capacity, '~'), last_(doc.size() - 1) {
        std::memcpy(buf_.data(), doc.data(), doc.size());
    }
    // Puts `content` into `name`; on success the document's new last.
    TagScope put(const char* name, const std::string& content, int replace) {
        const TagScope r = addContentToTag(buf_.data(), buf_.data() + last_, buf_.data(), buf_.data() + buf_.size() - 1,
                                           name, content.data(), content.data() + content.size() - 1, replace);
        if (r.begin != nullptr) {
            EXPECT_EQ(r.begin, buf_.data());
            last_ = static_cast<std::size_t>(r.end - buf_.data());
        }
        return r;
    }
    std::string doc() const { return std::string(buf_.data(), last_ + 1); }
    const std::vector<char>& bytes() const { return buf_; }
    char* at(std::size_t i) { return buf_.data() + i; }

private:
    std::vector<char> buf_;
    std::size_t last_;
};

TEST(TagContent, ReplaceGrowsAndShrinksTheDocument) {
    DocBuffer b("<<id>7</id><v>x</v>>", 64);
    const TagScope grown = b.put("id", "12345", 1);
    ASSERT_NE(grown.begin, nullptr);
    EXPECT_EQ(grown.end, b.at(19 + 4));  // grew by 4
    EXPECT_EQ(b.doc(), "<<id>12345</id><v>x</v>>");

    const TagScope shrunk = b.put("id", "9", 1);
    ASSERT_NE(shrunk.begin, nullptr);
    EXPECT_EQ(b.doc(), "<<id>9</id><v>x</v>>");
    // No terminator is written: the old characters stay behind the new last.
    EXPECT_EQ(std::string(b.at(20), 5), "/v>>~");

    ASSERT_NE(b.put("id", "", 1).begin, nullptr);
    EXPECT_EQ(b.doc(), "<<id></id><v>x</v>>");
    ASSERT_NE(b.put("id", "abc", 1).begin, nullptr);  // into an empty element
    EXPECT_EQ(b.doc(), "<<id>abc</id><v>x</v>>");
    ASSERT_NE(b.put("v", "long value", 1).begin, nullptr);  // the last element
    EXPECT_EQ(b.doc(), "<<id>abc</id><v>long value</v>>");
}

TEST(TagContent, InsertPutsTheContentBeforeTheOldOne) {
    DocBuffer b("<<id>cd</id>>", 32);
    ASSERT_NE(b.put("id", "ab", 0).begin, nullptr);
    EXPECT_EQ(b.doc(), "<<id>abcd</id>>");
    DocBuffer empty("<<id></id>>", 32);
    ASSERT_NE(empty.put("id", "x", 0).begin, nullptr);
    EXPECT_EQ(empty.doc(), "<<id>x</id>>");
}

TEST(TagContent, RefusesWithTheBufferUnchanged) {
    struct Case {
        const char* what;
        std::string doc;
        std::size_t capacity;
        const char* name;
        std::string content;
        int replace;
    } cases[] = {
        {"replace past the buffer's last byte", "<<id>7</id>>", 15, "id", "12345", 1},
        {"insert past the buffer's last byte", "<<id>cd</id>>", 14, "id", "ab", 0},
        {"self-closing element", "<<id/>>", 32, "id", "x", 1},
        {"missing element", "<<idx>7</idx>>", 32, "id", "x", 1},
        {"unclosed element", "<id>7</id>", 32, "id", "x", 1},
        {"no name", "<<id>7</id>>", 32, "", "x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocBuffer b(c.doc, c.capacity);
        const std::vector<char> before = b.bytes();
        const TagScope r = b.put(c.name, c.content, c.replace);
        EXPECT_EQ(r.begin, nullptr);
        EXPECT_EQ(r.end, nullptr);
        EXPECT_EQ(b.bytes(), before);
    }
    // Exactly filling the buffer is allowed.
    DocBuffer full("<<id>7</id>>", 16);
    ASSERT_NE(full.put("id", "12345", 1).begin, nullptr);
    EXPECT_EQ(full.doc(), "<<id>12345</id>>");
}

TEST(TagContent, RejectsRangesThatMakeNoSense) {
    char buf[] = "<<id>7</id>>";
    char* last = buf + std::strlen(buf) - 1;
    const char content[] = "xy";
    // Content whose end lies before its start (other than the empty range).
    EXPECT_EQ(addContentToTag(buf, last, buf, last, "id", content + 2, content, 1).begin, nullptr);
    // A document that does not lie inside the buffer.
    EXPECT_EQ(addContentToTag(buf, last, buf + 1, last, "id", content, content + 1, 1).begin, nullptr);
    EXPECT_EQ(addContentToTag(buf, last, buf, last - 1, "id", content, content + 1, 1).begin, nullptr);
    EXPECT_EQ(addContentToTag(nullptr, last, buf, last, "id", content, content + 1, 1).begin, nullptr);
    EXPECT_STREQ(buf, "<<id>7</id>>");
}

// Content taken from the same buffer: from before the element it is copied
// as it is; from the part that the shift moves or overwrites (the element's
// content, the rest of the document, the room behind it) it is refused with
// the buffer unchanged rather than copied after it moved.
TEST(TagContent, ContentFromTheSameBuffer) {
    const std::string doc = "<<b>hello</b><a>x</a><c>world</c>>";
    struct Case {
        const char* what;
        const char* name;
        const char* content;  // found in the buffer; nullptr: the room behind the document
        int replace;
        const char* result;  // nullptr: refused
    } cases[] = {
        {"from an earlier element", "a", "hello", 1, "<<b>hello</b><a>hello</a><c>world</c>>"},
        {"from an earlier element, inserted", "a", "hello", 0, "<<b>hello</b><a>hellox</a><c>world</c>>"},
        {"from a later element", "a", "world", 1, nullptr},
        {"from a later element, inserted", "a", "world", 0, nullptr},
        {"from the element itself", "a", "x", 1, nullptr},
        {"from the room behind the document", "a", nullptr, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buf(64, '~');
        std::memcpy(buf.data(), doc.data(), doc.size());
        char* last = buf.data() + doc.size() - 1;
        const char* from = c.content != nullptr ? std::strstr(buf.data(), c.content) : last + 2;
        ASSERT_NE(from, nullptr);
        const std::size_t k = c.content != nullptr ? std::strlen(c.content) : 5;
        const std::vector<char> before = buf;
        const TagScope r = addContentToTag(buf.data(), last, buf.data(), buf.data() + buf.size() - 1, c.name, from,
                                           from + k - 1, c.replace);
        if (c.result == nullptr) {
            EXPECT_EQ(r.begin, nullptr);
            EXPECT_EQ(r.end, nullptr);
            EXPECT_EQ(buf, before);
        } else {
            ASSERT_NE(r.begin, nullptr);
            EXPECT_EQ(std::string(r.begin, r.end + 1), c.result);
        }
    }
}

// The TOC document of a depot entry is the empty document with the eight
// contents put in, in document order; each reads back by its name.
TEST(TagContent, FillsAndReadsBackATocDocument) {
    const std::string empty =
        "<<id></id><version></version><reference_count></reference_count><state></state>"
        "<checksum></checksum><deadline></deadline><location></location>"
        "<properties></properties>>";
    ASSERT_EQ(empty.size(), 168u);

    const std::uint8_t block[] = {'a', 'b', 'c', 'd'};
    char* b64 = nullptr;
    std::uint32_t b64_length = 0;
    Encode(block, sizeof block, &b64, &b64_length);
    ASSERT_STREQ(b64, "YWJjZA==");

    const char* names[] = {"id",       "version",  "reference_count", "state",
                           "checksum", "deadline", "location",        "properties"};
    const std::string contents[] = {"S1", "2", "1", "1", "0", "-1", "/d/x.dat", b64};
    DocBuffer b(empty, 512);
    for (int i = 0; i < 8; ++i) ASSERT_NE(b.put(names[i], contents[i], 1).begin, nullptr) << names[i];
    EXPECT_EQ(b.doc(),
              "<<id>S1</id><version>2</version><reference_count>1</reference_count><state>1</state>"
              "<checksum>0</checksum><deadline>-1</deadline><location>/d/x.dat</location>"
              "<properties>YWJjZA==</properties>>");
    EXPECT_EQ(b.doc().size(), 168u + 2 + 1 + 1 + 1 + 1 + 2 + 8 + 8);

    std::string doc = b.doc();
    for (int i = 0; i < 8; ++i) {
        const TagScope s = getTagScope(names[i], doc.c_str(), nullptr, 0);
        ASSERT_NE(s.begin, nullptr) << names[i];
        EXPECT_EQ(std::string(s.begin, s.end + 1), contents[i]) << names[i];
    }
    // The properties block comes back with its stored length, not padded.
    const TagScope p = getTagScope("properties", doc.c_str(), nullptr, 0);
    std::uint8_t* decoded = nullptr;
    std::uint32_t decoded_length = 0;
    Decode(p.begin, static_cast<std::uint32_t>(p.end + 1 - p.begin), &decoded, &decoded_length);
    ASSERT_EQ(decoded_length, sizeof block);
    EXPECT_EQ(std::memcmp(decoded, block, sizeof block), 0);
    PalMemoryFree(decoded);
    PalMemoryFree(b64);
}

}  // namespace
