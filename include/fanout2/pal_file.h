/* Platform layer: files.
 *
 * Open flags and permission bits are given in the layer's own encoding
 * (PAL_OPEN_*, PAL_PERM_*) and translated by fixed tables. Path arguments
 * are copied and the copy localized (backslashes become "/"); the caller's
 * string is never changed. Operations that say so refuse a path that is not
 * native (drive or network form) with PAL_INVALID_ARGUMENT.
 *
 * A file handle is a variable holding a PalFile pointer; functions on an
 * open file take its address. PalFileOpen, PalFileOpenTemporary and the
 * standard-stream functions allocate the PalFile; PalFileClose closes and
 * frees it but does not clear the variable. PalFileOpen stores a PalFile with
 * descriptor -1 even when the open fails: close it too.
 *
 * Every function returns a PalError by value (except PalFileAccessType):
 * code PAL_SYSTEM_ERROR carries errno in nativeError; location names the
 * exit (see docs/platform.md). When the working copy of a path or a PalFile
 * record cannot be allocated the result is PAL_NO_MEMORY at location 0.
 * Nothing throws. */
#ifndef FANOUT2_PAL_FILE_H
#define FANOUT2_PAL_FILE_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* Open flags; other bits are ignored. Read only is the absence of both write
 * bits; giving both yields access mode 3. */
#define PAL_OPEN_READ 0x001
#define PAL_OPEN_WRITE 0x002
#define PAL_OPEN_READ_WRITE 0x004
#define PAL_OPEN_APPEND 0x008
#define PAL_OPEN_CREATE 0x100
#define PAL_OPEN_TRUNCATE 0x200
#define PAL_OPEN_EXCLUSIVE 0x400
/* Only a regular file, never through a symbolic link: a link gives ELOOP, a
 * directory EISDIR, any other kind of file EINVAL (a FIFO or a device is
 * refused without being opened, so the open never blocks). The descriptor is
 * closed on exec. */
#define PAL_OPEN_REGULAR_ONLY 0x1000

/* Permission bits (owner/group/others x read/write/execute). */
#define PAL_PERM_OWNER_READ 0x001
#define PAL_PERM_GROUP_READ 0x002
#define PAL_PERM_OTHER_READ 0x004
#define PAL_PERM_OWNER_WRITE 0x010
#define PAL_PERM_GROUP_WRITE 0x020
#define PAL_PERM_OTHER_WRITE 0x040
#define PAL_PERM_OWNER_EXECUTE 0x100
#define PAL_PERM_GROUP_EXECUTE 0x200
#define PAL_PERM_OTHER_EXECUTE 0x400

/* Seek selectors of PalFileSetLocation. */
#define PAL_SEEK_START 1
#define PAL_SEEK_CURRENT 2
#define PAL_SEEK_END 3

#define PAL_NAME_SIZE 1024 /* owner and group names, temporary names, directory entries */

typedef struct PalFile {
    int32_t fd; /* platform file descriptor, -1 when the open failed */
} PalFile;

typedef struct PalFileInfo {
    int64_t changeTime; /* milliseconds since the epoch (whole seconds) */
    int64_t accessTime;
    int64_t modifyTime;
    uint32_t permissions; /* PAL_PERM_* bits */
    uint32_t linkCount;
    int64_t size;              /* bytes */
    uint32_t device;           /* low 32 bits of the file system's device number */
    uint32_t specialDevice;    /* low 32 bits of the device a device file stands for */
    char owner[PAL_NAME_SIZE]; /* "" when the user has no entry */
    char group[PAL_NAME_SIZE]; /* "" when the group has no entry */
} PalFileInfo;

/* Opens with the translated flags and permission bits 0600 for a new file. */
FANOUT2_API PalError PalFileOpen(PalFile** file, const char* path, uint32_t flags) PAL_NOEXCEPT;
/* Closes the descriptor and frees the PalFile (also when close fails). */
FANOUT2_API PalError PalFileClose(PalFile** file) PAL_NOEXCEPT;
/* One read of up to count bytes; *bytesRead 0 at end of file. */
FANOUT2_API PalError PalFileRead(PalFile** file, void* buffer, uint32_t count, uint32_t* bytesRead) PAL_NOEXCEPT;
/* One write; a short write is a success with the smaller count. */
FANOUT2_API PalError PalFileWrite(PalFile** file, const void* buffer, uint32_t count,
                                  uint32_t* bytesWritten) PAL_NOEXCEPT;
/* The open file's size; -1 in *size when its status cannot be read. */
FANOUT2_API PalError PalFileGetSize(PalFile** file, int64_t* size) PAL_NOEXCEPT;
/* Truncates or extends the open file. */
FANOUT2_API PalError PalFileSetSize(PalFile** file, int64_t size) PAL_NOEXCEPT;
/* Moves the position; selector PAL_SEEK_START, _CURRENT or _END. */
FANOUT2_API PalError PalFileSetLocation(PalFile** file, int64_t offset, int32_t selector) PAL_NOEXCEPT;
/* The current position, in bytes from the start. */
FANOUT2_API PalError PalFileGetLocation(PalFile** file, int64_t* position) PAL_NOEXCEPT;
/* Writes the file's data through to the disk (fdatasync). */
FANOUT2_API PalError PalFileFlushBuffers(PalFile** file) PAL_NOEXCEPT;
/* Formats (at most 4095 bytes, else PAL_TOO_BIG and nothing is written) and
 * writes the text with PalFileWrite. */
FANOUT2_API PalError PalFilePrintf(PalFile** file, uint32_t* bytesWritten, const char* format, ...) PAL_NOEXCEPT
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Removes the name: a file, a link itself (not what it points at), or an
 * empty directory. */
FANOUT2_API PalError PalFileRemove(const char* path) PAL_NOEXCEPT;
/* Renames, replacing whatever `newPath` names (rename semantics). */
FANOUT2_API PalError PalFileRename(const char* oldPath, const char* newPath) PAL_NOEXCEPT;
/* Fills *info; owner and group stay "" when they cannot be found. */
FANOUT2_API PalError PalFileGetInfo(const char* path, PalFileInfo* info) PAL_NOEXCEPT;
/* The file's permission bits as PAL_PERM_* bits. */
FANOUT2_API PalError PalFileGetPermissions(uint32_t* permissions, const char* path) PAL_NOEXCEPT;
/* Sets the file's permission bits from PAL_PERM_* bits. */
FANOUT2_API PalError PalFileSetPermissions(uint32_t permissions, const char* path) PAL_NOEXCEPT;
/* The owning user's (group's) name, copied as PalStringNCpy does (not
 * terminated when the name has size bytes or more). */
FANOUT2_API PalError PalFileGetOwner(char* name, const char* path, uint32_t size) PAL_NOEXCEPT;
/* As PalFileGetOwner, for the file's group. */
FANOUT2_API PalError PalFileGetGroup(char* name, const char* path, uint32_t size) PAL_NOEXCEPT;
/* Makes the named user the owner and the user's primary group the group. */
FANOUT2_API PalError PalFileSetOwner(const char* user, const char* path) PAL_NOEXCEPT;
/* Makes the named group the file's group; the owner stays. */
FANOUT2_API PalError PalFileSetGroup(const char* group, const char* path) PAL_NOEXCEPT;
/* A name "<directory>/file<6 characters>" not taken at the time of the call,
 * copied as PalStringNCpy does. PAL_NO_MORE_ENTRIES (location 2) when the
 * directory does not exist or no free name was found. */
FANOUT2_API PalError PalFileTempFilename(const char* directory, char* name, uint32_t size) PAL_NOEXCEPT;
/* Creates a new file in the directory exclusively (never through an existing
 * name or link), mode 0700, read-write, and removes its name at once: the
 * file is gone when closed. */
FANOUT2_API PalError PalFileOpenTemporary(const char* directory, PalFile** file) PAL_NOEXCEPT;
/* Creates "<prefix><6 random letters or digits><suffix>" exclusively (never
 * through an existing name or link), mode 0600, write only, close-on-exec,
 * taking new letters while the name is taken (up to 100 times); the name
 * goes to `name` (`size` bytes, always terminated). A name that does not fit
 * is PAL_SYSTEM_ERROR with ENAMETOOLONG (location 1); a failed create is -4/2
 * (the handle holds a PalFile with descriptor -1). */
FANOUT2_API PalError PalFileCreateUnique(PalFile** file, const char* prefix, const char* suffix, char* name,
                                         uint32_t size) PAL_NOEXCEPT;
/* Renames only when the new name is free: PAL_SYSTEM_ERROR with EEXIST
 * (location 3) when it exists; otherwise as PalFileRename. */
FANOUT2_API PalError PalFileRenameNoReplace(const char* oldPath, const char* newPath) PAL_NOEXCEPT;

/* Advisory locks on open files (flock): a lock belongs to the open file, is
 * given back when its last descriptor is closed, and by the kernel when the
 * process dies. PalFileTryLock never waits: PAL_SYSTEM_ERROR with
 * EWOULDBLOCK (location 2) when another open of the file holds a
 * conflicting lock (in this process too). */
#define PAL_LOCK_SHARED 1
#define PAL_LOCK_EXCLUSIVE 2
/* Takes a lock of `mode` (PAL_LOCK_*) on the open file without waiting. */
FANOUT2_API PalError PalFileTryLock(PalFile** file, int32_t mode) PAL_NOEXCEPT;

/* A new PalFile on descriptor 0, 1 or 2 (closing it closes that stream). */
FANOUT2_API PalError PalFileGetStdIn(PalFile** file) PAL_NOEXCEPT;
/* As PalFileGetStdIn, for descriptor 1. */
FANOUT2_API PalError PalFileGetStdOut(PalFile** file) PAL_NOEXCEPT;
/* As PalFileGetStdIn, for descriptor 2. */
FANOUT2_API PalError PalFileGetStdErr(PalFile** file) PAL_NOEXCEPT;
/* Access control lists are not provided: PAL_NOT_SUPPORTED, arguments ignored. */
FANOUT2_API PalError PalFileGrantPermission(const char* path, const char* principal, uint32_t permissions) PAL_NOEXCEPT;
/* PAL_NOT_SUPPORTED, as PalFileGrantPermission. */
FANOUT2_API PalError PalFileRevokePermission(const char* path, const char* principal,
                                             uint32_t permissions) PAL_NOEXCEPT;
/* PAL_NOT_SUPPORTED; *acl is not written. */
FANOUT2_API PalError PalFileGetAcl(const char* path, void** acl) PAL_NOEXCEPT;
/* PAL_NOT_SUPPORTED. */
FANOUT2_API PalError PalFileSetAcl(const char* path, const void* acl) PAL_NOEXCEPT;
/* 2: access is controlled by owner, group and permission bits, not ACLs. */
FANOUT2_API int32_t PalFileAccessType(void) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
