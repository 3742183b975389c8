/* What every front that puts the model's units on this kernel's own buses
 * shares: vesk-uhid (HID devices through /dev/uhid) and vesk-gadget (USB
 * gadgets on dummy_hcd).  A backend says how a personality comes onto its
 * bus, leaves it, and carries reports; this piece follows the model and
 * owns everything else: the record of each personality, the rule for
 * lingering, the ready file, the signals and the flash dump at exit.
 *
 * The loop looks at the model every few milliseconds: a personality the
 * model lists is put on the bus, its input reports are handed to the
 * kernel, and one whose connection the model ended leaves, at once or,
 * right after its last answer, once the host lets go of it (at most
 * --linger-ms).  The model is only ever called from the loop's thread.
 */
#ifndef VESK_KERNEL_FRONT_H
#define VESK_KERNEL_FRONT_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_model.h"

/* One personality of one unit as the kernel is shown it. */
struct kfront {
    int unit;
    int personality;
    bool up;           /* the kernel has a device for it */
    int fd;            /* the backend's, polled while up; -1 for none */
    uint32_t gen;      /* the model's connection the device carries */
    bool ended;        /* the model ended the connection; the device is leaving */
    bool handing;      /* reports were handed since the model last had none */
    bool last_answer;  /* it ended right after handing its last answer, which the host may still be reading */
    bool whole;        /* the last report handed ended a message */
    bool held;         /* the host has it open, as far as the backend can tell */
    uint64_t ended_at; /* monotonic microseconds */
    uint8_t pending[VESK_REPORT_SIZE]; /* an input report the kernel could not take yet */
    int pending_len;                   /* 0: none */
    bool blocked;                      /* the backend polls f->fd for the moment the kernel takes it */
};

/* A kernel front: how a personality comes onto its bus and how reports cross. */
struct kfront_backend {
    const char *program; /* in every message */
    const char *bus;     /* what it presents the units through, for the usage text */
    const char *options; /* usage lines of its own options, or "" */
    /* Its own option argv[i], value argv[i + 1] (NULL when none): the words it took (1 or 2),
     * 0 when it is not one of its own, -1 after a message. */
    int (*option)(const char *arg, const char *value);
    /* Makes ready to present `units` units.  0, or -1 after saying on standard error what is missing. */
    int (*open)(int units);
    /* Puts f's personality on the bus and sets f->fd.  1 done, 0 not now (asked again at the next
     * look), -1 on an I/O error. */
    int (*create)(kfront *f);
    /* Takes f's device off the bus. */
    void (*destroy)(kfront *f);
    /* Hands one input report to the kernel.  1 taken, 0 the kernel cannot take it yet (with f->blocked
     * set when f->fd becomes writable once it can; else it is offered again at the next look), -1 on an
     * I/O error. */
    int (*send)(kfront *f, const uint8_t *report, int len);
    /* Takes the kernel's events for f (poll's revents on f->fd).  0, or -1 on an I/O error. */
    int (*events)(kfront *f, short revents);
    /* Called at every look; may be NULL. */
    void (*tick)(void);
    /* Undoes open, once every device is gone; may be NULL. */
    void (*close)(void);
};

/* --- for the backends: what their kernel told them --- */

/* A first device is up: the ready file is made (once). */
void kfront_started(void);
/* The host opened (true) or closed (false) f's device. */
void kfront_host_holds(kfront *f, bool held);
/* A report from the host for f's device. */
void kfront_output(kfront *f, const uint8_t *report, size_t len);
/* One "PROGRAM: unit N PERSONALITY WHAT" line on standard error when VESK_SIM_LOG is on. */
void kfront_trace(const kfront *f, const char *what);
/* 1 when VESK_SIM_LOG is on. */
bool kfront_tracing(void);

/* The whole program: options, the VESK_SIM_* settings, the loop until
 * SIGTERM or SIGINT, the flash dumps.  Its exit status. */
int kfront_main(int argc, char **argv, const kfront_backend *backend);

#endif
