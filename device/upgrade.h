/* From an image file on disk to a device running it. */
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

#include "discovery.h"
#include "log.h"
#include "outcome.h"
#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPGRADE_ERR_FILE        (-9)  /* -EBADF: the image file could not be read */
#define FILE_ERR_IO             (-14) /* -EFAULT */
#define FILE_ERR_NOMEM          (-12) /* -ENOMEM */
#define UPGRADE_PAGES_PER_CHUNK 3
#define REBOOT_WAIT_USEC        2000000
#define BOOTLOADER_WAIT_SEC     5
#define APP_WAIT_SEC            10
#define IMAGE_MAX               0xFFFFFFFFu /* longest image: lengths are 32-bit */

/* Called before each flash write with the share of pages sent, and with 100 at the end. */
typedef void (*progress_cb)(int32_t percent, void *context);

/* The steps of an upgrade, as a front end may show them. */
typedef enum upgrade_phase {
    PHASE_BOOTLOADER = 0, /* rebooting the application into its bootloader */
    PHASE_WRITE,          /* reading the geometry and writing the pages */
    PHASE_VERIFY,         /* the device checks what was written */
    PHASE_RESTART,        /* rebooting into the new application */
    PHASE_DONE,           /* telling the application the upgrade is done */
    PHASE_COUNT
} upgrade_phase;

/* Called when an upgrade enters a phase. */
typedef void (*phase_cb)(upgrade_phase phase, void *context);
/* Short lower-case name of `phase` ("bootloader", "write", ...), or "?". */
const char *upgrade_phase_name(upgrade_phase phase);

/* One upgrade as its caller sees it: the hooks it reports to, where the
 * device side's console text goes, a stop of its own, and the outcome the
 * upgrade fills.  Zero it, set what is wanted, and pass it to upgrade_run. */
typedef struct upgrade_session {
    phase_cb phase; /* NULL: none */
    void *phase_context;
    progress_cb progress; /* NULL: none */
    void *progress_context;
    wait_hook wait; /* at every pause of a wait; NULL: none */
    void *wait_context;
    console_sink console; /* NULL: the process's choice (log.h) */
    void *console_context;
    const char *confirm_version; /* NULL: none; else the restarted application must report it */
    volatile int32_t stop;       /* set to 1 to stop at the next request boundary */
    upgrade_outcome outcome;     /* cleared at the start, filled where it ends */
    vesk_unit held;              /* the unit as the upgrade last opened it, after its last reboot */
} upgrade_session;

/* Flashes image[0..length) (it stays the caller's) into the unit `dev` is
 * open on, and no other, reporting to `s`; it takes `dev` over: the caller
 * must not use it again.  With s->confirm_version, success also needs the
 * restarted application to report that version.  0 or -1; s->outcome says
 * how it ended. */
int upgrade_run(upgrade_session *s, usb_dev *dev, const uint8_t *image, uint32_t length);
/* As upgrade_run, reading the image at `path` (NULL: none) once the
 * bootloader runs.  0, UPGRADE_ERR_FILE or -1. */
int upgrade_run_file(upgrade_session *s, usb_dev *dev, const char *path);
/* Fills *out with why `unit` (a bus_units entry; NULL: any) could not be
 * opened: `user_lock_busy` when the user's lock was taken by another
 * program, else because another program holds its node, or because this
 * user may not open it. */
void upgrade_open_outcome(const vesk_unit *unit, int user_lock_busy, upgrade_outcome *out);

/* Asks every upgrade in the process to stop at its next request boundary
 * (safe from a signal handler); each outcome says where its unit is left. */
void upgrade_interrupt(void);
/* Withdraws the request, before a new upgrade. */
void upgrade_interrupt_clear(void);
/* 1 while a stop is asked for, else 0. */
int upgrade_interrupted(void);

/* The calls below run as upgrade_run does, each in a session of its own. */

/* Flashes the file at `path` into the unit `dev` is open on, and no other;
 * it takes `dev` over: the caller must not use it again.
 * 0, UPGRADE_ERR_FILE or -1. */
int firmware_upgrade(usb_dev *dev, const char *path, void *context, progress_cb progress);
/* As firmware_upgrade, with the image already in memory (it stays the
 * caller's), so that what is flashed is what the caller checked. */
int firmware_upgrade_image(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress);
/* The sequence once the bootloader runs on `dev`.  0 or -1. */
int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress);
/* Asks the device to reboot, closes `dev` and waits 2 s.  0 or -1 (handle still open). */
int perf_reset(usb_dev *dev);
/* Tells the restarted application that its image is in place.  0 or -1. */
int set_flag(usb_dev *app);
/* Reads a whole regular file of at most IMAGE_MAX bytes into a new buffer
 * (*out, caller frees).  Its length, FILE_ERR_IO or FILE_ERR_NOMEM. */
long file_to_buf(const char *path, uint8_t **out, const char *mode);

#ifdef __cplusplus
}
#endif

#endif
