/* From an image file on disk to a device running it. */
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <stdint.h>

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
