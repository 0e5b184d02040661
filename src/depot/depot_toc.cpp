// The TOC document: rendering an entry into it, building and refreshing an
// entry from it, and reading its elements.
//
// A document is "<", eight elements in a fixed order, ">"; no blanks, no
// declaration, no escaping. The outer ">" matters: the tag locator sees a
// closing tag only when one more character follows it.
#include <fanout2/base64.h>
#include <fanout2/depot.h>
#include <fanout2/lite_xml.h>
#include <fanout2/pal_memory.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "depot/depot_internal.hpp"

namespace fanout2::depot {

namespace {

// The element names in document order.
constexpr std::array<const char*, 8> kElements{"id",       "version",  "reference_count", "state",
                                               "checksum", "deadline", "location",        "properties"};

// Appends bytes to a buffer whose size was computed beforehand.
class DocumentWriter {
public:
    explicit DocumentWriter(char* out) noexcept : out_(out) {}
    void put(std::string_view text) noexcept {
        // An absent text (an entry field still NULL) is an empty view whose
        // data is NULL, which memcpy must not be given.
        if (text.empty()) return;
        std::memcpy(out_ + length_, text.data(), text.size());
        length_ += text.size();
    }
    void element(std::string_view name, std::string_view content) noexcept {
        put("<");
        put(name);
        put(">");
        put(content);
        put("</");
        put(name);
        put(">");
    }
    std::size_t length() const noexcept { return length_; }

private:
    char* out_;
    std::size_t length_ = 0;
};

// "%d" of a 32-bit value.
struct Decimal {
    explicit Decimal(int32_t value) noexcept { length = std::snprintf(text, sizeof text, "%d", value); }
    std::string_view view() const noexcept { return {text, static_cast<std::size_t>(length)}; }
    char text[16];
    int length;
};

std::string_view view_of(const char* text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A NUL-terminated PalMemory copy of a content, or NULL.
char* copy_content(std::string_view content) noexcept {
    auto* copy = static_cast<char*>(PalMemoryMalloc(static_cast<uint32_t>(content.size() + 1)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, content.data(), content.size());
    copy[content.size()] = '\0';
    return copy;
}

// The decoded properties block of a content; false when a non-empty content
// decodes to nothing. An empty content gives no block.
bool decode_properties(std::string_view content, uint8_t** block, uint32_t* length) noexcept {
    *block = nullptr;
    *length = 0;
    if (content.empty()) return true;
    uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    (void)Decode(content.data(), static_cast<uint32_t>(content.size()), &data, &dataLength);
    if (data == nullptr || dataLength == 0) {
        PalMemoryFree(data);
        return false;
    }
    *block = data;
    *length = dataLength;
    return true;
}

}  // namespace

std::optional<std::string_view> toc_content(const char* document, const char* tag) noexcept {
    if (document == nullptr) return std::nullopt;
    const TagScope scope = getTagScope(tag, document, nullptr, 0);
    if (scope.begin == nullptr || scope.end == nullptr) return std::nullopt;
    // An end before the beginning: an empty content, still at its place.
    if (scope.end < scope.begin) return std::string_view(scope.begin, 0);  // NOLINT(bugprone-string-constructor)
    return std::string_view(scope.begin, static_cast<std::size_t>(scope.end - scope.begin + 1));
}

bool content_equals(const char* document, const char* tag, const char* text) noexcept {
    if (text == nullptr) return false;
    const auto content = toc_content(document, tag);
    return content.has_value() && *content == std::string_view(text);
}

int32_t read_number(std::string_view content) noexcept {
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < content.size() && space(content[i])) ++i;
    bool negative = false;
    if (i < content.size() && (content[i] == '+' || content[i] == '-')) negative = content[i++] == '-';
    // Accumulate as strtol does (saturating at the 64-bit limits), then keep
    // the low 32 bits as atoi's conversion to int does.
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    bool saturated = false;
    for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(content[i] - '0');
        if (saturated || value > (kLimit - digit) / 10) {
            saturated = true;
            value = kLimit;
        } else {
            value = value * 10 + digit;
        }
    }
    const uint64_t bits = !negative ? value : saturated ? kLimit + 1 : ~value + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(bits & 0xFFFFFFFFu));
}

extern "C" FANOUT2_API PalError DepotEntryReloadFromToc_internal(Depot*, DepotEntry* entry,
                                                                 const char* document) noexcept {
    const Operation op("DepotEntryReloadFromToc_internal");
    auto replace_text = [&](const char* tag, char*& field) {
        const auto content = toc_content(document, tag);
        if (!content) return;
        // A text whose copy cannot be had keeps its old value.
        if (char* copy = copy_content(*content)) {
            PalMemoryFree(field);
            field = copy;
        }
    };
    auto replace_number = [&](const char* tag, auto& field) {
        if (const auto content = toc_content(document, tag))
            field = static_cast<std::remove_reference_t<decltype(field)>>(read_number(*content));
    };
    if (entry != nullptr && document != nullptr) {
        replace_text("id", entry->id);
        replace_text("version", entry->version);
        replace_number("reference_count", entry->referenceCount);
        replace_number("state", entry->state);
        replace_number("checksum", entry->checksum);
        replace_number("deadline", entry->deadline);
        replace_text("location", entry->location);
        if (const auto content = toc_content(document, "properties")) {
            uint8_t* block = nullptr;
            uint32_t length = 0;
            // A non-empty content that decodes to nothing keeps the old block.
            if (decode_properties(*content, &block, &length)) {
                PalMemoryFree(entry->properties);
                entry->properties = block;
                entry->propertiesLength = length;
            }
        }
    }
    return op.exit(success());
}

}  // namespace fanout2::depot

using namespace fanout2::depot;

extern "C" {

FANOUT2_API PalError DepotEntrySetProperties(Depot*, DepotEntry* entry, char** document, uint32_t* length) noexcept {
    const Operation op("DepotEntrySetProperties");
    if (entry == nullptr || document == nullptr || length == nullptr) return op.invalid();
    char* encoded = nullptr;
    uint32_t encodedLength = 0;
    if (entry->properties != nullptr && entry->propertiesLength > 0) {
        Encode(entry->properties, entry->propertiesLength, &encoded, &encodedLength);
        if (encoded == nullptr) return PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    }
    const Decimal count(entry->referenceCount), state(entry->state), checksum(entry->checksum),
        deadline(static_cast<int32_t>(entry->deadline));
    const std::array<std::string_view, 8> contents{view_of(entry->id),
                                                   view_of(entry->version),
                                                   count.view(),
                                                   state.view(),
                                                   checksum.view(),
                                                   deadline.view(),
                                                   view_of(entry->location),
                                                   std::string_view(encoded != nullptr ? encoded : "", encodedLength)};

    // "<" and ">" around the elements, and the NUL.
    uint64_t size = 3;
    for (std::size_t i = 0; i < kElements.size(); ++i) size += 2 * std::strlen(kElements[i]) + 5 + contents[i].size();
    char* out = size > std::numeric_limits<uint32_t>::max()
                    ? nullptr
                    : static_cast<char*>(PalMemoryMalloc(static_cast<uint32_t>(size)));
    if (out == nullptr) {
        PalMemoryFree(encoded);
        return PalErrorCreate(PAL_NO_MEMORY, 0, 1);
    }
    DocumentWriter writer(out);
    writer.put("<");
    for (std::size_t i = 0; i < kElements.size(); ++i) writer.element(kElements[i], contents[i]);
    writer.put(">");
    out[writer.length()] = '\0';
    PalMemoryFree(encoded);

    *document = out;
    *length = static_cast<uint32_t>(writer.length() + 1);
    return op.exit(success());
}

FANOUT2_API DepotEntry* DepotEntryNewFromToc(Depot* depot, const char* document) noexcept {
    const Operation op("DepotEntryNewFromToc");
    if (depot == nullptr || document == nullptr) return nullptr;
    DepotEntry* entry = DepotEntryNew();
    if (entry == nullptr) return nullptr;
    auto give_up = [&]() -> DepotEntry* {
        (void)DepotFreeEntry_internal(depot, entry);
        return nullptr;
    };

    const std::array<std::pair<const char*, char**>, 3> texts{
        {{"id", &entry->id}, {"version", &entry->version}, {"location", &entry->location}}};
    for (const auto& [tag, field] : texts) {
        const auto content = toc_content(document, tag);
        if (!content) return give_up();
        *field = copy_content(*content);
        if (*field == nullptr) return give_up();
    }
    const char* numberTags[] = {"reference_count", "state", "checksum", "deadline"};
    int32_t numbers[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto content = toc_content(document, numberTags[i]);
        if (!content) return give_up();
        numbers[i] = read_number(*content);
    }
    entry->referenceCount = numbers[0];
    entry->state = numbers[1];
    entry->checksum = numbers[2];
    entry->deadline = static_cast<uint32_t>(numbers[3]);

    const auto properties = toc_content(document, "properties");
    if (!properties) return give_up();
    if (!decode_properties(*properties, &entry->properties, &entry->propertiesLength)) return give_up();

    // An entry the handle cannot list would belong to nobody.
    if (list_entry(depot, entry) < 0) return give_up();
    return op.exit(entry);
}

}  // extern "C"
