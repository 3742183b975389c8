/* cfgmgr32.dll for the wine test only, never shipped: on Windows the
 * system's own is used.
 *
 * hidapi's Windows backend lists HID devices with three functions that
 * wine 8.0's cfgmgr32 lacks or leaves as stubs that fail.  They are made
 * here from SetupDi calls, which wine does implement; every other function
 * is forwarded to setupapi (cfgmgr32.def), as wine's own cfgmgr32 does.
 * It is loaded from beside the program with WINEDLLOVERRIDES=cfgmgr32=n,b.
 *
 * Only what hidapi asks is answered: the interfaces of a class, and the
 * instance id of the device behind an interface.
 */
#define _CFGMGR32_ /* defining, not importing, the functions below */
#include <windows.h>

#include <cfgmgr32.h>
#include <initguid.h>

#include <devpkey.h>
#include <hidclass.h>
#include <setupapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Missing from MinGW's header. */
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR path, const DEVPROPKEY *key, DEVPROPTYPE *type, PBYTE buffer,
                                                   PULONG size, ULONG flags);

enum { IFACE_END, IFACE_SKIPPED, IFACE_FOUND };

/* The interface at `index` of a SetupDi set: IFACE_FOUND with its path in
 * a heap block the caller frees and its device in *device; IFACE_SKIPPED
 * when its path cannot be read; IFACE_END when there is none (past the
 * last one, or the set cannot be read at all). */
static int interface_at(HDEVINFO set, const GUID *guid, DWORD index, WCHAR **path, SP_DEVINFO_DATA *device)
{
    SP_DEVICE_INTERFACE_DATA iface;
    SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail;
    DWORD need = 0;

    *path = NULL;
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, NULL, guid, index, &iface))
        return IFACE_END;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &need, NULL);
    if (need < sizeof *detail)
        return IFACE_SKIPPED;
    detail = malloc(need);
    if (!detail)
        return IFACE_SKIPPED;
    detail->cbSize = sizeof *detail;
    device->cbSize = sizeof *device;
    if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, NULL, device))
        *path = _wcsdup(detail->DevicePath);
    free(detail);
    return *path ? IFACE_FOUND : IFACE_SKIPPED;
}

/* The interfaces of a class as one list: each path ends with a NUL, and
 * an empty path ends the list.  Writes at most `cap` units to `out` (none
 * when it is NULL) and sets *len to the units the whole list takes. */
static CONFIGRET interface_list(const GUID *guid, DEVINSTID_W device_id, ULONG flags, WCHAR *out, ULONG cap, ULONG *len)
{
    DWORD which = DIGCF_DEVICEINTERFACE | (flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT ? DIGCF_PRESENT : 0);
    HDEVINFO set = SetupDiGetClassDevsW(guid, device_id, NULL, which);
    SP_DEVINFO_DATA device;
    ULONG used = 0;
    WCHAR *path;
    int got;

    if (set == INVALID_HANDLE_VALUE)
        return CR_FAILURE;
    for (DWORD i = 0; (got = interface_at(set, guid, i, &path, &device)) != IFACE_END; i++) {
        if (got != IFACE_FOUND)
            continue;
        size_t n = wcslen(path) + 1;
        if (out && used <= cap && n <= cap - used)
            memcpy(out + used, path, n * sizeof *path);
        used += (ULONG)n;
        free(path);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (out && used < cap)
        out[used] = 0;
    *len = used + 1;
    return !out || *len <= cap ? CR_SUCCESS : CR_BUFFER_SMALL;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG len, LPGUID guid, DEVINSTID_W device_id, ULONG flags)
{
    if (!len || !guid)
        return CR_INVALID_POINTER;
    return interface_list(guid, device_id, flags, NULL, 0, len);
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID guid, DEVINSTID_W device_id, PWCHAR buffer, ULONG cap,
                                               ULONG flags)
{
    ULONG len;
    if (!guid || !buffer || cap == 0)
        return CR_INVALID_POINTER;
    return interface_list(guid, device_id, flags, buffer, cap, &len);
}

/* The instance id of the device behind the HID interface `path`, into
 * `id`.  wine has no SetupDiOpenDeviceInterfaceW, so the HID interfaces
 * are walked until one has that path. */
static CONFIGRET instance_id_of(LPCWSTR path, WCHAR *id, DWORD cap)
{
    const GUID *hid = &GUID_DEVINTERFACE_HID;
    HDEVINFO set = SetupDiGetClassDevsW(hid, NULL, NULL, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVINFO_DATA device;
    CONFIGRET cr = CR_NO_SUCH_DEVICE_INTERFACE;
    WCHAR *candidate;
    int got;

    if (set == INVALID_HANDLE_VALUE)
        return CR_FAILURE;
    for (DWORD i = 0;
         cr == CR_NO_SUCH_DEVICE_INTERFACE && (got = interface_at(set, hid, i, &candidate, &device)) != IFACE_END;
         i++) {
        if (got == IFACE_FOUND && _wcsicmp(candidate, path) == 0)
            cr = SetupDiGetDeviceInstanceIdW(set, &device, id, cap, NULL) ? CR_SUCCESS : CR_FAILURE;
        free(candidate);
    }
    SetupDiDestroyDeviceInfoList(set);
    return cr;
}

CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR path, const DEVPROPKEY *key, DEVPROPTYPE *type, PBYTE buffer,
                                                   PULONG size, ULONG flags)
{
    WCHAR id[MAX_DEVICE_ID_LEN];
    ULONG bytes;
    CONFIGRET cr;

    (void)flags;
    if (!path || !key || !type || !size)
        return CR_INVALID_POINTER;
    if (memcmp(key, &DEVPKEY_Device_InstanceId, sizeof *key) != 0)
        return CR_NO_SUCH_VALUE;
    cr = instance_id_of(path, id, MAX_DEVICE_ID_LEN);
    if (cr != CR_SUCCESS)
        return cr;
    bytes = (ULONG)((wcslen(id) + 1) * sizeof *id);
    *type = DEVPROP_TYPE_STRING;
    if (!buffer || *size < bytes) {
        *size = bytes;
        return CR_BUFFER_SMALL;
    }
    memcpy(buffer, id, bytes);
    *size = bytes;
    return CR_SUCCESS;
}
