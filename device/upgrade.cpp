// The upgrade: bootloader, geometry, page writes, verify, reboot, done.
//
// Ownership: the caller hands its handle over.  Every handle the procedure
// ends up holding is closed by it, on success and on failure alike, because
// the caller forgets its pointer whatever the result.
//
// One unit: the procedure pins the unit its handle was opened on and, after
// every reboot, takes only that unit back (see unit.h); nothing it sends
// reaches another Vesk on the bus.
#include "upgrade.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus_watch.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "log.h"
#include "log_p.h"
#include "port.h"
#include "program_lock.h"
#include "unit.h"

namespace {

const uint32_t REBOOT_PAUSE_MS = 50;
const uint64_t USEC_PER_MSEC = 1000;
const char *const PHASE_NAMES[PHASE_COUNT] = { "bootloader", "write", "verify", "restart", "done" };

// Set from a signal handler, read by every upgrade in the process.
volatile sig_atomic_t stop_asked;

// One upgrade: the session it reports to, its unit's pin, and whether it
// rebooted the unit into its bootloader itself.
struct run {
    upgrade_session *s;
    vesk_pin pin;
    bool rebooted;
};

upgrade_outcome &outcome(run *r)
{
    return r->s->outcome;
}

void leave(run *r, upgrade_state state)
{
    outcome(r).state = state;
}

// A new upgrade starts with nothing to tell.
void start_outcome(run *r, upgrade_state state)
{
    upgrade_outcome &o = outcome(r);
    memset(&o, 0, sizeof o);
    o.state = state;
}

// The step and cause of the failure; the state stays what the last step left.
void failed_at(run *r, upgrade_step step, upgrade_cause cause)
{
    upgrade_outcome &o = outcome(r);
    o.failed = 1;
    o.step = step;
    o.cause = cause;
}

// Keeps the message of the log line written at the failure, without its
// tag and line break, so that a front end can show it beside the record.
void keep_detail(run *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void keep_detail(run *r, const char *format, ...)
{
    upgrade_outcome &o = outcome(r);
    va_list ap;
    va_start(ap, format);
    vsnprintf(o.detail, sizeof o.detail, format, ap);
    va_end(ap);
    size_t n = strlen(o.detail);
    while (n > 0 && o.detail[n - 1] == '\n')
        o.detail[--n] = '\0';
}

// The "[E]" line of a failure and its message in the record.
#define NOTE_E(r, fmt, ...)                 \
    do {                                    \
        LOG_E(fmt, ##__VA_ARGS__);          \
        keep_detail(r, fmt, ##__VA_ARGS__); \
    } while (0)
// The same, with the step and cause of the failure.
#define FAIL_E(r, step, cause, fmt, ...) \
    do {                                 \
        failed_at(r, step, cause);       \
        NOTE_E(r, fmt, ##__VA_ARGS__);   \
    } while (0)

// A failed exchange: the step, and what the device made of it, as the
// handle recorded it.
void exchange_failed(run *r, upgrade_step step, const usb_dev *dev)
{
    static const upgrade_cause CAUSE_OF[] = { CAUSE_GARBLED, CAUSE_REFUSED, CAUSE_SILENT, CAUSE_LINK, CAUSE_GARBLED };
    int32_t fault = dev->fault;
    bool known = fault > EXCHANGE_OK && fault < (int32_t)(sizeof CAUSE_OF / sizeof CAUSE_OF[0]);
    failed_at(r, step, known ? CAUSE_OF[fault] : CAUSE_GARBLED);
    outcome(r).status = fault == EXCHANGE_REFUSED ? dev->status : 0;
}

bool stop_requested(const run *r)
{
    return stop_asked || r->s->stop;
}

// Every pause of a wait keeps the front end alive, and ends the wait once
// a stop is asked for; a front end's hook that gives up asks for one.
int pause_hook(void *context)
{
    run *r = static_cast<run *>(context);
    if (r->s->wait && r->s->wait(r->s->wait_context))
        r->s->stop = 1;
    return stop_requested(r) ? 1 : 0;
}

// Why a wait across a reboot found nothing.
upgrade_cause not_found_cause(const run *r)
{
    if (stop_requested(r))
        return CAUSE_INTERRUPTED;
    return r->pin.strangers ? CAUSE_OTHER_UNIT : CAUSE_NOT_FOUND;
}

// A wait that found another unit at the port keeps what it said of it as
// the failure's message.
void keep_stranger(run *r)
{
    if (outcome(r).cause != CAUSE_OTHER_UNIT)
        return;
    char text[OUTCOME_DETAIL_MAX];
    unit_stranger_text(&r->pin.stranger, text, sizeof text);
    keep_detail(r, "%s", text);
}

// A wait across a reboot for the pinned unit; none once a stop is asked for.
usb_dev *wait_for_pinned(run *r, int32_t kind, int32_t seconds)
{
    if (stop_requested(r))
        return nullptr;
    usb_dev *dev = wait_for_unit(kind, seconds, &r->pin, pause_hook, r);
    if (dev)
        r->s->held = dev->unit;
    return dev;
}

// A stop asked for between two requests ends the upgrade there, saying
// where the unit stays and that the next upgrade takes it from there.
bool stopping(run *r, upgrade_step next)
{
    if (!stop_requested(r))
        return false;
    FAIL_E(r, next, CAUSE_INTERRUPTED, "interrupted: the Vesk is %s; run the upgrade again to finish\n",
           upgrade_state_text(outcome(r).state));
    return true;
}

void enter(run *r, upgrade_phase phase)
{
    if (r->s->phase)
        r->s->phase(phase, r->s->phase_context);
}

void tell_progress(run *r, int32_t percent)
{
    if (r->s->progress)
        r->s->progress(percent, r->s->progress_context);
}

struct flash_geometry {
    uint32_t pages;
    uint32_t total;
    uint32_t sectors;
    uint32_t app;
};

// How reading the geometry went; doit reports each in its own way.
enum geometry_result { GEO_OK = 0, GEO_NO_ANSWER = -1, GEO_NO_FLASH = -2, GEO_BAD_VALUE = -3 };

int exchange(usb_dev *dev, void (*build)(hid_cmd *, uint8_t *))
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    build(&cmd, buf);
    return dev->cmd(dev, &cmd, CMD_BUF_SIZE);
}

// Reads the bootloader's "Flash" map.  The response lives in `buf` only for
// the length of this call, so every value is taken out here.  A value that
// is missing or unusable is named in the outcome.
geometry_result read_geometry(run *r, usb_dev *dev, flash_geometry *geo)
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    const struct {
        const char *key;
        uint32_t *value;
    } values[] = { { "Pages", &geo->pages },
                   { "Total", &geo->total },
                   { "Sectors", &geo->sectors },
                   { "App", &geo->app } };

    cmd_build_mem(&cmd, buf);
    if (dev->cmd(dev, &cmd, CMD_BUF_SIZE) < 0)
        return GEO_NO_ANSWER;
    if (dict_find("Flash", &cmd.resp, &cmd.resp) < 0)
        return GEO_NO_FLASH;
    for (const auto &v : values) {
        if (dict_get_uint(v.key, &cmd.resp, v.value) < 0) {
            snprintf(outcome(r).key, sizeof outcome(r).key, "%s", v.key);
            return GEO_BAD_VALUE;
        }
    }
    return GEO_OK;
}

// A device that reports no pages or no sectors, or fewer bytes than
// either, gives sizes of zero that nothing can be written in.
bool geometry_usable(const flash_geometry *geo)
{
    return geo->pages != 0 && geo->sectors != 0 && geo->total / geo->pages != 0 && geo->total / geo->sectors != 0;
}

// Pages per request: three, or as many as fit the work buffer beside the
// request's map and its 0xFF byte.  0 when not even one page fits.
uint32_t pages_per_chunk(uint32_t page_size, uint32_t page_count)
{
    for (uint32_t k = UPGRADE_PAGES_PER_CHUNK; k > 0; k--) {
        uint64_t bytes = (uint64_t)k * page_size;
        if (bytes > CMD_BUF_SIZE)
            continue;
        // The map is longest for the last page index and the largest count.
        uint32_t head = write_chunk_head_len(page_count, (uint32_t)bytes);
        if (head + 1 + bytes <= CMD_BUF_SIZE)
            return k;
    }
    return 0;
}

// Sends every page, drawing the bar and calling back before each request.
// 0, or -1 when a write failed.
int write_pages(run *r, usb_dev *dev, const uint8_t *image, uint32_t page_size, uint32_t page_count, uint32_t per_chunk)
{
    uint32_t first = 0;
    uint32_t remaining = page_count;

    con_printf("Uploading Firmware\n");
    while (remaining) {
        uint32_t k = remaining > per_chunk ? per_chunk : remaining;
        outcome(r).first_page = first;
        outcome(r).last_page = first + k - 1;
        if (stopping(r, STEP_WRITE))
            return -1;
        print_progress((float)first, (float)page_count);
        tell_progress(r, progress_percent((float)first, (float)page_count));
        leave(r, STATE_PARTLY_WRITTEN);
        // A write that never reached the exchange leaves no fault of its own.
        dev->fault = EXCHANGE_OK;
        if (write_chunk(first, image + (size_t)first * page_size, k * page_size, dev) < 0) {
            exchange_failed(r, STEP_WRITE, dev);
            return -1;
        }
        first += k;
        remaining -= k;
    }
    print_progress((float)page_count, (float)page_count);
    tell_progress(r, 100);
    con_printf("\n");
    return 0;
}

// The reboot wait's pauses, each no longer than what is left of it, so that
// the wait ends on time.  At each, the bus is looked at when it may have
// changed: a board that leaves the unit's port or comes to it during the
// wait is evidence the search after it must not miss.
void reboot_wait(run *r)
{
    struct timeval start;
    port_clock(&start);
    bus_watch *watch = r->pin.location[0] ? bus_watch_open() : nullptr;
    for (;;) {
        if (r->s->wait)
            r->s->wait(r->s->wait_context);
        // No look once the time is up: the search that follows looks first.
        if (time_left_us(&start, REBOOT_WAIT_USEC) == 0)
            break;
        if (r->pin.location[0] && bus_watch_changed(watch))
            bus_pin_look(&r->pin);
        uint64_t left = time_left_us(&start, REBOOT_WAIT_USEC);
        if (left == 0)
            break;
        uint64_t pause_us = REBOOT_PAUSE_MS * USEC_PER_MSEC;
        port_sleep_us(left < pause_us ? left : pause_us);
    }
    bus_watch_close(watch);
}

// Asks the device to reboot, closes `dev` and waits 2 s.  0 or -1 (handle
// still open).
int perf_reset(run *r, usb_dev *dev)
{
    if (exchange(dev, cmd_build_upgrade_reset) < 0) {
        NOTE_E(r, "could not reset device\n");
        return -1;
    }
    // From here on, what comes to the unit's port is counted: it is the
    // evidence that the unit came back, and not another one.
    unit_pin_reboot(&r->pin, dev->mode);
    dev->close(dev);
    con_printf("Waiting for Device to Reboot...");
    fflush(stdout);
    reboot_wait(r);
    con_printf("Done\n");
    fflush(stdout);
    return 0;
}

// Tells the restarted application that its image is in place.
int set_flag(run *r, usb_dev *app)
{
    if (exchange(app, cmd_build_upgrade_done) < 0) {
        LOG_E("could not reset device\n");
        exchange_failed(r, STEP_DONE, app);
        return -1;
    }
    return 0;
}

// A signed upgrade ends only once the restarted application says it runs
// the version that was signed; an unsigned one ends at "done".  0 or -1.
int confirm(run *r, usb_dev *app)
{
    const char *want = r->s->confirm_version;
    char running[VERSION_MAX];
    if (!want)
        return 0;
    upgrade_outcome &o = outcome(r);
    snprintf(o.signed_version, sizeof o.signed_version, "%s", want);
    int n = unit_version(app, running, sizeof running);
    if (n == VERSION_FAILED) {
        NOTE_E(r, "the restarted Vesk did not say which version it runs\n");
        exchange_failed(r, STEP_CONFIRM, app);
        return -1;
    }
    snprintf(o.running_version, sizeof o.running_version, "%s", n >= 0 ? running : "");
    if (n >= 0 && strcmp(running, want) == 0)
        return 0;
    leave(r, STATE_OTHER_IMAGE);
    FAIL_E(r, STEP_CONFIRM, CAUSE_VERSION_MISMATCH, "the Vesk came back running %s, not the signed %s\n",
           n >= 0 ? running : "no version it could say", want);
    return -1;
}

// A refusal before the first write leaves the application's image whole: a
// unit this upgrade took out of its application is sent back to it.  One
// that was in its bootloader from the start stays there.
void refuse(run *r, usb_dev *dev)
{
    if (!r->rebooted) {
        dev->close(dev);
        return;
    }
    if (perf_reset(r, dev) < 0) {
        dev->close(dev);
        LOG_E("nothing was written, but the Vesk stays in its bootloader; the next upgrade takes it from there\n");
        return;
    }
    usb_dev *app = wait_for_pinned(r, MODE_APP, APP_WAIT_SEC);
    if (!app) {
        LOG_E("nothing was written, but the Vesk did not come back from its bootloader; the next upgrade takes it "
              "from there\n");
        return;
    }
    app->close(app);
    leave(r, STATE_UNTOUCHED);
    LOG_I("nothing was written; the Vesk runs its application again\n");
}

// The sequence on the bootloader's handle, for the pinned unit.
int doit(run *r, usb_dev *dev, const uint8_t *image, uint32_t length)
{
    flash_geometry geo;
    usb_dev *app;
    int rc;

    enter(r, PHASE_WRITE);
    switch (read_geometry(r, dev, &geo)) {
    case GEO_OK:
        break;
    case GEO_NO_ANSWER:
        NOTE_E(r, "can't talk to device\n");
        exchange_failed(r, STEP_GEOMETRY, dev);
        goto fail;
    case GEO_NO_FLASH:
        con_printf("can't find our dict: Flash\n");
        failed_at(r, STEP_GEOMETRY, CAUSE_NO_GEOMETRY);
        keep_detail(r, "can't find our dict: Flash");
        goto refused;
    case GEO_BAD_VALUE:
        failed_at(r, STEP_GEOMETRY, CAUSE_GEOMETRY_VALUE);
        goto refused;
    }
    if (!geometry_usable(&geo)) {
        FAIL_E(r, STEP_GEOMETRY, CAUSE_GEOMETRY_UNUSABLE, "unusable flash geometry: total %u, pages %u, sectors %u\n",
               geo.total, geo.pages, geo.sectors);
        goto refused;
    }
    {
        uint32_t sector_size = geo.total / geo.sectors;
        uint32_t free_sectors = geo.app / sector_size;
        LOG_V("total: %X\n", geo.total);
        LOG_V("app: %X\n", geo.app);
        LOG_V("sectors: %X\n", geo.sectors);
        LOG_V("sectors size: %X\n", sector_size);
        LOG_V("free sectors: %X\n", free_sectors);
    }
    outcome(r).length = length;
    if (geo.app < length) {
        outcome(r).limit = geo.app;
        FAIL_E(r, STEP_GEOMETRY, CAUSE_TOO_LARGE, "App wont fit: Application: %d > Free Space %d\n", (int)length,
               (int)geo.app);
        goto refused;
    }
    {
        uint32_t page_size = geo.total / geo.pages;
        outcome(r).limit = page_size;
        if (length % page_size) {
            FAIL_E(r, STEP_GEOMETRY, CAUSE_NOT_WHOLE_PAGES, "invalid image length, not a multiple of %d [%x]\n",
                   (int)page_size, page_size);
            goto refused;
        }
        uint32_t page_count = length / page_size;
        if (page_count == 0) {
            FAIL_E(r, STEP_GEOMETRY, CAUSE_EMPTY_IMAGE, "empty image, nothing to write\n");
            goto refused;
        }
        uint32_t per_chunk = pages_per_chunk(page_size, page_count);
        if (per_chunk == 0) {
            outcome(r).length = page_size;
            outcome(r).limit = CMD_BUF_SIZE;
            FAIL_E(r, STEP_GEOMETRY, CAUSE_PAGE_TOO_LARGE, "page size %u does not fit a %d-byte request\n", page_size,
                   CMD_BUF_SIZE);
            goto refused;
        }
        if (write_pages(r, dev, image, page_size, page_count, per_chunk) < 0) {
            // A stop keeps its own message: it says where the unit stays.
            if (outcome(r).cause == CAUSE_INTERRUPTED)
                LOG_E("Upgrade failed\n");
            else
                NOTE_E(r, "Upgrade failed\n");
            goto fail;
        }
    }
    if (stopping(r, STEP_VERIFY))
        goto fail;
    enter(r, PHASE_VERIFY);
    if (exchange(dev, cmd_build_flash_verify) < 0) {
        NOTE_E(r, "Firmware verification failed\n");
        exchange_failed(r, STEP_VERIFY, dev);
        goto fail;
    }
    leave(r, STATE_VERIFIED);
    if (stopping(r, STEP_RESTART))
        goto fail;
    enter(r, PHASE_RESTART);
    if (perf_reset(r, dev) < 0) {
        NOTE_E(r, "Unable to reboot device\n");
        exchange_failed(r, STEP_RESTART, dev);
        goto fail;
    }
    leave(r, STATE_RESTARTED);
    app = wait_for_pinned(r, MODE_APP, APP_WAIT_SEC);
    if (!app) {
        FAIL_E(r, STEP_RESTART, not_found_cause(r), "Device not found\n");
        keep_stranger(r);
        return -1;
    }
    enter(r, PHASE_DONE);
    if (set_flag(r, app) < 0) {
        NOTE_E(r, "Unable to set flag\n");
        app->close(app);
        return -1;
    }
    leave(r, STATE_DONE);
    outcome(r).step = STEP_DONE;
    con_printf("Setting Flag\n");
    rc = confirm(r, app);
    app->close(app);
    return rc;

refused:
    refuse(r, dev);
    return -1;
fail:
    dev->close(dev);
    return -1;
}

// Runs the sequence on the bootloader's handle `dev` with `image`, which
// stays the caller's, and tells the console how it ended.  0 or -1.
int upgrade_pinned(run *r, usb_dev *dev, const uint8_t *image, uint32_t length)
{
    int rc = doit(r, dev, image, length);
    con_printf(rc >= 0 ? "Upgrade Successfull\n" : "Upgrade Failed\n");
    return rc >= 0 ? 0 : -1;
}

// Pins the unit of `dev` and, when the application runs, reboots it into
// its bootloader.  The bootloader's handle, or NULL with everything closed.
usb_dev *firmware_upgrade(run *r, usb_dev *dev)
{
    r->rebooted = false;
    start_outcome(r, STATE_UNTOUCHED);
    r->s->held = dev->unit;
    if (bus_pin(&r->pin, dev) < 0) {
        failed_at(r, STEP_START, CAUSE_AMBIGUOUS);
        dev->close(dev);
        return nullptr;
    }
    if (stopping(r, STEP_START)) {
        dev->close(dev);
        return nullptr;
    }
    if (dev->mode == MODE_BOOTLOADER) {
        leave(r, STATE_BOOTLOADER);
        return dev;
    }
    LOG_E("device not in bootloader\n");
    enter(r, PHASE_BOOTLOADER);
    if (perf_reset(r, dev) < 0) {
        NOTE_E(r, "Unable to reboot device\n");
        exchange_failed(r, STEP_REBOOT, dev);
        // A request that reached the unit and went unanswered may have been
        // carried out: it may be rebooting.
        if (outcome(r).cause == CAUSE_SILENT || outcome(r).cause == CAUSE_LINK)
            leave(r, STATE_MAYBE_REBOOTED);
        dev->close(dev);
        return nullptr;
    }
    r->rebooted = true;
    leave(r, STATE_BOOTLOADER);
    dev = wait_for_pinned(r, MODE_BOOTLOADER, BOOTLOADER_WAIT_SEC);
    if (!dev) {
        FAIL_E(r, STEP_REBOOT, not_found_cause(r), "bootloader not detected\n");
        // Another board came to the port: the unit may be in its bootloader
        // elsewhere, or never got there, and nothing was written.
        if (outcome(r).cause == CAUSE_OTHER_UNIT)
            leave(r, STATE_MAYBE_REBOOTED);
        keep_stranger(r);
    }
    return dev;
}

int firmware_upgrade(run *r, usb_dev *dev, const char *path)
{
    uint8_t *image = nullptr;

    dev = firmware_upgrade(r, dev);
    if (!dev)
        return -1;
    if (!path) {
        FAIL_E(r, STEP_FILE, CAUSE_NO_FILE, "specify a file\n");
        refuse(r, dev);
        return -1;
    }
    long n = file_to_buf(path, &image, "rb");
    if (n < 0) {
        FAIL_E(r, STEP_FILE, CAUSE_FILE, "could not open input file\n");
        refuse(r, dev);
        return UPGRADE_ERR_FILE;
    }
    int rc = upgrade_pinned(r, dev, image, (uint32_t)n);
    free(image);
    return rc;
}

// The session's console takes the text of this thread while it runs.
struct console_held {
    explicit console_held(const upgrade_session *s)
        : set(s->console != nullptr)
    {
        if (set)
            set_console_sink(s->console, s->console_context);
    }
    ~console_held()
    {
        if (set)
            set_console_sink(nullptr, nullptr);
    }
    bool set;
};

// A session for the calls that take none: progress only.
upgrade_session session_of(void *context, progress_cb progress)
{
    upgrade_session s;
    memset(&s, 0, sizeof s);
    s.progress = progress;
    s.progress_context = context;
    return s;
}

} // namespace

extern "C" {

int upgrade_run(upgrade_session *s, usb_dev *dev, const uint8_t *image, uint32_t length)
{
    run r = { s, {}, false };
    console_held console(s);
    dev = firmware_upgrade(&r, dev);
    if (!dev)
        return -1;
    return upgrade_pinned(&r, dev, image, length);
}

int upgrade_run_file(upgrade_session *s, usb_dev *dev, const char *path)
{
    run r = { s, {}, false };
    console_held console(s);
    return firmware_upgrade(&r, dev, path);
}

void upgrade_open_outcome(const vesk_unit *unit, int user_lock_busy, upgrade_outcome *out)
{
    memset(out, 0, sizeof *out);
    out->failed = 1;
    out->step = STEP_OPEN;
    out->state = STATE_UNTOUCHED;
    out->cause = CAUSE_PERMISSION;
    // Opening passes over a node another program holds: look at the lock
    // again to tell that from a node this user may not open, and at the
    // bus, for a unit that left in the meantime.
    vesk_unit still;
    int node = user_lock_busy || !unit ? LOCK_NONE : unit_node_lock(unit->path);
    if (user_lock_busy || node == LOCK_BUSY)
        out->cause = CAUSE_BUSY;
    else if (unit && bus_unit_at(unit->path, &still) < 0)
        out->cause = CAUSE_GONE;
    program_lock_release(node);
    snprintf(out->detail, sizeof out->detail, "%s",
             out->cause == CAUSE_BUSY       ? "another program is using the Vesk"
                 : out->cause == CAUSE_GONE ? "it left before it could be opened"
                                            : "could not be opened");
}

const char *upgrade_phase_name(upgrade_phase phase)
{
    return phase >= 0 && phase < PHASE_COUNT ? PHASE_NAMES[phase] : "?";
}

void upgrade_interrupt(void)
{
    stop_asked = 1;
}

void upgrade_interrupt_clear(void)
{
    stop_asked = 0;
}

int upgrade_interrupted(void)
{
    return stop_asked ? 1 : 0;
}

int firmware_upgrade(usb_dev *dev, const char *path, void *context, progress_cb progress)
{
    upgrade_session s = session_of(context, progress);
    return upgrade_run_file(&s, dev, path);
}

int firmware_upgrade_image(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    upgrade_session s = session_of(context, progress);
    return upgrade_run(&s, dev, image, length);
}

int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    upgrade_session s = session_of(context, progress);
    run r = { &s, {}, false };
    start_outcome(&r, STATE_BOOTLOADER);
    if (bus_pin(&r.pin, dev) < 0) {
        failed_at(&r, STEP_START, CAUSE_AMBIGUOUS);
        dev->close(dev);
        return -1;
    }
    return doit(&r, dev, image, length);
}

int perf_reset(usb_dev *dev)
{
    upgrade_session s = session_of(nullptr, nullptr);
    run r = { &s, {}, false };
    return perf_reset(&r, dev);
}

int set_flag(usb_dev *app)
{
    upgrade_session s = session_of(nullptr, nullptr);
    run r = { &s, {}, false };
    return set_flag(&r, app);
}

} // extern "C"
