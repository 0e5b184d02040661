/* Platform layer: process-shared locks on System V semaphores.
 *
 * A lock is named by an existing file: every process that passes the same
 * file gets the same semaphore set (one semaphore, 1 free, 0 held). Take and
 * release are made with SEM_UNDO, so the system gives back the holds of a
 * process that exits or dies. A lock is not reentrant.
 *
 * A semaphore handle is a variable holding a PalSemaphore pointer; every
 * function takes its address. PalInitSem allocates the record; PalCloseSem
 * (keeps the system semaphore) or PalDestSem (removes it) frees it; neither
 * clears the caller's variable. Failures come back as PalError records:
 * PAL_WAIT_TIMEOUT (-2) with errno in nativeError for every failed system
 * call (location 1) and for a lock file or set that is not this user's
 * alone (EACCES, location 2), PAL_NO_MEMORY, and PAL_INVALID_ARGUMENT
 * (location 0) for a NULL handle address, an empty handle or a NULL path.
 * Nothing throws. */
#ifndef FANOUT2_PAL_SEMAPHORE_H
#define FANOUT2_PAL_SEMAPHORE_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

typedef struct PalSemaphore {
    int32_t semId; /* identifier of the System V semaphore set */
} PalSemaphore;

/* Creates the set keyed by ftok(path, 1) with value 1 (permission bits
 * 0600), or attaches to the existing one without changing its value;
 * stores a new record in *sem. Sets are made under an advisory lock on the
 * file, so a process killed while making one leaves a set the next caller
 * initialises. The file must exist: otherwise -2 with ENOENT, *sem
 * untouched. Anybody who can look at the file can make a set with its key
 * first, so only a file owned by the effective user, and a set of one
 * semaphore that this user made and owns with no access for others, are
 * used: anything else gives -2 with EACCES, location 2, and is left as it
 * is. */
FANOUT2_API PalError PalInitSem(PalSemaphore** sem, const char* path) PAL_NOEXCEPT;
/* Takes the lock, waiting as long as it takes (a wait interrupted by a
 * signal is made again). -2 when the set was removed. */
FANOUT2_API PalError PalWaitSem(PalSemaphore** sem) PAL_NOEXCEPT;
/* Releases the lock. A release without a take raises the value above 1. */
FANOUT2_API PalError PalPostSem(PalSemaphore** sem) PAL_NOEXCEPT;
/* Frees the record; the system semaphore stays for the other processes. */
FANOUT2_API PalError PalCloseSem(PalSemaphore** sem) PAL_NOEXCEPT;
/* Removes the set from the system (result not checked) and frees the record. */
FANOUT2_API PalError PalDestSem(PalSemaphore** sem) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
