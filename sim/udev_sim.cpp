/* libudev's monitor, answered by the simulated bus instead of the kernel.
 * Linked in place of those functions, or preloaded in front of libudev, it
 * lets a host program that listens for plug events hear the simulation's
 * units come and go, as the hidapi front lets it talk to them.
 *
 * A monitor is a timer descriptor.  The model tells us whenever what it
 * lists changes, or a change is planned (a unit plugged in on its schedule,
 * the other personality after a reboot): the timer then fires at once, and
 * receiving acts on what fell due and sets the timer for the next planned
 * change, so the descriptor wakes a waiting host at the moment a unit comes
 * or goes, with no polling.  What a monitor hands out is one token device:
 * the host learns that the bus changed and asks hidapi what is on it.
 *
 * Only the calls a listening host makes are answered; every other libudev
 * function is the real one, and udev_device_unref() passes real devices on.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vesk_model.h"
#include "vesk_sim.h"

struct udev;
struct udev_device;

struct udev_monitor {
    int fd;
    uint64_t seen; /* the model's change count when this monitor last looked */
};

namespace {

const uint64_t kUsecPerSec = 1000000;
const long kNsecPerUsec = 1000;

std::mutex g_lock; /* the monitors; taken inside the model's lock, never around it */
std::vector<udev_monitor *> g_monitors;
uint64_t g_told; /* how often the model told of a change */
bool g_refused;
char g_token; /* the device every monitor hands out */

void arm(const udev_monitor *m, uint64_t in_us)
{
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(in_us / kUsecPerSec);
    when.it_value.tv_nsec = static_cast<long>(in_us % kUsecPerSec) * kNsecPerUsec;
    if (in_us == 0)
        when.it_value.tv_nsec = 1; /* zero would disarm it */
    timerfd_settime(m->fd, 0, &when, nullptr);
}

void disarm(const udev_monitor *m)
{
    struct itimerspec never = {};
    timerfd_settime(m->fd, 0, &never, nullptr);
}

/* Called by the model, under its lock. */
void bus_changed(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_told++;
    for (const udev_monitor *m : g_monitors)
        arm(m, 0);
}

uint64_t told(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_told;
}

bool refused(void)
{
    const char *env = getenv("VESK_SIM_WATCH");
    std::lock_guard<std::mutex> hold(g_lock);
    return g_refused || (env && env[0] == '0');
}

} // namespace

extern "C" {

struct udev_monitor *udev_monitor_new_from_netlink(struct udev *udev, const char *name)
{
    (void)udev;
    (void)name;
    if (vesk_model_claim_env())
        vesk_sim_apply_env();
    if (refused()) {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    udev_monitor *m = static_cast<udev_monitor *>(calloc(1, sizeof *m));
    if (!m)
        return nullptr;
    m->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m->fd < 0) {
        free(m);
        return nullptr;
    }
    uint64_t now = 0;
    uint64_t next = 0;
    m->seen = vesk_model_settle(&now, &next);
    vesk_model_watch(bus_changed);
    std::lock_guard<std::mutex> hold(g_lock);
    g_monitors.push_back(m);
    if (next != 0)
        arm(m, next > now ? next - now : 0);
    return m;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor *m, const char *subsystem, const char *devtype)
{
    (void)subsystem;
    (void)devtype;
    return m ? 0 : -EINVAL;
}

int udev_monitor_set_receive_buffer_size(struct udev_monitor *m, int size)
{
    (void)size;
    return m ? 0 : -EINVAL;
}

int udev_monitor_enable_receiving(struct udev_monitor *m)
{
    return m ? 0 : -EINVAL;
}

int udev_monitor_get_fd(struct udev_monitor *m)
{
    return m ? m->fd : -EINVAL;
}

struct udev_device *udev_monitor_receive_device(struct udev_monitor *m)
{
    if (!m) {
        errno = EINVAL;
        return nullptr;
    }
    uint64_t expirations;
    while (read(m->fd, &expirations, sizeof expirations) > 0) { }
    uint64_t before = told();
    uint64_t now = 0;
    uint64_t next = 0;
    uint64_t changes = vesk_model_settle(&now, &next);
    {
        /* A change told while we settled must keep its wake-up. */
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_told != before)
            arm(m, 0);
        else if (next != 0)
            arm(m, next > now ? next - now : 0);
        else
            disarm(m);
    }
    if (changes == m->seen) {
        errno = EAGAIN;
        return nullptr;
    }
    m->seen = changes;
    return reinterpret_cast<struct udev_device *>(&g_token);
}

struct udev_monitor *udev_monitor_unref(struct udev_monitor *m)
{
    if (!m)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_monitors.erase(std::remove(g_monitors.begin(), g_monitors.end(), m), g_monitors.end());
    }
    close(m->fd);
    free(m);
    return nullptr;
}

struct udev_device *udev_device_unref(struct udev_device *dev)
{
    if (!dev || dev == reinterpret_cast<struct udev_device *>(&g_token))
        return nullptr;
    using unref_fn = struct udev_device *(*)(struct udev_device *);
    static unref_fn real = reinterpret_cast<unref_fn>(dlsym(RTLD_NEXT, "udev_device_unref"));
    return real ? real(dev) : nullptr;
}

void vesk_sim_watch_refuse(int on)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_refused = on != 0;
}

} // extern "C"
