/* Telling Vesk units apart on a crowded bus.
 *
 * A unit shows up as the application or as its bootloader, never both for
 * long, and it changes between them by rebooting.  An upgrade must stay on
 * the unit it started with: it pins the unit and accepts, after each
 * reboot, only what the pin can vouch for.  The serial number pairs the
 * two personalities when both report it; when they don't, the pin is only
 * trusted while the unit is alone on the bus.  It never guesses.
 */
#ifndef VESK_UNIT_H
#define VESK_UNIT_H

#include <stdint.h>
#include <wchar.h>

#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hid_device_info;

/* What an upgrade knows of its unit, to find it again after a reboot. */
typedef struct vesk_pin {
    wchar_t serial[2][UNIT_SERIAL_MAX]; /* by mode (MODE_APP, MODE_BOOTLOADER); empty: unknown */
    int alone;                          /* 1 when no other Vesk was on the bus at the start */
} vesk_pin;

/* Records in `unit` the enumeration entry `e` was opened from. */
void unit_from_entry(vesk_unit *unit, const struct hid_device_info *e);
/* Fills out[0..max) with the distinct Vesk units of `list`, in its order.
 * The number of units in the list (more than max when they did not fit). */
int unit_list(const struct hid_device_info *list, vesk_unit *out, int max);
/* 1 when entry `e` is the unit `u`: same personality, and the same serial
 * or, for a unit that reports none, the same path.  Else 0. */
int unit_matches(const vesk_unit *u, const struct hid_device_info *e);
/* Number of distinct Vesk units in `list`: interfaces that share a serial
 * count once; entries without a serial count once per path. */
int unit_census(const struct hid_device_info *list);
/* Starts a pin from the unit a handle was opened on, with a look at the bus.
 * 0, or -1 when the unit cannot be told apart from others (logged). */
int unit_pin(vesk_pin *pin, const vesk_unit *unit, int32_t mode);
/* 1 when entry `e` of `list` is the pinned unit in `mode`, else 0. */
int unit_pin_accepts(const vesk_pin *pin, const struct hid_device_info *list, const struct hid_device_info *e,
                     int32_t mode);
/* Learns the serial the unit reports in `mode`, once it was found there. */
void unit_pin_learn(vesk_pin *pin, const vesk_unit *unit, int32_t mode);
/* 1 when `list` holds a unit of `mode` that the pin turned down, else 0. */
int unit_pin_others(const vesk_pin *pin, const struct hid_device_info *list, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
