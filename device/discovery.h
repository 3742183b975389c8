/* Finding, opening and closing the device in either personality, and
 * waiting for it across its reboots. */
#ifndef VESK_DISCOVERY_H
#define VESK_DISCOVERY_H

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
/* As wait_for_device, for the pinned unit only; learns its serial when found.
 * With other units in the way at the end, says so (logged). */
usb_dev *wait_for_unit(int32_t kind, int32_t seconds, vesk_pin *pin);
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
/* Pins the unit `dev` is open on, with a look at the bus (see unit_pin).
 * 0, or -1 when it cannot be told apart from others (logged). */
int bus_pin(vesk_pin *pin, const usb_dev *dev);

/* Called at every pause of a wait, so that a front end stays responsive. */
typedef void (*wait_hook)(void *context);
/* Sets the hook (NULL: none) and its context for every later wait of the
 * calling thread. */
void set_wait_hook(wait_hook hook, void *context);
/* One pause of a wait: runs the hook, then sleeps `ms` milliseconds. */
void wait_pause(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
