/* What one enumeration of the bus costs with the real hidapi, over every
 * HID device (hid_enumerate(0, 0), as the device side asks) and over the
 * Vesk's vendor alone (hid_enumerate(0x20A0, 0)), which lists the same
 * Vesk entries.
 *
 *   bench_enumerate [ROUNDS]      (default 20)
 *
 * Prints one line per way: the median wall time and CPU time of one call,
 * and the entries it listed.  The two ways take turns, round by round.
 */
#define _POSIX_C_SOURCE 200809L

#include <hidapi/hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define ROUNDS_DEFAULT 20
#define ROUNDS_MAX     1000
#define VESK_VID       0x20A0

static double seconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a;
    double y = *(const double *)b;
    return (x > y) - (x < y);
}

struct way {
    const char *label;
    unsigned short vid;
    double wall[ROUNDS_MAX];
    double cpu[ROUNDS_MAX];
    int entries;
};

/* One enumeration the way `w` asks, timed into round i. */
static void once(struct way *w, int i)
{
    double w0 = seconds(CLOCK_MONOTONIC);
    double c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    struct hid_device_info *list = hid_enumerate(w->vid, 0);
    w->wall[i] = seconds(CLOCK_MONOTONIC) - w0;
    w->cpu[i] = seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    w->entries = 0;
    for (struct hid_device_info *e = list; e; e = e->next)
        w->entries++;
    hid_free_enumeration(list);
}

static void report(struct way *w, int rounds)
{
    qsort(w->wall, (size_t)rounds, sizeof w->wall[0], by_value);
    qsort(w->cpu, (size_t)rounds, sizeof w->cpu[0], by_value);
    printf("%s: %.2f ms wall, %.2f ms CPU per call (median of %d), %d entries\n", w->label, w->wall[rounds / 2] * 1e3,
           w->cpu[rounds / 2] * 1e3, rounds, w->entries);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : ROUNDS_DEFAULT;
    if (rounds < 1 || rounds > ROUNDS_MAX) {
        fprintf(stderr, "usage: bench_enumerate [ROUNDS]   (1 to %d)\n", ROUNDS_MAX);
        return 64;
    }
    if (hid_init() < 0)
        return 69;
    static struct way ways[] = { { "every device", 0, { 0 }, { 0 }, 0 },
                                 { "vendor 0x20a0", VESK_VID, { 0 }, { 0 }, 0 } };
    /* Round by round in turn, so that whatever else the machine does weighs on both alike. */
    for (int i = 0; i < rounds; i++)
        for (size_t w = 0; w < sizeof ways / sizeof ways[0]; w++)
            once(&ways[w], i);
    for (size_t w = 0; w < sizeof ways / sizeof ways[0]; w++)
        report(&ways[w], rounds);
    hid_exit();
    return 0;
}
