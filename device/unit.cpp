// Choosing and pinning a unit.  One comparison decides whether two entries
// of the bus are one unit: the USB location when both have one (it
// survives reboots and tells apart units that share a serial), else the
// serial, else the path.  Without a location, the interface number tells
// a unit's second interface from a second unit: hidapi lists one entry per
// interface, and cheap units share one serial number, or report none.
#include "unit.h"

#include <hidapi/hidapi.h>
#include <string.h>

#include "log_p.h"

namespace {

uint16_t pid_of(int32_t mode)
{
    return mode == MODE_BOOTLOADER ? VESK_PID_BOOTLOADER : VESK_PID_APP;
}

int slot_of(int32_t mode)
{
    return mode == MODE_BOOTLOADER ? 1 : 0;
}

bool has(const wchar_t *serial)
{
    return serial && serial[0];
}

bool located(const vesk_unit *u)
{
    return u->location[0] != 0;
}

bool serial_is(const wchar_t *serial, const wchar_t *known)
{
    return has(serial) && has(known) && wcscmp(serial, known) == 0;
}

// Copies a text, cut to the room there is; a longer serial still compares
// equal to itself, cut the same way each time.
template <typename T> void copy_text(T *to, const T *from, size_t cap)
{
    size_t n = 0;
    for (; from && from[n] && n + 1 < cap; n++)
        to[n] = from[n];
    to[n] = 0;
}

// Entries that are one unit for counting: across personalities only the
// location can say so, since two units may share a serial.
bool one_unit(const vesk_unit *a, const vesk_unit *b)
{
    return unit_compare(a, b) == UNIT_SAME && (a->pid == b->pid || (located(a) && located(b)));
}

const int32_t ARRIVALS_MANY = 2;

// The unit that was asked to reboot may still be listed for a moment in
// the personality it leaves: that is no arrival.
bool on_its_way_out(const vesk_pin *pin, const vesk_unit *e)
{
    const wchar_t *serial = pin->serial[slot_of(pin->leaving)];
    return e->pid == pid_of(pin->leaving) && (has(serial) ? serial_is(e->serial, serial) : !has(e->serial));
}

// The one unit that arrived at the pin's port since the reboot, still there.
bool arrived_alone(const vesk_pin *pin, const vesk_unit *e)
{
    return pin->leaving >= 0 && pin->arrivals == 1 && !pin->emptied && e->pid == pin->arrival.pid &&
        wcscmp(e->serial, pin->arrival.serial) == 0;
}

// More than one board came to the pin's port since the reboot, or one came
// and went.
bool crowded(const vesk_pin *pin)
{
    return pin->leaving >= 0 && (pin->arrivals > 1 || pin->emptied);
}

} // namespace

extern "C" {

int unit_is_vesk(const struct hid_device_info *e)
{
    return e->vendor_id == VESK_VID && (e->product_id == VESK_PID_APP || e->product_id == VESK_PID_BOOTLOADER);
}

void unit_from_entry(vesk_unit *unit, const struct hid_device_info *e, const char *location)
{
    memset(unit, 0, sizeof *unit);
    unit->pid = e->product_id;
    unit->interface = e->interface_number;
    copy_text(unit->serial, e->serial_number, UNIT_SERIAL_MAX);
    // A path or a location that does not fit is left out rather than cut
    // into another's.
    if (e->path && strlen(e->path) < UNIT_PATH_MAX)
        memcpy(unit->path, e->path, strlen(e->path));
    if (location && strlen(location) < UNIT_LOCATION_MAX)
        memcpy(unit->location, location, strlen(location));
}

int unit_compare(const vesk_unit *a, const vesk_unit *b)
{
    if (located(a) && located(b)) {
        if (strcmp(a->location, b->location) != 0)
            return UNIT_OTHER;
        // Another board plugged into the same port.
        if (a->pid == b->pid && has(a->serial) && has(b->serial) && wcscmp(a->serial, b->serial) != 0)
            return UNIT_OTHER;
        return UNIT_SAME;
    }
    if (a->pid != b->pid)
        return serial_is(a->serial, b->serial) ? UNIT_SAME : UNIT_UNKNOWN;
    if (wcscmp(a->serial, b->serial) != 0)
        return UNIT_OTHER;
    if (strcmp(a->path, b->path) == 0)
        return UNIT_SAME;
    // Another interface of one unit, or a second unit that looks the same.
    bool interfaces_differ = a->interface >= 0 && b->interface >= 0 && a->interface != b->interface;
    return interfaces_differ ? UNIT_SAME : UNIT_OTHER;
}

// Unlike unit_compare, a path tells nothing here: a unit comes back from a
// reboot on another node, and two units that share a serial off USB cannot
// be told apart anyway.
int unit_compare_plugged(const vesk_unit *seated, const vesk_unit *entry)
{
    if (seated->location[0] && entry->location[0])
        return unit_compare(seated, entry);
    bool serials = seated->serial[0] && entry->serial[0];
    if (serials && wcscmp(seated->serial, entry->serial) == 0)
        return UNIT_SAME;
    if (seated->pid == entry->pid)
        return serials || seated->serial[0] != entry->serial[0] ? UNIT_OTHER : UNIT_UNKNOWN;
    // A bootloader may report a serial of its own.
    return UNIT_UNKNOWN;
}

int unit_list(const vesk_unit *entries, int n, vesk_unit *out, int max)
{
    int units = 0;
    for (int i = 0; i < n; i++) {
        int first = 0;
        while (first < i && !one_unit(&entries[first], &entries[i]))
            first++;
        if (first != i)
            continue;
        if (units < max)
            out[units] = entries[i];
        units++;
    }
    return units;
}

int unit_census(const vesk_unit *entries, int n)
{
    return unit_list(entries, n, nullptr, 0);
}

int unit_distinct(const vesk_unit *u, const vesk_unit *entries, int n)
{
    if (located(u))
        return 1;
    for (int i = 0; i < n; i++) {
        if (one_unit(u, &entries[i]))
            continue;
        // A unit of its own that says nothing either way, or that reports
        // the same serial, could be taken for this one.
        if (!has(u->serial) || serial_is(entries[i].serial, u->serial))
            return 0;
    }
    return 1;
}

int unit_pin(vesk_pin *pin, const vesk_unit *unit, int32_t mode, const vesk_unit *entries, int n)
{
    memset(pin, 0, sizeof *pin);
    pin->leaving = -1;
    copy_text(pin->location, unit->location, UNIT_LOCATION_MAX);
    copy_text(pin->serial[slot_of(mode)], unit->serial, UNIT_SERIAL_MAX);
    pin->alone = unit_census(entries, n) <= 1;
    if (pin->alone || unit_distinct(unit, entries, n))
        return 0;
    if (has(unit->serial))
        LOG_E("another attached Vesk reports the same serial number, and their USB ports cannot be told; leave "
              "only the one to upgrade\n");
    else
        LOG_E("several Vesk devices are attached and this one has no serial number; leave only the one to "
              "upgrade\n");
    return -1;
}

int unit_pin_accepts(const vesk_pin *pin, const vesk_unit *entries, int n, int i, int32_t mode)
{
    const vesk_unit *e = &entries[i];
    const wchar_t *known = pin->serial[slot_of(mode)];
    const wchar_t *other = pin->serial[!slot_of(mode)];

    if (e->pid != pid_of(mode))
        return PIN_NO;
    if (!pin->location[0]) {
        bool paired = serial_is(e->serial, known) || (!has(known) && serial_is(e->serial, other));
        return paired && unit_distinct(e, entries, n) ? PIN_YES : PIN_NO;
    }
    if (strcmp(e->location, pin->location) != 0)
        return PIN_NO;
    if (has(known))
        return serial_is(e->serial, known) ? PIN_YES : PIN_STRANGER;
    if (serial_is(e->serial, other))
        return PIN_YES;
    // A serial unlike the one the unit showed in its other personality,
    // with no pairing seen, is another board's, in either direction: a
    // board in its bootloader swapped in during the reboot names itself so.
    if (has(e->serial) && has(other))
        return PIN_STRANGER;
    if (arrived_alone(pin, e))
        return PIN_YES;
    // A port that emptied again, or took a second board, since the reboot
    // holds a board that nothing ties to the unit any more.
    return crowded(pin) ? PIN_STRANGER : PIN_NO;
}

void unit_pin_reboot(vesk_pin *pin, int32_t mode)
{
    pin->leaving = mode;
    pin->arrivals = 0;
    pin->emptied = 0;
    memset(&pin->arrival, 0, sizeof pin->arrival);
}

void unit_pin_look(vesk_pin *pin, const vesk_unit *entries, int n)
{
    const vesk_unit *here = nullptr;
    for (int i = 0; i < n && !here && pin->location[0]; i++)
        if (strcmp(entries[i].location, pin->location) == 0)
            here = &entries[i];
    if (!pin->location[0] || pin->leaving < 0)
        return;
    if (!here) {
        pin->emptied = pin->arrivals > 0;
        return;
    }
    if (pin->arrivals == 0) {
        if (on_its_way_out(pin, here))
            return;
        pin->arrival = *here;
        pin->arrivals = 1;
        return;
    }
    if (pin->emptied || here->pid != pin->arrival.pid || wcscmp(here->serial, pin->arrival.serial) != 0)
        pin->arrivals = ARRIVALS_MANY;
}

void unit_pin_learn(vesk_pin *pin, const vesk_unit *unit, int32_t mode)
{
    if (has(unit->serial))
        copy_text(pin->serial[slot_of(mode)], unit->serial, UNIT_SERIAL_MAX);
}

int unit_pin_others(const vesk_pin *pin, const vesk_unit *entries, int n, int32_t mode)
{
    for (int i = 0; i < n; i++)
        if (entries[i].pid == pid_of(mode) && unit_pin_accepts(pin, entries, n, i, mode) != PIN_YES)
            return 1;
    return 0;
}

int unit_pin_elsewhere(const vesk_pin *pin, const vesk_unit *entries, int n, int32_t mode)
{
    const wchar_t *known = pin->serial[slot_of(mode)];
    if (!has(known))
        known = pin->serial[!slot_of(mode)];
    for (int i = 0; i < n && pin->location[0]; i++) {
        const vesk_unit *e = &entries[i];
        if (e->pid == pid_of(mode) && located(e) && strcmp(e->location, pin->location) != 0 &&
            serial_is(e->serial, known))
            return i;
    }
    return -1;
}

} // extern "C"
