// The distribution message view.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <fanout2/message.h>
#include <fanout2/properties.h>
#include <uko/memory.h>

#include "records_support.hpp"

namespace {

using fanout2_test::expect_catalog;
using fanout2_test::ListPtr;
using fanout2_test::new_list;

// Releases a message through message_delete, which also gives back the property list the message
// holds. Use it for messages from message_new_from_properties or message_new, which own what they
// point to. A message from message_from_properties borrows the caller's list, so this deleter
// would release a list that its ListPtr releases again.
struct MessageDeleter {
    void operator()(DistMessage* m) const { message_delete(m); }
};
using MessagePtr = std::unique_ptr<DistMessage, MessageDeleter>;

// Holds just the two mandatory keys; leaving out either one makes decoding raise 36. The kinds
// matter too: "type" has to be stored as a short, since a long there raises 37.
ListPtr minimal_message() {
    ListPtr list = new_list();
    properties_put_short_dup(list.get(), "type", 4);
    properties_put_string_dup(list.get(), "recv_meth", "receive");
    return list;
}

TEST(MessageKeys, ExportedTextsAndInvalidId) {
    // The texts are written out in full because they are the keys looked up in a list. Code that
    // uses a constant for both storing and reading would not notice a changed text, but this does.
    EXPECT_STREQ(MESSAGE_INVALID_DIST_ID, "<invalid id>");
    EXPECT_STREQ(MESSAGE_USER_ID_KEY, "u_id");
    EXPECT_STREQ(MESSAGE_ESCALATE_MSG_KEY_9, "escalate_msg.9");
    EXPECT_STREQ(MESSAGE_ESCALATE_DATE_KEY_0, "escalate_date.0");
    EXPECT_STREQ(MESSAGE_REAL_TARGET_UNIQUE_ID, "real_target_unique_id");
    EXPECT_STREQ(MESSAGE_VALIDATE_DB_CONN_KEY, "dist_validate_db_conn");
    EXPECT_STREQ(MESSAGE_SEGMENT_FILE_LIST_KEY, "segs");
    EXPECT_STREQ(MESSAGE_DISPLAY_DEFERRED_KEY, "display_DEFERRED");
    EXPECT_STREQ(MESSAGE_PRUNE_REWIND_KEY, "prune_rewind");
}

TEST(Message, MinimalListGivesTheDefaults) {
    ListPtr list = minimal_message();
    // A plain pointer rather than MessagePtr, because this message borrows the list and must not
    // release it.
    DistMessage* m = message_from_properties(list.get());
    // The message refers to the very list passed in, so the list has to outlive it.
    EXPECT_EQ(m->properties, list.get());
    EXPECT_EQ(m->type, 4);
    EXPECT_STREQ(m->recv_meth, "receive");
    EXPECT_EQ(m->pri, 3);
    EXPECT_EQ(m->force_mandatory, 1);
    EXPECT_EQ(m->data_source, 1);
    EXPECT_EQ(m->target_action, 1);
    EXPECT_EQ(m->meth_context, 2);
    EXPECT_EQ(m->roam_endpoints, 1);
    // An absent optional text decodes to null, not to an empty string, so users of these fields
    // must test for null.
    for (const char* text : {m->app_id, m->id, m->label, m->cb_recv_meth, m->parent_dist_id, m->cntl_dist_id,
                             m->cbe_dist_id, m->depot_install_meth, m->mob_setup, m->image_dir})
        EXPECT_EQ(text, nullptr);
    EXPECT_EQ(m->args, nullptr);
    // OR-ing the fields gives zero only if each of them is zero, so one check covers the group,
    // though a failure does not tell which field was set.
    EXPECT_EQ(m->cb_target | m->real_target | m->cntl_target_oid, 0u);
    EXPECT_EQ(m->size | m->deadline | m->mand_date | m->notify_intv | m->send_timeout | m->result_timeout |
                  m->res_cb_timeout | m->prune_rewind,
              0);
    EXPECT_EQ(m->hidden | m->bulk_data_flag | m->is_result | m->is_exclusive | m->is_roam | m->wake_on_lan |
                  m->repeater_multicast | m->endpoint_multicast | m->ds_send_job | m->bulk_checkpoint |
                  m->display_DEFERRED | m->prune_successful,
              0);
    // Frees the message alone; the ListPtr still releases the list at the end of the test.
    message_free_buffer(m);  // the list stays the caller's
    message_free_buffer(nullptr);
    message_log(nullptr);
}

TEST(Message, DecodesEveryAttribute) {
    ListPtr list = minimal_message();
    Properties* l = list.get();
    const char* texts[] = {"app_id",         "id",           "label",       "cb_recv_meth", "depot_install_meth",
                           "parent_dist_id", "cntl_dist_id", "cbe_dist_id", "mob_setup",    "image_dir"};
    // Each text is stored under its own name as the value, so a field filled from the wrong key
    // shows the name of the key it was taken from.
    for (const char* key : texts) properties_put_string_dup(l, key, key);
    const char* longs[] = {"size",         "deadline",       "mand_date",      "notify_intv",
                           "send_timeout", "result_timeout", "res_cb_timeout", "prune_rewind"};
    // The values count up in array order, from 100 for "size" to 107 for "prune_rewind", so two
    // swapped fields cannot go unnoticed.
    int32_t n = 100;
    for (const char* key : longs) properties_put_long_dup(l, key, n++);
    // These values differ from the defaults (3, 1, 1 and 2), otherwise a key that was never read
    // would pass as decoded.
    properties_put_short_dup(l, "pri", 1);
    properties_put_short_dup(l, "data_source", 5);
    properties_put_short_dup(l, "target_action", 6);
    properties_put_short_dup(l, "meth_context", 7);
    properties_put_object_dup(l, "cb_target", 11);
    properties_put_object_dup(l, "real_target", 12);
    properties_put_object_dup(l, "cntl_target_oid", 13);
    const char* flags[] = {"hidden",      "bulk_data_flag",  "is_result",          "is_exclusive",
                           "is_roam",     "wake_on_lan",     "repeater_multicast", "endpoint_multicast",
                           "ds_send_job", "bulk_checkpoint", "display_DEFERRED",   "prune_successful"};
    for (const char* key : flags) properties_put_boolean_dup(l, key, 1);
    // These two default to 1, unlike the flags above, so only a stored 0 proves that they are
    // read.
    properties_put_boolean_dup(l, "force_mandatory", 0);
    properties_put_boolean_dup(l, "roam_endpoints", 0);
    int32_t arg = 5;
    any args{&TC_long, &arg};
    properties_put_any_dup(l, "args", &args);

    MessagePtr m(message_new_from_properties(l));
    // From here on, a field that still pointed into the caller's list would read released memory.
    list.reset();  // the message holds its own copy
    EXPECT_STREQ(m->app_id, "app_id");
    EXPECT_STREQ(m->id, "id");
    EXPECT_STREQ(m->label, "label");
    EXPECT_STREQ(m->cb_recv_meth, "cb_recv_meth");
    EXPECT_STREQ(m->depot_install_meth, "depot_install_meth");
    EXPECT_STREQ(m->parent_dist_id, "parent_dist_id");
    EXPECT_STREQ(m->cntl_dist_id, "cntl_dist_id");
    EXPECT_STREQ(m->cbe_dist_id, "cbe_dist_id");
    EXPECT_STREQ(m->mob_setup, "mob_setup");
    EXPECT_STREQ(m->image_dir, "image_dir");
    EXPECT_EQ(m->size, 100);
    EXPECT_EQ(m->deadline, 101);
    EXPECT_EQ(m->mand_date, 102);
    EXPECT_EQ(m->notify_intv, 103);
    EXPECT_EQ(m->send_timeout, 104);
    EXPECT_EQ(m->result_timeout, 105);
    EXPECT_EQ(m->res_cb_timeout, 106);
    EXPECT_EQ(m->prune_rewind, 107);
    EXPECT_EQ(m->pri, 1);
    EXPECT_EQ(m->data_source, 5);
    EXPECT_EQ(m->target_action, 6);
    EXPECT_EQ(m->meth_context, 7);
    EXPECT_EQ(m->cb_target, 11u);
    EXPECT_EQ(m->real_target, 12u);
    EXPECT_EQ(m->cntl_target_oid, 13u);
    // A sum, not an OR: twelve flags of 1 give 12, while an OR would still give 1 with eleven of
    // them missing.
    EXPECT_EQ(m->hidden + m->bulk_data_flag + m->is_result + m->is_exclusive + m->is_roam + m->wake_on_lan +
                  m->repeater_multicast + m->endpoint_multicast + m->ds_send_job + m->bulk_checkpoint +
                  m->display_DEFERRED + m->prune_successful,
              12);
    EXPECT_EQ(m->force_mandatory, 0);
    EXPECT_EQ(m->roam_endpoints, 0);
    ASSERT_NE(m->args, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(m->args->_value), 5);
}

// Code 36 stands for a mandatory key that is absent, 37 for a key that is present with another
// kind. Two rows pin the order: an empty list reports "type" rather than "recv_meth", and a list
// holding only a wrong "app_id" reports that key although "type" is missing as well.
TEST(Message, TheFirstBadKeyInDecodingOrderIsRaised) {
    struct Case {
        const char* name;
        void (*build)(Properties*);
        int expected;
        const char* key;
    };
    const Case cases[] = {
        {"no type", [](Properties* l) { properties_put_string_dup(l, "recv_meth", "r"); }, 36, "type"},
        {"no recv_meth", [](Properties* l) { properties_put_short_dup(l, "type", 1); }, 36, "recv_meth"},
        {"nothing", [](Properties*) {}, 36, "type"},
        {"pri as long",
         [](Properties* l) {
             // The mandatory keys are stored first so that the only fault left is "pri". Its value
             // 3 equals the default, yet it raises: a long is not converted to a short.
             properties_put_short_dup(l, "type", 1);
             properties_put_string_dup(l, "recv_meth", "r");
             properties_put_long_dup(l, "pri", 3);
         },
         37, "pri"},
        {"optional app_id of another kind before a missing type",
         [](Properties* l) { properties_put_long_dup(l, "app_id", 1); }, 37, "app_id"},
        {"type as long", [](Properties* l) { properties_put_long_dup(l, "type", 1); }, 37, "type"},
        {"optional cb_target as text",
         [](Properties* l) {
             properties_put_short_dup(l, "type", 1);
             properties_put_string_dup(l, "recv_meth", "r");
             properties_put_string_dup(l, "cb_target", "x");
         },
         37, "cb_target"},
        {"args not an any",
         [](Properties* l) {
             properties_put_short_dup(l, "type", 1);
             properties_put_string_dup(l, "recv_meth", "r");
             properties_put_long_dup(l, "args", 1);
         },
         37, "args"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list = new_list();
        c.build(list.get());
        // Both ways of building a message have to report the same code and key. The second call
        // reuses the list, so the first failure must leave it intact.
        expect_catalog([&] { message_from_properties(list.get()); }, c.expected, {c.key});
        expect_catalog([&] { message_new_from_properties(list.get()); }, c.expected, {c.key});
    }
}

TEST(Message, NewFromPropertiesOwnsACopy) {
    // A null list gives a null message and raises nothing.
    EXPECT_EQ(message_new_from_properties(nullptr), nullptr);
    EXPECT_EQ(message_from_properties(nullptr), nullptr);
    ListPtr list = minimal_message();
    DistMessage* m = message_new_from_properties(list.get());
    EXPECT_NE(m->properties, list.get());
    list.reset();
    EXPECT_STREQ(m->recv_meth, "receive");
    message_delete(m);  // releases the copy and the record (ASan)
    message_delete(nullptr);
    DistMessage* empty = message_new();
    // A message made without a list has null properties, and message_delete has to accept that
    // state.
    EXPECT_EQ(empty->properties, nullptr);
    message_delete(empty);
}

}  // namespace
