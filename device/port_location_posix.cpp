// Where a HID device hangs on the USB tree, on Linux.  hidapi's hidraw
// backend names the node ("/dev/hidraw3"); the kernel's device tree leads
// from the node through its HID device and USB interface to the USB device,
// whose name is the port chain.  A node off USB (uhid) has no USB device
// above it.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "port.h"

namespace {

const char HIDRAW_PREFIX[] = "/dev/hidraw";
const char SYSFS_ROOT[] = "/sys";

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
        if (port_chain_is(c, len)) {
            found = c;
            found_len = len;
        }
        c += len;
    }
    return found && port_chain_copy(found, found_len, out, cap) == 0;
}

} // namespace

extern "C" {

int port_location_in(const char *sysfs, const char *hid_path, char *out, size_t cap)
{
    if (cap == 0)
        return -1;
    out[0] = 0;
    if (hid_path && (port_location_of_path(hid_path, out, cap) == 0 || from_sysfs(sysfs, hid_path, out, cap)))
        return 0;
    out[0] = 0;
    return -1;
}

int port_location(const char *hid_path, char *out, size_t cap)
{
    return port_location_in(SYSFS_ROOT, hid_path, out, cap);
}

} // extern "C"
