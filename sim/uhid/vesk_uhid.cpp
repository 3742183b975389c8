/* vesk-uhid: the simulated Vesk as HID devices of this kernel, through
 * /dev/uhid.
 *
 * Each personality of each unit on the model's bus is one uhid device,
 * created when the model lists it and destroyed when the model ends its
 * connection, as a real device re-enumerates; ids, names, serials and the
 * report descriptor come from the model.  The kernel tells this front when
 * the host opens and closes a device, so a rebooting device lingers only
 * until the host lets go of it.  Everything else is the shared kernel
 * front (../vesk_kernel_front.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vesk_kernel_front.h"

namespace {

const char kProgram[] = "vesk-uhid";
const char kUhidPath[] = "/dev/uhid";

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
void describe(const kfront *f, struct uhid_create2_req *c)
{
    vesk_identity id;
    vesk_model_identity(f->unit, f->personality, &id);
    copy_text(c->name, sizeof c->name, id.product);
    snprintf(reinterpret_cast<char *>(c->phys), sizeof c->phys, "%s/%d/%s", kProgram, f->unit,
             vesk_model_personality_name(f->personality));
    copy_text(c->uniq, sizeof c->uniq, id.has_serial ? id.serial : "");
    size_t len = 0;
    const uint8_t *descriptor = vesk_model_report_descriptor(&len);
    memcpy(c->rd_data, descriptor, len);
    c->rd_size = static_cast<uint16_t>(len);
    c->bus = BUS_USB;
    c->vendor = id.vendor_id;
    c->product = id.product_id;
    c->version = id.release;
}

int uhid_open(int)
{
    if (access(kUhidPath, R_OK | W_OK) == 0)
        return 0;
    fprintf(stderr, "%s: cannot use %s: %s\n", kProgram, kUhidPath, strerror(errno));
    return -1;
}

/* Each device is its own open of /dev/uhid. */
int uhid_create(kfront *f)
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
    return 1;
}

void uhid_destroy(kfront *f)
{
    static struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    send_event(f->fd, &ev);
    close(f->fd);
}

int uhid_send(kfront *f, const uint8_t *report, int len)
{
    static struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_INPUT2;
    memcpy(ev.u.input2.data, report, static_cast<size_t>(len));
    ev.u.input2.size = static_cast<uint16_t>(len);
    return send_event(f->fd, &ev) < 0 ? -1 : 1;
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

/* Takes every event the kernel has for the device.  0, or -1 on an I/O error. */
int uhid_events(kfront *f, short)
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
            kfront_started();
            break;
        case UHID_OPEN:
            kfront_host_holds(f, true);
            break;
        case UHID_CLOSE:
            kfront_host_holds(f, false);
            break;
        case UHID_OUTPUT:
            if (ev.u.output.size <= sizeof ev.u.output.data)
                kfront_output(f, ev.u.output.data, ev.u.output.size);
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

const kfront_backend kUhid = {
    kProgram,     "as HID devices through /dev/uhid",
    "",           nullptr,
    uhid_open,    uhid_create,
    uhid_destroy, uhid_send,
    uhid_events,  nullptr,
    nullptr,
};

} // namespace

int main(int argc, char **argv)
{
    return kfront_main(argc, argv, &kUhid);
}
