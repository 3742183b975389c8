/* One program at a time on the Vesk.  Every open hidraw handle receives
 * every input report, so two programs that both talk to a device read each
 * other's answers.  A lock of the user's own keeps the user's programs
 * apart; a lock on the unit's device node keeps other users' programs off
 * it.  The updater and the flasher hold them while they hold a Vesk open. */
#ifndef VESK_PROGRAM_LOCK_H
#define VESK_PROGRAM_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROGRAM_LOCK_NAME "vesk-updater.lock"
#define LOCK_BUSY         (-1) /* another program holds the lock */
#define LOCK_NO_PLACE     (-2) /* no lock file could be opened or made */
#define LOCK_NONE         (-3) /* the device's path names no node to lock */

/* Takes the user's lock in the first safe folder of program_lock_places();
 * never waits.  A descriptor (>= 0) for program_lock_release, LOCK_BUSY or LOCK_NO_PLACE. */
int program_lock_take(void);
/* Takes the lock on the file at `path`, opened and checked as program_lock_take
 * opens its own; as program_lock_take.  The caller answers for the folder. */
int program_lock_take_at(const char *path);
/* Locks the device node at `hid_path` (a hidraw path) against other programs;
 * never waits.  A descriptor for program_lock_release, LOCK_BUSY, or LOCK_NONE. */
int unit_node_lock(const char *hid_path);
/* Where program_lock_take looks, for messages: static text, never freed.
 * Names the folders only, not the file. */
const char *program_lock_places(void);
/* Gives a lock back by closing its descriptor; a negative descriptor is
 * ignored, so any result of the takers may be passed. */
void program_lock_release(int fd);

#ifdef __cplusplus
}
#endif

#endif
