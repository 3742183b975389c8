/* One program at a time on the Vesk.  Every open hidraw handle receives
 * every input report, so two programs that both talk to a device read each
 * other's answers; the updater and the flasher hold this lock for as long
 * as they hold a Vesk open. */
#ifndef VESK_PROGRAM_LOCK_H
#define VESK_PROGRAM_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROGRAM_LOCK_NAME "vesk-updater.lock"
#define PROGRAM_LOCK_DIR  "/run/lock"
#define LOCK_BUSY         (-1) /* another program holds the lock */
#define LOCK_NO_PLACE     (-2) /* no lock file could be opened or made */

/* Takes the lock in PROGRAM_LOCK_DIR, or in $XDG_RUNTIME_DIR when that
 * cannot be used; never waits.  A descriptor (>= 0) for program_lock_release,
 * LOCK_BUSY or LOCK_NO_PLACE. */
int program_lock_take(void);
/* Takes the lock on the file at `path`.  As program_lock_take. */
int program_lock_take_at(const char *path);
/* Where program_lock_take looks, for messages. */
const char *program_lock_places(void);
/* Gives the lock back; a negative descriptor is ignored. */
void program_lock_release(int fd);

#ifdef __cplusplus
}
#endif

#endif
