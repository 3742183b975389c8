/* The bus watch's source on Linux: a libudev monitor on hidraw nodes (the
 * hidraw backend's devices) and USB devices (the libusb backend's).
 *
 * The udev source is preferred: its events come after the rules have run,
 * uaccess included, so a program that opens a device on hearing of it does
 * not race its permissions.  Where no udevd runs (containers, CI, a small
 * VM) libudev would hand out a monitor that never hears anything, so the
 * kernel's own events are taken instead.  The kernel drops events when a
 * listener's buffer is full; that is reported as ENOBUFS and counted as a
 * change.
 *
 * The key for the safety re-scan is read from sysfs's own folders of
 * hidraw nodes and USB devices: a name and an inode number per entry.
 * sysfs gives a new device a new inode even where it takes an old name
 * (another board in the same port), and two directory reads cost a
 * fraction of an enumeration, which makes the udev database walk over
 * every HID device of a crowded desk. */
#include "bus_watch_p.h"

#include <dirent.h>
#include <errno.h>
#include <libudev.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log_p.h"

namespace {

/* systemd's test for a running udevd: the socket it is controlled through. */
const char kUdevdControl[] = "/run/udev/control";
/* Room for the events of a crowded hub plugged in at once. */
const int kReceiveBuffer = 1024 * 1024;
/* Events taken by one look, so that a storm cannot hold a caller; the rest wait for the next. */
const int kDrainMax = 256;

const char kSysfs[] = "/sys";
/* What the monitor listens to, as sysfs lists it. */
const char *const kKeyFolders[] = { "class/hidraw", "bus/usb/devices" };
const size_t kPathMax = 4096;
const uint64_t kFnvBasis = 14695981039346656037ull;
const uint64_t kFnvPrime = 1099511628211ull;
const uint64_t kInodeMix = 0x9E3779B97F4A7C15ull; /* spreads inode numbers over the word */

const char *g_sysfs = kSysfs;

} // namespace

struct watch_source {
    struct udev *udev;
    struct udev_monitor *monitor;
    const char *name;
};

namespace {

struct udev_monitor *monitor_on(struct udev *udev, const char *name)
{
    struct udev_monitor *m = udev_monitor_new_from_netlink(udev, name);
    if (!m)
        return NULL;
    if (udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", NULL) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(m, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
        LOG_D("bus watch: %s events cannot be had (%d)", name, errno);
        udev_monitor_unref(m);
        return NULL;
    }
    /* Best effort: without privileges the system's limit applies, and a lost event is a change anyway. */
    udev_monitor_set_receive_buffer_size(m, kReceiveBuffer);
    return m;
}

uint64_t fnv(uint64_t h, const char *text)
{
    for (; *text; text++)
        h = (h ^ (uint8_t)*text) * kFnvPrime;
    return h;
}

/* Adds one folder's entries to the key, in any order.  0, or -1 when it cannot be read; a folder
 * that is not there (no hidraw, no USB) is a state like any other. */
int add_folder(uint64_t *key, const char *folder)
{
    char path[kPathMax];
    if (snprintf(path, sizeof path, "%s/%s", g_sysfs, folder) >= (int)sizeof path)
        return -1;
    uint64_t sum = fnv(kFnvBasis, folder);
    DIR *d = opendir(path);
    if (!d) {
        *key += errno == ENOENT ? sum : 0;
        return errno == ENOENT ? 0 : -1;
    }
    for (struct dirent *e = readdir(d); e; e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            sum += fnv(kFnvBasis, e->d_name) ^ ((uint64_t)e->d_ino * kInodeMix);
    closedir(d);
    *key += sum;
    return 0;
}

} // namespace

extern "C" {

watch_source *watch_source_open(void)
{
    watch_source *s = static_cast<watch_source *>(calloc(1, sizeof *s));
    if (!s)
        return NULL;
    s->udev = udev_new();
    if (s->udev && access(kUdevdControl, F_OK) == 0) {
        s->name = "udev";
        s->monitor = monitor_on(s->udev, s->name);
    }
    if (s->udev && !s->monitor) {
        s->name = "kernel";
        s->monitor = monitor_on(s->udev, s->name);
    }
    if (!s->monitor) {
        watch_source_close(s);
        return NULL;
    }
    return s;
}

const char *watch_source_name(const watch_source *s)
{
    return s->name;
}

int watch_source_fd(const watch_source *s)
{
    return udev_monitor_get_fd(s->monitor);
}

int watch_source_drain(watch_source *s)
{
    int heard = 0;
    for (int i = 0; i < kDrainMax; i++) {
        errno = 0;
        struct udev_device *dev = udev_monitor_receive_device(s->monitor);
        if (dev) {
            udev_device_unref(dev);
            heard = 1;
            continue;
        }
        if (errno == ENOBUFS) {
            heard = 1;
            continue;
        }
        if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            heard = 1;
        return heard;
    }
    return 1;
}

uint64_t watch_source_key(watch_source *)
{
    uint64_t key = 0;
    for (const char *folder : kKeyFolders)
        if (add_folder(&key, folder) < 0)
            return 0;
    return key ? key : 1;
}

void watch_source_sysfs_root(const char *root)
{
    g_sysfs = root ? root : kSysfs;
}

void watch_source_wait(watch_source *s, uint32_t ms)
{
    struct pollfd p;
    p.fd = udev_monitor_get_fd(s->monitor);
    p.events = POLLIN;
    p.revents = 0;
    /* A signal ends the wait early; the caller looks and waits again. */
    int timeout = ms > (uint32_t)INT32_MAX ? INT32_MAX : (int)ms;
    (void)poll(&p, 1, timeout);
}

void watch_source_close(watch_source *s)
{
    if (!s)
        return;
    if (s->monitor)
        udev_monitor_unref(s->monitor);
    if (s->udev)
        udev_unref(s->udev);
    free(s);
}

} // extern "C"
