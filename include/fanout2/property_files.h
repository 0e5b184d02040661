/* Property lists as bytes and files.
 *
 * The encoding of a value is what the runtime's marshal_item produces for
 * its type code (docs/encoding.md); a property list is encoded with
 * TC_QRV_Fanout2_Properties. Three file forms wrap it (L = length of the
 * encoding):
 *   plain:          L as an unsigned 32-bit word in host byte order, then
 *                   the L bytes (properties_write/read/save/load);
 *   improved:       format version (written as 1, not examined on reading)
 *                   and L, both unsigned 32-bit big-endian, then the L bytes
 *                   (properties_*_improved);
 *   without length: the L bytes alone; L is the file's size
 *                   (properties_*_without_len).
 * A file holds exactly one list: a prefixed file must be exactly L + 4 or
 * L + 8 bytes long.
 *
 * Ownership: properties_encode hands the caller the bytes (free them with
 * mg_free). properties_decode and the readers fill the caller's storage,
 * which must be empty (zero-filled, as after properties_new or
 * properties_init); the bytes given to properties_decode stay the caller's.
 * Handles given to the writers and readers stay the caller's; the savers
 * and loaders open and close their own. Nothing else is left allocated or
 * open on any way out.
 *
 * Errors are raised (call from C inside uko_try): encoding fails with
 * catalog message 34 (the marshalling error code); decoding with 35 (the
 * marshalling error code); a prefixed file shorter than its prefix, a size
 * that does not match L, or fewer bytes than expected with 19 (path, L or 0
 * when the length word was not read, errno); file failures with the file
 * handle messages (11, 12, 19, 21, 24); a NULL handle raises 18 (readers)
 * or 20 (writers). A failed reader or loader leaves the
 * list empty. A saver encodes before it opens the file, so a list that
 * cannot be encoded leaves an existing file untouched; a failed write leaves
 * the file as far as it was written. Decoding by type name needs
 * fanout_init (fanout2/types.h) to have run. */
#ifndef FANOUT2_PROPERTY_FILES_H
#define FANOUT2_PROPERTY_FILES_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/fileio.h>
#include <fanout2/types.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* Encodes the value of type `type` at `value`; *bytes receives a new block
 * of *length bytes. */
FANOUT2_API void properties_encode(TypeCode type, const void* value, uint8_t** bytes, uint32_t* length);
/* Decodes `length` bytes into the empty storage `value` of type `type`. */
FANOUT2_API void properties_decode(TypeCode type, const void* bytes, uint32_t length, void* value);

/* Writers: the form at the handle's position. */
/* The plain form: the length word as it lies in memory, then the bytes. */
FANOUT2_API void properties_write(const Properties* list, FileHandle* handle);
/* The improved form: version 1 and the length, big-endian, then the bytes. */
FANOUT2_API void properties_write_improved(const Properties* list, FileHandle* handle);

/* Readers: a whole file of the form, from the handle's position (the start
 * for a handle just opened), into the empty `list`. */
/* The plain form; a file whose size is not the length word's plus 4 raises
 * 19. */
FANOUT2_API void properties_read(Properties* list, FileHandle* handle);
/* The improved form (any version word); a size other than the length's
 * plus 8 raises 19. */
FANOUT2_API void properties_read_improved(Properties* list, FileHandle* handle);
/* The form without length: the whole file is the encoding. */
FANOUT2_API void properties_read_without_len(Properties* list, FileHandle* handle);

/* Savers: create or truncate the file at `path` (permission bits 0600 for a
 * new file) and write the form. */
/* Saves in the plain form. */
FANOUT2_API void properties_save(const Properties* list, const char* path);
/* Saves in the improved form (the library's own files use it). */
FANOUT2_API void properties_save_improved(const Properties* list, const char* path);
/* Saves the bare encoding (the form of status files). */
FANOUT2_API void properties_save_without_len(const Properties* list, const char* path);

/* Loaders: open the file at `path` for reading and read the form into the
 * empty `list`. Only a regular file (or a link to one) is opened, never
 * waiting on it: anything else, a FIFO among them, raises 11. */
/* Loads the plain form. */
FANOUT2_API void properties_load(Properties* list, const char* path);
/* Loads the improved form. */
FANOUT2_API void properties_load_improved(Properties* list, const char* path);
/* Loads the form without length. */
FANOUT2_API void properties_load_without_len(Properties* list, const char* path);

FANOUT2_END_DECLS

#endif
