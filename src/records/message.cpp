// The distribution message: exported message keys and the DistMessage
// view decoded from a message's property list.
#include <fanout2/message.h>
#include <fanout2/properties.h>
#include <uko/memory.h>

#include "records/support.hpp"

extern "C" {
// A const object at namespace scope has internal linkage unless an earlier declaration makes it
// extern, so each key has to be declared extern before this point to be exported.
#define FANOUT2_DEFINE_MESSAGE_KEY(object, text) const char* const object = text;
FANOUT2_MESSAGE_KEYS(FANOUT2_DEFINE_MESSAGE_KEY)
const char* const MESSAGE_INVALID_DIST_ID = "<invalid id>";
}

namespace fanout2::records {
namespace {

// Optional keys are read only when present (a present key of another kind
// still raises message 37).
char* optional_string(const Properties* list, const char* key) {
    // The presence test comes first because properties_get_string raises message 36 for a missing
    // key. message_delete does not release such strings on their own, only the list and the
    // record.
    return properties_find(list, key) != 0 ? properties_get_string(list, key) : nullptr;
}

// Reads the attributes in the order that decides which failure is raised
// first when several keys are wrong.
void decode(DistMessage& m, Properties* p) {
    m.app_id = optional_string(p, MESSAGE_APPLICATION_ID_KEY);
    // Required: a message without a type raises message 36. The receive method further down is
    // required in the same way.
    m.type = properties_get_short(p, MESSAGE_TYPE_KEY);
    m.id = optional_string(p, MESSAGE_ID_KEY);
    m.label = optional_string(p, MESSAGE_LABEL_KEY);
    // Without the key the member keeps the zero of the freshly allocated record, so decode relies
    // on being given a zeroed one.
    if (properties_find(p, MESSAGE_SIZE_KEY) != 0) m.size = properties_get_long(p, MESSAGE_SIZE_KEY);
    // The last argument is the value for an absent key, here priority 3. A present key of another
    // type raises message 37 instead of falling back to it.
    m.pri = properties_get_short2(p, MESSAGE_PRIORITY_KEY, 3);
    m.deadline = properties_get_long2(p, MESSAGE_DEADLINE_KEY, 0);
    m.hidden = properties_get_boolean2(p, MESSAGE_HIDDEN_KEY, 0);
    m.depot_install_meth = properties_get_string2(p, MESSAGE_DEPOT_INSTALL_METHOD_KEY, nullptr);
    m.mand_date = properties_get_long2(p, MESSAGE_MANDATORY_DATE_KEY, 0);
    // One of the flags that are on when the key is absent; `roam_endpoints` is another. Most other
    // flags default to 0.
    m.force_mandatory = properties_get_boolean2(p, MESSAGE_FORCE_MANDATORY_KEY, 1);
    m.recv_meth = properties_get_string(p, MESSAGE_RECV_METHOD_KEY);
    // Optional, since the last argument is 0: an absent key gives null. The result points at the
    // value stored in the list, not at a copy, so it is valid only while that property stays
    // there.
    m.args = static_cast<any*>(properties_get(p, MESSAGE_ARGUMENTS_KEY, &TC_any, 0));
    m.cb_recv_meth = optional_string(p, MESSAGE_CALLBACK_RECV_METHOD_KEY);
    if (properties_find(p, MESSAGE_CALLBACK_TARGET_KEY) != 0)
        m.cb_target = properties_get_object(p, MESSAGE_CALLBACK_TARGET_KEY);
    m.notify_intv = properties_get_long2(p, MESSAGE_NOTIFY_INTERVAL_KEY, 0);
    m.data_source = properties_get_short2(p, MESSAGE_DATA_SOURCE_KEY, 1);
    m.target_action = properties_get_short2(p, MESSAGE_TARGET_ACTION_KEY, 1);
    m.real_target = properties_get_object2(p, MESSAGE_REAL_TARGET_KEY, 0);
    // The default here is 2, unlike the 1 used for the data source and the target action.
    m.meth_context = properties_get_short2(p, MESSAGE_METHOD_CONTEXT_KEY, 2);
    m.bulk_data_flag = properties_get_boolean2(p, MESSAGE_BULK_DATA_FLAG_KEY, 0);
    m.send_timeout = properties_get_long2(p, MESSAGE_SEND_TIMEOUT_KEY, 0);
    m.result_timeout = properties_get_long2(p, MESSAGE_RESULT_TIMEOUT_KEY, 0);
    m.parent_dist_id = properties_get_string2(p, MESSAGE_PARENT_DIST_ID_KEY, nullptr);
    m.is_result = properties_get_boolean2(p, MESSAGE_IS_RESULT_KEY, 0);
    m.repeater_multicast = properties_get_boolean2(p, MESSAGE_REPEATER_MULTICAST_KEY, 0);
    m.endpoint_multicast = properties_get_boolean2(p, MESSAGE_ENDPOINT_MULTICAST_KEY, 0);
    m.ds_send_job = properties_get_boolean2(p, MESSAGE_DS_SEND_JOB_KEY, 0);
    m.cntl_dist_id = properties_get_string2(p, MESSAGE_CONTROL_DIST_ID_KEY, nullptr);
    m.cbe_dist_id = properties_get_string2(p, MESSAGE_CBE_DIST_ID_KEY, nullptr);
    m.cntl_target_oid = properties_get_object2(p, MESSAGE_CONTROL_TARGET_KEY, 0);
    m.is_exclusive = properties_get_boolean2(p, MESSAGE_IS_EXCLUSIVE_KEY, 0);
    m.is_roam = properties_get_boolean2(p, MESSAGE_IS_ROAM_KEY, 0);
    m.roam_endpoints = properties_get_boolean2(p, MESSAGE_ROAM_ENDPOINTS_KEY, 1);
    m.wake_on_lan = properties_get_boolean2(p, MESSAGE_WOL_KEY, 0);
    m.mob_setup = properties_get_string2(p, MESSAGE_MOBILE_SETUP_METH_KEY, nullptr);
    m.image_dir = properties_get_string2(p, MESSAGE_DEPOT_IMAGE_DIR_KEY, nullptr);
    m.res_cb_timeout = properties_get_long2(p, MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY, 0);
    m.bulk_checkpoint = properties_get_boolean2(p, MESSAGE_BULK_CHECKPOINT_KEY, 0);
    m.display_DEFERRED = properties_get_boolean2(p, MESSAGE_DISPLAY_DEFERRED_KEY, 0);
    m.prune_successful = properties_get_boolean2(p, MESSAGE_PRUNE_SUCCESSFUL_KEY, 0);
    m.prune_rewind = properties_get_long2(p, MESSAGE_PRUNE_REWIND_KEY, 0);
    // Stored last and not copied: from here on the message refers to the caller's list, and
    // message_delete will release it.
    m.properties = p;
}

}  // namespace
}  // namespace fanout2::records

using namespace fanout2::records;

extern "C" {

// The record is all zeros, without a property list and without the defaults that decode would set;
// the priority, for example, is 0 and not 3.
DistMessage* message_new(void) { return mg_new_zeroed<DistMessage>().release(); }

DistMessage* message_from_properties(Properties* properties) {
    // As for segments, no list gives no message (rather than a crash).
    if (properties == nullptr) return nullptr;
    // On success the message takes over `properties`. If decode raises, only the record is freed
    // and the list is still the caller's.
    MgPtr<DistMessage> message = mg_new_zeroed<DistMessage>();
    decode(*message, properties);  // a raise frees the partly filled record
    return message.release();
}

DistMessage* message_new_from_properties(const Properties* properties) {
    if (properties == nullptr) return nullptr;
    // Held by an owner during decoding, so that a raise releases the copy along with the record.
    // It is let go only once the message exists; releasing it earlier would leak it on a raise,
    // and not releasing it would leave the message with a freed list.
    OwnedList<Properties> copy = deep_copy(properties);
    DistMessage* message = message_from_properties(copy.get());
    (void)copy.release();  // now the message's
    return message;
}

void message_delete(DistMessage* message) {
    if (message == nullptr) return;
    // The list goes first because its pointer is read from the record. A message from message_new
    // has no list and skips this step.
    if (message->properties != nullptr) ListRelease{}(message->properties);
    mg_free(message);
}

// Frees the record alone. The property list survives and whoever holds it must release it; use
// message_delete when the message owns its list.
void message_free_buffer(DistMessage* message) { mg_free(message); }

void message_log(const DistMessage*) {}

}  // extern "C"
