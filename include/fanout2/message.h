/* The distribution message: the key names of a distribution's message
 * attributes and DistMessage, a typed view decoded from such a list.
 *
 * Key objects are exported read-only pointers to constant texts.
 * MESSAGE_INVALID_DIST_ID ("<invalid id>") stands for an invalid
 * distribution identifier; it is not a key.
 *
 * Ownership: the text and any fields of a DistMessage point into its
 * `properties`. message_from_properties refers to the caller's list
 * without owning it; message_new_from_properties owns a private deep copy.
 * message_delete releases the list the message refers to (for messages that
 * own theirs, or whose caller hands it over) and the record;
 * message_free_buffer releases the record alone.
 *
 * NULL rules: message_new_from_properties returns NULL for NULL;
 * message_free_buffer and message_delete ignore NULL.
 *
 * Errors are raised (call from C inside uko_try): a missing "type" or
 * "recv_meth" raises catalog message 36 with the key; a key present with
 * another kind raises message 37 with the key; the first failing key in
 * decoding order decides, and no record is returned. */
#ifndef FANOUT2_MESSAGE_H
#define FANOUT2_MESSAGE_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/types.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* (object, text) of every exported message key. */
#define FANOUT2_MESSAGE_KEYS(X)                               \
    X(MESSAGE_APPLICATION_ID_KEY, "app_id")                   \
    X(MESSAGE_TYPE_KEY, "type")                               \
    X(MESSAGE_USER_ID_KEY, "u_id")                            \
    X(MESSAGE_ID_KEY, "id")                                   \
    X(MESSAGE_LABEL_KEY, "label")                             \
    X(MESSAGE_SIZE_KEY, "size")                               \
    X(MESSAGE_PRIORITY_KEY, "pri")                            \
    X(MESSAGE_DEADLINE_KEY, "deadline")                       \
    X(MESSAGE_HIDDEN_KEY, "hidden")                           \
    X(MESSAGE_MANDATORY_DATE_KEY, "mand_date")                \
    X(MESSAGE_FORCE_MANDATORY_KEY, "force_mandatory")         \
    X(MESSAGE_MOBILE_NOTE_KEY, "mobile_note")                 \
    X(MESSAGE_ESCALATE_MSG_KEY_0, "escalate_msg.0")           \
    X(MESSAGE_ESCALATE_MSG_KEY_1, "escalate_msg.1")           \
    X(MESSAGE_ESCALATE_MSG_KEY_2, "escalate_msg.2")           \
    X(MESSAGE_ESCALATE_MSG_KEY_3, "escalate_msg.3")           \
    X(MESSAGE_ESCALATE_MSG_KEY_4, "escalate_msg.4")           \
    X(MESSAGE_ESCALATE_MSG_KEY_5, "escalate_msg.5")           \
    X(MESSAGE_ESCALATE_MSG_KEY_6, "escalate_msg.6")           \
    X(MESSAGE_ESCALATE_MSG_KEY_7, "escalate_msg.7")           \
    X(MESSAGE_ESCALATE_MSG_KEY_8, "escalate_msg.8")           \
    X(MESSAGE_ESCALATE_MSG_KEY_9, "escalate_msg.9")           \
    X(MESSAGE_ESCALATE_DATE_KEY_0, "escalate_date.0")         \
    X(MESSAGE_ESCALATE_DATE_KEY_1, "escalate_date.1")         \
    X(MESSAGE_ESCALATE_DATE_KEY_2, "escalate_date.2")         \
    X(MESSAGE_ESCALATE_DATE_KEY_3, "escalate_date.3")         \
    X(MESSAGE_ESCALATE_DATE_KEY_4, "escalate_date.4")         \
    X(MESSAGE_ESCALATE_DATE_KEY_5, "escalate_date.5")         \
    X(MESSAGE_ESCALATE_DATE_KEY_6, "escalate_date.6")         \
    X(MESSAGE_ESCALATE_DATE_KEY_7, "escalate_date.7")         \
    X(MESSAGE_ESCALATE_DATE_KEY_8, "escalate_date.8")         \
    X(MESSAGE_ESCALATE_DATE_KEY_9, "escalate_date.9")         \
    X(MESSAGE_FAIL_UNAVAILABLE_KEY, "fail_unavail")           \
    X(MESSAGE_RECV_METHOD_KEY, "recv_meth")                   \
    X(MESSAGE_DEPOT_INSTALL_METHOD_KEY, "depot_install_meth") \
    X(MESSAGE_DEPOT_ARGS_KEY, "depot_args")                   \
    X(MESSAGE_EP_DEPOT_KEY, "ep_depot")                       \
    X(MESSAGE_ARGUMENTS_KEY, "args")                          \
    X(MESSAGE_CALLBACK_RECV_METHOD_KEY, "cb_recv_meth")       \
    X(MESSAGE_NOTIFY_INTERVAL_KEY, "notify_intv")             \
    X(MESSAGE_CALLBACK_TARGET_KEY, "cb_target")               \
    X(MESSAGE_DATA_SOURCE_KEY, "data_source")                 \
    X(MESSAGE_DATA_PATH_KEY, "data_path")                     \
    X(MESSAGE_TARGET_ACTION_KEY, "target_action")             \
    X(MESSAGE_IS_MULTICAST_KEY, "is_multicast")               \
    X(MESSAGE_REAL_TARGET_KEY, "real_target")                 \
    X(MESSAGE_REAL_TARGET_LABEL, "real_target_label")         \
    X(MESSAGE_REAL_TARGET_UNIQUE_ID, "real_target_unique_id") \
    X(MESSAGE_METHOD_CONTEXT_KEY, "meth_context")             \
    X(MESSAGE_BULK_DATA_FLAG_KEY, "bulk_data_flag")           \
    X(MESSAGE_SEND_TIMEOUT_KEY, "send_timeout")               \
    X(MESSAGE_RESULT_TIMEOUT_KEY, "result_timeout")           \
    X(MESSAGE_DIST_MGR_KEY, "dist_mgr")                       \
    X(MESSAGE_PARENT_DIST_ID_KEY, "parent_dist_id")           \
    X(MESSAGE_IS_RESULT_KEY, "is_result")                     \
    X(MESSAGE_RPT_CHAIN_KEY, "rpt_chain")                     \
    X(MESSAGE_RPT_CHAIN_2_KEY, "rpt_chain_2")                 \
    X(MESSAGE_CONTROL_DIST_ID_KEY, "cntl_dist_id")            \
    X(MESSAGE_CBE_DIST_ID_KEY, "cbe_dist_id")                 \
    X(MESSAGE_CONTROL_TARGET_KEY, "cntl_target_oid")          \
    X(MESSAGE_IS_EXCLUSIVE_KEY, "is_exclusive")               \
    X(MESSAGE_RESULTS_KEY, "results")                         \
    X(MESSAGE_EXCEPTION_KEY, "exception")                     \
    X(MESSAGE_SEGMENT_FILE_LIST_KEY, "segs")                  \
    X(MESSAGE_IS_ROAM_KEY, "is_roam")                         \
    X(MESSAGE_ROAM_ENDPOINTS_KEY, "roam_endpoints")           \
    X(MESSAGE_WOL_KEY, "wake_on_lan")                         \
    X(MESSAGE_MOBILE_SETUP_METH_KEY, "mob_setup")             \
    X(MESSAGE_DEPOT_IMAGE_DIR_KEY, "image_dir")               \
    X(MESSAGE_COMMAND_CANCEL_KEY, "cmd_cancel")               \
    X(MESSAGE_COMMAND_PAUSE_KEY, "cmd_pause")                 \
    X(MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY, "res_cb_timeout")  \
    X(MESSAGE_REPEATER_MULTICAST_KEY, "repeater_multicast")   \
    X(MESSAGE_ENDPOINT_MULTICAST_KEY, "endpoint_multicast")   \
    X(MESSAGE_BYPASS_ROUTE_KEY, "bypass_route")               \
    X(MESSAGE_DS_SEND_JOB_KEY, "ds_send_job")                 \
    X(MESSAGE_VALIDATE_DB_CONN_KEY, "dist_validate_db_conn")  \
    X(MESSAGE_ENDPOINT_TYPE_KEY, "endpoint_type")             \
    X(MESSAGE_USER_CAN_REJECT_KEY, "user_can_reject")         \
    X(MESSAGE_USER_INITIATED_KEY, "user_initiated")           \
    X(MESSAGE_BULK_CHECKPOINT_KEY, "bulk_checkpoint")         \
    X(MESSAGE_IS_MULTISTART_KEY, "is_multistart")             \
    X(MESSAGE_PENDING_CANCEL_KEY, "pending_cancel")           \
    X(MESSAGE_DISPLAY_DEFERRED_KEY, "display_DEFERRED")       \
    X(MESSAGE_PRUNE_SUCCESSFUL_KEY, "prune_successful")       \
    X(MESSAGE_PRUNE_REWIND_KEY, "prune_rewind")

#define FANOUT2_DECLARE_MESSAGE_KEY_(object, text) FANOUT2_API extern const char* const object;
FANOUT2_MESSAGE_KEYS(FANOUT2_DECLARE_MESSAGE_KEY_)

/* "<invalid id>" */
FANOUT2_API extern const char* const MESSAGE_INVALID_DIST_ID;

typedef struct DistMessage {
    Properties* properties;     /* the list the message was decoded from */
    char* app_id;               /* "app_id", or NULL */
    int16_t type;               /* "type" (mandatory) */
    char* id;                   /* "id", or NULL */
    char* label;                /* "label", or NULL */
    int16_t pri;                /* "pri", default 3 */
    int32_t size;               /* "size", 0 when absent */
    int32_t deadline;           /* "deadline" */
    int32_t mand_date;          /* "mand_date" */
    uint8_t force_mandatory;    /* "force_mandatory", default 1 */
    char* recv_meth;            /* "recv_meth" (mandatory) */
    any* args;                  /* "args", or NULL */
    char* cb_recv_meth;         /* "cb_recv_meth", or NULL */
    Object cb_target;           /* "cb_target", 0 when absent */
    int32_t notify_intv;        /* "notify_intv" */
    int16_t data_source;        /* "data_source", default 1 */
    int16_t target_action;      /* "target_action", default 1 */
    Object real_target;         /* "real_target" */
    int16_t meth_context;       /* "meth_context", default 2 */
    uint8_t bulk_data_flag;     /* "bulk_data_flag" */
    int32_t send_timeout;       /* "send_timeout" */
    int32_t result_timeout;     /* "result_timeout" */
    char* parent_dist_id;       /* "parent_dist_id", or NULL */
    uint8_t is_result;          /* "is_result" */
    char* cntl_dist_id;         /* "cntl_dist_id", or NULL */
    char* cbe_dist_id;          /* "cbe_dist_id", or NULL */
    Object cntl_target_oid;     /* "cntl_target_oid" */
    uint8_t is_exclusive;       /* "is_exclusive" */
    uint8_t roam_endpoints;     /* "roam_endpoints", default 1 */
    uint8_t is_roam;            /* "is_roam" */
    uint8_t wake_on_lan;        /* "wake_on_lan" */
    uint8_t hidden;             /* "hidden" */
    char* depot_install_meth;   /* "depot_install_meth", or NULL */
    char* mob_setup;            /* "mob_setup", or NULL */
    char* image_dir;            /* "image_dir", or NULL */
    int32_t res_cb_timeout;     /* "res_cb_timeout" */
    uint8_t repeater_multicast; /* "repeater_multicast" */
    uint8_t endpoint_multicast; /* "endpoint_multicast" */
    uint8_t ds_send_job;        /* "ds_send_job" */
    uint8_t bulk_checkpoint;    /* "bulk_checkpoint" */
    uint8_t display_DEFERRED;   /* "display_DEFERRED" */
    uint8_t prune_successful;   /* "prune_successful" */
    int32_t prune_rewind;       /* "prune_rewind" */
} DistMessage;

/* New zero-filled DistMessage (mg_free, or message_free_buffer). */
FANOUT2_API DistMessage* message_new(void);
/* New DistMessage decoded from `properties`, which it uses, not copies. */
FANOUT2_API DistMessage* message_from_properties(Properties* properties);
/* New DistMessage over a deep copy of `properties`; NULL for NULL. */
FANOUT2_API DistMessage* message_new_from_properties(const Properties* properties);
/* Releases the message's list (when set), its record and the message. */
FANOUT2_API void message_delete(DistMessage* message);
/* Releases the block alone; NULL is ignored. */
FANOUT2_API void message_free_buffer(DistMessage* message);
/* Has no effect and writes nothing. */
FANOUT2_API void message_log(const DistMessage* message);

FANOUT2_END_DECLS

#endif
