/* vesk-gadget: the simulated Vesk as USB devices of this kernel, through
 * its USB gadget stack on dummy_hcd.
 *
 * Each unit on the model's bus is one USB gadget with one HID function,
 * bound to a dummy_hcd controller, whose one port is the unit's USB port.
 * Every port the settings name gets a controller of its own, in the order
 * of the units.  Units the settings put at one port share its controller
 * one after the other, as boards swapped in a socket: a unit waits, off
 * the bus, until the one bound there is unbound.  The host side of the same kernel
 * enumerates it as it would hardware: string descriptors, usbhid on the
 * interrupt endpoints, a hidraw node, a node under /dev/bus/usb.  The ids,
 * strings, serial, release and report descriptor are the model's; the
 * reports cross through /dev/hidgN.  A reboot unbinds the gadget, changes
 * its personality and binds it again, so the host sees a disconnect and a
 * new enumeration, with a new hidraw node; a power cut or unplug unbinds
 * it and leaves it so.  Everything else is the shared kernel front
 * (../vesk_kernel_front.h).
 *
 * Whether the host holds the device open cannot be seen from the device
 * side of USB, so a rebooting device lingers for the whole --linger-ms
 * after its last answer.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "vesk_kernel_front.h"
#include "vesk_sim.h"

namespace {

const char kProgram[] = "vesk-gadget";
const char kGadgets[] = "/sys/kernel/config/usb_gadget";
const char kControllers[] = "/sys/class/udc";
const char kControllerPrefix[] = "dummy_udc.";
const char kUsbhid[] = "/sys/bus/usb/drivers/usbhid";
const char kGadgetName[] = "vesk-gadget.%d"; /* one per unit */
const char kFunction[] = "functions/hid.usb0";
const char kConfig[] = "configs/c.1";
const char kLink[] = "configs/c.1/hid.usb0";
const char kStrings[] = "strings/0x409"; /* US English */
const char kConfigStrings[] = "configs/c.1/strings/0x409";
const char kUsb2[] = "0x0200";
/* 65-byte reports (id and 64 bytes) cannot cross at full speed: high speed's
 * interrupt packets can. */
const char kSpeed[] = "high-speed";
/* Room for a report with its id and one byte more: a packet that fills the
 * endpoint would be followed by a zero-length one, which libusb hands up. */
const int kReportLength = VESK_REPORT_SIZE + 1;
const size_t kStringMax = 126; /* longest string descriptor text the gadget takes */
const int kNone = -1;

/* One unit's gadget, and the port it hangs on. */
struct gadget {
    char dir[PATH_MAX];
    int hidg;        /* /dev/hidgN, open from the first bind to the end of the run */
    int controller;  /* dummy_udc.N it binds to */
    int bound;       /* the personality the host sees, or kNone */
    bool was_bound;  /* a bind from now on is a re-enumeration */
    bool move;       /* --move: its next re-enumeration is on another controller */
    bool configured; /* the host configured it since the bind */
};

gadget g_gadgets[VESK_SIM_MAX_UNITS];
bool g_move[VESK_SIM_MAX_UNITS];
int g_units = 0;
int g_controllers[VESK_SIM_MAX_UNITS]; /* dummy_udc numbers, ascending */
int g_controller_count = 0;

/* The message for a failed call on `path`, with errno's text. */
void fail(const char *what, const char *path)
{
    fprintf(stderr, "%s: %s %s: %s\n", kProgram, what, path, strerror(errno));
}

/* dir/name, or false when it does not fit. */
bool join(char *out, size_t cap, const char *dir, const char *name)
{
    int n = snprintf(out, cap, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

/* Writes data[0..len) to the attribute dir/name in one write.  0, or -1 after a message. */
int write_attr(const char *dir, const char *name, const void *data, size_t len)
{
    char path[PATH_MAX];
    if (!join(path, sizeof path, dir, name)) {
        fprintf(stderr, "%s: path too long: %s/%s\n", kProgram, dir, name);
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", path);
        return -1;
    }
    ssize_t n = write(fd, data, len);
    int saved = errno;
    close(fd);
    errno = saved;
    if (n != static_cast<ssize_t>(len)) {
        fail("cannot write", path);
        return -1;
    }
    return 0;
}

int write_text(const char *dir, const char *name, const char *text)
{
    return write_attr(dir, name, text, strnlen(text, kStringMax));
}

int write_hex(const char *dir, const char *name, uint16_t value)
{
    char text[8];
    snprintf(text, sizeof text, "0x%04x", value);
    return write_text(dir, name, text);
}

/* Reads the attribute `path` into text[0..cap), without its newline.  0 or -1. */
int read_attr(const char *path, char *text, size_t cap)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, cap - 1);
    close(fd);
    if (n < 0)
        return -1;
    text[n] = 0;
    text[strcspn(text, "\n")] = 0;
    return 0;
}

/* mkdir dir/name.  0, or -1 after a message. */
int make_dir(const char *dir, const char *name)
{
    char path[PATH_MAX];
    if (!join(path, sizeof path, dir, name) || (mkdir(path, 0755) < 0 && errno != EEXIST)) {
        fail("cannot make", path);
        return -1;
    }
    return 0;
}

/* Unbinds the gadget.  0 or -1, without a message. */
int unbind(const char *dir)
{
    char path[PATH_MAX];
    int fd = join(path, sizeof path, dir, "UDC") ? open(path, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, "\n", 1);
    close(fd);
    return n == 1 ? 0 : -1;
}

/* Takes away what a gadget folder holds, then the folder; what is not there is fine. */
void remove_gadget(const char *dir)
{
    char path[PATH_MAX];
    if (access(dir, F_OK) != 0)
        return;
    unbind(dir);
    if (join(path, sizeof path, dir, kLink))
        unlink(path);
    const char *const folders[] = { kConfigStrings, kConfig, kFunction, kStrings };
    for (const char *name : folders)
        if (join(path, sizeof path, dir, name))
            rmdir(path);
    rmdir(dir);
}

/* The dummy_hcd controllers, ascending.  Their number. */
int find_controllers(void)
{
    DIR *d = opendir(kControllers);
    if (!d)
        return 0;
    int n = 0;
    for (struct dirent *e = readdir(d); e; e = readdir(d)) {
        if (strncmp(e->d_name, kControllerPrefix, sizeof kControllerPrefix - 1) != 0)
            continue;
        char *end = nullptr;
        long number = strtol(e->d_name + sizeof kControllerPrefix - 1, &end, 10);
        if (*end != 0 || number < 0 || number > INT_MAX || n == VESK_SIM_MAX_UNITS)
            continue;
        int i = n++;
        for (; i > 0 && g_controllers[i - 1] > number; i--)
            g_controllers[i] = g_controllers[i - 1];
        g_controllers[i] = static_cast<int>(number);
    }
    closedir(d);
    return n;
}

/* Opens the function's /dev/hidgN, named by the minor number in its "dev".  0, or -1 after a message. */
int open_hidg(gadget *g)
{
    char function[PATH_MAX];
    char path[PATH_MAX];
    char dev[32];
    unsigned major_no = 0;
    unsigned minor_no = 0;
    if (!join(function, sizeof function, g->dir, kFunction) || !join(path, sizeof path, function, "dev") ||
        read_attr(path, dev, sizeof dev) < 0 || sscanf(dev, "%u:%u", &major_no, &minor_no) != 2) {
        fprintf(stderr, "%s: cannot read the HID function's device number in %s\n", kProgram, g->dir);
        return -1;
    }
    snprintf(path, sizeof path, "/dev/hidg%u", minor_no);
    g->hidg = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (g->hidg < 0 || fstat(g->hidg, &st) < 0) {
        fail("cannot open", path);
        return -1;
    }
    if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(major_no, minor_no)) {
        fprintf(stderr, "%s: %s is not the device %s\n", kProgram, path, dev);
        return -1;
    }
    return 0;
}

/* One gadget with one HID function in one configuration, not bound yet.  0, or -1 after a message. */
int make_gadget(gadget *g, int unit)
{
    char name[32];
    snprintf(name, sizeof name, kGadgetName, unit);
    if (!join(g->dir, sizeof g->dir, kGadgets, name)) {
        fprintf(stderr, "%s: path too long: %s/%s\n", kProgram, kGadgets, name);
        return -1;
    }
    /* A run that was killed leaves its gadget behind. */
    remove_gadget(g->dir);
    if (mkdir(g->dir, 0755) < 0) {
        fail("cannot make", g->dir);
        return -1;
    }
    char function[PATH_MAX];
    char link[PATH_MAX];
    size_t len = 0;
    const uint8_t *descriptor = vesk_model_report_descriptor(&len);
    char report_length[8];
    snprintf(report_length, sizeof report_length, "%d", kReportLength);
    if (write_hex(g->dir, "idVendor", VESK_SIM_VID) < 0 || write_text(g->dir, "bcdUSB", kUsb2) < 0 ||
        write_text(g->dir, "max_speed", kSpeed) < 0 || make_dir(g->dir, kStrings) < 0)
        return -1;
    if (make_dir(g->dir, kFunction) < 0) {
        fprintf(stderr, "%s: the HID gadget function is missing: load usb_f_hid\n", kProgram);
        return -1;
    }
    if (!join(function, sizeof function, g->dir, kFunction) || write_text(function, "protocol", "0") < 0 ||
        write_text(function, "subclass", "0") < 0 || write_text(function, "report_length", report_length) < 0 ||
        write_attr(function, "report_desc", descriptor, len) < 0)
        return -1;
    if (make_dir(g->dir, kConfig) < 0 || !join(link, sizeof link, g->dir, kLink) || symlink(function, link) < 0) {
        fail("cannot link the HID function into", g->dir);
        return -1;
    }
    return 0;
}

/* What the model says the personality is, into the gadget's descriptors. */
int describe(gadget *g, int unit, int personality)
{
    vesk_identity id;
    char strings[PATH_MAX];
    vesk_model_identity(unit, personality, &id);
    if (!join(strings, sizeof strings, g->dir, kStrings) || write_hex(g->dir, "idProduct", id.product_id) < 0 ||
        write_hex(g->dir, "bcdDevice", id.release) < 0 || write_text(strings, "manufacturer", id.manufacturer) < 0 ||
        write_text(strings, "product", id.product) < 0 ||
        write_text(strings, "serialnumber", id.has_serial ? id.serial : "") < 0)
        return -1;
    return 0;
}

/* The first unit that the settings put at the same port as `unit`: `unit` itself when none before it. */
int port_owner(int unit)
{
    vesk_identity mine;
    vesk_identity other;
    vesk_model_identity(unit, VESK_SIM_APP, &mine);
    for (int u = 0; *mine.location && u < unit; u++) {
        vesk_model_identity(u, VESK_SIM_APP, &other);
        if (strcmp(mine.location, other.location) == 0)
            return u;
    }
    return unit;
}

int count_ports(int units)
{
    int ports = 0;
    for (int u = 0; u < units; u++)
        ports += port_owner(u) == u;
    return ports;
}

/* Whether a unit other than `unit` is bound to `controller`: the port holds another board. */
bool port_taken(int unit, int controller)
{
    for (int u = 0; u < g_units; u++)
        if (u != unit && g_gadgets[u].controller == controller && g_gadgets[u].bound != kNone)
            return true;
    return false;
}

/* The first controller no unit hangs on, or kNone. */
int free_controller(void)
{
    for (int c = 0; c < g_controller_count; c++) {
        bool used = false;
        for (int u = 0; u < g_units; u++)
            used = used || g_gadgets[u].controller == g_controllers[c];
        if (!used)
            return g_controllers[c];
    }
    return kNone;
}

int controller_state_configured(int controller)
{
    char path[PATH_MAX];
    char state[32];
    snprintf(path, sizeof path, "%s/%s%d/state", kControllers, kControllerPrefix, controller);
    return read_attr(path, state, sizeof state) == 0 && strcmp(state, "configured") == 0;
}

/* --- the backend --- */

int gadget_option(const char *arg, const char *value)
{
    if (strcmp(arg, "--move") != 0 || !value)
        return 0;
    char *end = nullptr;
    long unit = strtol(value, &end, 10);
    if (end == value || *end != 0 || unit < 0 || unit >= VESK_SIM_MAX_UNITS) {
        fprintf(stderr, "%s: --move: cannot use \"%s\"\n", kProgram, value);
        return -1;
    }
    g_move[unit] = true;
    return 2;
}

/* What is missing, said once, for the kernel to carry the units. */
int check_kernel(int units)
{
    if (access(kGadgets, F_OK) != 0) {
        fprintf(stderr,
                "%s: no USB gadget configfs at %s: load configfs and libcomposite, and mount configfs at "
                "/sys/kernel/config\n",
                kProgram, kGadgets);
        return -1;
    }
    if (access(kGadgets, W_OK) != 0) {
        fail("cannot write to", kGadgets);
        fprintf(stderr, "%s: making USB gadgets needs root\n", kProgram);
        return -1;
    }
    g_controller_count = find_controllers();
    int ports = count_ports(units);
    if (g_controller_count < ports) {
        fprintf(stderr,
                "%s: each port needs a dummy_hcd controller of its own: %d port%s, %d controller%s in %s "
                "(load dummy_hcd num=%d)\n",
                kProgram, ports, ports == 1 ? "" : "s", g_controller_count, g_controller_count == 1 ? "" : "s",
                kControllers, ports);
        return -1;
    }
    if (access(kUsbhid, F_OK) != 0) {
        fprintf(stderr, "%s: the host side has no usbhid driver (%s): load usbhid\n", kProgram, kUsbhid);
        return -1;
    }
    for (int u = units; u < VESK_SIM_MAX_UNITS; u++) {
        if (g_move[u]) {
            fprintf(stderr, "%s: --move %d: there is no unit %d\n", kProgram, u, u);
            return -1;
        }
    }
    return 0;
}

void gadget_close(void)
{
    for (int u = 0; u < g_units; u++) {
        gadget *g = &g_gadgets[u];
        if (g->hidg >= 0)
            close(g->hidg);
        g->hidg = -1;
        remove_gadget(g->dir);
    }
}

int gadget_open(int units)
{
    if (check_kernel(units) < 0)
        return -1;
    g_units = units;
    int ports = 0;
    for (int u = 0; u < units; u++) {
        gadget *g = &g_gadgets[u];
        int owner = port_owner(u);
        g->hidg = -1;
        g->controller = owner == u ? g_controllers[ports++] : g_gadgets[owner].controller;
        g->bound = kNone;
        g->move = g_move[u];
        if (make_gadget(g, u) < 0) {
            g_units = u + 1;
            gadget_close();
            return -1;
        }
        if (vesk_model_present(u, VESK_SIM_APP) && vesk_model_present(u, VESK_SIM_BOOTLOADER))
            fprintf(stderr,
                    "%s: unit %d: both personalities cannot share one USB port: the one that comes first stays "
                    "until it leaves\n",
                    kProgram, u);
    }
    return 0;
}

/* Drops what the host wrote to the personality that left. */
void drain(int fd)
{
    uint8_t buf[kReportLength];
    while (read(fd, buf, sizeof buf) > 0) { }
}

int gadget_create(kfront *f)
{
    gadget *g = &g_gadgets[f->unit];
    if (g->bound != kNone)
        return 0;
    if (g->was_bound && g->move) {
        int to = free_controller();
        if (to != kNone) {
            if (kfront_tracing())
                fprintf(stderr, "%s: unit %d moves from %s%d to %s%d\n", kProgram, f->unit, kControllerPrefix,
                        g->controller, kControllerPrefix, to);
            g->controller = to;
        }
        g->move = false;
    }
    /* Another board is in the socket: this one goes in once that one is out. */
    if (port_taken(f->unit, g->controller))
        return 0;
    char controller[32];
    snprintf(controller, sizeof controller, "%s%d", kControllerPrefix, g->controller);
    if (g->hidg >= 0)
        drain(g->hidg);
    if (describe(g, f->unit, f->personality) < 0 || write_text(g->dir, "UDC", controller) < 0)
        return -1;
    /* The node comes with the first bind; the open keeps working across unbinds. */
    if (g->hidg < 0 && open_hidg(g) < 0)
        return -1;
    g->bound = f->personality;
    g->was_bound = true;
    g->configured = false;
    f->fd = g->hidg;
    /* The device side cannot see the host open or close it: it is taken as held. */
    f->held = true;
    if (kfront_tracing()) {
        char what[64];
        snprintf(what, sizeof what, "bound to %s", controller);
        kfront_trace(f, what);
    }
    return 1;
}

void gadget_destroy(kfront *f)
{
    gadget *g = &g_gadgets[f->unit];
    if (unbind(g->dir) < 0)
        fail("cannot unbind", g->dir);
    g->bound = kNone;
}

int gadget_send(kfront *f, const uint8_t *report, int len)
{
    ssize_t n = write(f->fd, report, static_cast<size_t>(len));
    if (n == len)
        return 1;
    /* The host has not yet taken the last report, or not yet configured the device. */
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ESHUTDOWN)) {
        f->blocked = errno == EAGAIN;
        return 0;
    }
    fprintf(stderr, "%s: writing to unit %d's HID gadget: %s\n", kProgram, f->unit,
            n < 0 ? strerror(errno) : "short write");
    return -1;
}

int gadget_events(kfront *f, short revents)
{
    if (!(revents & POLLIN))
        return 0;
    uint8_t buf[kReportLength];
    for (;;) {
        ssize_t n = read(f->fd, buf, sizeof buf);
        if (n > 0) {
            kfront_output(f, buf, static_cast<size_t>(n));
            continue;
        }
        /* Nothing more, or the endpoint went with an unbind: the model hears of it its own way. */
        return 0;
    }
}

void gadget_tick(void)
{
    for (int u = 0; u < g_units; u++) {
        gadget *g = &g_gadgets[u];
        if (g->bound == kNone || g->configured || !controller_state_configured(g->controller))
            continue;
        g->configured = true;
        kfront_started();
    }
}

const kfront_backend kGadget = {
    kProgram,
    "as USB devices on dummy_hcd, one controller per port",
    "  --move UNIT        at its next reboot, UNIT comes back on a free controller (another port)\n",
    gadget_option,
    gadget_open,
    gadget_create,
    gadget_destroy,
    gadget_send,
    gadget_events,
    gadget_tick,
    gadget_close,
};

} // namespace

int main(int argc, char **argv)
{
    return kfront_main(argc, argv, &kGadget);
}
