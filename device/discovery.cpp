// Finding the device in either personality and owning the handle's life.
// The HID library is started by every open attempt and ended by every
// close, which is why only one handle may be open at a time.
#include "discovery.h"

#include <hidapi/hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"
#include "log_p.h"
#include "outcome.h"
#include "port.h"
#include "program_lock.h"
#include "safe_text.h"

namespace {

const int STRING_MAX = 255;
const int32_t ID_EXTRA_UNSET = -1;
const int PATH_SHOWN_MAX = 512;
// A search that spins for seconds must not repeat the same refusal: the
// block for an interface that will not open is shown this often at most.
const int REFUSALS_SHOWN = 4;
const uint32_t SEARCH_PAUSE_MS = 10;
const uint64_t USEC_PER_MSEC = 1000;

// The strings an opened device is asked for, in this order, with their names in the log.
struct string_query {
    int (*get)(hid_device *hid, wchar_t *text, size_t max);
    const char *name;
};
const string_query STRING_QUERIES[] = {
    { hid_get_manufacturer_string, "Manufacturer" },
    { hid_get_product_string, "Product" },
    { hid_get_serial_number_string, "Serial Number" },
};

// One search for a device: which unit it may take, and what it may still print.
struct search {
    vesk_pin *pin;         // null: any unit of the wanted personality
    const vesk_unit *only; // null: any; else just this unit
    int refusals_left;
};

// The Vesk entries of one enumeration, as units with their locations, and
// the entries they came from.
struct bus_view {
    vesk_unit *units;
    const struct hid_device_info **from;
    int n;
};

// The HID library keeps its last error in one global, which starting,
// enumerating, opening, closing and ending all write: several upgrades at
// once take turns for these calls.  Reads and writes go on side by side.
std::mutex bus_mutex;

// Handles open now, across threads.  Ending the HID library at a close
// ends it for every open device: with several units flashed side by side
// only the last close may, or the others' reads fail (the libusb backend
// aborts the program).  With one handle, every close ends it.
int bus_handles;

hid_device *bus_open(const char *path)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    hid_device *hid = hid_open_path(path);
    if (hid)
        bus_handles++;
    return hid;
}

void bus_close(hid_device *hid)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    hid_close(hid);
    if (--bus_handles == 0)
        hid_exit();
}

// Device text goes out as UTF-8 whatever the width of wchar_t and the locale.
void print_wide(const char *format, const wchar_t *text)
{
    char clean[SAFE_UTF8_MAX];
    safe_wide_utf8(text, clean, sizeof clean);
    con_printf(format, clean);
}

void print_entry(const struct hid_device_info *e)
{
    print_wide("  Manufacturer: %s\n", e->manufacturer_string);
    print_wide("  Product:      %s\n", e->product_string);
    con_printf("  Release:      %hx\n", e->release_number);
    con_printf("  Interface:    %d\n", e->interface_number);
}

void print_used(const struct hid_device_info *e)
{
    char path[PATH_SHOWN_MAX];
    safe_narrow(e->path, path, sizeof path);
    con_printf("Device Used\n  type: %04hx %04hx\n  path: %s\n", e->vendor_id, e->product_id, path);
    print_wide("  serial_number: %s", e->serial_number);
    print_entry(e);
    con_printf("  Usage Page:   %d\n", e->usage_page);
    con_printf("  Usage:        %d\n", e->usage);
}

// Reads the location of every Vesk entry of `list`; the caller frees the
// view with view_free.  An empty view when there are none or no memory.
bus_view view_of(const struct hid_device_info *list)
{
    bus_view v = { nullptr, nullptr, 0 };
    int n = 0;
    for (const struct hid_device_info *e = list; e; e = e->next)
        n += unit_is_vesk(e);
    if (n == 0)
        return v;
    v.units = (vesk_unit *)malloc((size_t)n * sizeof *v.units);
    v.from = (const struct hid_device_info **)malloc((size_t)n * sizeof(const struct hid_device_info *));
    if (!v.units || !v.from) {
        LOG_E("can't allocate memory\n");
        free(v.units);
        free(v.from);
        v.units = nullptr;
        v.from = nullptr;
        return v;
    }
    char location[UNIT_LOCATION_MAX];
    for (const struct hid_device_info *e = list; e; e = e->next) {
        if (!unit_is_vesk(e))
            continue;
        port_location(e->path, location, sizeof location);
        unit_from_entry(&v.units[v.n], e, location);
        v.from[v.n++] = e;
    }
    return v;
}

void view_free(bus_view *v)
{
    free(v->units);
    free(v->from);
}

// What the search makes of entry i: whether it may be opened now.
bool wanted(search *s, const bus_view *v, int i, int32_t mode)
{
    if (s->only)
        return v->units[i].pid == s->only->pid && unit_compare(&v->units[i], s->only) == UNIT_SAME;
    if (!s->pin)
        return true;
    switch (unit_pin_accepts(s->pin, v->units, v->n, i, mode)) {
    case PIN_YES:
        return true;
    case PIN_STRANGER:
        s->pin->strangers = 1;
        s->pin->stranger = v->units[i];
        return false;
    default:
        return false;
    }
}

// Opens one interface, with the lock on its device node: a unit another
// user's program holds is passed over like one that refuses to open.
hid_device *open_locked(const char *path, int *node)
{
    *node = unit_node_lock(path);
    if (*node == LOCK_BUSY)
        return nullptr;
    hid_device *hid = bus_open(path);
    if (!hid) {
        program_lock_release(*node);
        *node = LOCK_NONE;
    }
    return hid;
}

// Tries every matching interface in the list's order; the first that opens wins.
hid_device *open_first_match(const struct hid_device_info *list, uint16_t pid, search *s, vesk_unit *unit, int *node)
{
    int32_t mode = pid == VESK_PID_BOOTLOADER ? MODE_BOOTLOADER : MODE_APP;
    hid_device *hid = nullptr;
    bus_view v = view_of(list);
    if (s->pin)
        unit_pin_look(s->pin, v.units, v.n);
    for (int i = 0; i < v.n && !hid; i++) {
        const struct hid_device_info *e = v.from[i];
        if (e->product_id != pid || !wanted(s, &v, i, mode))
            continue;
        hid = open_locked(e->path, node);
        if (!hid) {
            if (s->refusals_left > 0) {
                s->refusals_left--;
                con_printf("could not open device:\n");
                print_entry(e);
            }
            continue;
        }
        print_used(e);
        *unit = v.units[i];
    }
    view_free(&v);
    return hid;
}

int32_t hid_dev_open(usb_dev *dev, const dev_id *id, search *s)
{
    wchar_t text[STRING_MAX];
    char shown[SAFE_UTF8_MAX];

    if (!dev) {
        LOG_E("invalid device handle\n");
        return -1;
    }
    struct hid_device_info *list = bus_enumerate();
    if (!list)
        LOG_I("error, device list couldn't enumerate\n");
    int node = LOCK_NONE;
    hid_device *hid = open_first_match(list, id->pid, s, &dev->unit, &node);
    bus_free_enumeration(list);
    if (!hid) {
        LOG_D("Device %X:%X not found\n", id->vid, id->pid);
        return -1;
    }

    for (const string_query &q : STRING_QUERIES) {
        if (q.get(hid, text, STRING_MAX) < 0)
            continue;
        safe_wide_utf8(text, shown, sizeof shown);
        LOG_D("%s String: %s\n", q.name, shown);
        if (q.get == hid_get_serial_number_string)
            LOG_D("\n");
    }
    dev->hid = hid;
    dev->node_lock = node;
    dev->reserved1 = nullptr;
    dev->reserved2 = nullptr;
    dev->send = hid_send_packet;
    dev->recv = hid_recv_packet;
    dev->flush = hid_dev_flush;
    dev->close = hid_dev_close;
    dev->cmd = hid_send_cmd;
    dev->id = (dev_id *)malloc(sizeof *dev->id);
    if (!dev->id) {
        LOG_E("can't allocate memory\n");
        // Nothing will ever refer to the opened device again: close it here.
        bus_close(hid);
        program_lock_release(node);
        dev->hid = nullptr;
        return -1;
    }
    *dev->id = *id;
    hid_dev_flush(dev);
    return 0;
}

usb_dev *dev_open(const dev_id *id, search *s)
{
    usb_dev *dev = (usb_dev *)calloc(1, sizeof *dev);
    if (!dev) {
        LOG_E("can't allocate memory\n");
        return nullptr;
    }
    if (hid_dev_open(dev, id, s) < 0) {
        LOG_V("no device found\n");
        free(dev);
        return nullptr;
    }
    return dev;
}

// One of the two fixed openers; each says in its own words that it found nothing.
usb_dev *open_known(uint16_t pid, search *s)
{
    dev_id id = { VESK_VID, pid, ID_EXTRA_UNSET };
    usb_dev *dev = dev_open(&id, s);
    if (!dev)
        LOG_I("%s", pid == VESK_PID_APP ? "main device not found\n" : "bootloader not found\n");
    return dev;
}

// Says why no unit the pin takes is on the bus now, when one of the Vesk
// there may be the unit: plugged into another port, another unit at its
// port, or not told apart from others.
void say_why_not_taken(const search *s, int32_t mode)
{
    const vesk_pin *pin = s->pin;
    struct hid_device_info *list = bus_enumerate();
    bus_view v = view_of(list);
    int moved = unit_pin_elsewhere(pin, v.units, v.n, mode);
    if (moved >= 0) {
        char now[UNIT_LOCATION_MAX];
        char was[UNIT_LOCATION_MAX];
        safe_narrow(v.units[moved].location, now, sizeof now);
        safe_narrow(pin->location, was, sizeof was);
        LOG_E("a Vesk with the same serial number is now at USB port %s, not at port %s where the one being "
              "upgraded hung; it was left alone, as it may be another unit\n",
              now, was);
    } else if (pin->strangers) {
        char text[OUTCOME_TEXT_MAX];
        unit_stranger_text(&pin->stranger, text, sizeof text);
        LOG_E("%s\n", text);
    } else if (!pin->location[0] && unit_census(v.units, v.n) == 1 && unit_pin_others(pin, v.units, v.n, mode)) {
        LOG_E("the Vesk on the bus reports no serial number that ties it to the one being upgraded, and there is "
              "no USB port to go by; it was left alone, as it may be another unit\n");
    } else if (unit_pin_others(pin, v.units, v.n, mode)) {
        LOG_E("several Vesk devices are attached and the one being upgraded cannot be told apart from them; "
              "leave only the one to upgrade\n");
    }
    view_free(&v);
    bus_free_enumeration(list);
}

// The one search loop; its line names the search as callers know it.
usb_dev *wait_for_device(int32_t kind, int32_t seconds, vesk_pin *pin, wait_hook hook, void *context)
{
    int32_t mode = kind ? MODE_BOOTLOADER : MODE_APP;
    uint16_t pid = kind ? VESK_PID_BOOTLOADER : VESK_PID_APP;
    search s = { pin, nullptr, REFUSALS_SHOWN };
    struct timeval start;
    port_clock(&start);
    // Multiplied in 32 bits and widened with its sign, as the caller's range
    // (0 to 2147 s) keeps it exact.
    uint64_t limit = (uint64_t)(int64_t)(int32_t)((uint32_t)seconds * (uint32_t)USEC_PER_SEC);
    usb_dev *dev = nullptr;
    bool stopped = false;

    // What this wait leaves alone at the port, it alone says.
    if (pin)
        pin->strangers = 0;
    while (!dev && !stopped && !time_elapsed(&start, limit)) {
        dev = open_known(pid, &s);
        if (!dev)
            stopped = wait_pause(SEARCH_PAUSE_MS, hook, context) != 0;
    }
    if (dev) {
        LOG_V("%s Detected\n", kind ? "Bootloader" : "Application");
        dev->mode = mode;
        if (pin)
            unit_pin_learn(pin, &dev->unit, mode);
        return dev;
    }
    if (pin && seconds > 0)
        say_why_not_taken(&s, mode);
    return nullptr;
}

} // namespace

extern "C" {

int32_t hid_dev_open(usb_dev *dev, const dev_id *id)
{
    search s = { nullptr, nullptr, REFUSALS_SHOWN };
    return hid_dev_open(dev, id, &s);
}

usb_dev *dev_open(const dev_id *id)
{
    search s = { nullptr, nullptr, REFUSALS_SHOWN };
    return dev_open(id, &s);
}

usb_dev *open_app_device(void)
{
    search s = { nullptr, nullptr, REFUSALS_SHOWN };
    return open_known(VESK_PID_APP, &s);
}

usb_dev *open_bootloader_device(void)
{
    search s = { nullptr, nullptr, REFUSALS_SHOWN };
    return open_known(VESK_PID_BOOTLOADER, &s);
}

usb_dev *usb_init(void)
{
    search s = { nullptr, nullptr, REFUSALS_SHOWN };
    usb_dev *dev = open_known(VESK_PID_BOOTLOADER, &s);
    if (dev) {
        LOG_V("Bootloader Detected\n");
        con_printf("Vesk Found [DFU Mode]\n");
        dev->mode = MODE_BOOTLOADER;
        return dev;
    }
    dev = open_known(VESK_PID_APP, &s);
    if (dev) {
        LOG_V("Application Detected\n");
        con_printf("Vesk found\n");
        dev->mode = MODE_APP;
        return dev;
    }
    con_printf("no device found\n");
    return nullptr;
}

usb_dev *wait_for_device(int32_t kind, int32_t seconds)
{
    return wait_for_device(kind, seconds, nullptr, nullptr, nullptr);
}

usb_dev *wait_for_unit(int32_t kind, int32_t seconds, vesk_pin *pin, wait_hook hook, void *context)
{
    return wait_for_device(kind, seconds, pin, hook, context);
}

usb_dev *open_unit(const vesk_unit *which)
{
    search s = { nullptr, which, REFUSALS_SHOWN };
    int32_t mode = which->pid == VESK_PID_BOOTLOADER ? MODE_BOOTLOADER : MODE_APP;
    usb_dev *dev = open_known(which->pid, &s);
    if (dev) {
        LOG_V("%s Detected\n", mode == MODE_BOOTLOADER ? "Bootloader" : "Application");
        dev->mode = mode;
    }
    return dev;
}

// Only the Vesk's vendor: every entry the device side keeps is one of its,
// and hidapi skips the strings and report descriptors of the others, which
// on a bus crowded with other HID devices is half of an enumeration.
struct hid_device_info *bus_enumerate(void)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    hid_init();
    return hid_enumerate(VESK_VID, 0);
}

void bus_free_enumeration(struct hid_device_info *list)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    hid_free_enumeration(list);
}

int bus_units(vesk_unit *out, int max)
{
    {
        std::lock_guard<std::mutex> hold(bus_mutex);
        if (hid_init() < 0)
            return -1;
    }
    struct hid_device_info *list = bus_enumerate();
    bus_view v = view_of(list);
    int n = unit_list(v.units, v.n, out, max);
    view_free(&v);
    bus_free_enumeration(list);
    return n;
}

int bus_unit_at(const char *path, vesk_unit *out)
{
    int rc = -1;
    struct hid_device_info *list = bus_enumerate();
    bus_view v = view_of(list);
    for (int i = 0; i < v.n && rc < 0 && path; i++) {
        if (strcmp(v.units[i].path, path) == 0) {
            *out = v.units[i];
            rc = 0;
        }
    }
    view_free(&v);
    bus_free_enumeration(list);
    return rc;
}

void bus_pin_look(vesk_pin *pin)
{
    struct hid_device_info *list = bus_enumerate();
    bus_view v = view_of(list);
    unit_pin_look(pin, v.units, v.n);
    view_free(&v);
    bus_free_enumeration(list);
}

int bus_pin(vesk_pin *pin, const usb_dev *dev)
{
    struct hid_device_info *list = bus_enumerate();
    bus_view v = view_of(list);
    int rc = unit_pin(pin, &dev->unit, dev->mode, v.units, v.n);
    view_free(&v);
    bus_free_enumeration(list);
    return rc;
}

void unit_stranger_text(const vesk_unit *u, char *out, size_t cap)
{
    char serial[SAFE_UTF8_MAX];
    char where[UNIT_LOCATION_MAX];
    safe_wide_utf8(u->serial, serial, sizeof serial);
    safe_narrow(u->location, where, sizeof where);
    if (serial[0])
        snprintf(out, cap,
                 "a Vesk with serial number %s came back at USB port %s and was left alone, as it may be another unit",
                 serial, where);
    else
        snprintf(out, cap,
                 "a Vesk without a serial number came back at USB port %s and was left alone, as it may be another "
                 "unit",
                 where);
}

int wait_pause(uint32_t ms, wait_hook hook, void *context)
{
    int stop = hook ? hook(context) : 0;
    if (!stop)
        port_sleep_us((uint64_t)ms * USEC_PER_MSEC);
    return stop;
}

int32_t hid_dev_close(usb_dev *dev)
{
    if (!dev->hid) {
        LOG_D("device already closed\n");
        return 0;
    }
    hid_dev_flush(dev);
    bus_close(dev->hid);
    program_lock_release(dev->node_lock);
    free(dev->id);
    free(dev);
    return 0;
}

} // extern "C"
