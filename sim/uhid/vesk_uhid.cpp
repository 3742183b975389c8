/* vesk-uhid: the simulated Vesk as a real HID device of this kernel.
 *
 * The device model is the one the in-process simulator answers with; this
 * front only carries its reports through /dev/uhid, so hidraw, hidapi and
 * every program on top of them meet the same device as the tests do, now
 * through the real HID stack.  Each personality of each unit on the
 * model's bus is one uhid device: created when the model lists it,
 * destroyed when the model ends its connection (a reboot, a drop), as a
 * real device re-enumerates.  Names, ids and serials come from the model.
 *
 * A device whose connection ended right after its last answer (a reboot)
 * stays on the bus until the host lets go of it, or for a short grace
 * period at most: once the device is gone, hidapi's read sees the hang-up
 * before the report still queued in hidraw, so leaving at once would
 * swallow the answer to "upgrade reset" that a real device gets out
 * before it drops off USB.  Any other end (a drop, a reboot that was not
 * answered) takes the device away at once.
 *
 * Settings come from the VESK_SIM_* environment, as for the preloaded
 * simulator, VESK_SIM_UNITS included.  SIGTERM or SIGINT takes the
 * devices away, writes the flash dumps and ends the program.
 */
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
#include <time.h>
#include <unistd.h>

#include "vesk_model.h"
#include "vesk_sim.h"

namespace {

const char kProgram[] = "vesk-uhid";
const char kUhidPath[] = "/dev/uhid";
const int kPollMs = 5;              /* longest wait before presence is looked at again */
const long kDefaultLingerMs = 1000; /* longest stay of a device whose connection ended */
const long kLingerMaxMs = 60000;
const uint64_t kUsecPerMsec = 1000;
const uint64_t kUsecPerSec = 1000000;
const uint64_t kNsecPerUsec = 1000;
const int kBurstReports = 64; /* most reports handed over per look, so a chatty unit cannot hold the loop */
const int kPollSlots = VESK_SIM_MAX_UNITS * VESK_SIM_PERSONALITIES;

/* Vendor page 0xFF00, usage 1: a 64-byte input report with id 1 and a
 * 64-byte output report with id 2, plain bytes. */
// clang-format off
const uint8_t kDescriptor[] = {
    0x06, VESK_USAGE_PAGE & 0xFF, VESK_USAGE_PAGE >> 8, /* Usage Page (0xFF00) */
    0x09, VESK_USAGE,                 /* Usage (1) */
    0xA1, 0x01,                       /* Collection (Application) */
    0x15, 0x00,                       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00,                 /*   Logical Maximum (255) */
    0x75, 0x08,                       /*   Report Size (8) */
    0x85, VESK_REPORT_ID_IN,          /*   Report ID (1) */
    0x95, VESK_REPORT_SIZE - 1,       /*   Report Count (64) */
    0x09, 0x02,                       /*   Usage (2) */
    0x81, 0x02,                       /*   Input (Data, Variable, Absolute) */
    0x85, VESK_REPORT_ID_OUT,         /*   Report ID (2) */
    0x95, VESK_REPORT_SIZE - 1,       /*   Report Count (64) */
    0x09, 0x03,                       /*   Usage (3) */
    0x91, 0x02,                       /*   Output (Data, Variable, Absolute) */
    0xC0,                             /* End Collection */
};
// clang-format on

/* One personality's uhid device. */
struct front {
    int unit;
    int personality;
    int fd;            /* -1 while the personality is not on the bus */
    uint32_t gen;      /* the model's connection this device carries */
    bool ended;        /* the model ended the connection; the device is leaving */
    bool last_answer;  /* it ended right after handing over an answer the host may still be reading */
    bool held;         /* the host has it open (UHID_OPEN without UHID_CLOSE) */
    uint64_t ended_at; /* monotonic microseconds */
};

struct options {
    const char *ready_file;
    uint64_t linger_us;
};

volatile sig_atomic_t g_stop = 0;
front g_fronts[VESK_SIM_MAX_UNITS][VESK_SIM_PERSONALITIES];
bool g_trace = false; /* VESK_SIM_LOG: say when devices come and go, beside the model's request lines */

void on_signal(int)
{
    g_stop = 1;
}

uint64_t mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kUsecPerSec + static_cast<uint64_t>(ts.tv_nsec) / kNsecPerUsec;
}

void trace(const front *f, const char *what)
{
    if (g_trace)
        fprintf(stderr, "%s: unit %d %s %s\n", kProgram, f->unit, vesk_model_personality_name(f->personality), what);
}

void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s [--ready-file PATH] [--linger-ms N]\n"
            "Presents the simulated Vesk units as HID devices through %s until SIGTERM or SIGINT.\n"
            "The units are set up with the VESK_SIM_* environment (see sim/README.md).\n"
            "\n"
            "  --ready-file PATH  create PATH once the kernel has started the first device\n"
            "  --linger-ms N      longest time a rebooting device stays for the host to read\n"
            "                     its last answer (default %ld; it leaves sooner once closed)\n"
            "  --help             show this help and exit\n"
            "\n"
            "Exit status: 0 stopped by a signal, 64 usage error, 69 %s cannot be used, 74 I/O error.\n",
            kProgram, kUhidPath, kDefaultLingerMs, kUhidPath);
}

/* 0, or -1 after a usage message. */
int parse_options(int argc, char **argv, options *opt)
{
    opt->ready_file = nullptr;
    opt->linger_us = static_cast<uint64_t>(kDefaultLingerMs) * kUsecPerMsec;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(arg, "--ready-file") == 0 && value && *value) {
            opt->ready_file = value;
            i++;
        } else if (strcmp(arg, "--linger-ms") == 0 && value) {
            char *end = nullptr;
            errno = 0;
            long ms = strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || ms < 0 || ms > kLingerMaxMs) {
                fprintf(stderr, "%s: --linger-ms: cannot use \"%s\"\n", kProgram, value);
                return -1;
            }
            opt->linger_us = static_cast<uint64_t>(ms) * kUsecPerMsec;
            i++;
        } else {
            usage(stderr);
            return -1;
        }
    }
    return 0;
}

/* Writes one whole event.  0 or -1. */
int send_event(int fd, const struct uhid_event *ev)
{
    ssize_t n;
    do {
        n = write(fd, ev, sizeof *ev);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof *ev)) {
        fprintf(stderr, "%s: writing to %s: %s\n", kProgram, kUhidPath, n < 0 ? strerror(errno) : "short write");
        return -1;
    }
    return 0;
}

/* Copies src, cut to fit the kernel's field when longer. */
void copy_text(uint8_t *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* Fills a create request with what the model says the personality is. */
void describe(const front *f, struct uhid_create2_req *c)
{
    vesk_identity id;
    vesk_model_identity(f->unit, f->personality, &id);
    copy_text(c->name, sizeof c->name, id.product);
    snprintf(reinterpret_cast<char *>(c->phys), sizeof c->phys, "%s/%d/%s", kProgram, f->unit,
             vesk_model_personality_name(f->personality));
    copy_text(c->uniq, sizeof c->uniq, id.has_serial ? id.serial : "");
    memcpy(c->rd_data, kDescriptor, sizeof kDescriptor);
    c->rd_size = sizeof kDescriptor;
    c->bus = BUS_USB;
    c->vendor = id.vendor_id;
    c->product = id.product_id;
    c->version = id.release;
}

/* Puts the personality on the bus as a new uhid device.  0 or -1. */
int create_device(front *f)
{
    int fd = open(kUhidPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, kUhidPath, strerror(errno));
        return -1;
    }
    static struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    describe(f, &ev.u.create2);
    if (send_event(fd, &ev) < 0) {
        close(fd);
        return -1;
    }
    f->fd = fd;
    f->gen = vesk_model_generation(f->unit, f->personality);
    f->ended = false;
    f->last_answer = false;
    f->held = false;
    trace(f, "device created");
    return 0;
}

void destroy_device(front *f)
{
    if (f->fd < 0)
        return;
    static struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    send_event(f->fd, &ev);
    close(f->fd);
    f->fd = -1;
    trace(f, f->held ? "device destroyed while the host still holds it" : "device destroyed");
}

/* Hands every report the model has waiting to the kernel.  0, or -1 on an I/O error. */
int deliver_input(front *f)
{
    static struct uhid_event ev;
    bool handed = false;
    for (int i = 0; i < kBurstReports; i++) {
        memset(&ev, 0, sizeof ev);
        int got = vesk_model_read(f->unit, f->personality, f->gen, ev.u.input2.data, 0);
        if (got < 0) {
            f->ended = true;
            f->last_answer = handed;
            f->ended_at = mono_us();
            trace(f, handed ? "connection ended after its last answer" : "connection ended");
            return 0;
        }
        if (got == 0)
            return 0;
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<uint16_t>(got);
        if (send_event(f->fd, &ev) < 0)
            return -1;
        handed = true;
    }
    return 0;
}

/* Brings the personality's device in line with the model.  0, or -1 on an I/O error. */
int follow_model(front *f, const options *opt)
{
    if (f->fd < 0)
        return vesk_model_present(f->unit, f->personality) ? create_device(f) : 0;
    if (!f->ended && deliver_input(f) < 0)
        return -1;
    bool lingers = f->last_answer && f->held && mono_us() - f->ended_at < opt->linger_us;
    if (f->ended && !lingers)
        destroy_device(f);
    return 0;
}

void touch(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, path, strerror(errno));
        return;
    }
    close(fd);
}

/* Answers a report request the device has no report for. */
int refuse_request(int fd, const struct uhid_event *in)
{
    static struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    if (in->type == UHID_GET_REPORT) {
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = in->u.get_report.id;
        ev.u.get_report_reply.err = EIO;
    } else {
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = in->u.set_report.id;
        ev.u.set_report_reply.err = EIO;
    }
    return send_event(fd, &ev);
}

/* Takes every event the kernel has for the personality's device.  0, or -1 on an I/O error. */
int take_events(front *f, const options *opt, bool *started)
{
    static struct uhid_event ev;
    for (;;) {
        ssize_t n = read(f->fd, &ev, sizeof ev);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        if (n < static_cast<ssize_t>(sizeof ev.type)) {
            fprintf(stderr, "%s: reading %s: %s\n", kProgram, kUhidPath, n < 0 ? strerror(errno) : "short event");
            return -1;
        }
        switch (ev.type) {
        case UHID_START:
            if (!*started && opt->ready_file)
                touch(opt->ready_file);
            *started = true;
            break;
        case UHID_OPEN:
            f->held = true;
            trace(f, "opened by the host");
            break;
        case UHID_CLOSE:
            f->held = false;
            trace(f, "closed by the host");
            break;
        case UHID_OUTPUT:
            /* A refused report is the model's business; a real device would not answer it either. */
            if (!f->ended && ev.u.output.size <= sizeof ev.u.output.data)
                vesk_model_write(f->unit, f->personality, f->gen, ev.u.output.data, ev.u.output.size);
            break;
        case UHID_GET_REPORT:
        case UHID_SET_REPORT:
            if (refuse_request(f->fd, &ev) < 0)
                return -1;
            break;
        default:
            break;
        }
    }
}

/* Refusing an open is the one fault hidraw cannot carry. */
void warn_unsupported(void)
{
    for (int u = 0; u < vesk_model_units(); u++) {
        bool refuses = vesk_model_interfaces(u) > 1;
        for (int p = 0; p < VESK_SIM_PERSONALITIES; p++)
            refuses = refuses || vesk_model_open_refused(u, p, 0);
        if (refuses)
            fprintf(stderr, "%s: unit %d: refusing to open has no effect here: hidraw cannot refuse an open\n",
                    kProgram, u);
    }
}

int install_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: the signal must cut poll() short. */
    if (sigaction(SIGTERM, &sa, nullptr) < 0 || sigaction(SIGINT, &sa, nullptr) < 0)
        return -1;
    return 0;
}

/* Runs until a signal or an I/O error.  EX_OK or EX_IOERR. */
int run(const options *opt)
{
    bool started = false;
    int units = vesk_model_units();
    while (!g_stop) {
        struct pollfd fds[kPollSlots];
        front *who[kPollSlots];
        nfds_t n = 0;
        for (int u = 0; u < units; u++) {
            for (front &f : g_fronts[u]) {
                if (follow_model(&f, opt) < 0)
                    return EX_IOERR;
                if (f.fd < 0)
                    continue;
                fds[n].fd = f.fd;
                fds[n].events = POLLIN;
                fds[n].revents = 0;
                who[n++] = &f;
            }
        }
        if (poll(fds, n, kPollMs) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: poll: %s\n", kProgram, strerror(errno));
            return EX_IOERR;
        }
        for (nfds_t i = 0; i < n; i++)
            if ((fds[i].revents & POLLIN) && take_events(who[i], opt, &started) < 0)
                return EX_IOERR;
    }
    return EX_OK;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return EX_OK;
    }
    options opt;
    if (parse_options(argc, argv, &opt) < 0)
        return EX_USAGE;
    if (access(kUhidPath, R_OK | W_OK) != 0) {
        fprintf(stderr, "%s: cannot use %s: %s\n", kProgram, kUhidPath, strerror(errno));
        return EX_UNAVAILABLE;
    }
    if (install_handlers() < 0) {
        fprintf(stderr, "%s: cannot catch signals: %s\n", kProgram, strerror(errno));
        return EX_OSERR;
    }
    for (int u = 0; u < VESK_SIM_MAX_UNITS; u++) {
        for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
            g_fronts[u][p].unit = u;
            g_fronts[u][p].personality = p;
            g_fronts[u][p].fd = -1;
        }
    }
    const char *log = getenv("VESK_SIM_LOG");
    g_trace = log && *log && strcmp(log, "0") != 0;
    if (vesk_model_claim_env())
        vesk_sim_apply_env();
    warn_unsupported();
    if (vesk_model_wire_delay_us() > 0)
        fprintf(stderr, "%s: VESK_SIM_WIRE_DELAY_US has no effect here: the kernel is the wire\n", kProgram);

    int rc = run(&opt);
    for (auto &unit_fronts : g_fronts)
        for (front &f : unit_fronts)
            destroy_device(&f);
    if (vesk_sim_write_all_flash_out() < 0) {
        fprintf(stderr, "%s: cannot write the flash dump\n", kProgram);
        rc = EX_IOERR;
    }
    return rc;
}
