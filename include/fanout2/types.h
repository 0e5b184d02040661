/* Interface types of module QRV_Fanout2, their type codes, the type
 * repository and the per-type glue routines.
 *
 * Values of these types live in plain C storage with the layout of the
 * structs below; the runtime's generic routines (uko/generic.h) and the
 * encoder (uko/adr.h) walk them through the TC_QRV_Fanout2_* objects.
 *
 * Ownership: type codes and repositories are constant data, never freed.
 * A _copy_/_t_copy_ routine returns by value a deep copy that the caller
 * owns (release it with qrv_free_generic and the type's code). A _create_
 * routine returns a new heap record whose members are deep copies of the
 * arguments (a NULL msg_context or emsg gives an empty sequence); the
 * arguments stay the caller's. Release such a record with
 * qrv_free_generic and then mg_free, or raise it with eh_throw, which takes
 * it over.
 *
 * NULL rules: the glue routines take valid pointers; NULL texts inside a
 * value are allowed where the runtime encodes them (docs/encoding.md).
 *
 * Errors: the marshal routines return the buffer's error code (0 on
 * success); the compare and copy routines report a failure of the generic
 * routine in `env` (caller-zeroed) and never raise. fanout_init must run
 * before values of these types are decoded by type name. */
#ifndef FANOUT2_TYPES_H
#define FANOUT2_TYPES_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* ---- Value types ---------------------------------------------------- */

typedef struct QRV_Fanout2_Property {
    char* key; /* owned text */
    any value; /* owned type code and storage */
} QRV_Fanout2_Property;

typedef struct QRV_Fanout2__sequence_Property_Properties {
    uint32_t _maximum;
    uint32_t _length;
    QRV_Fanout2_Property* _buffer;
} QRV_Fanout2__sequence_Property_Properties;
typedef QRV_Fanout2__sequence_Property_Properties QRV_Fanout2_Properties;

typedef struct QRV_Fanout2__sequence_Properties_PropertiesList {
    uint32_t _maximum;
    uint32_t _length;
    QRV_Fanout2_Properties* _buffer;
} QRV_Fanout2__sequence_Properties_PropertiesList;
typedef QRV_Fanout2__sequence_Properties_PropertiesList QRV_Fanout2_PropertiesList;

typedef struct QRV_Fanout2__sequence_PropertiesList_PropertiesListList {
    uint32_t _maximum;
    uint32_t _length;
    QRV_Fanout2_PropertiesList* _buffer;
} QRV_Fanout2__sequence_PropertiesList_PropertiesListList;
typedef QRV_Fanout2__sequence_PropertiesList_PropertiesListList QRV_Fanout2_PropertiesListList;

/* Octet 0 stream type, octet 2 mobile marker, text from octet 3. */
typedef struct QRV_Fanout2__sequence_octet_StreamKey {
    uint32_t _maximum;
    uint32_t _length;
    uint8_t* _buffer;
} QRV_Fanout2__sequence_octet_StreamKey;
typedef QRV_Fanout2__sequence_octet_StreamKey QRV_Fanout2_StreamKey;

typedef Object QRV_Fanout2_Repeater;

/* Short names used throughout the library's interface. */
typedef QRV_Fanout2_Property Property;
typedef QRV_Fanout2_Properties Properties;
typedef QRV_Fanout2_PropertiesList PropertiesList;
typedef QRV_Fanout2_PropertiesListList PropertiesListList;
typedef QRV_Fanout2_StreamKey StreamKey;
typedef QRV_Fanout2_Repeater Repeater;

/* ---- Exception types -------------------------------------------------
 * Every exception record begins with the seven members of ExException
 * (uko/types.h), in the same order and of the same types, so a pointer to
 * any of them may be used as an ExException pointer. */

#define QRV_FANOUT2_EXCEPTION_MEMBERS     \
    char* type_name;                      \
    char* catalog;                        \
    int32_t key;                          \
    char* default_msg;                    \
    int32_t time_stamp;                   \
    _sequence_any_MsgContext msg_context; \
    QRV_Types_XOpenMessage emsg;

/* The 22 types derived from QRV_Fanout2::ExFanOutException, in repository
 * order: X(name) for the seven-member types, D(name) for the one that adds
 * `defer_time`. */
#define QRV_FANOUT2_DERIVED_EXCEPTIONS(X, D) \
    X(ExDepotNoSpace)                        \
    X(ExLargeSegment)                        \
    X(ExSegmentLocked)                       \
    X(ExInvalidSegment)                      \
    X(ExSegmentNotFound)                     \
    X(ExClientUnreachable)                   \
    X(ExSendInterrupted)                     \
    X(ExClientNotServiced)                   \
    X(ExClientFailedToConnect)               \
    X(ExClientExitedEarly)                   \
    X(ExClientFailedToStart)                 \
    X(ExClientForcedToStop)                  \
    X(ExMsgFormatError)                      \
    X(ExSendError)                           \
    X(ExDepotFilesystem)                     \
    X(ExEndpointNotMobile)                   \
    X(ExDistExists)                          \
    X(ExRepeaterNotRunning)                  \
    X(ExFailedToSetChkpt)                    \
    X(ExDistributionRejected)                \
    D(ExDistributionDeferred)                \
    X(ExInvalidCall)

/* All 23, base first. */
#define QRV_FANOUT2_EXCEPTIONS(X, D) \
    X(ExFanOutException)             \
    QRV_FANOUT2_DERIVED_EXCEPTIONS(X, D)

#define QRV_FANOUT2_DECLARE_EXCEPTION_(name) \
    typedef struct QRV_Fanout2_##name {      \
        QRV_FANOUT2_EXCEPTION_MEMBERS        \
    } QRV_Fanout2_##name;
#define QRV_FANOUT2_DECLARE_DEFERRED_(name) \
    typedef struct QRV_Fanout2_##name {     \
        QRV_FANOUT2_EXCEPTION_MEMBERS       \
        int32_t defer_time;                 \
    } QRV_Fanout2_##name;
QRV_FANOUT2_EXCEPTIONS(QRV_FANOUT2_DECLARE_EXCEPTION_, QRV_FANOUT2_DECLARE_DEFERRED_)

/* ---- Type codes ------------------------------------------------------ */

/* The type codes the runtime encodes, decodes, copies and frees values by
 * (uko/generic.h). Read-only objects of the library. */
/* Property: a key text and an any value. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2_Property;
/* Properties: a sequence of Property. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2__sequence_Property_Properties;
/* PropertiesList: a sequence of Properties. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2__sequence_Properties_PropertiesList;
/* PropertiesListList: a sequence of PropertiesList. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList;
/* StreamKey: a sequence of octets. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2__sequence_octet_StreamKey;
/* Repeater: an object reference. */
FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2_Repeater;
/* One type code per exception record above. */
#define QRV_FANOUT2_DECLARE_TYPECODE_(name) FANOUT2_API extern const struct uko_typecode TC_QRV_Fanout2_##name;
QRV_FANOUT2_EXCEPTIONS(QRV_FANOUT2_DECLARE_TYPECODE_, QRV_FANOUT2_DECLARE_TYPECODE_)

/* The sequence type codes under their alias names; library code uses
 * these. */
/* Properties. */
FANOUT2_API extern const TypeCode TC_QRV_Fanout2_Properties;
/* PropertiesList. */
FANOUT2_API extern const TypeCode TC_QRV_Fanout2_PropertiesList;
/* PropertiesListList. */
FANOUT2_API extern const TypeCode TC_QRV_Fanout2_PropertiesListList;
/* StreamKey. */
FANOUT2_API extern const TypeCode TC_QRV_Fanout2_StreamKey;

/* ---- Repositories ---------------------------------------------------- */

/* The module's 33 (name, type code) pairs; includes the runtime's
 * stypes_type_repository. */
FANOUT2_API extern const uko_type_repository Fanout2_type_repository;
/* Empty lookup table and empty include list. */
FANOUT2_API extern const uko_type_repository _imp_Fanout2_type_repository;

/* Registers Fanout2_type_repository with the runtime (adr_type_init) the
 * first time it is called in a process; later calls do nothing. */
FANOUT2_API void fanout_init(void);

/* ---- Glue routines --------------------------------------------------- */

/* Marshal routines (encode or decode by the buffer's direction). */
FANOUT2_API int32_t adr_v_QRV_Fanout2_Property(struct adr_buf* buf, void* value);
#define QRV_FANOUT2_DECLARE_MARSHAL_(name) \
    FANOUT2_API int32_t adr_v_QRV_Fanout2_##name(struct adr_buf* buf, void* value);
QRV_FANOUT2_EXCEPTIONS(QRV_FANOUT2_DECLARE_MARSHAL_, QRV_FANOUT2_DECLARE_MARSHAL_)

/* The types with compare and copy routines. */
#define QRV_FANOUT2_VALUE_TYPES(X)                 \
    X(Property)                                    \
    X(_sequence_Property_Properties)               \
    X(_sequence_Properties_PropertiesList)         \
    X(_sequence_PropertiesList_PropertiesListList) \
    X(_sequence_octet_StreamKey)

/* _equal_/_t_equal_: 1 when equal, else 0. _copy_/_t_copy_: a deep copy. */
#define QRV_FANOUT2_DECLARE_VALUE_GLUE_(name)                                                                    \
    FANOUT2_API uint8_t _equal_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* a,                 \
                                                  const QRV_Fanout2_##name* b);                                  \
    FANOUT2_API uint8_t _t_equal_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* a,               \
                                                    const QRV_Fanout2_##name* b);                                \
    FANOUT2_API QRV_Fanout2_##name _copy_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* source); \
    FANOUT2_API QRV_Fanout2_##name _t_copy_QRV_Fanout2_##name(Environment* env, const QRV_Fanout2_##name* source);
QRV_FANOUT2_VALUE_TYPES(QRV_FANOUT2_DECLARE_VALUE_GLUE_)

/* Create routines: a new record of the exception type, members copied from
 * the arguments. */
#define QRV_FANOUT2_DECLARE_CREATE_(name)                                                                   \
    FANOUT2_API QRV_Fanout2_##name* _create_QRV_Fanout2_##name(const char* type_name, const char* catalog,  \
                                                               int32_t key, const char* default_msg,        \
                                                               int32_t time_stamp,                          \
                                                               const _sequence_any_MsgContext* msg_context, \
                                                               const QRV_Types_XOpenMessage* emsg);
#define QRV_FANOUT2_DECLARE_CREATE_DEFERRED_(name)                                                            \
    FANOUT2_API QRV_Fanout2_##name* _create_QRV_Fanout2_##name(                                               \
        const char* type_name, const char* catalog, int32_t key, const char* default_msg, int32_t time_stamp, \
        const _sequence_any_MsgContext* msg_context, const QRV_Types_XOpenMessage* emsg, int32_t defer_time);
QRV_FANOUT2_EXCEPTIONS(QRV_FANOUT2_DECLARE_CREATE_, QRV_FANOUT2_DECLARE_CREATE_DEFERRED_)

FANOUT2_END_DECLS

#endif
