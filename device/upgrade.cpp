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

#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "discovery.h"
#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"
#include "log_p.h"
#include "port.h"
#include "program_lock.h"
#include "unit.h"

namespace {

const uint32_t REBOOT_PAUSE_MS = 50;
const char *const PHASE_NAMES[PHASE_COUNT] = { "bootloader", "write", "verify", "restart", "done" };
const char *const STATE_TEXTS[STATE_COUNT] = {
    "untouched",
    "in its bootloader, nothing written",
    "in its bootloader, its image partly written",
    "written and verified, not yet restarted",
    "restarted into the new image, not told it is done",
    "runs the new image",
};

const char *const STEP_NAMES[STEP_COUNT] = { "none",     "open",  "start",  "reboot",  "file",
                                             "geometry", "write", "verify", "restart", "done" };
const char *const CAUSE_NAMES[CAUSE_COUNT] = {
    "none",           "refused",
    "silent",         "link",
    "garbled",        "no-geometry",
    "geometry-value", "geometry-unusable",
    "too-large",      "not-whole-pages",
    "empty-image",    "page-too-large",
    "not-found",      "ambiguous",
    "no-file",        "file",
    "interrupted",    "busy",
    "permission",
};

// The texts a person reads about a failure.  Each is whole in itself, so
// that it can be translated on its own; the names in braces are filled in
// (fill below).  A reason says what went wrong at which step, a place says
// where the unit stays, a remedy what to do about it.
const char *const STEP_PHRASES[STEP_COUNT] = {
    "the upgrade",
    "opening the Vesk",
    "the start of the upgrade",
    "the reboot into its bootloader",
    "reading the image file",
    "the request for its flash geometry",
    "the write of pages {first} to {last}",
    "the check of the written image",
    "the reboot into the new image",
    "the message that the upgrade is done",
};
const char *const REASONS[CAUSE_COUNT] = {
    "",
    "The Vesk refused {step} (it answered {status})",
    "The Vesk did not answer {step} in time",
    "The connection to the Vesk was lost during {step}",
    "The Vesk's answer to {step} could not be read",
    "The bootloader did not report its flash geometry",
    "The bootloader's flash geometry has no usable \"{key}\"",
    "The bootloader reports a flash geometry that nothing can be written in",
    "The image is {length} bytes, but the Vesk has room for {limit}",
    "The image is {length} bytes, not a whole number of the Vesk's {limit}-byte pages",
    "The image is empty",
    "The Vesk's pages of {length} bytes do not fit a {limit}-byte request",
    "The Vesk did not come back after {step}",
    "Another attached Vesk cannot be told apart from this one",
    "No image file was given",
    "The image file could not be read",
    "The upgrade was stopped before {step}",
    "Another program is using the Vesk",
    "This user may not open the Vesk's /dev/hidraw node",
};
const char *const PLACES[STATE_COUNT] = {
    "Nothing on the Vesk was changed",
    "The Vesk waits in its bootloader, nothing written",
    "The Vesk stays in its bootloader, its image partly written",
    "The new image is written and verified, not yet started",
    "The Vesk was restarted into the new image but not told that the upgrade is done",
    "The Vesk runs the new image",
};
// What to do when the cause asks for something else than running the
// upgrade again; NULL: the remedy follows from the place.
const char *const CAUSE_REMEDIES[CAUSE_COUNT] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "choose an image made for this Vesk",
    "choose an image made for this Vesk",
    "choose an image made for this Vesk",
    nullptr,
    "plug it in again and {again} to finish",
    "leave only the one to upgrade attached and {again}",
    "choose a readable image file",
    "choose a readable image file",
    nullptr,
    "close the other program, or wait for it to finish",
    "install the udev rule 70-vesk.rules, or run as root",
};
const char *const REMEDY_TRY_AGAIN = "{again} to try again";
const char *const REMEDY_FINISH = "{again} to finish";
const char *const WHOLE_TEXT = "{reason}. {place}; {remedy}.";
const char *const OPEN_TEXT = "{reason}; {remedy}.";
// Every text above once, for catalogues.
const char *const ALL_TEXTS[] = {
    STEP_PHRASES[STEP_NONE],
    STEP_PHRASES[STEP_OPEN],
    STEP_PHRASES[STEP_START],
    STEP_PHRASES[STEP_REBOOT],
    STEP_PHRASES[STEP_FILE],
    STEP_PHRASES[STEP_GEOMETRY],
    STEP_PHRASES[STEP_WRITE],
    STEP_PHRASES[STEP_VERIFY],
    STEP_PHRASES[STEP_RESTART],
    STEP_PHRASES[STEP_DONE],
    REASONS[CAUSE_REFUSED],
    REASONS[CAUSE_SILENT],
    REASONS[CAUSE_LINK],
    REASONS[CAUSE_GARBLED],
    REASONS[CAUSE_NO_GEOMETRY],
    REASONS[CAUSE_GEOMETRY_VALUE],
    REASONS[CAUSE_GEOMETRY_UNUSABLE],
    REASONS[CAUSE_TOO_LARGE],
    REASONS[CAUSE_NOT_WHOLE_PAGES],
    REASONS[CAUSE_EMPTY_IMAGE],
    REASONS[CAUSE_PAGE_TOO_LARGE],
    REASONS[CAUSE_NOT_FOUND],
    REASONS[CAUSE_AMBIGUOUS],
    REASONS[CAUSE_NO_FILE],
    REASONS[CAUSE_FILE],
    REASONS[CAUSE_INTERRUPTED],
    REASONS[CAUSE_BUSY],
    REASONS[CAUSE_PERMISSION],
    PLACES[STATE_UNTOUCHED],
    PLACES[STATE_BOOTLOADER],
    PLACES[STATE_PARTLY_WRITTEN],
    PLACES[STATE_VERIFIED],
    PLACES[STATE_RESTARTED],
    PLACES[STATE_DONE],
    CAUSE_REMEDIES[CAUSE_TOO_LARGE],
    CAUSE_REMEDIES[CAUSE_NOT_FOUND],
    CAUSE_REMEDIES[CAUSE_AMBIGUOUS],
    CAUSE_REMEDIES[CAUSE_FILE],
    CAUSE_REMEDIES[CAUSE_BUSY],
    CAUSE_REMEDIES[CAUSE_PERMISSION],
    REMEDY_TRY_AGAIN,
    REMEDY_FINISH,
    WHOLE_TEXT,
    OPEN_TEXT,
    nullptr,
};
// A translation may name a text inside itself; filling stops this deep.
const int FILL_DEPTH_MAX = 3;

// Set from a signal handler, read by every upgrading thread.
volatile sig_atomic_t stop_asked;

// Per thread, like the wait hook: each upgrade reports to its own front,
// and fills the outcome of its thread's session, else one of its own.
thread_local phase_cb phase_hook;
thread_local void *phase_context;
thread_local upgrade_session *session;
thread_local upgrade_outcome own_outcome;

upgrade_outcome &outcome()
{
    return session ? session->outcome : own_outcome;
}

void leave(upgrade_state state)
{
    outcome().state = state;
}

// A new upgrade starts with nothing to tell.
void start_outcome(upgrade_state state)
{
    upgrade_outcome &o = outcome();
    memset(&o, 0, sizeof o);
    o.state = state;
}

// The step and cause of the failure; the state stays what the last step left.
void failed_at(upgrade_step step, upgrade_cause cause)
{
    upgrade_outcome &o = outcome();
    o.failed = 1;
    o.step = step;
    o.cause = cause;
}

// Keeps the message of the log line written at the failure, without its
// tag and line break, so that a front end can show it beside the record.
void keep_detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void keep_detail(const char *format, ...)
{
    upgrade_outcome &o = outcome();
    va_list ap;
    va_start(ap, format);
    vsnprintf(o.detail, sizeof o.detail, format, ap);
    va_end(ap);
    size_t n = strlen(o.detail);
    while (n > 0 && o.detail[n - 1] == '\n')
        o.detail[--n] = '\0';
}

// The "[E]" line of a failure and its message in the record.
#define NOTE_E(fmt, ...)                 \
    do {                                 \
        LOG_E(fmt, ##__VA_ARGS__);       \
        keep_detail(fmt, ##__VA_ARGS__); \
    } while (0)
// The same, with the step and cause of the failure.
#define FAIL_E(step, cause, fmt, ...) \
    do {                              \
        failed_at(step, cause);       \
        NOTE_E(fmt, ##__VA_ARGS__);   \
    } while (0)

// How the device took the last request this thread sent.
struct answer {
    upgrade_cause cause; // CAUSE_NONE when it was carried out
    int32_t status;
};
thread_local answer last_answer;

// Reads what came back for a request that failed.  A write that failed
// leaves the request in the buffer as it was; a read that failed gives a
// negative length; anything else came from the device.
void note_answer(const hid_cmd *cmd, int32_t rc, int32_t sent_len, uint8_t sent_head)
{
    last_answer = { CAUSE_NONE, 0 };
    if (rc >= 0)
        return;
    if (hid_recv_timed_out()) {
        last_answer.cause = CAUSE_SILENT;
        return;
    }
    if (cmd->len < 0 || (cmd->len == sent_len && cmd->buf[0] == sent_head)) {
        last_answer.cause = CAUSE_LINK;
        return;
    }
    cbor_dec dec;
    int32_t status = 0;
    cbor_dec_init(&dec, cmd->buf, (uint32_t)cmd->len);
    if (cbor_enter_array(&dec, &dec) >= 0 && cbor_get_int32(&dec, &status) >= 0 && status < 0)
        last_answer = { CAUSE_REFUSED, status };
    else
        last_answer.cause = CAUSE_GARBLED;
}

// Sends a built request through `send` and notes how the device took it.
int32_t observed(int32_t (*send)(usb_dev *, hid_cmd *, uint32_t), usb_dev *dev, hid_cmd *cmd)
{
    int32_t sent_len = cmd->len;
    uint8_t sent_head = cmd->buf[0];
    int32_t rc = send(dev, cmd, CMD_BUF_SIZE);
    note_answer(cmd, rc, sent_len, sent_head);
    return rc;
}

// The flash writes are built and sent inside write_chunk: its exchange is
// watched through the handle's slot.
thread_local int32_t (*real_cmd)(usb_dev *, hid_cmd *, uint32_t);

int32_t watched_cmd(usb_dev *dev, hid_cmd *cmd, uint32_t)
{
    return observed(real_cmd, dev, cmd);
}

int32_t write_watched(uint32_t first, const uint8_t *data, uint32_t length, usb_dev *dev)
{
    real_cmd = dev->cmd;
    dev->cmd = watched_cmd;
    int32_t rc = write_chunk(first, data, length, dev);
    dev->cmd = real_cmd;
    return rc;
}

// A failure of an exchange: the step, and what the device made of it.
void exchange_failed(upgrade_step step)
{
    failed_at(step, last_answer.cause == CAUSE_NONE ? CAUSE_GARBLED : last_answer.cause);
    outcome().status = last_answer.status;
}

// A stop asked for between two requests ends the upgrade there, saying
// where the unit stays and that the next upgrade takes it from there.
bool stopping(upgrade_step next)
{
    if (!stop_asked)
        return false;
    FAIL_E(next, CAUSE_INTERRUPTED, "interrupted: the Vesk is %s; run the upgrade again to finish\n",
           STATE_TEXTS[outcome().state]);
    return true;
}

void enter(upgrade_phase phase)
{
    if (phase_hook)
        phase_hook(phase, phase_context);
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
    return observed(dev->cmd, dev, &cmd);
}

// Reads the bootloader's "Flash" map.  The response lives in `buf` only for
// the length of this call, so every value is taken out here.  A value that
// is missing or unusable is named in the outcome.
geometry_result read_geometry(usb_dev *dev, flash_geometry *geo)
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
    if (observed(dev->cmd, dev, &cmd) < 0)
        return GEO_NO_ANSWER;
    if (dict_find("Flash", &cmd.resp, &cmd.resp) < 0)
        return GEO_NO_FLASH;
    for (const auto &v : values) {
        if (dict_get_uint(v.key, &cmd.resp, v.value) < 0) {
            snprintf(outcome().key, sizeof outcome().key, "%s", v.key);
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
int write_pages(usb_dev *dev, const uint8_t *image, uint32_t page_size, uint32_t page_count, uint32_t per_chunk,
                void *context, progress_cb progress)
{
    uint32_t first = 0;
    uint32_t remaining = page_count;

    con_printf("Uploading Firmware\n");
    while (remaining) {
        uint32_t k = remaining > per_chunk ? per_chunk : remaining;
        outcome().first_page = first;
        outcome().last_page = first + k - 1;
        if (stopping(STEP_WRITE))
            return -1;
        print_progress((float)first, (float)page_count);
        progress(progress_percent((float)first, (float)page_count), context);
        leave(STATE_PARTLY_WRITTEN);
        if (write_watched(first, image + (size_t)first * page_size, k * page_size, dev) < 0) {
            exchange_failed(STEP_WRITE);
            return -1;
        }
        first += k;
        remaining -= k;
    }
    print_progress((float)page_count, (float)page_count);
    progress(100, context);
    con_printf("\n");
    return 0;
}

// Tells the restarted application that its image is in place.
int set_flag(usb_dev *app)
{
    if (exchange(app, cmd_build_upgrade_done) < 0) {
        LOG_E("could not reset device\n");
        exchange_failed(STEP_DONE);
        return -1;
    }
    return 0;
}

// One upgrade: its unit's pin, and whether it rebooted the unit into its
// bootloader itself.
struct run {
    vesk_pin pin;
    bool rebooted;
};

// A refusal before the first write leaves the application's image whole: a
// unit this upgrade took out of its application is sent back to it.  One
// that was in its bootloader from the start stays there.
void refuse(usb_dev *dev, run *r)
{
    if (!r->rebooted) {
        dev->close(dev);
        return;
    }
    if (perf_reset(dev) < 0) {
        dev->close(dev);
        LOG_E("nothing was written, but the Vesk stays in its bootloader; the next upgrade takes it from there\n");
        return;
    }
    usb_dev *app = wait_for_unit(MODE_APP, APP_WAIT_SEC, &r->pin);
    if (!app) {
        LOG_E("nothing was written, but the Vesk did not come back from its bootloader; the next upgrade takes it "
              "from there\n");
        return;
    }
    app->close(app);
    leave(STATE_UNTOUCHED);
    LOG_I("nothing was written; the Vesk runs its application again\n");
}

// The sequence on the bootloader's handle, for the pinned unit.
int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress, run *r)
{
    flash_geometry geo;
    usb_dev *app;
    vesk_pin *pin = &r->pin;

    enter(PHASE_WRITE);
    switch (read_geometry(dev, &geo)) {
    case GEO_OK:
        break;
    case GEO_NO_ANSWER:
        NOTE_E("can't talk to device\n");
        exchange_failed(STEP_GEOMETRY);
        goto fail;
    case GEO_NO_FLASH:
        con_printf("can't find our dict: Flash\n");
        failed_at(STEP_GEOMETRY, CAUSE_NO_GEOMETRY);
        keep_detail("can't find our dict: Flash");
        goto refused;
    case GEO_BAD_VALUE:
        failed_at(STEP_GEOMETRY, CAUSE_GEOMETRY_VALUE);
        goto refused;
    }
    if (!geometry_usable(&geo)) {
        FAIL_E(STEP_GEOMETRY, CAUSE_GEOMETRY_UNUSABLE, "unusable flash geometry: total %u, pages %u, sectors %u\n",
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
    outcome().length = length;
    if (geo.app < length) {
        outcome().limit = geo.app;
        FAIL_E(STEP_GEOMETRY, CAUSE_TOO_LARGE, "App wont fit: Application: %d > Free Space %d\n", (int)length,
               (int)geo.app);
        goto refused;
    }
    {
        uint32_t page_size = geo.total / geo.pages;
        outcome().limit = page_size;
        if (length % page_size) {
            FAIL_E(STEP_GEOMETRY, CAUSE_NOT_WHOLE_PAGES, "invalid image length, not a multiple of %d [%x]\n",
                   (int)page_size, page_size);
            goto refused;
        }
        uint32_t page_count = length / page_size;
        if (page_count == 0) {
            FAIL_E(STEP_GEOMETRY, CAUSE_EMPTY_IMAGE, "empty image, nothing to write\n");
            goto refused;
        }
        uint32_t per_chunk = pages_per_chunk(page_size, page_count);
        if (per_chunk == 0) {
            outcome().length = page_size;
            outcome().limit = CMD_BUF_SIZE;
            FAIL_E(STEP_GEOMETRY, CAUSE_PAGE_TOO_LARGE, "page size %u does not fit a %d-byte request\n", page_size,
                   CMD_BUF_SIZE);
            goto refused;
        }
        if (write_pages(dev, image, page_size, page_count, per_chunk, context, progress) < 0) {
            // A stop keeps its own message: it says where the unit stays.
            if (outcome().cause == CAUSE_INTERRUPTED)
                LOG_E("Upgrade failed\n");
            else
                NOTE_E("Upgrade failed\n");
            goto fail;
        }
    }
    if (stopping(STEP_VERIFY))
        goto fail;
    enter(PHASE_VERIFY);
    if (exchange(dev, cmd_build_flash_verify) < 0) {
        NOTE_E("Firmware verification failed\n");
        exchange_failed(STEP_VERIFY);
        goto fail;
    }
    leave(STATE_VERIFIED);
    if (stopping(STEP_RESTART))
        goto fail;
    enter(PHASE_RESTART);
    if (perf_reset(dev) < 0) {
        NOTE_E("Unable to reboot device\n");
        exchange_failed(STEP_RESTART);
        goto fail;
    }
    leave(STATE_RESTARTED);
    app = wait_for_unit(MODE_APP, APP_WAIT_SEC, pin);
    if (!app) {
        FAIL_E(STEP_RESTART, upgrade_interrupted() ? CAUSE_INTERRUPTED : CAUSE_NOT_FOUND, "Device not found\n");
        return -1;
    }
    enter(PHASE_DONE);
    if (set_flag(app) < 0) {
        NOTE_E("Unable to set flag\n");
        app->close(app);
        return -1;
    }
    leave(STATE_DONE);
    outcome().step = STEP_DONE;
    con_printf("Setting Flag\n");
    app->close(app);
    return 0;

refused:
    refuse(dev, r);
    return -1;
fail:
    dev->close(dev);
    return -1;
}

// Runs the sequence on the bootloader's handle `dev` with `image`, which
// stays the caller's, and tells the console how it ended.  0 or -1.
int upgrade_pinned(usb_dev *dev, run *r, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    int rc = doit(dev, image, length, context, progress, r);
    con_printf(rc >= 0 ? "Upgrade Successfull\n" : "Upgrade Failed\n");
    return rc >= 0 ? 0 : -1;
}

// Pins the unit of `dev` and, when the application runs, reboots it into
// its bootloader.  The bootloader's handle, or NULL with everything closed.
usb_dev *firmware_upgrade(usb_dev *dev, run *r)
{
    vesk_pin *pin = &r->pin;
    r->rebooted = false;
    start_outcome(STATE_UNTOUCHED);
    if (bus_pin(pin, dev) < 0) {
        failed_at(STEP_START, CAUSE_AMBIGUOUS);
        dev->close(dev);
        return nullptr;
    }
    if (stopping(STEP_START)) {
        dev->close(dev);
        return nullptr;
    }
    if (dev->mode == MODE_BOOTLOADER) {
        leave(STATE_BOOTLOADER);
        return dev;
    }
    LOG_E("device not in bootloader\n");
    enter(PHASE_BOOTLOADER);
    if (perf_reset(dev) < 0) {
        NOTE_E("Unable to reboot device\n");
        exchange_failed(STEP_REBOOT);
        dev->close(dev);
        return nullptr;
    }
    r->rebooted = true;
    leave(STATE_BOOTLOADER);
    dev = wait_for_unit(MODE_BOOTLOADER, BOOTLOADER_WAIT_SEC, pin);
    if (!dev)
        FAIL_E(STEP_REBOOT, upgrade_interrupted() ? CAUSE_INTERRUPTED : CAUSE_NOT_FOUND, "bootloader not detected\n");
    return dev;
}

// A text being written into a caller's buffer, cut at its end.
struct text_out {
    char *out;
    size_t cap;
    size_t len;
    bool cut;
};

void put(text_out *t, const char *text, size_t n)
{
    size_t room = t->cap - 1 - t->len;
    if (n > room) {
        n = room;
        t->cut = true;
    }
    memcpy(t->out + t->len, text, n);
    t->len += n;
    t->out[t->len] = '\0';
}

void put_number(text_out *t, long long value)
{
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%lld", value);
    put(t, digits, (size_t)n);
}

struct filler {
    const upgrade_outcome *o;
    const char *again;
    text_translator translate;
    void *context;
};

const char *translated(const filler *f, const char *text)
{
    const char *t = f->translate ? f->translate(text, f->context) : nullptr;
    return t ? t : text;
}

const char *remedy_of(const upgrade_outcome *o)
{
    const char *remedy = o->cause < CAUSE_COUNT ? CAUSE_REMEDIES[o->cause] : nullptr;
    if (remedy)
        return remedy;
    return o->state == STATE_UNTOUCHED ? REMEDY_TRY_AGAIN : REMEDY_FINISH;
}

void fill(text_out *t, const char *text, const filler *f, int depth);

// The value of the name between braces, or false for a name it does not know.
bool fill_name(text_out *t, const char *name, size_t n, const filler *f, int depth)
{
    const upgrade_outcome *o = f->o;
    auto is = [&](const char *want) { return strlen(want) == n && memcmp(name, want, n) == 0; };
    if (is("step"))
        fill(t, translated(f, STEP_PHRASES[o->step < STEP_COUNT ? o->step : STEP_NONE]), f, depth + 1);
    else if (is("reason"))
        fill(t, translated(f, REASONS[o->cause < CAUSE_COUNT ? o->cause : CAUSE_NONE]), f, depth + 1);
    else if (is("place"))
        fill(t, translated(f, PLACES[o->state < STATE_COUNT ? o->state : STATE_UNTOUCHED]), f, depth + 1);
    else if (is("remedy"))
        fill(t, translated(f, remedy_of(o)), f, depth + 1);
    else if (is("again"))
        put(t, f->again, strlen(f->again));
    else if (is("key"))
        put(t, o->key, strnlen(o->key, sizeof o->key));
    else if (is("first"))
        put_number(t, o->first_page);
    else if (is("last"))
        put_number(t, o->last_page);
    else if (is("status"))
        put_number(t, o->status);
    else if (is("length"))
        put_number(t, o->length);
    else if (is("limit"))
        put_number(t, o->limit);
    else
        return false;
    return true;
}

void fill(text_out *t, const char *text, const filler *f, int depth)
{
    if (depth > FILL_DEPTH_MAX)
        return;
    const char *at = text;
    while (*at) {
        const char *open = strchr(at, '{');
        const char *close = open ? strchr(open, '}') : nullptr;
        if (!close) {
            put(t, at, strlen(at));
            return;
        }
        put(t, at, (size_t)(open - at));
        if (!fill_name(t, open + 1, (size_t)(close - open - 1), f, depth))
            put(t, open, (size_t)(close - open + 1));
        at = close + 1;
    }
}

// A text cut at the buffer's end must not end inside a UTF-8 sequence.
void end_whole(text_out *t)
{
    if (!t->cut)
        return;
    size_t n = t->len;
    while (n > 0 && ((unsigned char)t->out[n - 1] & 0xC0) == 0x80)
        n--;
    if (n > 0 && (unsigned char)t->out[n - 1] >= 0xC0)
        n--;
    t->len = n;
    t->out[n] = '\0';
}

} // namespace

extern "C" {

void upgrade_session_begin(upgrade_session *s)
{
    session = s;
    if (!s) {
        upgrade_session_end();
        return;
    }
    memset(&s->outcome, 0, sizeof s->outcome);
    set_phase_hook(s->phase, s->phase_context);
    set_wait_hook(s->wait, s->wait_context);
    set_console_sink(s->console, s->console_context);
}

void upgrade_session_end(void)
{
    if (session)
        own_outcome = session->outcome;
    session = nullptr;
    set_phase_hook(nullptr, nullptr);
    set_wait_hook(nullptr, nullptr);
    set_console_sink(nullptr, nullptr);
}

const upgrade_outcome *upgrade_last_outcome(void)
{
    return &outcome();
}

void upgrade_open_outcome(const vesk_unit *unit, int user_lock_busy, upgrade_outcome *out)
{
    memset(out, 0, sizeof *out);
    out->failed = 1;
    out->step = STEP_OPEN;
    out->state = STATE_UNTOUCHED;
    out->cause = CAUSE_PERMISSION;
    // Opening passes over a node another program holds: look at the lock
    // again to tell that from a node this user may not open.
    int node = user_lock_busy || !unit ? LOCK_NONE : unit_node_lock(unit->path);
    if (user_lock_busy || node == LOCK_BUSY)
        out->cause = CAUSE_BUSY;
    program_lock_release(node);
    snprintf(out->detail, sizeof out->detail, "%s",
             out->cause == CAUSE_BUSY ? "another program is using the Vesk" : "could not be opened");
}

size_t upgrade_outcome_text(const upgrade_outcome *o, const char *again, text_translator translate, void *context,
                            char *out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    text_out t = { out, cap, 0, false };
    out[0] = '\0';
    if (!o || !o->failed)
        return 0;
    filler f = { o, again ? again : "", translate, context };
    fill(&t, translated(&f, o->step == STEP_OPEN ? OPEN_TEXT : WHOLE_TEXT), &f, 0);
    end_whole(&t);
    return t.len;
}

const char *const *upgrade_outcome_texts(void)
{
    return ALL_TEXTS;
}

const char *upgrade_step_name(upgrade_step step)
{
    return step >= 0 && step < STEP_COUNT ? STEP_NAMES[step] : "?";
}

const char *upgrade_cause_name(upgrade_cause cause)
{
    return cause >= 0 && cause < CAUSE_COUNT ? CAUSE_NAMES[cause] : "?";
}

void set_phase_hook(phase_cb hook, void *context)
{
    phase_hook = hook;
    phase_context = context;
}

const char *upgrade_phase_name(upgrade_phase phase)
{
    return phase >= 0 && phase < PHASE_COUNT ? PHASE_NAMES[phase] : "?";
}

upgrade_state upgrade_last_state(void)
{
    return outcome().state;
}

const char *upgrade_state_text(upgrade_state state)
{
    return state >= 0 && state < STATE_COUNT ? STATE_TEXTS[state] : "?";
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

int perf_reset(usb_dev *dev)
{
    struct timeval start;

    if (exchange(dev, cmd_build_upgrade_reset) < 0) {
        NOTE_E("could not reset device\n");
        return -1;
    }
    dev->close(dev);
    port_clock(&start);
    con_printf("Waiting for Device to Reboot...");
    fflush(stdout);
    while (!time_elapsed(&start, REBOOT_WAIT_USEC))
        wait_pause(REBOOT_PAUSE_MS);
    con_printf("Done\n");
    fflush(stdout);
    return 0;
}

int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    run r;
    r.rebooted = false;
    start_outcome(STATE_BOOTLOADER);
    if (bus_pin(&r.pin, dev) < 0) {
        failed_at(STEP_START, CAUSE_AMBIGUOUS);
        dev->close(dev);
        return -1;
    }
    return doit(dev, image, length, context, progress, &r);
}

long file_to_buf(const char *path, uint8_t **out, const char *mode)
{
    FILE *file;
    uint64_t size = 0;

    if (!path) {
        LOG_E("invalid file\n");
        return FILE_ERR_IO;
    }
    // Opened once and never by name again: what is checked is what is read.
    // Only a regular file has a length to trust: a directory, a pipe or a
    // device node would be read as garbage or without end.
    int rc = port_open_regular(path, mode, &file, &size);
    if (rc == PORT_OPEN_MISSING) {
        LOG_E("file %s not found\n", path);
        return FILE_ERR_IO;
    }
    if (rc == PORT_OPEN_NO_LENGTH) {
        LOG_E("cannot find the length of %s\n", path);
        return FILE_ERR_IO;
    }
    if (rc == PORT_OPEN_NOT_REGULAR) {
        LOG_E("%s is not a regular file\n", path);
        return FILE_ERR_IO;
    }
    // The device counts in 32 bits; refused before a byte is allocated.  The
    // length is returned as a long, which has 32 bits on Windows too.
    if (size > IMAGE_MAX || size > (uint64_t)LONG_MAX) {
        LOG_E("%s is %llu bytes, more than an image can be\n", path, (unsigned long long)size);
        fclose(file);
        return FILE_ERR_IO;
    }
    long length = (long)size;
    *out = (uint8_t *)malloc((size_t)length + 1);
    if (!*out) {
        LOG_E("could not allocate memory\n");
        fclose(file);
        return FILE_ERR_NOMEM;
    }
    if (fread(*out, 1, (size_t)length, file) < (size_t)length) {
        LOG_E("error reading file\n");
        free(*out);
        *out = nullptr;
        fclose(file);
        return FILE_ERR_IO;
    }
    fclose(file);
    return length;
}

int firmware_upgrade(usb_dev *dev, const char *path, void *context, progress_cb progress)
{
    run r;
    uint8_t *image = nullptr;

    dev = firmware_upgrade(dev, &r);
    if (!dev)
        return -1;
    if (!path) {
        FAIL_E(STEP_FILE, CAUSE_NO_FILE, "specify a file\n");
        refuse(dev, &r);
        return -1;
    }
    long n = file_to_buf(path, &image, "rb");
    if (n < 0) {
        FAIL_E(STEP_FILE, CAUSE_FILE, "could not open input file\n");
        refuse(dev, &r);
        return UPGRADE_ERR_FILE;
    }
    int rc = upgrade_pinned(dev, &r, image, (uint32_t)n, context, progress);
    free(image);
    return rc;
}

int firmware_upgrade_image(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    run r;

    dev = firmware_upgrade(dev, &r);
    if (!dev)
        return -1;
    return upgrade_pinned(dev, &r, image, length, context, progress);
}

} // extern "C"
