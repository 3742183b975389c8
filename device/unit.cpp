// Choosing and pinning a unit.  Entries of the enumeration are compared by
// serial number when they have one, else by path: a unit with several HID
// interfaces lists one entry per interface under one serial.
#include "unit.h"

#include <hidapi/hidapi.h>
#include <string.h>

#include "discovery.h"
#include "log_p.h"

namespace {

bool is_vesk(const struct hid_device_info *e)
{
    return e->vendor_id == VESK_VID && (e->product_id == VESK_PID_APP || e->product_id == VESK_PID_BOOTLOADER);
}

uint16_t pid_of(int32_t mode)
{
    return mode == MODE_BOOTLOADER ? VESK_PID_BOOTLOADER : VESK_PID_APP;
}

bool has_serial(const wchar_t *serial)
{
    return serial && serial[0];
}

bool same_unit(const struct hid_device_info *a, const struct hid_device_info *b)
{
    if (has_serial(a->serial_number) || has_serial(b->serial_number))
        return has_serial(a->serial_number) && has_serial(b->serial_number) &&
            wcscmp(a->serial_number, b->serial_number) == 0;
    return a->path && b->path && strcmp(a->path, b->path) == 0;
}

bool serial_is(const wchar_t *serial, const wchar_t *known)
{
    return has_serial(serial) && has_serial(known) && wcscmp(serial, known) == 0;
}

// Copies a wide text, cut to the room there is; a longer serial still
// compares equal to itself, cut the same way each time.
void copy_wide(wchar_t *to, const wchar_t *from, size_t cap)
{
    size_t n = 0;
    for (; from && from[n] && n + 1 < cap; n++)
        to[n] = from[n];
    to[n] = 0;
}

} // namespace

extern "C" {

void unit_from_entry(vesk_unit *unit, const struct hid_device_info *e)
{
    memset(unit, 0, sizeof *unit);
    unit->pid = e->product_id;
    copy_wide(unit->serial, e->serial_number, UNIT_SERIAL_MAX);
    // A path that does not fit is left out rather than cut into another's.
    if (e->path && strlen(e->path) < UNIT_PATH_MAX)
        memcpy(unit->path, e->path, strlen(e->path));
}

int unit_list(const struct hid_device_info *list, vesk_unit *out, int max)
{
    int units = 0;
    for (const struct hid_device_info *e = list; e; e = e->next) {
        if (!is_vesk(e))
            continue;
        const struct hid_device_info *seen = list;
        while (seen != e && !(is_vesk(seen) && same_unit(seen, e)))
            seen = seen->next;
        if (seen != e)
            continue;
        if (units < max)
            unit_from_entry(&out[units], e);
        units++;
    }
    return units;
}

int unit_census(const struct hid_device_info *list)
{
    return unit_list(list, nullptr, 0);
}

int unit_matches(const vesk_unit *u, const struct hid_device_info *e)
{
    if (e->vendor_id != VESK_VID || e->product_id != u->pid)
        return 0;
    if (has_serial(u->serial))
        return serial_is(e->serial_number, u->serial);
    return !has_serial(e->serial_number) && e->path && strcmp(e->path, u->path) == 0;
}

int unit_pin(vesk_pin *pin, const vesk_unit *unit, int32_t mode)
{
    memset(pin, 0, sizeof *pin);
    copy_wide(pin->serial[mode == MODE_BOOTLOADER], unit->serial, UNIT_SERIAL_MAX);
    struct hid_device_info *list = bus_enumerate();
    pin->alone = unit_census(list) <= 1;
    bus_free_enumeration(list);
    if (!pin->alone && !has_serial(unit->serial)) {
        LOG_E("several Vesk devices are attached and this one has no serial number; leave only the one to "
              "upgrade\n");
        return -1;
    }
    return 0;
}

int unit_pin_accepts(const vesk_pin *pin, const struct hid_device_info *list, const struct hid_device_info *e,
                     int32_t mode)
{
    if (e->vendor_id != VESK_VID || e->product_id != pid_of(mode))
        return 0;
    const wchar_t *known = pin->serial[mode == MODE_BOOTLOADER];
    if (has_serial(known))
        return serial_is(e->serial_number, known);
    if (serial_is(e->serial_number, pin->serial[mode != MODE_BOOTLOADER]))
        return 1;
    // The serial cannot pair this personality with the other one: only a
    // unit that is alone on the bus, and was alone from the start, is ours.
    return pin->alone && unit_census(list) == 1;
}

void unit_pin_learn(vesk_pin *pin, const vesk_unit *unit, int32_t mode)
{
    if (has_serial(unit->serial))
        copy_wide(pin->serial[mode == MODE_BOOTLOADER], unit->serial, UNIT_SERIAL_MAX);
}

int unit_pin_others(const vesk_pin *pin, const struct hid_device_info *list, int32_t mode)
{
    for (const struct hid_device_info *e = list; e; e = e->next)
        if (e->vendor_id == VESK_VID && e->product_id == pid_of(mode) && !unit_pin_accepts(pin, list, e, mode))
            return 1;
    return 0;
}

} // extern "C"
