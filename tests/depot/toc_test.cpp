// The TOC document: its exact bytes, and entries built from documents.
#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>
#include <fanout2/pal_string.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "depot_disk.hpp"

namespace {

using namespace fanout2_test;

// Checks the TOC document in both directions: entries filled by hand are rendered with
// DepotEntrySetProperties and compared to literal text, and document texts are turned back into
// entries with DepotEntryNewFromToc. The expected text comes from document(), which is itself
// checked against kEmptyDocument, so the renderer is not compared with its own output. The
// fixture's depot_ is the handle for each call. Entries made by hand are not listed in it and are
// released with DepotEntryFree; entries built from a document are listed and are released with
// DepotFreeEntry.
constexpr const char* kEmptyDocument =
    "<<id></id><version></version><reference_count></reference_count><state></state><checksum></checksum>"
    "<deadline></deadline><location></location><properties></properties>>";

// The document of a set of contents put into the empty document.
std::string document(const std::string& id, const std::string& version, const std::string& count,
                     const std::string& state, const std::string& checksum, const std::string& deadline,
                     const std::string& location, const std::string& properties) {
    // The contents go in verbatim, without escaping or encoding, so a caller passes the properties
    // already in base64.
    return "<<id>" + id + "</id><version>" + version + "</version><reference_count>" + count +
           "</reference_count><state>" + state + "</state><checksum>" + checksum + "</checksum><deadline>" + deadline +
           "</deadline><location>" + location + "</location><properties>" + properties + "</properties>>";
}

// An unlisted entry with the given texts (copies owned by the entry).
DepotEntry* make_entry(const char* id, const char* version, const char* location, const char* block) {
    // The count, state, checksum and deadline keep their initial values, which the tests below
    // expect to render as "0".
    DepotEntry* e = DepotEntryNew();
    e->id = PalStringDup(id);
    e->version = PalStringDup(version);
    e->location = PalStringDup(location);
    if (block != nullptr && *block != '\0') {
        // The block is counted, not terminated: "abc" is stored as 3 bytes. As strlen measures it,
        // a test block cannot contain a zero byte.
        e->propertiesLength = static_cast<uint32_t>(std::strlen(block));
        e->properties = static_cast<uint8_t*>(PalMemoryMalloc(e->propertiesLength));
        std::memcpy(e->properties, block, e->propertiesLength);
    }
    return e;
}

// Returns the document without its terminator, while `length` receives the reported size,
// terminator included. The buffer belongs to the caller, so it is freed here once copied. Without
// a document the result is empty and `length` is left untouched.
std::string render(Depot* depot, DepotEntry* e, uint32_t* length = nullptr) {
    char* doc = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(DepotEntrySetProperties(depot, e, &doc, &n).code, PAL_SUCCESS);
    // The check above does not stop the test on failure, so this return keeps doc[n - 1] from
    // being read through a null pointer.
    if (doc == nullptr) return {};
    EXPECT_EQ(doc[n - 1], '\0');
    std::string text(doc, n - 1);
    PalMemoryFree(doc);
    if (length != nullptr) *length = n;
    return text;
}

TEST_F(DepotTest, DocumentHasTheFixedFormat) {
    // The empty document's 168 characters, counted from the format: two
    // angle brackets and, per element, an opening and a closing tag.
    std::size_t from_format = 2;
    // The eight names have 63 characters, written twice makes 126; 5 characters of brackets and
    // slash for each of 8 elements add 40; with the outer 2 that is 168.
    for (const char* name :
         {"id", "version", "reference_count", "state", "checksum", "deadline", "location", "properties"})
        from_format += 2 * std::strlen(name) + std::strlen("<></>");
    EXPECT_EQ(from_format, 168u);
    EXPECT_EQ(std::strlen(kEmptyDocument), from_format);
    EXPECT_EQ(document("", "", "", "", "", "", "", ""), kEmptyDocument);
    DepotEntry* e = make_entry("S1", "2", "/d/x.dat", "abc");
    e->referenceCount = 1;
    e->state = 1;
    uint32_t length = 0;
    // Declared after the entry is made, so that the lines of its creation stay out of the
    // comparison below.
    LogCapture log;
    const std::string text = render(depot_, e, &length);
    EXPECT_EQ(text, document("S1", "2", "1", "1", "0", "0", "/d/x.dat", "YWJj"));
    // The contents add 19 characters to the 168: 2 for the id, 5 single digits, 8 for the location
    // and 4 for the base64 of "abc".
    EXPECT_EQ(text.size(), 187u);
    EXPECT_EQ(text.size(), from_format + std::strlen("S1"
                                                     "2"
                                                     "1"
                                                     "1"
                                                     "0"
                                                     "0"
                                                     "/d/x.dat"
                                                     "YWJj"));
    // One more than the text, because the reported length counts the terminator.
    EXPECT_EQ(length, 188u);
    EXPECT_EQ(log.lines(), traced("DepotEntrySetProperties"));

    // Numbers are "%d": negative counts and deadlines of 2^31 or more carry a sign.
    e->referenceCount = -1;
    e->checksum = -7;
    // 4294967295 is 2^32 - 1, whose 32 bits read as a signed number are -1.
    e->deadline = 4294967295u;
    EXPECT_EQ(render(depot_, e), document("S1", "2", "-1", "1", "-7", "-1", "/d/x.dat", "YWJj"));
    EXPECT_EQ(DepotEntryFree(depot_, e).code, PAL_SUCCESS);

    // No block: an empty element.
    e = make_entry("", "", "", nullptr);
    EXPECT_EQ(render(depot_, e), document("", "", "0", "0", "0", "0", "", ""));
    EXPECT_EQ(DepotEntryFree(depot_, e).code, PAL_SUCCESS);

    // A fresh entry holds no texts at all: it renders as empty contents.
    e = DepotEntryNew();
    // The texts are null here and not "" as in the case before, and both must give the same
    // document.
    EXPECT_EQ(render(depot_, e), document("", "", "0", "0", "0", "0", "", ""));
    EXPECT_EQ(DepotEntryFree(depot_, e).code, PAL_SUCCESS);
}

TEST_F(DepotTest, EntryFromDocumentReadsEveryElement) {
    // Blocks of every length round-trip through base64 unchanged.
    for (const char* block : {"", "a", "ab", "abc", "abcd", "\x01\x02\xff\x7f\x80"}) {
        SCOPED_TRACE(block);
        // The '%' and the space check that texts pass through unchanged, neither taken as a format
        // nor split.
        DepotEntry* e = make_entry("S%1", "v 2", "store/00000001.0.dat", block);
        e->referenceCount = 3;
        e->state = 2;
        e->checksum = -5;
        e->deadline = 4294967295u;
        // The text is a copy of its own, so the entry can be freed before the document is read
        // back.
        const std::string text = render(depot_, e);
        EXPECT_EQ(DepotEntryFree(depot_, e).code, PAL_SUCCESS);

        DepotEntry* back = DepotEntryNewFromToc(depot_, text.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->id, "S%1");
        EXPECT_STREQ(back->version, "v 2");
        EXPECT_STREQ(back->location, "store/00000001.0.dat");
        // The document has no element for the TOC path or the size, so both keep their initial
        // values.
        EXPECT_EQ(back->tocPath, nullptr);
        EXPECT_EQ(back->referenceCount, 3);
        EXPECT_EQ(back->state, 2);
        EXPECT_EQ(back->checksum, -5);
        // The deadline was written as "-1" and has to come back as the same unsigned value.
        EXPECT_EQ(back->deadline, 4294967295u);
        EXPECT_EQ(back->size, 0u);
        // Fatal on purpose: the memcmp below trusts this length for both buffers.
        ASSERT_EQ(back->propertiesLength, std::strlen(block));
        if (*block == '\0') {
            EXPECT_EQ(back->properties, nullptr);
        } else {
            EXPECT_EQ(std::memcmp(back->properties, block, back->propertiesLength), 0);
        }
        // It is listed in the handle.
        EXPECT_GE(DepotFindEntryIndex(depot_, "S%1", "v 2"), 0);
        // Each round uses the same id and version, so the listed entry is released before the next
        // one is built.
        EXPECT_EQ(DepotFreeEntry(depot_, back).code, PAL_SUCCESS);
    }
}

TEST_F(DepotTest, EntryFromDocumentEdgeCases) {
    // `count` and `state` are compared only when `built` is true; the refused cases just carry
    // zeros.
    struct Case {
        std::string doc;
        bool built;
        int32_t count;
        int32_t state;
    };
    // In the second case "  12abc" gives 12, "+2x" gives 2 and the empty checksum gives 0. In the
    // third, 99999999999 keeps its low 32 bits, which is 1215752191. An empty properties element
    // is accepted, whereas a missing one, or one with only blanks and line ends, is refused.
    const Case cases[] = {
        // Elements in another order are found by name.
        {"<<state>1</state><id>A</id><properties></properties><version>1</version><checksum>0</checksum>"
         "<location>l</location><deadline>0</deadline><reference_count>4</reference_count>>",
         true, 4, 1},
        // Numbers read as atoi reads them.
        {document("A", "1", "  12abc", "+2x", "", "-", "l", ""), true, 12, 2},
        {document("A", "1", "99999999999", "0", "0", "0", "l", ""), true,
         static_cast<int32_t>(99999999999LL & 0xFFFFFFFF), 0},
        // A missing element: no entry.
        {"<<id>A</id><version>1</version><reference_count>1</reference_count><state>1</state>"
         "<deadline>0</deadline><location>l</location><properties></properties>>",
         false, 0, 0},
        {"<<id>A</id><version>1</version><reference_count>1</reference_count><state>1</state><checksum>0</checksum>"
         "<deadline>0</deadline><location>l</location>>",
         false, 0, 0},
        // A properties content that decodes to nothing.
        {document("A", "1", "1", "1", "0", "0", "l", "  \r\n"), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        LogCapture log;
        DepotEntry* e = DepotEntryNewFromToc(depot_, c.doc.c_str());
        // A wrong outcome ends the test here, so an entry expected but not built is never
        // dereferenced.
        ASSERT_EQ(e != nullptr, c.built);
        if (e == nullptr) {
            // No line of its own on failure; the object is freed.
            EXPECT_EQ(log.lines(), join(entry_of("DepotEntryNewFromToc"), trace::new_entry(), trace::free_entry()));
            continue;
        }
        EXPECT_EQ(e->referenceCount, c.count);
        EXPECT_EQ(e->state, c.state);
        // The cases that build an entry have "0" or nothing as their checksum, so one expected
        // value serves them.
        EXPECT_EQ(e->checksum, 0);
        EXPECT_EQ(DepotFreeEntry(depot_, e).code, PAL_SUCCESS);
    }
}

}  // namespace
