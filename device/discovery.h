/* Finding, opening and closing the device in either personality, and
 * waiting for it across its reboots. */
#ifndef VESK_DISCOVERY_H
#define VESK_DISCOVERY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "unit.h"
#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hid_device_info;

#define USEC_PER_SEC 1000000

/* Looks once, bootloader first.  A handle with `mode` set, or NULL. */
usb_dev *usb_init(void);
/* Looks for one personality (kind != 0: bootloader) until `seconds` pass.
 * A handle with `mode` set, or NULL. */
usb_dev *wait_for_device(int32_t kind, int32_t seconds);
/* Called at every pause of a wait, so that a front end stays responsive;
 * non-zero asks the wait to give up. */
typedef int (*wait_hook)(void *context);

/* As wait_for_device, for the pinned unit only; learns its serial when
 * found.  With other units in the way at the end, says so (logged).  `hook`
 * (NULL: none) runs at every pause, with `context`. */
usb_dev *wait_for_unit(int32_t kind, int32_t seconds, vesk_pin *pin, wait_hook hook, void *context);
/* Opens the unit `which` names (a bus_units entry), at its path and in its
 * personality, and no other.
 * A handle with `mode` set, or NULL. */
usb_dev *open_unit(const vesk_unit *which);
/* Open the application or the bootloader; `mode` is left unset.  Or NULL. */
usb_dev *open_app_device(void);
usb_dev *open_bootloader_device(void);
/* Allocates a handle and opens the device `id` names.  Or NULL. */
usb_dev *dev_open(const dev_id *id);
/* Opens the first matching interface into `dev`.  0 or -1. */
int32_t hid_dev_open(usb_dev *dev, const dev_id *id);
/* Drains, closes and frees the handle.  Always 0. */
int32_t hid_dev_close(usb_dev *dev);

/* Questions to an open unit, asked as the poll and the listing ask them. */
#define VERSION_FAILED (-1) /* unit_version: the exchange failed (dev->fault says how) */
#define VERSION_ABSENT (-2) /* unit_version: the answer has no usable version text */
#define VERSION_MAX    33   /* room for the longest version text (32 bytes) and its NUL */

/* The poll's keep-alive: sends "mem" and reads nothing of the answer.
 * 0, or -1 when the exchange failed (dev->fault says how). */
int unit_ping(usb_dev *dev);
/* Asks the application for its firmware version and writes it, cleaned of
 * control characters and terminated, into out[0..cap) (VERSION_MAX holds
 * any).  Its length, VERSION_FAILED or VERSION_ABSENT. */
int unit_version(usb_dev *dev, char *out, size_t cap);

/* Starts the HID library and lists every HID device (NULL: none, or the
 * list could not be had).  Free with bus_free_enumeration.  Safe from
 * several threads, as are every open and close. */
struct hid_device_info *bus_enumerate(void);
void bus_free_enumeration(struct hid_device_info *list);
/* Fills out[0..max) with the distinct Vesk units attached now, in the bus's
 * order, each with its location.  Their number (more than max when they did
 * not fit), or -1 when the bus could not be listed. */
int bus_units(vesk_unit *out, int max);
/* Fills *out with the Vesk unit listed at HID path `path`.  0, or -1 when
 * no Vesk is listed there. */
int bus_unit_at(const char *path, vesk_unit *out);
/* Counts what one look at the bus shows at the pin's port (unit_pin_look);
 * a bus that cannot be listed counts as empty. */
void bus_pin_look(vesk_pin *pin);
/* Pins the unit `dev` is open on, with a look at the bus (see unit_pin).
 * 0, or -1 when it cannot be told apart from others (logged). */
int bus_pin(vesk_pin *pin, const usb_dev *dev);

/* Writes into out[0..cap) what is said of `u`, an entry at a pinned unit's
 * port that a wait left alone as another unit. */
void unit_stranger_text(const vesk_unit *u, char *out, size_t cap);
/* One pause of a wait: runs `hook` (NULL: none), then, unless it asked to
 * give up, sleeps `ms` milliseconds.  The hook's answer (0: go on). */
int wait_pause(uint32_t ms, wait_hook hook, void *context);

#ifdef __cplusplus
}
#endif

#endif
