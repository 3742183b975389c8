// USB port chains, as the kernel names them and hidapi's libusb backend
// puts them in its paths ("3-1.4:1.0": chain, then configuration and
// interface), on every system.
#include <string.h>

#include "port.h"

extern "C" {

int port_chain_is(const char *s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9')
        i++;
    if (i == 0 || i >= n || s[i] != '-')
        return 0;
    bool digit = false;
    for (i++; i < n; i++) {
        if (s[i] >= '0' && s[i] <= '9')
            digit = true;
        else if (s[i] == '.' && digit)
            digit = false;
        else
            return 0;
    }
    return digit ? 1 : 0;
}

int port_chain_copy(const char *s, size_t n, char *out, size_t cap)
{
    if (n + 1 > cap)
        return -1;
    memcpy(out, s, n);
    out[n] = 0;
    return 0;
}

int port_location_of_path(const char *path, char *out, size_t cap)
{
    const char *colon = strchr(path, ':');
    if (!colon || !port_chain_is(path, (size_t)(colon - path)))
        return -1;
    return port_chain_copy(path, (size_t)(colon - path), out, cap);
}

} // extern "C"
