/* A crowded bus for the benchmarks: N ordinary HID devices of other
 * vendors through /dev/uhid (keyboards, mice, media keys and vendor
 * devices in turn), idle, until SIGTERM or SIGINT.  Each is a hidraw node
 * that every enumeration of the bus walks past.
 *
 *   bench_uhid_crowd N [READY_FILE]
 *
 * READY_FILE is created once the kernel has started all N.  Exit status:
 * 0 stopped by a signal, 64 usage error, 69 /dev/uhid cannot be used,
 * 74 I/O error.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>
#include <unistd.h>

#define CROWD_MAX    256
#define VENDOR_FIRST 0x1000 /* none of them is the Vesk's 0x20A0 */
#define POLL_MS      100

static const char UHID_PATH[] = "/dev/uhid";

/* Boot keyboard: modifiers, a reserved byte, six keys; five LEDs out. */
static const unsigned char KEYBOARD[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};
/* Mouse: three buttons, X and Y. */
static const unsigned char MOUSE[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0,
};
/* Media keys: one 16-bit consumer usage. */
static const unsigned char MEDIA[] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19,
    0x00, 0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0,
};
/* A vendor device: 32 bytes each way. */
static const unsigned char VENDOR[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x20, 0x09, 0x01, 0x81, 0x02, 0x95, 0x20, 0x09, 0x02, 0x91, 0x02, 0xC0,
};

struct kind {
    const char *name;
    const unsigned char *descriptor;
    size_t size;
};

static const struct kind KINDS[] = {
    { "Keyboard", KEYBOARD, sizeof KEYBOARD },
    { "Mouse", MOUSE, sizeof MOUSE },
    { "Media Keys", MEDIA, sizeof MEDIA },
    { "Vendor Device", VENDOR, sizeof VENDOR },
};
#define KIND_COUNT (sizeof KINDS / sizeof KINDS[0])

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

/* Writes one whole event.  0 or -1. */
static int send_event(int fd, const struct uhid_event *ev)
{
    ssize_t n;
    do {
        n = write(fd, ev, sizeof *ev);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)sizeof *ev ? 0 : -1;
}

/* Device i: its own open of /dev/uhid.  The descriptor, or -1. */
static int create(int i)
{
    static struct uhid_event ev;
    const struct kind *k = &KINDS[i % KIND_COUNT];
    int fd = open(UHID_PATH, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    snprintf((char *)ev.u.create2.name, sizeof ev.u.create2.name, "Crowd %s %d", k->name, i);
    snprintf((char *)ev.u.create2.phys, sizeof ev.u.create2.phys, "bench-crowd/%d", i);
    snprintf((char *)ev.u.create2.uniq, sizeof ev.u.create2.uniq, "CROWD%04d", i);
    memcpy(ev.u.create2.rd_data, k->descriptor, k->size);
    ev.u.create2.rd_size = (unsigned short)k->size;
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = (unsigned)(VENDOR_FIRST + i);
    ev.u.create2.product = (unsigned)(i % KIND_COUNT + 1);
    ev.u.create2.version = 0x0100;
    if (send_event(fd, &ev) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads the device's events: counts its start, refuses report requests.  0, or -1 on an I/O error. */
static int take_events(int fd, int *started)
{
    static struct uhid_event ev;
    for (;;) {
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (ev.type == UHID_START)
            (*started)++;
        if (ev.type == UHID_GET_REPORT || ev.type == UHID_SET_REPORT) {
            static struct uhid_event reply;
            memset(&reply, 0, sizeof reply);
            reply.type = ev.type == UHID_GET_REPORT ? UHID_GET_REPORT_REPLY : UHID_SET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            if (send_event(fd, &reply) < 0)
                return -1;
        }
    }
}

int main(int argc, char **argv)
{
    char *end = NULL;
    long n = argc >= 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc < 2 || argc > 3 || *end != 0 || n < 1 || n > CROWD_MAX) {
        fprintf(stderr, "usage: bench_uhid_crowd N [READY_FILE]   (N from 1 to %d)\n", CROWD_MAX);
        return EX_USAGE;
    }
    const char *ready = argc == 3 ? argv[2] : NULL;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    static struct pollfd fds[CROWD_MAX];
    int count = (int)n;
    int rc = EX_OK;
    for (int i = 0; i < count; i++) {
        fds[i].fd = create(i);
        fds[i].events = POLLIN;
        if (fds[i].fd < 0) {
            fprintf(stderr, "bench_uhid_crowd: device %d: %s: %s\n", i, UHID_PATH, strerror(errno));
            count = i;
            rc = EX_UNAVAILABLE;
            stop = 1;
        }
    }
    int started = 0;
    int announced = 0;
    while (!stop) {
        if (poll(fds, (nfds_t)count, POLL_MS) < 0 && errno != EINTR) {
            rc = EX_IOERR;
            break;
        }
        for (int i = 0; i < count && rc == EX_OK; i++)
            if ((fds[i].revents & POLLIN) && take_events(fds[i].fd, &started) < 0)
                rc = EX_IOERR;
        if (rc != EX_OK)
            break;
        if (!announced && started >= count && ready) {
            int fd = open(ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
            announced = 1;
        }
    }
    for (int i = 0; i < count; i++) {
        static struct uhid_event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = UHID_DESTROY;
        send_event(fds[i].fd, &ev);
        close(fds[i].fd);
    }
    return rc;
}
