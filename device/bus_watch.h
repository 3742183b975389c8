/* A watch on the bus, so that a program looks at the HID devices only when
 * they may have changed, instead of enumerating them on a timer.  It hears
 * plug events where the system gives them (a libudev monitor on Linux,
 * device notifications on Windows), keeps a slow safety re-scan in case an
 * event is lost (on Linux it reads sysfs's folders of devices, and says
 * "changed" only if they differ), and where no events can be had says "changed" at every
 * look, so that a program works as one that enumerates every time.  A
 * watch is used by one thread at a time. */
#ifndef VESK_BUS_WATCH_H
#define VESK_BUS_WATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BUS_WATCH_RESCAN_US 10000000u /* the safety re-scan: this long after the last change, or re-scan */

typedef struct bus_watch bus_watch;

/* Starts listening: the udev source where udevd runs, else the kernel's, on Windows the system's
 * notifications; with none, a watch that is always changed.  NULL only when out of memory. */
bus_watch *bus_watch_open(void);
/* A descriptor that turns readable when bus_watch_changed may say 1, for poll() or a
 * QSocketNotifier; -1 when there is none to poll (look on a timer).  Owned by the watch. */
int bus_watch_fd(const bus_watch *w);
/* Where the watch hears of changes: "udev", "kernel", "cfgmgr32" or "none"; static text. */
const char *bus_watch_source(const bus_watch *w);
/* Takes every pending event without waiting.  1 when the bus may have changed since the last call
 * (the first call, an event, a lost event, the safety re-scan finding a difference, or no
 * source), else 0. */
int bus_watch_changed(bus_watch *w);
/* Waits up to `ms` for an event, never longer (nor past the safety re-scan), then answers as
 * bus_watch_changed; a watch without a source sleeps `ms` on port_sleep_us and says 1. */
int bus_watch_wait(bus_watch *w, uint32_t ms);
/* Stops listening and frees the watch; NULL is allowed. */
void bus_watch_close(bus_watch *w);

#ifdef __cplusplus
}
#endif

#endif
