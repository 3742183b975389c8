// The name of the USB port a device hangs on, from what Windows records of
// the USB device: its location paths, else its location information.
// Plain text work, built on every system so that it is tested everywhere.
//
// The name has the form of the kernel's "3-1.4" with the host controller
// in place of the bus number, so that it stays short and reads like the
// port chains of other systems:
//
//   PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)   ->  14.0-3.2
//   PCIROOT(0)#PCI(1C04)#PCI(0000)#USBROOT(0)#USB(1) -> 1c.4/0.0-1
//   PCIROOT(1)#PCI(0300)#USBROOT(0)#USB(4)           -> 1:3.0-4
//   PCIROOT(0)#PCI(0D00)#USB4ROOT(0)#USB(1)#USB(3)   -> d.0-usb4-1.3
//   ACPI(_SB_)#ACPI(USB0)#USBROOT(0)#USB(2)          -> _sb/usb0-2
//   Port_#0002.Hub_#0003 (location information)     -> hub3.port2
//
// Before the dash: the controller, one element of the path to it per
// "/"-separated word: a PCI device and function in hex ("14.0"), or an
// ACPI name in lower case without its padding; a root bridge other than 0
// leads as "1:".  After it: a root hub other than USBROOT(0) ("usb4",
// "r1", "usb4r1") and a dash, then the port on the root hub and the port
// on each hub below it, in decimal.  Every part of the path shows in the
// name, so two ports never share one; a path with a part not named here
// gives no name rather than a guess.
//
// The path names the ports the device is plugged into, which the bootloader
// keeps when the application reboots into it (a device that changed speed
// could show on a hub's other half, as on every system).  Hub numbers of
// the location information are the system's count of hubs, kept while the
// hub stays plugged in, but not from one start of the system to the next.
#include <string.h>

#include "port.h"

namespace {

const size_t PCI_ARG_LEN = 4;   // PCI(DDFF): device and function, in hex
const size_t ACPI_NAME_MAX = 4; // ACPI names are four characters, padded with '_'
const unsigned long NUMBER_MAX = 9999;
const size_t NUMBER_DIGITS_MAX = 4;

// A bounded view of wide text that Windows gave; it may lack a terminator.
struct Text {
    const wchar_t *s;
    size_t n;
};

// Bounded appends to out[0..cap); a name that does not fit is refused, never cut.
struct Name {
    char *out;
    size_t cap;
    size_t len;
    bool full;
};

void put(Name *name, const char *text)
{
    size_t n = strlen(text);
    if (name->full || n >= name->cap - name->len) {
        name->full = true;
        return;
    }
    memcpy(name->out + name->len, text, n + 1);
    name->len += n;
}

void put_number(Name *name, unsigned long v, int base)
{
    char digits[16];
    size_t i = sizeof digits - 1;
    digits[i] = 0;
    do {
        digits[--i] = "0123456789abcdef"[v % (unsigned long)base];
        v /= (unsigned long)base;
    } while (v && i > 0);
    put(name, digits + i);
}

int hex_value(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return (int)(c - L'0');
    if (c >= L'A' && c <= L'F')
        return (int)(c - L'A') + 10;
    if (c >= L'a' && c <= L'f')
        return (int)(c - L'a') + 10;
    return -1;
}

// A number of 1 to NUMBER_DIGITS_MAX digits in `base`, all of `arg`.
bool number_of(Text arg, int base, unsigned long *v)
{
    if (arg.n == 0 || arg.n > NUMBER_DIGITS_MAX)
        return false;
    *v = 0;
    for (size_t i = 0; i < arg.n; i++) {
        int d = hex_value(arg.s[i]);
        if (d < 0 || d >= base)
            return false;
        *v = *v * (unsigned long)base + (unsigned long)d;
    }
    return *v <= NUMBER_MAX;
}

bool is(Text t, const char *word)
{
    size_t n = strlen(word);
    if (t.n != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (t.s[i] != (wchar_t)(unsigned char)word[i])
            return false;
    return true;
}

// One element of a location path, "NAME(ARG)": its name and argument.
bool element_of(Text e, Text *name, Text *arg)
{
    size_t open = 0;
    while (open < e.n && e.s[open] != L'(')
        open++;
    if (open == 0 || open >= e.n || e.s[e.n - 1] != L')')
        return false;
    *name = Text { e.s, open };
    *arg = Text { e.s + open + 1, e.n - open - 2 };
    return true;
}

bool acpi_char(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// The name of an ACPI object, lower case and without its trailing padding.
bool put_acpi(Name *name, Text arg)
{
    if (arg.n == 0 || arg.n > ACPI_NAME_MAX)
        return false;
    size_t n = arg.n;
    for (size_t i = 0; i < n; i++)
        if (!acpi_char(arg.s[i]))
            return false;
    while (n > 0 && arg.s[n - 1] == L'_')
        n--;
    if (n == 0)
        return false;
    char word[ACPI_NAME_MAX + 1];
    for (size_t i = 0; i < n; i++) {
        char c = (char)arg.s[i];
        word[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    word[n] = 0;
    put(name, word);
    return true;
}

bool put_pci(Name *name, Text arg)
{
    unsigned long dev;
    unsigned long fn;
    if (arg.n != PCI_ARG_LEN || !number_of(Text { arg.s, 2 }, 16, &dev) || !number_of(Text { arg.s + 2, 2 }, 16, &fn))
        return false;
    put_number(name, dev, 16);
    put(name, ".");
    put_number(name, fn, 16);
    return true;
}

// The root hub, written only when it is not the usual USBROOT(0).
bool put_root(Name *name, Text kind, Text arg)
{
    unsigned long n;
    if (!number_of(arg, 10, &n))
        return false;
    bool usb4 = is(kind, "USB4ROOT");
    if (usb4)
        put(name, "usb4");
    if (n != 0) {
        put(name, "r");
        put_number(name, n, 10);
    }
    if (usb4 || n != 0)
        put(name, "-");
    return true;
}

// Parts of a location path, in the order they must come.
enum Stage { AT_START, IN_CONTROLLER, IN_PORTS };

// One location path, p[0..n), as a name; false when any part is unknown.
bool name_of_path(Text p, Name *name)
{
    Stage stage = AT_START;
    size_t controller_parts = 0;
    size_t ports = 0;
    for (size_t at = 0; at <= p.n;) {
        size_t end = at;
        while (end < p.n && p.s[end] != L'#')
            end++;
        Text kind;
        Text arg;
        if (!element_of(Text { p.s + at, end - at }, &kind, &arg))
            return false;
        unsigned long v;
        if (stage == IN_PORTS) {
            if (!is(kind, "USB") || !number_of(arg, 10, &v) || v == 0)
                return false;
            put(name, ports++ ? "." : "");
            put_number(name, v, 10);
        } else if (is(kind, "USBROOT") || is(kind, "USB4ROOT")) {
            if (controller_parts == 0)
                return false;
            put(name, "-");
            if (!put_root(name, kind, arg))
                return false;
            stage = IN_PORTS;
        } else if (is(kind, "PCIROOT")) {
            if (stage != AT_START || !number_of(arg, 16, &v))
                return false;
            if (v != 0) {
                put_number(name, v, 16);
                put(name, ":");
            }
            stage = IN_CONTROLLER;
        } else {
            put(name, controller_parts++ ? "/" : "");
            if (!(is(kind, "PCI") ? put_pci(name, arg) : is(kind, "ACPI") && put_acpi(name, arg)))
                return false;
            stage = IN_CONTROLLER;
        }
        at = end + 1;
    }
    return stage == IN_PORTS && ports > 0 && !name->full;
}

// "Port_#0002.Hub_#0003", all of `info`, as "hub3.port2".
bool name_of_info(Text info, Name *name)
{
    const char port_word[] = "Port_#";
    const char hub_word[] = ".Hub_#";
    const size_t digits = 4;
    const size_t port_len = sizeof port_word - 1;
    const size_t hub_len = sizeof hub_word - 1;
    unsigned long port;
    unsigned long hub;
    if (info.n != port_len + digits + hub_len + digits || !is(Text { info.s, port_len }, port_word) ||
        !is(Text { info.s + port_len + digits, hub_len }, hub_word) ||
        !number_of(Text { info.s + port_len, digits }, 10, &port) ||
        !number_of(Text { info.s + port_len + digits + hub_len, digits }, 10, &hub) || port == 0 || hub == 0)
        return false;
    put(name, "hub");
    put_number(name, hub, 10);
    put(name, ".port");
    put_number(name, port, 10);
    return !name->full;
}

size_t length_of(const wchar_t *s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i])
        i++;
    return i;
}

wchar_t upper(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? (wchar_t)(c - L'a' + L'A') : c;
}

// 1 when s[0..n) begins with `word`, in either case.
bool begins(const wchar_t *s, size_t n, const char *word)
{
    size_t w = strlen(word);
    if (n < w)
        return false;
    for (size_t i = 0; i < w; i++)
        if (upper(s[i]) != (wchar_t)(unsigned char)word[i])
            return false;
    return true;
}

// The USB ids of an instance id's device part: "VID_20A0&PID_0008".
const size_t USB_IDS_LEN = 17;

bool usb_ids(const wchar_t *s, size_t n)
{
    if (n < USB_IDS_LEN || !begins(s, n, "VID_") || !begins(s + 8, n - 8, "&PID_"))
        return false;
    const size_t hex_at[] = { 4, 5, 6, 7, 13, 14, 15, 16 };
    for (size_t i : hex_at)
        if (hex_value(s[i]) < 0)
            return false;
    return true;
}

// The device part of an instance id, "ENUM\DEVICE\INSTANCE", after the
// enumerator `enumerator` and its backslash.
bool device_part(const wchar_t *id, const char *enumerator, Text *device)
{
    size_t n = length_of(id, PORT_INSTANCE_ID_MAX);
    size_t e = strlen(enumerator);
    if (n == PORT_INSTANCE_ID_MAX || !begins(id, n, enumerator) || n <= e || id[e] != L'\\')
        return false;
    size_t start = e + 1;
    size_t end = start;
    while (end < n && id[end] != L'\\')
        end++;
    *device = Text { id + start, end - start };
    return end < n;
}

} // namespace

extern "C" {

int port_name_of_locations(const wchar_t *paths, size_t paths_len, const wchar_t *info, size_t info_len, char *out,
                           size_t cap)
{
    if (cap == 0)
        return -1;
    Name name = { out, cap, 0, false };
    for (size_t at = 0; paths && at < paths_len;) {
        Text p = { paths + at, length_of(paths + at, paths_len - at) };
        if (p.n == 0)
            break;
        name = Name { out, cap, 0, false };
        out[0] = 0;
        if (name_of_path(p, &name))
            return 0;
        at += p.n + 1;
    }
    name = Name { out, cap, 0, false };
    out[0] = 0;
    if (info && name_of_info(Text { info, length_of(info, info_len) }, &name))
        return 0;
    out[0] = 0;
    return -1;
}

int port_instance_of_interface(const wchar_t *path, wchar_t *out, size_t cap)
{
    const size_t prefix = 4; // "\\?\"
    const size_t parts = 3;  // enumerator, device, instance
    if (cap == 0)
        return -1;
    out[0] = 0;
    size_t n = path ? length_of(path, PORT_INSTANCE_ID_MAX) : 0;
    if (n < prefix || n == PORT_INSTANCE_ID_MAX || path[0] != L'\\' || path[1] != L'\\' || path[2] != L'?' ||
        path[3] != L'\\')
        return -1;
    // Enumerator, device and instance, then the interface class.
    size_t seen = 0;
    size_t at = prefix;
    size_t len = 0;
    for (; at < n && seen < parts; at++) {
        wchar_t c = path[at];
        if (c == L'\\' || c == L'{' || c == L'}' || (c == L'#' && (at == prefix || path[at - 1] == L'#')))
            break;
        if (c == L'#')
            seen++;
        if (len + 1 >= cap)
            break;
        out[len++] = seen < parts ? (c == L'#' ? L'\\' : c) : 0;
    }
    if (seen != parts || at >= n || path[at] != L'{') {
        out[0] = 0;
        return -1;
    }
    out[len - 1] = 0;
    return 0;
}

int port_usb_node_kind(const wchar_t *hid_id, const wchar_t *node_id)
{
    Text hid;
    Text node;
    if (!hid_id || !node_id || !device_part(hid_id, "HID", &hid) || !device_part(node_id, "USB", &node) ||
        !usb_ids(hid.s, hid.n) || !usb_ids(node.s, node.n))
        return PORT_NODE_OTHER;
    for (size_t i = 0; i < USB_IDS_LEN; i++)
        if (upper(hid.s[i]) != upper(node.s[i]))
            return PORT_NODE_OTHER;
    if (node.n == USB_IDS_LEN)
        return PORT_NODE_USB_DEVICE;
    const size_t interface_len = USB_IDS_LEN + 6; // "&MI_00"
    bool interface = node.n == interface_len && begins(node.s + USB_IDS_LEN, node.n - USB_IDS_LEN, "&MI_") &&
        hex_value(node.s[USB_IDS_LEN + 4]) >= 0 && hex_value(node.s[USB_IDS_LEN + 5]) >= 0;
    return interface ? PORT_NODE_USB_INTERFACE : PORT_NODE_OTHER;
}

} // extern "C"
