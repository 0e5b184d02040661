// Raising the service's exception types with vaMThrow and vaMThrowChild, and
// the steps that build their records.
#include <gtest/gtest.h>

#include <fanout2/catalog.h>
#include <uko/exception.hpp>

#include <cstdarg>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "entry_support.hpp"

namespace {

using fanout2_test::arg_texts;

// A derived exception type: the common members and one of its own.
struct ExDistributionDeferred {
    // Has to stay the first member: the tests cast between a pointer to the common record and a
    // pointer to this type.
    ExException common;
    // Lies behind the common members, in the part that vaMThrowChild copies from the child.
    int32_t defer_time;
};

// Runs `raise` and hands back what it raised.
template <class Raise>
std::optional<uko::Exception> caught(Raise raise) {
    try {
        raise();
    } catch (uko::Exception& e) {
        // Moved out because the caught object ends with the handler, while the tests go on reading
        // its record.
        return std::optional<uko::Exception>(std::move(e));
    }
    // Nothing was raised. Callers test the optional before they touch the record; an exception of
    // another type is not caught here.
    return std::nullopt;
}

// Checks the outer record, whose own catalog and key stay empty because the real message sits in
// `emsg`. The time stamp has to lie between the two times taken around the raise, both ends
// included, since they may fall within the same second.
void expect_common_members(const ExException& r, const char* type_name, std::time_t before, std::time_t after) {
    EXPECT_STREQ(r.type_name, type_name);
    EXPECT_EQ(r.catalog, nullptr);
    EXPECT_EQ(r.key, 0);
    EXPECT_STREQ(r.default_msg, "%7$M");
    EXPECT_GE(r.time_stamp, static_cast<int32_t>(before));
    EXPECT_LE(r.time_stamp, static_cast<int32_t>(after));
    EXPECT_EQ(r.msg_context._length, 0u);
    EXPECT_EQ(r.msg_context._buffer, nullptr);
    // A fatal failure leaves only this helper; the calling test continues.
    ASSERT_EQ(r.emsg._length, 1u);
}

TEST(MThrow, RaisesRecordWithOneMessageEntry) {
    const std::time_t before = std::time(nullptr);
    std::optional<uko::Exception> e = caught([] {
        vaMThrow("QRV_Fanout2::ExSendError", Fanout2Catalog[0], 19, Fanout2Catalog[19], "/w/f", int32_t{512},
                 int32_t{-1});
    });
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(e && e->record());
    expect_common_members(*e->record(), "QRV_Fanout2::ExSendError", before, after);
    const QRV_Types_MessageEntry& entry = e->record()->emsg._buffer[0];
    EXPECT_STREQ(entry.catalog, "Fanout2Catalog");
    EXPECT_EQ(entry.key, 19);
    EXPECT_STREQ(entry.text, Fanout2Catalog[19]);
    // Entry arguments are unsigned decimal, so -1 is stored as 2^32 - 1.
    EXPECT_EQ(arg_texts(entry), (std::vector<std::string>{"/w/f", "512", "4294967295"}));
    // The runtime's view of the same record; it prints "%3$d" signed.
    EXPECT_EQ(e->key(), 19);
    // Comes from the message entry, as the record's own catalog is null.
    EXPECT_STREQ(e->catalog(), "Fanout2Catalog");
    EXPECT_STREQ(e->arg(0), "/w/f");
    EXPECT_STREQ(e->what(),
                 "Cannot read from file /w/f. The number of bytes to read was 512 and the error "
                 "code is -1.\n");
}

TEST(MThrow, IllegalFormatIsRaisedAsSuch) {
    // The exception is still raised when the format is refused, but the given "Cat" and 7 do not
    // reach the entry.
    std::optional<uko::Exception> e = caught([] { vaMThrow("QRV_Fanout2::ExSendError", "Cat", 7, "%1$ld"); });
    ASSERT_TRUE(e && e->record());
    const QRV_Types_MessageEntry& entry = e->record()->emsg._buffer[0];
    EXPECT_EQ(entry.catalog, nullptr);
    EXPECT_EQ(entry.key, 0);
    EXPECT_STREQ(entry.text, "Format has illegal types (%1$s)");
    EXPECT_EQ(arg_texts(entry), std::vector<std::string>{"%1$ld"});
}

TEST(MThrow, ChildCopiesDerivedMembersOnly) {
    ExDistributionDeferred child{};
    // Decoys: the type name and key set here must not show up in the raised record, which
    // expect_common_members verifies. The cast only satisfies the member's type, as the literal is
    // not written to.
    child.common.type_name = const_cast<char*>("not copied");
    child.common.key = 99;
    child.defer_time = 3600;
    const std::time_t before = std::time(nullptr);
    std::optional<uko::Exception> e = caught([&] {
        // The size is that of the whole child, common members included.
        vaMThrowChild("QRV_Fanout2::ExDistributionDeferred", &child, sizeof(child), Fanout2Catalog[0], 105,
                      Fanout2Catalog[105], "d1", "ep1");
    });
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(e && e->record());
    expect_common_members(*e->record(), "QRV_Fanout2::ExDistributionDeferred", before, after);
    // Valid because the common members come first and the record was raised with the size of the
    // derived type.
    const auto* raised = reinterpret_cast<const ExDistributionDeferred*>(e->record());
    EXPECT_EQ(raised->defer_time, 3600);
    EXPECT_EQ(arg_texts(raised->common.emsg._buffer[0]), (std::vector<std::string>{"d1", "ep1"}));
}

TEST(MThrow, ChildWithoutDerivedMembers) {
    // No child, or a size that covers only the common members: nothing is
    // copied and the record is still whole.
    std::optional<uko::Exception> none =
        caught([] { vaMThrowChild("QRV_Fanout2::ExSendError", nullptr, sizeof(ExDistributionDeferred), "C", 1, "x"); });
    ASSERT_TRUE(none && none->record());
    // The record has the full derived size even without a child, so this member can be read and is
    // zero.
    EXPECT_EQ(reinterpret_cast<const ExDistributionDeferred*>(none->record())->defer_time, 0);
    // 4 bytes are less than the common members, so "junk" is not copied, and the record still has
    // all of its common members.
    std::optional<uko::Exception> small =
        caught([] { vaMThrowChild("QRV_Fanout2::ExSendError", "junk", 4, "C", 1, "x"); });
    ASSERT_TRUE(small && small->record());
    EXPECT_STREQ(small->record()->type_name, "QRV_Fanout2::ExSendError");
    EXPECT_EQ(small->record()->emsg._length, 1u);
}

// Supplies the va_list that vAddMsg needs. A null list starts a new one, and the result is the
// list to use for the next call.
QRV_Types_XOpenMessage* add_msg(QRV_Types_XOpenMessage* list, const char* catalog, int32_t key, const char* format,
                                ...) {
    va_list arguments;
    va_start(arguments, format);
    list = vAddMsg(list, catalog, key, format, arguments);
    va_end(arguments);
    return list;
}

TEST(MThrow, MessageListAndRecordSteps) {
    QRV_Types_XOpenMessage* list = add_msg(nullptr, "C", 1, "first %1$s", "a");
    ASSERT_NE(list, nullptr);
    // Adding to an existing list returns the same list record.
    EXPECT_EQ(add_msg(list, "C", 2, "second %1$d", int32_t{2}), list);
    ASSERT_EQ(list->_length, 2u);
    EXPECT_EQ(list->_buffer[0].key, 1);
    EXPECT_EQ(arg_texts(list->_buffer[1]), std::vector<std::string>{"2"});

    // The record takes over the list's buffer; the list record stays ours.
    ExException* record = msg_to_ExErrorDerived(list, "T::Ex", sizeof(ExDistributionDeferred));
    // Both point to one buffer now, so its entries must be freed through only one of them.
    EXPECT_EQ(record->emsg._buffer, list->_buffer);
    EXPECT_EQ(record->emsg._length, 2u);
    EXPECT_EQ(record->emsg._maximum, list->_maximum);
    // Members beyond the common part start at zero.
    EXPECT_EQ(reinterpret_cast<ExDistributionDeferred*>(record)->defer_time, 0);
    // Frees the list record alone; its buffer went to the exception record, which is released
    // next.
    mg_free(list);
    uko_exception_free(record);
}

// The statement runs in a child process, and the empty pattern accepts whatever it prints, so only
// the ending of the process is checked.
TEST(MThrowDeathTest, NullTypeNameEndsProcess) { EXPECT_DEATH(vaMThrow(nullptr, "C", 1, "x"), ""); }

}  // namespace
