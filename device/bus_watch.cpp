/* What every bus watch does whatever its source: the first look and a
 * watch without a source always say "changed", and a slow re-scan covers
 * events the system dropped.  The re-scan says "changed" when the source's
 * key differs from the one taken at the last change, or when the source
 * has no key.  It runs on port_clock(), so a test moves it with its own
 * clock. */
#include "bus_watch.h"

#include <stdlib.h>
#include <sys/time.h>

#include "bus_watch_p.h"
#include "log_p.h"
#include "port.h"

namespace {

const uint64_t kUsecPerMsec = 1000;
const uint64_t kUsecPerSec = 1000000;

/* Microseconds since 1970 on port_clock(). */
uint64_t clock_us(const struct timeval *tv)
{
    return (uint64_t)tv->tv_sec * kUsecPerSec + (uint64_t)tv->tv_usec;
}

} // namespace

struct bus_watch {
    watch_source *source; /* NULL: always changed */
    struct timeval last;  /* when a change was last said, or the re-scan last ran */
    uint64_t key;         /* the source's key then; 0: none */
    int looked;           /* 0 until the first look */
};

extern "C" {

bus_watch *bus_watch_open(void)
{
    bus_watch *w = static_cast<bus_watch *>(calloc(1, sizeof *w));
    if (!w)
        return NULL;
    w->source = watch_source_open();
    port_clock(&w->last);
    LOG_D("bus watch: %s", bus_watch_source(w));
    return w;
}

int bus_watch_fd(const bus_watch *w)
{
    return w && w->source ? watch_source_fd(w->source) : -1;
}

const char *bus_watch_source(const bus_watch *w)
{
    return w && w->source ? watch_source_name(w->source) : "none";
}

int bus_watch_changed(bus_watch *w)
{
    if (!w)
        return 1;
    int changed = !w->looked || !w->source;
    if (w->source && watch_source_drain(w->source))
        changed = 1;
    if (!changed && time_elapsed(&w->last, BUS_WATCH_RESCAN_US)) {
        changed = w->key == 0 || watch_source_key(w->source) != w->key;
        port_clock(&w->last);
    }
    w->looked = 1;
    if (changed) {
        port_clock(&w->last);
        /* Taken before the caller enumerates: what comes after still differs at the next re-scan. */
        w->key = w->source ? watch_source_key(w->source) : 0;
    }
    return changed;
}

int bus_watch_wait(bus_watch *w, uint32_t ms)
{
    if (!w || !w->source) {
        port_sleep_us((uint64_t)ms * kUsecPerMsec);
        return 1;
    }
    if (w->looked) {
        struct timeval now;
        port_clock(&now);
        uint64_t due = clock_us(&w->last) + BUS_WATCH_RESCAN_US;
        uint64_t left_ms = due > clock_us(&now) ? (due - clock_us(&now) + kUsecPerMsec - 1) / kUsecPerMsec : 0;
        if (left_ms < ms)
            ms = (uint32_t)left_ms;
        watch_source_wait(w->source, ms);
    }
    return bus_watch_changed(w);
}

void bus_watch_close(bus_watch *w)
{
    if (!w)
        return;
    if (w->source)
        watch_source_close(w->source);
    free(w);
}

} // extern "C"
