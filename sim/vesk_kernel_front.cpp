/* The part of a kernel front that knows the model: see vesk_kernel_front.h.
 *
 * A device whose connection ended right after its last answer (a reboot)
 * stays on the bus until the host lets go of it, or for --linger-ms at
 * most: once the device is gone, hidapi's read sees the hang-up before
 * the report still queued in hidraw, so leaving at once would swallow the
 * answer to "upgrade reset" that a real device gets out before it drops
 * off the bus.  A unit pulled out once the host has read its answer
 * stays the same way, since the host is to read that answer first.  A
 * report from the host says it has: such a device then leaves at once.  Any
 * other end (a drop, a power cut, a reboot that was not answered) takes
 * the device away at once.
 *
 * SIGUSR2 plugs every unit that is off the bus (after a drop or a power
 * cut, or between two personalities) back in; it starts what its image
 * allows.
 */
#include "vesk_kernel_front.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include "vesk_sim.h"

namespace {

const int kPollMs = 5;              /* longest wait before the model is looked at again */
const long kDefaultLingerMs = 1000; /* longest stay of a device whose connection ended */
const long kLingerMaxMs = 60000;
const uint64_t kUsecPerMsec = 1000;
const uint64_t kUsecPerSec = 1000000;
const uint64_t kNsecPerUsec = 1000;
const int kBurstReports = 64; /* most reports handed over per look, so a chatty unit cannot hold the loop */
const int kPollSlots = VESK_SIM_MAX_UNITS * VESK_SIM_PERSONALITIES;

struct options {
    const char *ready_file;
    uint64_t linger_us;
};

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_plug_in = 0;
kfront g_fronts[VESK_SIM_MAX_UNITS][VESK_SIM_PERSONALITIES];
const kfront_backend *g_backend = nullptr;
options g_opt;
bool g_trace = false; /* VESK_SIM_LOG: say when devices come and go, beside the model's request lines */
bool g_started = false;

void on_stop(int)
{
    g_stop = 1;
}

void on_plug_in(int)
{
    g_plug_in = 1;
}

uint64_t mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kUsecPerSec + static_cast<uint64_t>(ts.tv_nsec) / kNsecPerUsec;
}

void usage(FILE *to)
{
    const char *p = g_backend->program;
    fprintf(to,
            "Usage: %s [--ready-file PATH] [--linger-ms N]%s\n"
            "Presents the simulated Vesk units %s, until SIGTERM or SIGINT.\n"
            "The units are set up with the VESK_SIM_* environment (see sim/README.md).\n"
            "SIGUSR2 plugs every unit that is off the bus back in.\n"
            "\n"
            "  --ready-file PATH  create PATH once the kernel has started the first device\n"
            "  --linger-ms N      longest time a rebooting device stays for the host to read\n"
            "                     its last answer (default %ld)\n"
            "%s"
            "  --help             show this help and exit\n"
            "\n"
            "Exit status: 0 stopped by a signal, 64 usage error, 69 the kernel cannot carry it, 74 I/O error.\n",
            p, *g_backend->options ? " [OPTION...]" : "", g_backend->bus, kDefaultLingerMs, g_backend->options);
}

/* 0, or -1 after a message. */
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
            continue;
        }
        if (strcmp(arg, "--linger-ms") == 0 && value) {
            char *end = nullptr;
            errno = 0;
            long ms = strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || ms < 0 || ms > kLingerMaxMs) {
                fprintf(stderr, "%s: --linger-ms: cannot use \"%s\"\n", g_backend->program, value);
                return -1;
            }
            opt->linger_us = static_cast<uint64_t>(ms) * kUsecPerMsec;
            i++;
            continue;
        }
        int took = g_backend->option ? g_backend->option(arg, value) : 0;
        if (took < 0)
            return -1;
        if (took == 0) {
            usage(stderr);
            return -1;
        }
        i += took - 1;
    }
    return 0;
}

void touch(const char *path)
{
    /* A link in its place is never followed to truncate another file. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create %s: %s\n", g_backend->program, path, strerror(errno));
        return;
    }
    close(fd);
}

/* Puts the personality on the bus when the backend can.  0, or -1 on an I/O error. */
int bring_up(kfront *f)
{
    f->held = false;
    int made = g_backend->create(f);
    if (made <= 0)
        return made;
    f->up = true;
    f->gen = vesk_model_generation(f->unit, f->personality);
    f->ended = false;
    f->handing = false;
    f->last_answer = false;
    f->whole = false;
    f->pending_len = 0;
    kfront_trace(f, "device created");
    return 0;
}

void take_down(kfront *f)
{
    if (!f->up)
        return;
    g_backend->destroy(f);
    f->up = false;
    f->fd = -1;
    f->pending_len = 0;
    kfront_trace(f, f->held ? "device destroyed while the host still holds it" : "device destroyed");
}

void end_connection(kfront *f)
{
    f->ended = true;
    /* A unit that lost power gets nothing more out, but what crossed
     * before, a whole answer, is the host's to read. */
    f->last_answer = f->handing && (vesk_sim_unit_powered(f->unit) || f->whole);
    f->ended_at = mono_us();
    kfront_trace(f, f->last_answer ? "connection ended after its last answer" : "connection ended");
}

/* Hands the kernel every report the model has waiting, as far as it takes them.  0, or -1 on an I/O error. */
int deliver_input(kfront *f)
{
    for (int i = 0; i < kBurstReports; i++) {
        if (f->pending_len == 0) {
            int got = vesk_model_read(f->unit, f->personality, f->gen, f->pending, 0);
            if (got < 0) {
                end_connection(f);
                return 0;
            }
            if (got == 0) {
                f->handing = false;
                return 0;
            }
            f->pending_len = got;
        }
        f->blocked = false;
        int taken = g_backend->send(f, f->pending, f->pending_len);
        if (taken <= 0)
            return taken;
        f->whole = f->pending_len > 1 && (f->pending[1] & VESK_HDR_CONTINUE) == 0;
        f->pending_len = 0;
        f->handing = true;
    }
    return 0;
}

/* Brings the personality's device in line with the model.  0, or -1 on an I/O error. */
int follow_model(kfront *f)
{
    if (!f->up)
        return vesk_model_present(f->unit, f->personality) ? bring_up(f) : 0;
    if (!f->ended && deliver_input(f) < 0)
        return -1;
    bool lingers = f->last_answer && f->held && mono_us() - f->ended_at < g_opt.linger_us;
    if (f->ended && !lingers)
        take_down(f);
    return 0;
}

/* SIGUSR2, acted on between looks. */
void follow_plug_in(int units)
{
    if (!g_plug_in)
        return;
    g_plug_in = 0;
    for (int u = 0; u < units; u++)
        if (!vesk_model_present(u, VESK_SIM_APP) && !vesk_model_present(u, VESK_SIM_BOOTLOADER))
            vesk_sim_unit_plug_in(u);
}

/* What the model asks for that no kernel front can show. */
void warn_unsupported(int units)
{
    const char *p = g_backend->program;
    for (int u = 0; u < units; u++) {
        bool refuses = vesk_model_interfaces(u) > 1;
        for (int s = 0; s < VESK_SIM_PERSONALITIES; s++)
            refuses = refuses || vesk_model_open_refused(u, s, 0);
        if (refuses)
            fprintf(stderr, "%s: unit %d: refusing to open has no effect here: hidraw cannot refuse an open\n", p, u);
    }
    if (vesk_model_wire_delay_us() > 0)
        fprintf(stderr, "%s: VESK_SIM_WIRE_DELAY_US has no effect here: the kernel is the wire\n", p);
}

int install_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: a signal must cut poll() short. */
    sa.sa_handler = on_stop;
    if (sigaction(SIGTERM, &sa, nullptr) < 0 || sigaction(SIGINT, &sa, nullptr) < 0)
        return -1;
    sa.sa_handler = on_plug_in;
    return sigaction(SIGUSR2, &sa, nullptr);
}

/* Runs until a signal or an I/O error.  EX_OK or EX_IOERR. */
int run(int units)
{
    while (!g_stop) {
        follow_plug_in(units);
        if (g_backend->tick)
            g_backend->tick();
        struct pollfd fds[kPollSlots];
        kfront *who[kPollSlots];
        nfds_t n = 0;
        for (int u = 0; u < units; u++) {
            for (kfront &f : g_fronts[u]) {
                if (follow_model(&f) < 0)
                    return EX_IOERR;
                if (!f.up || f.fd < 0)
                    continue;
                fds[n].fd = f.fd;
                fds[n].events = static_cast<short>(POLLIN | (f.pending_len && f.blocked ? POLLOUT : 0));
                fds[n].revents = 0;
                who[n++] = &f;
            }
        }
        if (poll(fds, n, kPollMs) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: poll: %s\n", g_backend->program, strerror(errno));
            return EX_IOERR;
        }
        for (nfds_t i = 0; i < n; i++)
            if (fds[i].revents && who[i]->up && g_backend->events(who[i], fds[i].revents) < 0)
                return EX_IOERR;
    }
    return EX_OK;
}

} // namespace

void kfront_started(void)
{
    if (!g_started && g_opt.ready_file)
        touch(g_opt.ready_file);
    g_started = true;
}

void kfront_host_holds(kfront *f, bool held)
{
    f->held = held;
    kfront_trace(f, held ? "opened by the host" : "closed by the host");
}

void kfront_output(kfront *f, const uint8_t *report, size_t len)
{
    /* A refused report is the model's business; a real device would not answer it either. */
    if (!f->ended)
        vesk_model_write(f->unit, f->personality, f->gen, report, len);
    /* The host asks more of a device that ended: it has read the last answer, and finds the device gone. */
    else
        f->last_answer = false;
}

bool kfront_tracing(void)
{
    return g_trace;
}

void kfront_trace(const kfront *f, const char *what)
{
    if (g_trace)
        fprintf(stderr, "%s: unit %d %s %s\n", g_backend->program, f->unit, vesk_model_personality_name(f->personality),
                what);
}

int kfront_main(int argc, char **argv, const kfront_backend *backend)
{
    g_backend = backend;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return EX_OK;
    }
    if (parse_options(argc, argv, &g_opt) < 0)
        return EX_USAGE;
    const char *log = getenv("VESK_SIM_LOG");
    g_trace = log && *log && strcmp(log, "0") != 0;
    if (vesk_model_claim_env())
        vesk_sim_apply_env();
    int units = vesk_model_units();
    if (backend->open(units) < 0)
        return EX_UNAVAILABLE;
    if (install_handlers() < 0) {
        fprintf(stderr, "%s: cannot catch signals: %s\n", backend->program, strerror(errno));
        if (backend->close)
            backend->close();
        return EX_OSERR;
    }
    for (int u = 0; u < VESK_SIM_MAX_UNITS; u++) {
        for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
            g_fronts[u][p] = kfront {};
            g_fronts[u][p].unit = u;
            g_fronts[u][p].personality = p;
            g_fronts[u][p].fd = -1;
        }
    }
    warn_unsupported(units);

    int rc = run(units);
    for (auto &unit_fronts : g_fronts)
        for (kfront &f : unit_fronts)
            take_down(&f);
    if (backend->close)
        backend->close();
    if (vesk_sim_write_all_flash_out() < 0) {
        fprintf(stderr, "%s: cannot write the flash dump\n", backend->program);
        rc = EX_IOERR;
    }
    return rc;
}
