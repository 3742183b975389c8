/* From an image file on disk to a device running it. */
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

#include "discovery.h"
#include "log.h"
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

/* Called when an upgrade on the calling thread enters a phase. */
typedef void (*phase_cb)(upgrade_phase phase, void *context);
/* Sets the calling thread's phase hook (NULL: none) and its context. */
void set_phase_hook(phase_cb hook, void *context);
/* Short lower-case name of `phase` ("bootloader", "write", ...), or "?". */
const char *upgrade_phase_name(upgrade_phase phase);

/* Where an upgrade left its unit, from the least touched to the finished. */
typedef enum upgrade_state {
    STATE_UNTOUCHED = 0,  /* nothing was sent that changes it */
    STATE_BOOTLOADER,     /* in its bootloader, nothing written */
    STATE_PARTLY_WRITTEN, /* in its bootloader, its image partly written */
    STATE_VERIFIED,       /* written and verified, not yet restarted */
    STATE_RESTARTED,      /* restarted into the new image, not yet told it is done */
    STATE_DONE,           /* runs the new image and was told so */
    STATE_COUNT
} upgrade_state;

/* The state the calling thread's last upgrade left its unit in. */
upgrade_state upgrade_last_state(void);
/* How `state` is said to a user ("in its bootloader, nothing written"), or "?". */
const char *upgrade_state_text(upgrade_state state);

/* What an upgrade was doing when it stopped. */
typedef enum upgrade_step {
    STEP_NONE = 0, /* no upgrade ran */
    STEP_OPEN,     /* opening the unit, before the upgrade */
    STEP_START,    /* telling the unit apart from the others on the bus */
    STEP_REBOOT,   /* rebooting the application into its bootloader */
    STEP_FILE,     /* reading the image file */
    STEP_GEOMETRY, /* the flash geometry, and the image checked against it */
    STEP_WRITE,    /* writing pages first_page to last_page */
    STEP_VERIFY,   /* the device checking what was written */
    STEP_RESTART,  /* rebooting into the new image and finding it again */
    STEP_DONE,     /* telling the application the upgrade is done */
    STEP_COUNT
} upgrade_step;

/* Why it stopped there. */
typedef enum upgrade_cause {
    CAUSE_NONE = 0,          /* it did not: the upgrade succeeded */
    CAUSE_REFUSED,           /* the device answered with a failing status (`status`) */
    CAUSE_SILENT,            /* the device gave no answer in time */
    CAUSE_LINK,              /* the connection failed: the unit left, or a write to it failed */
    CAUSE_GARBLED,           /* an answer that could not be read */
    CAUSE_NO_GEOMETRY,       /* the bootloader's answer has no flash geometry */
    CAUSE_GEOMETRY_VALUE,    /* the geometry lacks `key`, or it is no 32-bit unsigned value */
    CAUSE_GEOMETRY_UNUSABLE, /* pages or sectors of size 0 */
    CAUSE_TOO_LARGE,         /* an image of `length` bytes, room for `limit` */
    CAUSE_NOT_WHOLE_PAGES,   /* an image of `length` bytes, pages of `limit` */
    CAUSE_EMPTY_IMAGE,       /* no page to write */
    CAUSE_PAGE_TOO_LARGE,    /* pages of `length` bytes, requests of `limit` */
    CAUSE_NOT_FOUND,         /* the unit did not come back after the reboot */
    CAUSE_AMBIGUOUS,         /* the unit cannot be told apart from another attached one */
    CAUSE_NO_FILE,           /* no image file was given */
    CAUSE_FILE,              /* the image file could not be read */
    CAUSE_INTERRUPTED,       /* a stop was asked for (upgrade_interrupt) */
    CAUSE_BUSY,              /* another program holds the unit */
    CAUSE_PERMISSION,        /* this user may not open the unit */
    CAUSE_COUNT
} upgrade_cause;

#define OUTCOME_KEY_MAX    16  /* longest geometry key, terminator included */
#define OUTCOME_DETAIL_MAX 160 /* longest log message kept, terminator included */
#define OUTCOME_TEXT_MAX   640 /* room for upgrade_outcome_text in any language */

/* How an upgrade ended, filled where it ends, next to the line it logs. */
typedef struct upgrade_outcome {
    int32_t failed;      /* 1 when it failed, else 0 */
    upgrade_step step;   /* what it was doing */
    upgrade_cause cause; /* why it stopped */
    int32_t status;      /* CAUSE_REFUSED: the status the device answered */
    uint32_t first_page; /* STEP_WRITE: the pages of the request that failed */
    uint32_t last_page;
    uint32_t length; /* the sizes CAUSE_TOO_LARGE to _PAGE_TOO_LARGE name */
    uint32_t limit;
    char key[OUTCOME_KEY_MAX];       /* CAUSE_GEOMETRY_VALUE: the key */
    upgrade_state state;             /* where the unit is left */
    char detail[OUTCOME_DETAIL_MAX]; /* the log's message at the failure, without its tag; "" when none */
} upgrade_outcome;

/* What a front end hands an upgrade on its thread: its hooks, where the
 * device side's console text goes, and the outcome the upgrade fills. */
typedef struct upgrade_session {
    phase_cb phase; /* NULL: none */
    void *phase_context;
    wait_hook wait; /* NULL: none */
    void *wait_context;
    console_sink console; /* NULL: the process's choice (log.h) */
    void *console_context;
    upgrade_outcome outcome;
} upgrade_session;

/* Makes `s` the calling thread's session (NULL: none) and sets its hooks;
 * its outcome is cleared, and filled by every upgrade run on this thread
 * until the next call.  The session must outlive that. */
void upgrade_session_begin(upgrade_session *s);
/* Ends the calling thread's session: its hooks are taken off. */
void upgrade_session_end(void);
/* How the calling thread's last upgrade ended (its session's, else one
 * kept per thread); never NULL. */
const upgrade_outcome *upgrade_last_outcome(void);
/* Fills *out with why `unit` (a bus_units entry; NULL: any) could not be
 * opened: `user_lock_busy` when the user's lock was taken by another
 * program, else because another program holds its node, or because this
 * user may not open it. */
void upgrade_open_outcome(const vesk_unit *unit, int user_lock_busy, upgrade_outcome *out);

/* Gives a fixed text in the user's language (NULL: the text itself). */
typedef const char *(*text_translator)(const char *text, void *context);
/* Writes in out[0..cap) how `o` ended in plain words: what went wrong,
 * where the unit stays and what to do, "" when it did not fail.  `again`
 * is how the user runs the upgrade again ("press Upgrade"); `translate`
 * (NULL: none) gives each fixed text in the user's language.  The length. */
size_t upgrade_outcome_text(const upgrade_outcome *o, const char *again, text_translator translate, void *context,
                            char *out, size_t cap);
/* Every fixed text upgrade_outcome_text may use, ending with NULL, for
 * translation catalogues and their tests. */
const char *const *upgrade_outcome_texts(void);
/* Short lower-case names for machines ("write", "refused"), or "?". */
const char *upgrade_step_name(upgrade_step step);
const char *upgrade_cause_name(upgrade_cause cause);

/* Asks every upgrade in the process to stop at its next request boundary
 * (safe from a signal handler); the unit is left as upgrade_last_state says. */
void upgrade_interrupt(void);
/* Withdraws the request, before a new upgrade. */
void upgrade_interrupt_clear(void);
/* 1 while a stop is asked for, else 0. */
int upgrade_interrupted(void);

/* Flashes the file at `path` into the unit `dev` is open on, and no other;
 * it takes `dev` over: the caller must not use it again.
 * 0, UPGRADE_ERR_FILE or -1. */
int firmware_upgrade(usb_dev *dev, const char *path, void *context, progress_cb progress);
/* As firmware_upgrade, with the image already in memory (it stays the
 * caller's), so that what is flashed is what the caller checked. */
int firmware_upgrade_image(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress);
/* The sequence once the bootloader runs on `dev`.  0 or -1. */
int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress);
/* Reads a whole regular file of at most IMAGE_MAX bytes into a new buffer
 * (*out, caller frees).  Its length, FILE_ERR_IO or FILE_ERR_NOMEM. */
long file_to_buf(const char *path, uint8_t **out, const char *mode);
/* Asks the device to reboot, closes `dev` and waits 2 s.  0 or -1 (handle still open). */
int perf_reset(usb_dev *dev);

#ifdef __cplusplus
}
#endif

#endif
