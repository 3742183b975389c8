// Where a HID device hangs on the USB tree, on Windows.  hidapi names the
// device by its HID interface path, which does not show the port; the
// configuration manager leads from the interface to its device node, up
// through the interface of a composite USB device to the USB device, whose
// location paths name the ports it is plugged into.
//
// CM_Get_Device_Interface_PropertyW came with Windows 8 and some
// Windows-like systems (wine 8.0) lack it, so every function is looked up
// at run time; without it the instance id is read from the interface path.
// wine's HID devices hang on its own bus (WINEBUS), with no USB device
// above them: they have no location, and units are told apart by their
// serials.  Whatever fails gives no location, never an error.
#ifndef WINVER
#define WINVER 0x0602
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <stdlib.h>
#include <string.h>

#include "port.h"
#include "utf8.h"

namespace {

typedef CONFIGRET(WINAPI *interface_property_fn)(LPCWSTR, const DEVPROPKEY *, DEVPROPTYPE *, PBYTE, PULONG, ULONG);
typedef CONFIGRET(WINAPI *locate_fn)(PDEVINST, DEVINSTID_W, ULONG);
typedef CONFIGRET(WINAPI *parent_fn)(PDEVINST, DEVINST, ULONG);
typedef CONFIGRET(WINAPI *device_id_fn)(DEVINST, PWSTR, ULONG, ULONG);
typedef CONFIGRET(WINAPI *node_property_fn)(DEVINST, const DEVPROPKEY *, DEVPROPTYPE *, PBYTE, PULONG, ULONG);

// The keys, spelt out here so that no GUID must be defined by a header.
const DEVPROPKEY kInstanceId = { { 0x78c34fc8, 0x104a, 0x4aca, { 0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57 } },
                                 256 };
const DEVPROPKEY kLocationInfo = { { 0xa45c254e, 0xdf1c, 0x4efd, { 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0 } },
                                   15 };
const DEVPROPKEY kLocationPaths = { { 0xa45c254e, 0xdf1c, 0x4efd, { 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0 } },
                                    37 };

// Location paths are a few short strings; more is not a USB device's.
const size_t LOCATION_UNITS_MAX = 1024;
const size_t PATH_UNITS_MAX = 1024;

struct Cfgmgr {
    interface_property_fn interface_property; // may be missing
    locate_fn locate;
    parent_fn parent;
    device_id_fn device_id;
    node_property_fn node_property;
};

template <typename F> F find(HMODULE m, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(m, name)));
}

// Loaded once, for the life of the program.
const Cfgmgr *cfgmgr()
{
    static const Cfgmgr found = [] {
        Cfgmgr c = {};
        HMODULE m = LoadLibraryW(L"cfgmgr32.dll");
        if (m) {
            c.interface_property = find<interface_property_fn>(m, "CM_Get_Device_Interface_PropertyW");
            c.locate = find<locate_fn>(m, "CM_Locate_DevNodeW");
            c.parent = find<parent_fn>(m, "CM_Get_Parent");
            c.device_id = find<device_id_fn>(m, "CM_Get_Device_IDW");
            c.node_property = find<node_property_fn>(m, "CM_Get_DevNode_PropertyW");
        }
        return c;
    }();
    return found.locate && found.parent && found.device_id && found.node_property ? &found : nullptr;
}

// The instance id of the device behind the interface `path`, into id[0..cap).
bool instance_of(const Cfgmgr *c, const wchar_t *path, wchar_t *id, ULONG cap)
{
    DEVPROPTYPE type = 0;
    ULONG size = cap * sizeof *id;
    if (c->interface_property &&
        c->interface_property(path, &kInstanceId, &type, reinterpret_cast<PBYTE>(id), &size, 0) == CR_SUCCESS &&
        type == DEVPROP_TYPE_STRING && size >= sizeof *id && size <= cap * sizeof *id) {
        // Nothing past what was written is read, whether or not it ended the text.
        id[size / sizeof *id < cap ? size / sizeof *id : cap - 1] = 0;
        return true;
    }
    return port_instance_of_interface(path, id, cap) == 0;
}

bool id_of(const Cfgmgr *c, DEVINST node, wchar_t *id, ULONG cap)
{
    if (c->device_id(node, id, cap - 1, 0) != CR_SUCCESS)
        return false;
    id[cap - 1] = 0;
    return true;
}

// The USB device node above the HID device `hid_id`: its parent, or its
// parent's parent when the parent is an interface of a composite device.
bool usb_device_of(const Cfgmgr *c, const wchar_t *hid_id, DEVINST *usb)
{
    DEVINST node;
    wchar_t id[PORT_INSTANCE_ID_MAX];
    if (c->locate(&node, const_cast<DEVINSTID_W>(hid_id), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS ||
        c->parent(&node, node, 0) != CR_SUCCESS || !id_of(c, node, id, PORT_INSTANCE_ID_MAX))
        return false;
    int kind = port_usb_node_kind(hid_id, id);
    if (kind == PORT_NODE_USB_INTERFACE) {
        if (c->parent(&node, node, 0) != CR_SUCCESS || !id_of(c, node, id, PORT_INSTANCE_ID_MAX))
            return false;
        kind = port_usb_node_kind(hid_id, id);
    }
    *usb = node;
    return kind == PORT_NODE_USB_DEVICE;
}

// A text property of `node` into w[0..cap), as UTF-16 units read; 0 when
// it has none of that type.
size_t text_property(const Cfgmgr *c, DEVINST node, const DEVPROPKEY *key, DEVPROPTYPE want, wchar_t *w, size_t cap)
{
    DEVPROPTYPE type = 0;
    ULONG size = (ULONG)(cap * sizeof *w);
    if (c->node_property(node, key, &type, reinterpret_cast<PBYTE>(w), &size, 0) != CR_SUCCESS || type != want ||
        size > cap * sizeof *w)
        return 0;
    return size / sizeof *w;
}

bool from_cfgmgr(const char *hid_path, char *out, size_t cap)
{
    const Cfgmgr *c = nullptr;
    wchar_t path[PATH_UNITS_MAX];
    wchar_t hid_id[PORT_INSTANCE_ID_MAX];
    wchar_t paths[LOCATION_UNITS_MAX];
    wchar_t info[LOCATION_UNITS_MAX];
    DEVINST usb;
    if (strncmp(hid_path, "\\\\?\\", 4) != 0 || !(c = cfgmgr()) ||
        utf8_to_wide(hid_path, path, PATH_UNITS_MAX) == (size_t)-1 ||
        !instance_of(c, path, hid_id, PORT_INSTANCE_ID_MAX) || !usb_device_of(c, hid_id, &usb))
        return false;
    size_t paths_len = text_property(c, usb, &kLocationPaths, DEVPROP_TYPE_STRING_LIST, paths, LOCATION_UNITS_MAX);
    size_t info_len = text_property(c, usb, &kLocationInfo, DEVPROP_TYPE_STRING, info, LOCATION_UNITS_MAX);
    return port_name_of_locations(paths, paths_len, info, info_len, out, cap) == 0;
}

} // namespace

extern "C" {

int port_location_in(const char *, const char *hid_path, char *out, size_t cap)
{
    if (cap == 0)
        return -1;
    out[0] = 0;
    if (hid_path && (port_location_of_path(hid_path, out, cap) == 0 || from_cfgmgr(hid_path, out, cap)))
        return 0;
    out[0] = 0;
    return -1;
}

int port_location(const char *hid_path, char *out, size_t cap)
{
    return port_location_in(nullptr, hid_path, out, cap);
}

} // extern "C"
