// Glue routines of module QRV_Fanout2: marshal, compare, copy and create,
// generated per type from the lists in fanout2/types.h; and fanout_init.
#include <fanout2/types.h>
#include <uko/adr.h>
#include <uko/generic.h>

namespace {

// Seven common members in member order, then `defer_time` for the one type
// that has it.
template <class Record>
int32_t marshal_exception(adr_buf* buf, Record* record) {
    // The same call sequence serves encoding and decoding, so the order of these calls is the byte
    // layout of the record. Moving, adding or dropping a member here makes data from older
    // programs unreadable.
    adr_start_struct(buf);
    adr_v_string(buf, &record->type_name);
    adr_v_string(buf, &record->catalog);
    adr_v_long(buf, &record->key);
    adr_v_string(buf, &record->default_msg);
    adr_v_long(buf, &record->time_stamp);
    adr_v_tc_sequence(buf, &record->msg_context, &TC__sequence_any_MsgContext);
    adr_v_QRV_Types_XOpenMessage(buf, &record->emsg);
    // Settled at compile time for each record type: a type without the member gets no call and no
    // extra bytes, so one template covers both layouts.
    if constexpr (requires { record->defer_time; }) adr_v_long(buf, &record->defer_time);
    // The results of the member calls above are not examined; the caller gets only what closing
    // the struct reports.
    return adr_end_struct(buf);
}

// Compares through the type code, so `type` must describe T: the template ties `a` and `b` to each
// other but not to `type`. Only the low byte of the service's answer is returned; 0x101, for
// example, comes out as 1.
template <class T>
uint8_t equal(TypeCode type, Environment* env, const T* a, const T* b) {
    return static_cast<uint8_t>(_generic_equal(type, env, a, b) & 0xff);
}

// Differs from equal only in the service it calls, _t_generic_equal; the narrowing to the low byte
// is the same.
template <class T>
uint8_t t_equal(TypeCode type, Environment* env, const T* a, const T* b) {
    return static_cast<uint8_t>(_t_generic_equal(type, env, a, b) & 0xff);
}

// The record starts zeroed and is returned by value, together with whatever the service stored in
// it. `env` is not examined here, so a caller has to look at it before using the result.
template <class T>
T copy(TypeCode type, Environment* env, const T* source) {
    T out{};
    _generic_copy(type, env, source, &out);
    return out;
}

// The _t_ counterpart of copy, with the same zeroed start and the same duty on the caller to check
// `env`.
template <class T>
T t_copy(TypeCode type, Environment* env, const T* source) {
    T out{};
    _t_generic_copy(type, env, source, &out);
    return out;
}

constexpr _sequence_any_MsgContext kNoContext{};
constexpr QRV_Types_XOpenMessage kNoMessages{};

// generic_create receives one pointer per member, in member order, then NULL.
// A NULL sequence pointer would end that list early and drop the members
// after it, so it is passed as an empty sequence.
template <class Record, class... Extra>
Record* create(TypeCode type, const char* type_name, const char* catalog, int32_t key, const char* default_msg,
               int32_t time_stamp, const _sequence_any_MsgContext* msg_context, const QRV_Types_XOpenMessage* emsg,
               Extra... extra) {
    // For example, a NULL `msg_context` passed on as it is would end the list after `time_stamp`,
    // and both `emsg` and `defer_time` would be lost.
    if (msg_context == nullptr) msg_context = &kNoContext;
    if (emsg == nullptr) emsg = &kNoMessages;
    // Strings and numbers go by the address of the parameter, so a NULL `default_msg` still gives
    // a non-null list entry. The two sequences are already pointers to their member and go as they
    // are. `extra` expands to one more entry for a deferred type and to nothing otherwise. The
    // parameter addresses are valid only until this function returns.
    return static_cast<Record*>(generic_create(type, static_cast<const void*>(&type_name),
                                               static_cast<const void*>(&catalog), static_cast<const void*>(&key),
                                               static_cast<const void*>(&default_msg),
                                               static_cast<const void*>(&time_stamp),
                                               static_cast<const void*>(msg_context), static_cast<const void*>(emsg),
                                               static_cast<const void*>(&extra)..., static_cast<const void*>(nullptr)));
}

}  // namespace

extern "C" {

// A property is its key followed by its value as an `any`; as above, the order of the calls is the
// encoded layout.
int32_t adr_v_QRV_Fanout2_Property(adr_buf* buf, void* value) {
    auto* property = static_cast<QRV_Fanout2_Property*>(value);
    adr_start_struct(buf);
    adr_v_string(buf, &property->key);
    adr_v_any(buf, &property->value);
    return adr_end_struct(buf);
}

// The exported function takes an untyped pointer and casts it, so `value` has to point to a record
// of exactly the named type.
#define FANOUT2_MARSHAL(name)                                                   \
    int32_t adr_v_QRV_Fanout2_##name(adr_buf* buf, void* value) {               \
        return marshal_exception(buf, static_cast<QRV_Fanout2_##name*>(value)); \
    }
// The list macro takes one macro for ordinary types and one for the deferred type. Marshalling
// passes the same one twice because marshal_exception finds `defer_time` itself; the create
// functions below need two, since their C signatures differ.
QRV_FANOUT2_EXCEPTIONS(FANOUT2_MARSHAL, FANOUT2_MARSHAL)

#define FANOUT2_VALUE_GLUE(name)                                                                                      \
    uint8_t _equal_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* a, const QRV_Fanout2_##name* b) {   \
        return equal(&TC_QRV_Fanout2_##name, env, a, b);                                                              \
    }                                                                                                                 \
    uint8_t _t_equal_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* a, const QRV_Fanout2_##name* b) { \
        return t_equal(&TC_QRV_Fanout2_##name, env, a, b);                                                            \
    }                                                                                                                 \
    QRV_Fanout2_##name _copy_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* source) {                 \
        return copy(&TC_QRV_Fanout2_##name, env, source);                                                             \
    }                                                                                                                 \
    QRV_Fanout2_##name _t_copy_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* source) {               \
        return t_copy(&TC_QRV_Fanout2_##name, env, source);                                                           \
    }
QRV_FANOUT2_VALUE_TYPES(FANOUT2_VALUE_GLUE)

#define FANOUT2_CREATE(name)                                                                                        \
    QRV_Fanout2_##name* _create_QRV_Fanout2_##name(const char* type_name, const char* catalog, int32_t key,         \
                                                   const char* default_msg, int32_t time_stamp,                     \
                                                   const _sequence_any_MsgContext* msg_context,                     \
                                                   const QRV_Types_XOpenMessage* emsg) {                            \
        return create<QRV_Fanout2_##name>(&TC_QRV_Fanout2_##name, type_name, catalog, key, default_msg, time_stamp, \
                                          msg_context, emsg);                                                       \
    }
#define FANOUT2_CREATE_DEFERRED(name)                                                                               \
    QRV_Fanout2_##name* _create_QRV_Fanout2_##name(const char* type_name, const char* catalog, int32_t key,         \
                                                   const char* default_msg, int32_t time_stamp,                     \
                                                   const _sequence_any_MsgContext* msg_context,                     \
                                                   const QRV_Types_XOpenMessage* emsg, int32_t defer_time) {        \
        return create<QRV_Fanout2_##name>(&TC_QRV_Fanout2_##name, type_name, catalog, key, default_msg, time_stamp, \
                                          msg_context, emsg, defer_time);                                           \
    }
QRV_FANOUT2_EXCEPTIONS(FANOUT2_CREATE, FANOUT2_CREATE_DEFERRED)

void fanout_init(void) {
    // Registration happens once per process; the library starts no threads.
    static int registered = 0;
    // A plain flag without a lock: first calls from several threads must not overlap.
    if (registered == 0) {
        // Static, so that the array is still there after this function has returned.
        // `type_repository_null` is its last entry.
        static const uko_type_repository* const repositories[] = {&Fanout2_type_repository, &type_repository_null};
        adr_type_init(repositories);
        // Set only after adr_type_init has returned, so that a call which does not complete leaves
        // registration to the next one.
        registered = 1;
    }
}

}  // extern "C"
