// Where a HID device hangs on the USB tree, on systems that show it.
//
// hidapi's libusb backend names a device by its port chain already
// ("3-1.4:1.0": chain, then configuration and interface).  Its hidraw
// backend names the node ("/dev/hidraw3"); the kernel's device tree leads
// from the node through its HID device and USB interface to the USB device,
// whose name is the chain.  A node off USB (uhid) has no USB device above it.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "port.h"

namespace {

const char HIDRAW_PREFIX[] = "/dev/hidraw";
const char SYSFS_ROOT[] = "/sys";

// "3-1.4": a bus number, a dash, then port numbers joined by dots.
bool is_port_chain(const char *s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9')
        i++;
    if (i == 0 || i >= n || s[i] != '-')
        return false;
    bool digit = false;
    for (i++; i < n; i++) {
        if (s[i] >= '0' && s[i] <= '9')
            digit = true;
        else if (s[i] == '.' && digit)
            digit = false;
        else
            return false;
    }
    return digit;
}

bool put(const char *s, size_t n, char *out, size_t cap)
{
    if (n + 1 > cap)
        return false;
    memcpy(out, s, n);
    out[n] = 0;
    return true;
}

// The libusb backend's "CHAIN:CONFIG.INTERFACE".
bool from_libusb_path(const char *path, char *out, size_t cap)
{
    const char *colon = strchr(path, ':');
    return colon && is_port_chain(path, (size_t)(colon - path)) && put(path, (size_t)(colon - path), out, cap);
}

bool is_hidraw_name(const char *name)
{
    if (!*name)
        return false;
    for (; *name; name++)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// The last directory of the node's resolved device path that is named
// like a port chain is its USB device.
bool from_sysfs(const char *sysfs, const char *path, char *out, size_t cap)
{
    char link[PATH_MAX];
    char real[PATH_MAX];
    const char *number = path + sizeof HIDRAW_PREFIX - 1;
    if (strncmp(path, HIDRAW_PREFIX, sizeof HIDRAW_PREFIX - 1) != 0 || !is_hidraw_name(number))
        return false;
    int n = snprintf(link, sizeof link, "%s/class/hidraw/hidraw%s/device", sysfs, number);
    if (n < 0 || (size_t)n >= sizeof link || !realpath(link, real))
        return false;
    const char *found = nullptr;
    size_t found_len = 0;
    for (const char *c = real; *c;) {
        while (*c == '/')
            c++;
        size_t len = strcspn(c, "/");
        if (is_port_chain(c, len)) {
            found = c;
            found_len = len;
        }
        c += len;
    }
    return found && put(found, found_len, out, cap);
}

} // namespace

extern "C" {

int port_location_in(const char *sysfs, const char *hid_path, char *out, size_t cap)
{
    if (cap == 0)
        return -1;
    out[0] = 0;
    if (hid_path && (from_libusb_path(hid_path, out, cap) || from_sysfs(sysfs, hid_path, out, cap)))
        return 0;
    out[0] = 0;
    return -1;
}

int port_location(const char *hid_path, char *out, size_t cap)
{
    return port_location_in(SYSFS_ROOT, hid_path, out, cap);
}

} // extern "C"
