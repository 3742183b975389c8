/* The bus watch's source on Windows: the configuration manager's
 * notifications of HID interfaces arriving and leaving.
 *
 * CM_Register_Notification came with Windows 8, and some Windows-like
 * systems (wine 8.0) do not have it, so it is looked up at run time; where
 * it is missing or refuses, the watch has no source and says "changed" at
 * every look.  Notifications come on a system thread: it only raises a
 * flag and sets an event that a waiting caller wakes on.  There is no
 * descriptor to poll. */
#ifndef WINVER
#define WINVER 0x0602
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include "bus_watch_p.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <stdlib.h>

#include "log_p.h"

namespace {

typedef CONFIGRET(WINAPI *register_fn)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
typedef CONFIGRET(WINAPI *unregister_fn)(HCMNOTIFICATION);

/* The class of HID interfaces (GUID_DEVINTERFACE_HID). */
const GUID kHidInterfaces = { 0x4D1E55B2, 0xF16F, 0x11CF, { 0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30 } };

} // namespace

struct watch_source {
    HMODULE cfgmgr;
    unregister_fn unregister;
    HCMNOTIFICATION note;
    HANDLE event;        /* set on every arrival and removal */
    volatile LONG heard; /* 1 from an arrival or removal until the next drain */
};

namespace {

DWORD CALLBACK on_notice(HCMNOTIFICATION note, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                         DWORD size)
{
    (void)note;
    (void)data;
    (void)size;
    watch_source *s = static_cast<watch_source *>(context);
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
        InterlockedExchange(&s->heard, 1);
        SetEvent(s->event);
    }
    return ERROR_SUCCESS;
}

/* Registers for HID interface notices.  0, or -1 when the system does not give them. */
int register_notices(watch_source *s)
{
    s->cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
    if (!s->cfgmgr)
        return -1;
    register_fn reg = reinterpret_cast<register_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(s->cfgmgr, "CM_Register_Notification")));
    s->unregister = reinterpret_cast<unregister_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(s->cfgmgr, "CM_Unregister_Notification")));
    if (!reg || !s->unregister) {
        LOG_D("bus watch: this system has no CM_Register_Notification");
        return -1;
    }
    CM_NOTIFY_FILTER filter;
    ZeroMemory(&filter, sizeof filter);
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = kHidInterfaces;
    CONFIGRET r = reg(&filter, s, on_notice, &s->note);
    if (r != CR_SUCCESS) {
        LOG_D("bus watch: CM_Register_Notification refused (%lu)", (unsigned long)r);
        s->note = NULL;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

watch_source *watch_source_open(void)
{
    watch_source *s = static_cast<watch_source *>(calloc(1, sizeof *s));
    if (!s)
        return NULL;
    s->event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!s->event || register_notices(s) < 0) {
        watch_source_close(s);
        return NULL;
    }
    return s;
}

const char *watch_source_name(const watch_source *s)
{
    (void)s;
    return "cfgmgr32";
}

int watch_source_fd(const watch_source *s)
{
    (void)s;
    return -1;
}

int watch_source_drain(watch_source *s)
{
    return InterlockedExchange(&s->heard, 0) != 0 ? 1 : 0;
}

uint64_t watch_source_key(watch_source *)
{
    return 0;
}

void watch_source_sysfs_root(const char *)
{
}

void watch_source_wait(watch_source *s, uint32_t ms)
{
    /* INFINITE is all ones: a wait that long is cut one short, so that it ends. */
    WaitForSingleObject(s->event, ms == INFINITE ? INFINITE - 1 : ms);
}

void watch_source_close(watch_source *s)
{
    if (!s)
        return;
    /* Waits for a notice being delivered, so that none reaches a freed source. */
    if (s->note)
        s->unregister(s->note);
    if (s->event)
        CloseHandle(s->event);
    if (s->cfgmgr)
        FreeLibrary(s->cfgmgr);
    free(s);
}

} // extern "C"
