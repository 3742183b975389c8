// Windows names a HID device by its interface path, which does not show the
// USB port it hangs on: units are told apart by their serial numbers alone.
#include "port.h"

extern "C" {

int port_location_in(const char *, const char *, char *out, size_t cap)
{
    if (cap > 0)
        out[0] = 0;
    return -1;
}

int port_location(const char *hid_path, char *out, size_t cap)
{
    return port_location_in(nullptr, hid_path, out, cap);
}

} // extern "C"
