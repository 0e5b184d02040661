/* Distribution status files: '<work dir>/mstat/<distribution id>.<ext>',
 * a property list in the file form without length prefix.
 *
 * Ownership: mstat_new hands out a record that mstat_free releases with
 * everything it owns (the file stays on disk); an Mstat must come from
 * mstat_new. Between its saves a record keeps two files open: the status
 * file it wrote and its spare (mstat_done and mstat_free close them).
 * mstat_get_properties returns the record's own list. distid_get_filename
 * and find_dist_fname return a new Pathname (pathname_delete). Memory comes
 * from the runtime (mg_*).
 *
 * NULL rules: mstat_new returns NULL when the record cannot be built (no
 * work and no temporary directory, an identifier that does not name a file:
 * NULL, empty, ".", ".." or holding "/"); distid_get_filename and
 * find_dist_fname return NULL for such an identifier, find_dist_fname also
 * for a NULL directory or extension. mstat_load and mstat_save return -1
 * for a NULL record and when no file name can be formed; mstat_done and
 * mstat_free ignore NULL, mstat_get_properties(NULL) is NULL.
 *
 * Errors: reading and writing the file raise the catalog exceptions of the
 * property files, and a status file path too long for a Pathname raises
 * the over-long path message (call from C inside uko_try). */
#ifndef FANOUT2_MSTAT_H
#define FANOUT2_MSTAT_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pathname.h>
#include <fanout2/types.h>

FANOUT2_BEGIN_DECLS

typedef struct Mstat {
    Pathname status_dir; /* the work directory, normalised, with "mstat" appended */
    char* dist_id;       /* owned copy of the distribution identifier */
    char ext[4];         /* "fos" or "ads"; "fof" or "adf" after mstat_done */
    Pathname file_name;  /* the status file's path, formed on first need, or NULL */
    Properties* props;   /* the status values */
} Mstat;

/* Kind 0: "fos"; any other kind: "ads". Creates the status directory
 * (mode 0775) when it is missing. */
FANOUT2_API Mstat* mstat_new(const char* dist_id, int16_t kind);
/* Replaces the values with those of the status file: 0, or -1 (see above);
 * a file that cannot be read raises and leaves the values as they were. */
FANOUT2_API int32_t mstat_load(Mstat* mstat);
/* Adds "msid" = the identifier when absent, then writes the file. */
FANOUT2_API int32_t mstat_save(Mstat* mstat);
/* Renames the file to its finished extension ("fof", "adf"). */
FANOUT2_API void mstat_done(Mstat* mstat);
/* Frees the record and everything it owns; the file stays. */
FANOUT2_API void mstat_free(Mstat* mstat);
/* The record's own list of status values (not a copy). */
FANOUT2_API Properties* mstat_get_properties(Mstat* mstat);
/* A new Pathname holding a copy of the identifier, or NULL. */
FANOUT2_API Pathname distid_get_filename(const char* dist_id);
/* Always NULL: there is no further candidate name. */
FANOUT2_API Pathname distid_get_next_filename(const char* a, const char* b);
/* Internal: '<dir>/<stem>.<ext>' as a new Pathname, or NULL. */
FANOUT2_API Pathname find_dist_fname(const char* dir, const char* dist_id, const char* ext);

FANOUT2_END_DECLS

#endif
