// vesk-flash: flashes a firmware image into a Vesk from the command line,
// lists the attached Vesks, and flashes several at once.
//
// Exit codes follow <sysexits.h> (port.h has them where it is missing).
// The device side's console lines go to standard output in a plain run
// with one unit; with --json, --list, --all or -q they are turned away, so
// that standard output holds only what this program writes itself.
#include <getopt.h>
#include <hidapi/hidapi.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "hid_cmd.h"
#include "log.h"
#include "port.h"
#include "program_lock.h"
#include "report.h"
#include "unit.h"
#include "upgrade.h"
#include "utf8.h"

namespace {

const char *const PROGRAM = "vesk-flash";
const char *const VERSION = VESK_VERSION;
const int EXIT_INTERRUPTED = 128 + SIGINT;
const int UNITS_MAX = 64;
const uint32_t WAIT_PAUSE_MS = 100;
const long WAIT_FOREVER = -1;
const int32_t LOG_DEFAULT = LOG_NONE; // the reason is given at the end instead
const int32_t LOG_VERBOSE_ONCE = 2;   // "[E]" lines
const int32_t LOG_VERBOSE_TWICE = LOG_VERBOSE;

enum { OPT_PATH = 256, OPT_JSON };

struct options {
    bool list = false;
    bool all = false;
    bool json = false;
    bool quiet = false;
    int verbose = 0;
    const char *serial = nullptr;
    const char *path = nullptr;
    bool wait = false;
    long wait_seconds = WAIT_FOREVER;
    const char *file = nullptr;
};

volatile sig_atomic_t interrupted;

void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s [OPTION]... FILE\n"
            "       %s --list\n"
            "Flash the firmware image FILE into an attached Vesk, in either of its modes.\n"
            "\n"
            "  -l, --list            list the attached Vesks (mode, serial, path, version) and exit\n"
            "  -s, --serial=SERIAL   flash the Vesk with this serial number\n"
            "      --path=PATH       flash the Vesk at this HID path\n"
            "  -a, --all             flash every attached Vesk, side by side\n"
            "  -w, --wait[=SECONDS]  wait for the Vesk to appear first (without SECONDS: until\n"
            "                        it does; Ctrl-C ends the wait)\n"
            "  -v, --verbose         show the device log's error lines; twice: all of it\n"
            "  -q, --quiet           show nothing but errors\n"
            "      --json            one JSON object per line on standard output (see the manual)\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "With several Vesks attached, say which with --serial, --path or --all.\n"
            "\n"
            "Exit status:\n"
            "  0    every Vesk asked for runs the new firmware (--list: listed)\n"
            "  64   usage error, or several Vesks attached and none chosen\n"
            "  66   the image file cannot be read\n"
            "  69   no Vesk (or none with that serial or path) found, or it could not be opened\n"
            "  74   an upgrade failed\n"
            "  75   another program is using the Vesk; try again once it is done\n"
            "  130  the wait was interrupted\n",
            PROGRAM, PROGRAM);
}

int usage_error(const char *what)
{
    fprintf(stderr, "%s: %s\n", PROGRAM, what);
    fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    return EX_USAGE;
}

// EX_OK to go on, -1 when --help or --version was answered, else EX_USAGE.
int parse(int argc, char **argv, options *o)
{
    static const struct option longs[] = {
        { "list", no_argument, nullptr, 'l' },
        { "serial", required_argument, nullptr, 's' },
        { "path", required_argument, nullptr, OPT_PATH },
        { "all", no_argument, nullptr, 'a' },
        { "wait", optional_argument, nullptr, 'w' },
        { "verbose", no_argument, nullptr, 'v' },
        { "quiet", no_argument, nullptr, 'q' },
        { "json", no_argument, nullptr, OPT_JSON },
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, 'V' },
        { nullptr, 0, nullptr, 0 },
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+ls:aw::vqhV", longs, nullptr)) != -1) {
        switch (c) {
        case 'l':
            o->list = true;
            break;
        case 's':
            o->serial = optarg;
            break;
        case OPT_PATH:
            o->path = optarg;
            break;
        case 'a':
            o->all = true;
            break;
        case 'v':
            o->verbose++;
            break;
        case 'q':
            o->quiet = true;
            break;
        case OPT_JSON:
            o->json = true;
            break;
        case 'w': {
            o->wait = true;
            if (!optarg)
                break;
            char *end = nullptr;
            long s = strtol(optarg, &end, 10);
            if (optarg[0] < '0' || optarg[0] > '9' || *end || s > INT32_MAX / 1000)
                return usage_error("--wait takes a whole number of seconds");
            o->wait_seconds = s;
            break;
        }
        case 'h':
            usage(stdout);
            return -1;
        case 'V':
            printf("%s %s\n", PROGRAM, VERSION);
            return -1;
        default: {
            std::string what = "unknown option, or one missing its value: ";
            what += argv[optind - 1];
            return usage_error(what.c_str());
        }
        }
    }
    int rest = argc - optind;
    if (o->list) {
        if (rest > 0 || o->all || o->serial || o->path)
            return usage_error("--list takes no file and no choice of unit");
        return EX_OK;
    }
    if (rest != 1 || argv[optind][0] == '\0')
        return usage_error(rest == 0 ? "no image file given" : "one image file at a time");
    if ((o->serial != nullptr) + (o->path != nullptr) + o->all > 1)
        return usage_error("--serial, --path and --all choose the unit in different ways: give one");
    if (o->quiet && o->verbose)
        return usage_error("-q and -v pull in different directions: give one");
    o->file = argv[optind];
    return EX_OK;
}

void on_interrupt(int)
{
    interrupted = 1;
}

void catch_interrupt(bool on)
{
    port_catch_interrupt(on ? on_interrupt : nullptr);
}

// Whether a unit is the one the command line named.
bool named(const options &o, const vesk_unit &u, const std::vector<wchar_t> &serial)
{
    if (o.serial)
        return wcscmp(u.serial, serial.data()) == 0;
    return true;
}

// The distinct units of `list`, at most UNITS_MAX of them.
std::vector<vesk_unit> units_of(const struct hid_device_info *list)
{
    std::vector<vesk_unit> units(UNITS_MAX);
    int n = unit_list(list, units.data(), UNITS_MAX);
    units.resize(n < UNITS_MAX ? (size_t)n : (size_t)UNITS_MAX);
    return units;
}

// The units on the bus now, or, with --path, the unit of that path.
std::vector<vesk_unit> look(const options &o, const std::vector<wchar_t> &serial)
{
    struct hid_device_info *list = bus_enumerate();
    std::vector<vesk_unit> units = units_of(list);
    std::vector<vesk_unit> chosen;
    if (o.path) {
        for (const struct hid_device_info *e = list; e; e = e->next) {
            if (e->vendor_id == VESK_VID && (e->product_id == VESK_PID_APP || e->product_id == VESK_PID_BOOTLOADER) &&
                e->path && strcmp(e->path, o.path) == 0) {
                vesk_unit u;
                unit_from_entry(&u, e);
                chosen.push_back(u);
                break;
            }
        }
    } else {
        for (const vesk_unit &u : units)
            if (named(o, u, serial))
                chosen.push_back(u);
    }
    bus_free_enumeration(list);
    return chosen;
}

std::string listing(const std::vector<vesk_unit> &units)
{
    std::string text;
    for (const vesk_unit &u : units)
        text += "\n  " + report::personality_of(u) + " " + report::name_of(u) + " at " + report::shown(u.path);
    return text;
}

// Finds the units to flash, waiting for them when asked.  EX_OK or a status.
int choose(const options &o, std::vector<vesk_unit> *chosen)
{
    std::vector<wchar_t> serial(1, 0);
    if (o.serial) {
        // As many wide units as bytes is room enough, whatever wchar_t holds.
        serial.assign(strlen(o.serial) + 1, 0);
        if (utf8_to_wide(o.serial, serial.data(), serial.size()) == (size_t)-1)
            return usage_error("the serial number is not valid UTF-8");
    }
    struct timeval start;
    port_clock(&start);
    uint64_t limit = o.wait_seconds < 0 ? 0 : (uint64_t)o.wait_seconds * USEC_PER_SEC;
    if (o.wait) {
        catch_interrupt(true);
        report::note("waiting for %s ...", o.serial ? o.serial : o.path ? o.path : "a Vesk");
    }
    for (;;) {
        *chosen = look(o, serial);
        if (!chosen->empty() || !o.wait || interrupted ||
            (o.wait_seconds != WAIT_FOREVER && time_elapsed(&start, limit)))
            break;
        wait_pause(WAIT_PAUSE_MS);
    }
    catch_interrupt(false);
    if (interrupted) {
        report::error(nullptr, "interrupted while waiting for a Vesk");
        return EXIT_INTERRUPTED;
    }
    if (chosen->empty()) {
        std::string what = o.serial ? std::string("no Vesk with serial number ") + o.serial + " is attached"
            : o.path                ? std::string("no Vesk at ") + o.path
                                    : "no Vesk is attached";
        report::error(nullptr, what);
        return EX_UNAVAILABLE;
    }
    if (chosen->size() > 1 && !o.all && !o.serial) {
        report::error(nullptr,
                      "several Vesk devices are attached; choose one with --serial or --path, or "
                      "flash them all with --all:" +
                          listing(*chosen));
        return EX_USAGE;
    }
    return EX_OK;
}

struct job {
    vesk_unit unit;
    const uint8_t *image;
    uint32_t length;
    int status = EX_OK;
    std::string reason;
    int tenths_shown = -1; // plain progress: one line per tenth of the way
};

void on_progress(int32_t percent, void *context)
{
    job *j = static_cast<job *>(context);
    if (report::style() == report::Style::Json || percent / 10 > j->tenths_shown)
        report::progress(j->unit, percent);
    j->tenths_shown = percent / 10;
}

void on_phase(upgrade_phase phase, void *context)
{
    report::phase(static_cast<job *>(context)->unit, phase);
}

// One unit, start to end, on the calling thread.
void flash_unit(job *j)
{
    set_phase_hook(on_phase, j);
    log_clear_last_error();
    report::device_found(j->unit);
    usb_dev *dev = open_unit(&j->unit);
    if (!dev) {
        j->status = EX_UNAVAILABLE;
        j->reason = "could not be opened: check that you may open its /dev/hidraw node (install the udev "
                    "rule, or run as root)";
    } else if (firmware_upgrade_image(dev, j->image, j->length, j, on_progress) < 0) {
        j->status = EX_IOERR;
        j->reason = report::last_reason();
    }
    if (j->status != EX_OK)
        report::error(&j->unit, j->reason);
    set_phase_hook(nullptr, nullptr);
}

int flash_all(const options &o, std::vector<job> &jobs)
{
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (job &j : jobs)
        threads.emplace_back(flash_unit, &j);
    for (std::thread &t : threads)
        t.join();
    int failed = 0;
    for (const job &j : jobs)
        failed += j.status != EX_OK;
    if (!o.json && !o.quiet) {
        report::note("%-24s %s", "unit", "result");
        for (const job &j : jobs)
            report::note("%-24s %s", report::name_of(j.unit).c_str(),
                         j.status == EX_OK ? "flashed" : ("failed: " + j.reason).c_str());
    }
    if (failed == 0) {
        report::result(EX_OK, std::to_string(jobs.size()) + " Vesks flashed with " + o.file);
        return EX_OK;
    }
    int status = EX_IOERR;
    for (const job &j : jobs)
        if (j.status != EX_OK && j.status != EX_IOERR)
            status = j.status;
    report::error(nullptr, std::to_string(failed) + " of " + std::to_string(jobs.size()) + " Vesks failed");
    report::result(status, "not every Vesk was flashed");
    return status;
}

int flash(const options &o, const uint8_t *image, uint32_t length)
{
    std::vector<vesk_unit> units;
    int status = choose(o, &units);
    if (status != EX_OK) {
        report::result(status, "nothing flashed");
        return status;
    }
    std::vector<job> jobs;
    jobs.reserve(units.size());
    for (const vesk_unit &u : units)
        jobs.push_back(job { u, image, length, EX_OK, std::string(), -1 });
    if (o.all)
        return flash_all(o, jobs);
    if (jobs.empty())
        return EX_UNAVAILABLE;
    job &one = jobs.front();
    flash_unit(&one);
    if (one.status != EX_OK) {
        report::result(one.status, "upgrade failed: " + one.reason);
        return one.status;
    }
    report::result(EX_OK, std::string(o.file) + " flashed; the device runs it");
    return EX_OK;
}

// The firmware version an application reports, or "" when it would not say.
std::string version_of(const vesk_unit &unit)
{
    uint8_t buf[CMD_BUF_SIZE];
    uint8_t text[DICT_TSTR_MAX];
    hid_cmd cmd;
    std::string version;
    usb_dev *dev = open_unit(&unit);
    if (!dev)
        return version;
    cmd_build_version(&cmd, buf);
    if (dev->cmd(dev, &cmd, CMD_BUF_SIZE) >= 0) {
        int n = dict_get_tstr("version", &cmd.resp, text);
        if (n >= 0)
            version.assign(reinterpret_cast<const char *>(text), (size_t)n);
    }
    dev->close(dev);
    return version;
}

int list_units(int lock)
{
    if (hid_init() < 0) {
        report::error(nullptr, "the HID devices cannot be enumerated");
        report::result(EX_UNAVAILABLE, "nothing listed");
        return EX_UNAVAILABLE;
    }
    struct hid_device_info *list = bus_enumerate();
    std::vector<vesk_unit> units = units_of(list);
    bus_free_enumeration(list);
    if (units.empty())
        report::note("no Vesk is attached");
    // Asking for a version means opening the unit, which only the holder
    // of the lock may do; without it the versions are left out.
    if (lock == LOCK_BUSY)
        report::note("(versions left out: another program is using the Vesk)");
    for (const vesk_unit &u : units)
        report::device_listed(u, u.pid == VESK_PID_APP && lock != LOCK_BUSY ? version_of(u) : "");
    if (report::style() == report::Style::Json)
        report::result(EX_OK, std::to_string(units.size()) + " Vesks attached");
    return EX_OK;
}

// Our own lines keep standard output; the device side's console lines are
// thrown away when they would mix with them.
FILE *own_output(bool silence_console)
{
    if (!silence_console)
        return stdout;
    int fd = dup(STDOUT_FILENO);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out)
        return stdout;
    // Should the null device not open, the console's lines only mix with ours.
    bool turned_away = freopen(port_null_device(), "w", stdout) != nullptr;
    (void)turned_away;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    setlocale(LC_CTYPE, "");
    port_utf8_args(&argc, &argv);
    port_console_utf8();
    int status = parse(argc, argv, &o);
    if (status != EX_OK)
        return status < 0 ? EX_OK : status;
    log_level = o.verbose == 0 ? LOG_DEFAULT : o.verbose == 1 ? LOG_VERBOSE_ONCE : LOG_VERBOSE_TWICE;
    report::Style style = o.json ? report::Style::Json : o.quiet ? report::Style::Quiet : report::Style::Plain;
    bool several = o.all || o.list;
    report::start(style, own_output(style != report::Style::Plain || several), several);

    uint8_t *image = nullptr;
    long length = 0;
    if (!o.list) {
        // Read once, before the device is touched: a bad file never reboots
        // it, and the bytes flashed are the bytes checked.
        length = file_to_buf(o.file, &image, "rb");
        if (length < 0) {
            report::error(nullptr, std::string("cannot read the image file ") + o.file);
            report::result(EX_NOINPUT, "nothing flashed");
            return EX_NOINPUT;
        }
    }
    int lock = program_lock_take();
    if (lock == LOCK_BUSY && !o.list) {
        report::error(nullptr, "another program is using the Vesk; close it, or wait for it to finish, and try again");
        report::result(EX_TEMPFAIL, "nothing flashed");
        free(image);
        return EX_TEMPFAIL;
    }
    if (lock == LOCK_NO_PLACE)
        report::note("warning: no lock file could be made in %s; nothing keeps other programs off the Vesk",
                     program_lock_places());
    status = o.list ? list_units(lock) : flash(o, image, (uint32_t)length);
    program_lock_release(lock);
    free(image);
    return status;
}
