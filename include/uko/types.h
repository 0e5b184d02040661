/* Endpoint runtime: value types, type codes and type repositories.
 *
 * A value of an interface type lives in plain C storage laid out as the C
 * structs below (LP64). A type code describes such a value in seven words;
 * the runtime's generic routines (generic.h) and the encoder (adr.h) walk
 * values by their type codes. Type code objects and repositories are
 * constant data: never freed, never written.
 *
 * Host layout of a value, from its type code's kind (natural C alignment):
 *   string   char *                     8 bytes
 *   any      struct any                 16 bytes
 *   Object   uint32_t reference number  4 bytes
 *   short    int16_t   long int32_t   ulong uint32_t   boolean/octet uint8_t
 *   sequence struct { uint32_t _maximum, _length; T *_buffer; }  16 bytes
 *   struct   its members in order, each at its natural alignment.
 * The `size32` word keeps the size for 32-bit hosts and is not used for the
 * host layout. */
#ifndef UKO_TYPES_H
#define UKO_TYPES_H

#include <stdint.h>

#include <uko/uko_export.h>

UKO_BEGIN_DECLS

struct adr_buf;
struct uko_typecode;

typedef const struct uko_typecode* TypeCode;

/* Marshal routine of a type: encodes or decodes the value at `value`
 * according to the buffer's direction; returns the buffer's error code
 * (0 on success). */
typedef int32_t (*adr_routine)(struct adr_buf* buf, void* value);

/* Kind numbers (the TCKind numbering). */
enum uko_tckind {
    tk_null = 0,
    tk_void = 1,
    tk_short = 2,
    tk_long = 3,
    tk_ushort = 4,
    tk_ulong = 5,
    tk_float = 6,
    tk_double = 7,
    tk_boolean = 8,
    tk_char = 9,
    tk_octet = 10,
    tk_any = 11,
    tk_TypeCode = 12,
    tk_Principal = 13,
    tk_objref = 14,
    tk_struct = 15,
    tk_union = 16,
    tk_enum = 17,
    tk_string = 18,
    tk_sequence = 19,
    tk_array = 20,
    tk_alias = 21,
    tk_except = 22
};

/* A type code: seven words.
 *   params for a struct/exception: type name, then (member name, member
 *     TypeCode) per member, [exceptions: the inheritance text], then NULL;
 *   params for a sequence: element TypeCode, bound (&_any_bound_zero for
 *     unbounded), NULL;
 *   params for an object reference: type name twice, NULL;
 *   params for a primitive: NULL. */
struct uko_typecode {
    const char* name;          /* full type name, e.g. "QRV_Fanout2::Property" */
    long flag;                 /* 1 for structs, exceptions, sequences */
    long kind;                 /* enum uko_tckind */
    long size32;               /* size with 32-bit pointers and longs */
    adr_routine marshal;       /* marshal routine */
    long param_count;          /* number of parameter words */
    const void* const* params; /* parameter table, see above */
};

/* An any: a type code and a pointer to the value's storage. */
typedef struct any {
    TypeCode _type;
    void* _value;
} any;

/* An object reference: a reference number. */
typedef uint32_t Object;

/* The generic sequence record; every interface sequence has this layout. */
typedef struct uko_sequence {
    uint32_t _maximum; /* allocated elements */
    uint32_t _length;  /* elements in use */
    void* _buffer;
} uko_sequence;

typedef struct QRV_Types_OctetList {
    uint32_t _maximum;
    uint32_t _length;
    uint8_t* _buffer;
} QRV_Types_OctetList;

typedef struct QRV_Types_StringList {
    uint32_t _maximum;
    uint32_t _length;
    char** _buffer;
} QRV_Types_StringList;

typedef struct _sequence_any_MsgContext {
    uint32_t _maximum;
    uint32_t _length;
    any* _buffer;
} _sequence_any_MsgContext;

/* One message entry of an exception: catalog name (or NULL), message text
 * (a positional format), key, and the arguments as an any holding a
 * QRV_Types_StringList (type TC_QRV_Types_StringList). */
typedef struct QRV_Types_MessageEntry {
    char* catalog;
    char* text;
    int32_t key;
    any args;
} QRV_Types_MessageEntry;

typedef struct QRV_Types_XOpenMessage {
    uint32_t _maximum;
    uint32_t _length;
    QRV_Types_MessageEntry* _buffer;
} QRV_Types_XOpenMessage;

/* The seven members every exception record begins with. A derived type
 * appends its own members after them. */
typedef struct ExException {
    char* type_name;
    char* catalog;
    int32_t key;
    char* default_msg;
    int32_t time_stamp;
    _sequence_any_MsgContext msg_context;
    QRV_Types_XOpenMessage emsg;
} ExException;

/* Environment: caller-zeroed; `_major` is 0 while it holds no exception.
 * A held exception is owned by the environment until ev_to_exception raises
 * it or uko_env_clear frees it. */
typedef struct Environment {
    int32_t _major;
    ExException* _exception;
} Environment;

/* Type repositories: a lookup table of (name, type code) pairs ended by a
 * pair of "" and NULL, and a list of included repositories ended by NULL. */
typedef struct uko_type_pair {
    const char* name;
    TypeCode type;
} uko_type_pair;

typedef struct uko_type_repository {
    const uko_type_pair* lookup;
    const struct uko_type_repository* const* includes;
} uko_type_repository;

/* Primitive and runtime type codes (read-only objects of the runtime). */
UKO_API extern const struct uko_typecode TC_string;                   /* char *, a NUL-ended text */
UKO_API extern const struct uko_typecode TC_any;                      /* any: a type code and a value */
UKO_API extern const struct uko_typecode TC_Object;                   /* Object: a 32-bit reference */
UKO_API extern const struct uko_typecode TC_short;                    /* int16_t */
UKO_API extern const struct uko_typecode TC_long;                     /* int32_t */
UKO_API extern const struct uko_typecode TC_ulong;                    /* uint32_t */
UKO_API extern const struct uko_typecode TC_boolean;                  /* uint8_t, 0 or 1 */
UKO_API extern const struct uko_typecode TC_octet;                    /* uint8_t */
UKO_API extern const struct uko_typecode TC_QRV_Types_OctetList;      /* a sequence of octets */
UKO_API extern const struct uko_typecode TC_QRV_Types_StringList;     /* a sequence of texts */
UKO_API extern const struct uko_typecode TC_QRV_Types_MessageEntry;   /* one catalog message with its arguments */
UKO_API extern const struct uko_typecode TC_QRV_Types_XOpenMessage;   /* a sequence of message entries */
UKO_API extern const struct uko_typecode TC__sequence_any_MsgContext; /* a sequence of any */
/* "SysAdminException::ExErrorMsg": the seven common members; the type that
 * vaThrow raises and the fallback for freeing records of unknown types. */
UKO_API extern const struct uko_typecode TC_SysAdminException_ExErrorMsg;

/* Bound word of an unbounded sequence type code. */
UKO_API extern const uint32_t _any_bound_zero;

/* The runtime's own types; included by every module's repository. */
UKO_API extern const uko_type_repository stypes_type_repository;
/* Terminator of the array given to adr_type_init. */
UKO_API extern const uko_type_repository type_repository_null;

UKO_END_DECLS

#endif
