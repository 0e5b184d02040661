/* Endpoint runtime: the value encoding (ADR buffers and marshalling).
 *
 * An ADR buffer has a direction. Encode buffers own a growing byte array
 * (`bytes`, `count` bytes used); decode buffers read the caller's bytes,
 * which stay the caller's. Every adr_v_* routine and marshal_item encodes or
 * decodes according to the direction and returns the buffer's error code:
 * 0 on success; after the first error every call fails with that error.
 * The rules of the encoding are in docs/encoding.md.
 *
 * Decoding fills caller-provided, zero-filled storage of the type's host
 * layout. On failure marshal_item, and an adr_v_* routine called on its own
 * (not from inside a struct routine), leave nothing decoded allocated in it;
 * a module's struct routine called on its own does not clean up its
 * members, so decode structs through marshal_item.
 *
 * adr_free_buf frees the buffer and (when encoding) its bytes; mg_free on
 * the buffer record alone leaves the bytes to the caller. */
#ifndef UKO_ADR_H
#define UKO_ADR_H

#include <stdint.h>

#include <uko/types.h>
#include <uko/uko_export.h>

UKO_BEGIN_DECLS

enum adr_direction { ADR_ENCODE = 0, ADR_DECODE = 1 };

/* Error codes held in adr_buf.error. */
enum adr_error {
    ADR_OK = 0,
    ADR_E_TRUNCATED = 1,    /* input ends inside an item */
    ADR_E_LENGTH = 2,       /* a length or count exceeds the bytes that remain */
    ADR_E_TRAILING = 3,     /* bytes remain after the top-level item */
    ADR_E_UNKNOWN_TYPE = 4, /* an any names a type no repository knows */
    ADR_E_BAD_BOOLEAN = 5,  /* a boolean word other than 0 or 1 */
    ADR_E_DEPTH = 6,        /* nesting deeper than ADR_MAX_DEPTH */
    ADR_E_PADDING = 7,      /* non-zero padding bytes */
    ADR_E_BAD_TYPECODE = 8, /* a type code the encoder cannot walk */
    ADR_E_NULL = 9,         /* a NULL buffer, type code or value */
    ADR_E_RANGE = 10        /* a value out of range for its kind */
};

#define ADR_MAX_DEPTH 64

typedef struct adr_buf {
    int32_t direction; /* enum adr_direction */
    int32_t error;     /* enum adr_error; 0 while all went well */
    uint8_t* bytes;    /* encode: owned output; decode: the caller's input */
    uint32_t count;    /* encode: bytes written; decode: input length */
    uint32_t pos;      /* decode: read position */
    uint32_t capacity; /* encode: allocated bytes */
    uint32_t depth;    /* current nesting */
} adr_buf;

/* A new encode buffer, empty (adr_free_buf). */
UKO_API adr_buf* adr_init_encode_buffer(void);
/* A new decode buffer over the caller's `length` bytes, which it does not
 * copy (adr_free_buf, which leaves them). */
UKO_API adr_buf* adr_init_decode_buffer(const void* bytes, uint32_t length);
/* Frees the buffer and, when encoding, its bytes; NULL: nothing. */
UKO_API void adr_free_buf(adr_buf* buf);

/* Encodes or decodes one value of type `type` at `value`. When decoding a
 * top-level item (depth 0) the whole input must be consumed
 * (ADR_E_TRAILING otherwise). */
UKO_API int32_t marshal_item(adr_buf* buf, TypeCode type, void* value);

/* Enter and leave one level of nesting (a struct routine's members);
 * ADR_E_DEPTH past ADR_MAX_DEPTH. */
UKO_API int32_t adr_start_struct(adr_buf* buf);
/* Leaves the level adr_start_struct entered. */
UKO_API int32_t adr_end_struct(adr_buf* buf);
UKO_API int32_t adr_v_string(adr_buf* buf, void* value); /* char ** */
UKO_API int32_t adr_v_long(adr_buf* buf, void* value);   /* int32_t * */
UKO_API int32_t adr_v_any(adr_buf* buf, void* value);    /* any * */
UKO_API int32_t adr_v_Object(adr_buf* buf, void* value); /* Object * */
/* Marshal routine of sequence type codes: never called for them (the
 * encoder walks sequences by kind); fails with ADR_E_BAD_TYPECODE. */
UKO_API int32_t adr_v_dummy(adr_buf* buf, void* value);
/* An XOpenMessage (a sequence of message entries). */
UKO_API int32_t adr_v_QRV_Types_XOpenMessage(adr_buf* buf, void* value);
/* A sequence member of sequence type `type` (e.g. &TC__sequence_any_MsgContext);
 * given a type code that is not a sequence, the member is taken as an
 * unbounded sequence of that element type. */
UKO_API int32_t adr_v_tc_sequence(adr_buf* buf, void* value, TypeCode type);

UKO_END_DECLS

#endif
