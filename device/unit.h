/* Telling Vesk units apart on a crowded bus.
 *
 * A unit is where it is plugged in: the USB port chain it hangs on, which
 * it keeps across its reboots, then its serial number, then, for one
 * personality at one moment, its HID path.  A unit shows up as the
 * application or as its bootloader, never both for long, and changes
 * between them by rebooting.
 *
 * An upgrade pins its unit and, after each reboot, takes back an entry of
 * the bus only with evidence that it is the same unit:
 *  1. in a personality the pin has seen in this run: the serial seen then,
 *     at the pin's port (without a port: a serial no other unit reports);
 *  2. in the other one: the same serial in both personalities, at the
 *     pin's port (or one no other unit reports); a serial seen in both
 *     personalities in this run is the pairing that rule 1 then uses;
 *  3. failing that, at a known port only: the one unit that arrived at
 *     that port since the reboot was asked for, not counting the unit
 *     still on its way out, and only when a serial is missing on either
 *     side.  A serial unlike the one of the other personality, with no
 *     pairing seen, is evidence of another board in the port, in either
 *     direction; so is a port that emptied again or took a second board
 *     (the waits look at the bus at each of their pauses to see it).
 * Without a port, nothing but a serial can vouch for a unit across a
 * reboot.  An entry that fails the rules is never written, reset or told
 * that the upgrade is done; the run says what it saw instead.
 *
 * Nothing here does I/O: the caller lists the bus (its Vesk entries, each
 * as a vesk_unit with its location) and passes the list in.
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

/* How two entries compare (unit_compare). */
#define UNIT_OTHER   0 /* two units */
#define UNIT_SAME    1 /* one unit */
#define UNIT_UNKNOWN 2 /* nothing tells: no location, and no serial pairs them */

/* What a pin says of an entry (unit_pin_accepts). */
#define PIN_NO       0 /* another unit, or one that cannot be told apart */
#define PIN_YES      1 /* the pinned unit */
#define PIN_STRANGER 2 /* at the pin's port, with evidence that it is another unit */

/* What an upgrade knows of its unit, to find it again after a reboot. */
typedef struct vesk_pin {
    char location[UNIT_LOCATION_MAX];   /* where it hangs; empty: unknown */
    wchar_t serial[2][UNIT_SERIAL_MAX]; /* by mode (MODE_APP, MODE_BOOTLOADER); empty: unknown */
    int alone;                          /* 1 when no other Vesk was on the bus at the start */
    /* What was seen at the pin's port since the last reboot was asked for. */
    int32_t leaving;    /* the mode the unit rebooted out of, or -1 */
    int32_t arrivals;   /* units that arrived there: 0, 1, or 2 for more */
    int32_t emptied;    /* the port was seen empty after the first arrival */
    vesk_unit arrival;  /* the first of them */
    int32_t strangers;  /* the last wait left an entry at the port alone as another unit */
    vesk_unit stranger; /* the last such entry */
} vesk_pin;

/* 1 when enumeration entry `e` is a Vesk in either personality, else 0. */
int unit_is_vesk(const struct hid_device_info *e);
/* Records entry `e`, found at `location` (NULL: unknown), in `unit`. */
void unit_from_entry(vesk_unit *unit, const struct hid_device_info *e, const char *location);
/* The one comparison of two entries: by location when both have one, else
 * by serial, else by path.  UNIT_SAME, UNIT_OTHER or UNIT_UNKNOWN. */
int unit_compare(const vesk_unit *a, const vesk_unit *b);
/* Whether `entry`, on the bus now, is the unit `seated` was when it was
 * plugged in, however it rebooted since: by location when both have one;
 * else one serial in one personality is one unit whatever its path, and a
 * personality keeps the serial it reports, or keeps reporting none.
 * UNIT_SAME, UNIT_OTHER or UNIT_UNKNOWN. */
int unit_compare_plugged(const vesk_unit *seated, const vesk_unit *entry);
/* Fills out[0..max) with the distinct units of entries[0..n), in their
 * order.  The number of units (more than max when they did not fit). */
int unit_list(const vesk_unit *entries, int n, vesk_unit *out, int max);
/* Number of distinct units among entries[0..n). */
int unit_census(const vesk_unit *entries, int n);
/* 1 when `u` can be told apart from every other unit of entries[0..n):
 * by its location, or by a serial that no other unit reports.  Else 0. */
int unit_distinct(const vesk_unit *u, const vesk_unit *entries, int n);
/* Starts a pin for `unit`, running in `mode`, with entries[0..n) the bus
 * now.  0, or -1 when the unit cannot be told apart from others (logged). */
int unit_pin(vesk_pin *pin, const vesk_unit *unit, int32_t mode, const vesk_unit *entries, int n);
/* Whether entries[i] is the pinned unit in `mode`: PIN_YES, PIN_NO or
 * PIN_STRANGER. */
int unit_pin_accepts(const vesk_pin *pin, const vesk_unit *entries, int n, int i, int32_t mode);
/* Notes that the unit was asked to reboot out of `mode`: what arrives at
 * its port from now on is counted. */
void unit_pin_reboot(vesk_pin *pin, int32_t mode);
/* Counts what one look at the bus, entries[0..n), shows at the pin's port. */
void unit_pin_look(vesk_pin *pin, const vesk_unit *entries, int n);
/* Learns the serial the unit reports in `mode`, once it was found there. */
void unit_pin_learn(vesk_pin *pin, const vesk_unit *unit, int32_t mode);
/* 1 when entries[0..n) hold a unit of `mode` that the pin turned down, else 0. */
int unit_pin_others(const vesk_pin *pin, const vesk_unit *entries, int n, int32_t mode);
/* The index of an entry of `mode` that reports the pinned unit's serial
 * (in that mode, else in the other) at another location than the pin's:
 * the unit may have been plugged into another port.  -1 when there is
 * none, or when the pin has no location. */
int unit_pin_elsewhere(const vesk_pin *pin, const vesk_unit *entries, int n, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
