/* Where a bus watch hears its events: one source per system
 * (bus_watch_udev.cpp, bus_watch_win.cpp).  Private to device/. */
#ifndef VESK_BUS_WATCH_P_H
#define VESK_BUS_WATCH_P_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct watch_source watch_source;

/* Starts listening for HID devices coming and going.  NULL when the system gives no events. */
watch_source *watch_source_open(void);
/* "udev", "kernel" or "cfgmgr32"; static text. */
const char *watch_source_name(const watch_source *s);
/* The descriptor that turns readable on an event, or -1 when there is none. */
int watch_source_fd(const watch_source *s);
/* Takes every pending event without waiting.  1 when one came or one may have been lost, else 0. */
int watch_source_drain(watch_source *s);
/* A key of the devices the source watches, as the system lists them now: it changes whenever one
 * comes or goes, and costs a few directory reads rather than an enumeration, so that the safety
 * re-scan enumerates only when it differs.  0 when the source has none or it cannot be read. */
uint64_t watch_source_key(watch_source *s);
/* Tests: the folder read as sysfs by watch_source_key; NULL for the system's. */
void watch_source_sysfs_root(const char *root);
/* Waits up to `ms` for an event, taking nothing. */
void watch_source_wait(watch_source *s, uint32_t ms);
/* Stops listening. */
void watch_source_close(watch_source *s);

#ifdef __cplusplus
}
#endif

#endif
