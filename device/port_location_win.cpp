// Windows names a HID device by its interface path, which does not show the
// USB port it hangs on; only hidapi's libusb backend, where it is used,
// names the port.  Otherwise units are told apart by their serials alone.
#include "port.h"

extern "C" {

int port_location_in(const char *, const char *hid_path, char *out, size_t cap)
{
    if (cap > 0)
        out[0] = 0;
    return hid_path ? port_location_of_path(hid_path, out, cap) : -1;
}

int port_location(const char *hid_path, char *out, size_t cap)
{
    return port_location_in(nullptr, hid_path, out, cap);
}

} // extern "C"
