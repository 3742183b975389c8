/* vesk-watch-probe: listens with the bus watch, and each time it says the
 * bus may have changed, counts the Vesk entries the real hidapi lists.
 *
 *   vesk-watch-probe SECONDS [TICK_MS]      (TICK_MS default 100)
 *
 * It waits on the watch at most TICK_MS at a time, as a station would, for
 * SECONDS in all.  The first line names the watch's source; then one line
 * per look that found a change, flushed at once:
 *
 *   source=udev fd=3 opened_us=8123456789
 *   t=1532 entries=1 enumerations=2 heard=event listed=1541
 *
 * opened_us is when the watch opened, on CLOCK_MONOTONIC, so that a
 * benchmark can set the lines beside the kernel's own uevent times. t is
 * when the watch said so, in milliseconds since it opened (a preloaded
 * simulator reads its settings as it opens), and listed when the listing
 * that followed was done; `heard` is "first", "event" (sooner than the
 * safety re-scan could have come) or "rescan".
 * The last line is "done enumerations=N".  The VM test and
 * bench/watch.sh read these lines.
 */
#define _POSIX_C_SOURCE 200809L

#include <hidapi/hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "bus_watch.h"

#define VESK_VID        0x20A0
#define TICK_MS         100
#define SECONDS_MAX     86400
#define RESCAN_MS       (BUS_WATCH_RESCAN_US / 1000)
#define RESCAN_SLACK_MS 50 /* a look this close to the re-scan may be it */

static long long ms_since(const struct timespec *t0)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)(now.tv_sec - t0->tv_sec) * 1000 + (now.tv_nsec - t0->tv_nsec) / 1000000;
}

static int vesk_entries(void)
{
    struct hid_device_info *list = hid_enumerate(VESK_VID, 0);
    int n = 0;
    for (const struct hid_device_info *d = list; d; d = d->next)
        n++;
    hid_free_enumeration(list);
    return n;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: vesk-watch-probe SECONDS [TICK_MS]\n");
        return 64;
    }
    long seconds = strtol(argv[1], NULL, 10);
    long tick = argc == 3 ? strtol(argv[2], NULL, 10) : TICK_MS;
    if (seconds <= 0 || seconds > SECONDS_MAX || tick < 0 || tick > RESCAN_MS) {
        fprintf(stderr, "vesk-watch-probe: SECONDS 1 to %d, TICK_MS 0 to %u\n", SECONDS_MAX, (unsigned)RESCAN_MS);
        return 64;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    bus_watch *w = bus_watch_open();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (!w || hid_init() != 0) {
        fprintf(stderr, "vesk-watch-probe: no watch or no hidapi\n");
        bus_watch_close(w);
        return 69;
    }
    printf("source=%s fd=%d opened_us=%lld\n", bus_watch_source(w), bus_watch_fd(w),
           (long long)t0.tv_sec * 1000000 + t0.tv_nsec / 1000);
    long long end = (long long)seconds * 1000;
    long long last = -1;
    long enumerations = 0;
    for (long long t = 0; t < end; t = ms_since(&t0)) {
        long long left = end - t;
        if (!bus_watch_wait(w, (uint32_t)(left < tick ? left : tick)))
            continue;
        long long seen = ms_since(&t0);
        int entries = vesk_entries();
        enumerations++;
        const char *heard = last < 0 ? "first" : seen - last < RESCAN_MS - RESCAN_SLACK_MS ? "event" : "rescan";
        printf("t=%lld entries=%d enumerations=%ld heard=%s listed=%lld\n", seen, entries, enumerations, heard,
               ms_since(&t0));
        last = seen;
    }
    printf("done enumerations=%ld\n", enumerations);
    bus_watch_close(w);
    hid_exit();
    return 0;
}
