/* Base64 codec: the standard alphabet with "=" padding, no line breaks.
 *
 * Ownership: Encode and Decode allocate their result with the platform layer
 * (PalMemoryMalloc); the caller frees it with PalMemoryFree. The buffer is
 * zero-filled beyond the stored length, so an encoded text is NUL-terminated.
 * AllocEncode/AllocDecode may free and replace the buffer they are given;
 * that buffer must come from PalMemoryMalloc (or be NULL).
 *
 * NULL rules: an empty input, a NULL input, or an allocation failure gives a
 * NULL buffer and length 0; nothing is written through a NULL out pointer.
 * Helpers given a NULL destination write nothing.
 *
 * Errors: nothing throws. Decode never rejects input: blanks and line breaks
 * (IsBadMimeChar) are skipped, other bytes outside the alphabet decode as
 * garbage bits, and its record is always code 0. The decoded length is the
 * true data length: padding adds nothing, and an unpadded tail of r
 * characters adds r - 1 bytes, so Decode(Encode(x)) == x for every x.
 *
 * The tables are constant; init only reports success. */
#ifndef FANOUT2_BASE64_H
#define FANOUT2_BASE64_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* Up to four entries: 1 to 3 raw bytes when encoding, 1 to 4 six-bit
 * values when decoding; `count` says how many are meaningful. */
typedef struct Base64Group {
    uint8_t data[4];
    uint8_t count;
} Base64Group;

/* The 64-character alphabet followed by NUL; index v encodes the value v. */
FANOUT2_API extern const char Base64Digits[65];
/* Byte -> six-bit value; an alphabet character with its top bit set maps
 * like the character; "=" (and 0xBD) is 255, every other byte 254. */
FANOUT2_API extern const uint8_t m_DecodeTable[256];

/* Encodes `length` bytes of `data` into a new text; stores it and the number
 * of characters (4 per started group of three bytes). */
FANOUT2_API void Encode(const uint8_t* data, uint32_t length, char** text, uint32_t* textLength) PAL_NOEXCEPT;
/* Decodes `length` characters of `text` into a new buffer; stores it and the
 * decoded length. Always code 0. */
FANOUT2_API PalError Decode(const char* text, uint32_t length, uint8_t** data, uint32_t* dataLength) PAL_NOEXCEPT;

/* Make *capacity at least `needed` (a new buffer gets (needed / 4096 + 1) *
 * 4096 bytes, the old one freed), zero the whole capacity, set *length to 0.
 * Code 21 when there is no buffer (an allocation failure leaves *buffer NULL
 * and *capacity 0). The two differ only in the buffer's type. */
FANOUT2_API PalError AllocEncode(char** buffer, uint32_t* capacity, uint32_t* length, uint32_t needed) PAL_NOEXCEPT;
/* AllocEncode for a buffer of octets. */
FANOUT2_API PalError AllocDecode(uint8_t** buffer, uint32_t* capacity, uint32_t* length, uint32_t needed) PAL_NOEXCEPT;

/* Zeroes the group's data and count; code 21 for a NULL group. */
FANOUT2_API PalError Clear(Base64Group* group) PAL_NOEXCEPT;
/* Writes exactly four characters for the group's 1 to 3 bytes (bytes beyond
 * `count` count as 0), "=" padded. */
FANOUT2_API void EncodeToBuffer(Base64Group group, char* destination) PAL_NOEXCEPT;
/* Writes exactly three bytes decoded from the group's four six-bit values;
 * returns how many of them differ from 0xFF. */
FANOUT2_API int32_t DecodeToBuffer(Base64Group group, uint8_t* destination) PAL_NOEXCEPT;
/* Splits three bytes into four six-bit values. */
FANOUT2_API void EncodeRaw(uint8_t values[4], const uint8_t bytes[3]) PAL_NOEXCEPT;
/* Joins four six-bit values into three bytes (8-bit arithmetic). */
FANOUT2_API void DecodeRaw(uint8_t bytes[3], const uint8_t values[4]) PAL_NOEXCEPT;
/* 1 for the bytes Decode skips (7 to 13 and space; low 8 bits of c), else 0. */
FANOUT2_API int32_t IsBadMimeChar(int32_t c) PAL_NOEXCEPT;
/* The decoding table is built at compile time; returns code 0. */
FANOUT2_API PalError init(void) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
