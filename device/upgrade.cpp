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
#include <stdio.h>
#include <stdlib.h>

#include "discovery.h"
#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"
#include "log_p.h"
#include "port.h"
#include "unit.h"

namespace {

const uint32_t REBOOT_PAUSE_MS = 10;
const char *const PHASE_NAMES[PHASE_COUNT] = { "bootloader", "write", "verify", "restart", "done" };
const char *const STATE_TEXTS[STATE_COUNT] = {
    "untouched",
    "in its bootloader, nothing written",
    "in its bootloader, its image partly written",
    "written and verified, not yet restarted",
    "restarted into the new image, not told it is done",
    "runs the new image",
};

// Set from a signal handler, read by every upgrading thread.
volatile sig_atomic_t stop_asked;
thread_local upgrade_state last_state;

void leave(upgrade_state state)
{
    last_state = state;
}

// A stop asked for between two requests ends the upgrade there, saying
// where the unit stays and that the next upgrade takes it from there.
bool stopping(void)
{
    if (!stop_asked)
        return false;
    LOG_E("interrupted: the Vesk is %s; run the upgrade again to finish\n", STATE_TEXTS[last_state]);
    return true;
}

// Per thread, like the wait hook: each upgrade reports to its own front.
thread_local phase_cb phase_hook;
thread_local void *phase_context;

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
    return dev->cmd(dev, &cmd, CMD_BUF_SIZE);
}

// Reads the bootloader's "Flash" map.  The response lives in `buf` only for
// the length of this call, so every value is taken out here.
geometry_result read_geometry(usb_dev *dev, flash_geometry *geo)
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;

    cmd_build_mem(&cmd, buf);
    if (dev->cmd(dev, &cmd, CMD_BUF_SIZE) < 0)
        return GEO_NO_ANSWER;
    if (dict_find("Flash", &cmd.resp, &cmd.resp) < 0)
        return GEO_NO_FLASH;
    if (dict_get_uint("Pages", &cmd.resp, &geo->pages) < 0 || dict_get_uint("Total", &cmd.resp, &geo->total) < 0 ||
        dict_get_uint("Sectors", &cmd.resp, &geo->sectors) < 0 || dict_get_uint("App", &cmd.resp, &geo->app) < 0)
        return GEO_BAD_VALUE;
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
        if (stopping())
            return -1;
        print_progress((float)first, (float)page_count);
        progress(progress_percent((float)first, (float)page_count), context);
        uint32_t k = remaining > per_chunk ? per_chunk : remaining;
        leave(STATE_PARTLY_WRITTEN);
        if (write_chunk(first, image + (size_t)first * page_size, k * page_size, dev) < 0)
            return -1;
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
        LOG_E("can't talk to device\n");
        goto fail;
    case GEO_NO_FLASH:
        con_printf("can't find our dict: Flash\n");
        goto refused;
    case GEO_BAD_VALUE:
        goto refused;
    }
    if (!geometry_usable(&geo)) {
        LOG_E("unusable flash geometry: total %u, pages %u, sectors %u\n", geo.total, geo.pages, geo.sectors);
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
    if (geo.app < length) {
        LOG_E("App wont fit: Application: %d > Free Space %d\n", (int)length, (int)geo.app);
        goto refused;
    }
    {
        uint32_t page_size = geo.total / geo.pages;
        if (length % page_size) {
            LOG_E("invalid image length, not a multiple of %d [%x]\n", (int)page_size, page_size);
            goto refused;
        }
        uint32_t page_count = length / page_size;
        if (page_count == 0) {
            LOG_E("empty image, nothing to write\n");
            goto refused;
        }
        uint32_t per_chunk = pages_per_chunk(page_size, page_count);
        if (per_chunk == 0) {
            LOG_E("page size %u does not fit a %d-byte request\n", page_size, CMD_BUF_SIZE);
            goto refused;
        }
        if (write_pages(dev, image, page_size, page_count, per_chunk, context, progress) < 0) {
            LOG_E("Upgrade failed\n");
            goto fail;
        }
    }
    if (stopping())
        goto fail;
    enter(PHASE_VERIFY);
    if (exchange(dev, cmd_build_flash_verify) < 0) {
        LOG_E("Firmware verification failed\n");
        goto fail;
    }
    leave(STATE_VERIFIED);
    if (stopping())
        goto fail;
    enter(PHASE_RESTART);
    if (perf_reset(dev) < 0) {
        LOG_E("Unable to reboot device\n");
        goto fail;
    }
    leave(STATE_RESTARTED);
    app = wait_for_unit(MODE_APP, APP_WAIT_SEC, pin);
    if (!app) {
        LOG_E("Device not found\n");
        return -1;
    }
    enter(PHASE_DONE);
    if (set_flag(app) < 0) {
        LOG_E("Unable to set flag\n");
        app->close(app);
        return -1;
    }
    leave(STATE_DONE);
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
    leave(STATE_UNTOUCHED);
    if (bus_pin(pin, dev) < 0 || stopping()) {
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
        LOG_E("Unable to reboot device\n");
        dev->close(dev);
        return nullptr;
    }
    r->rebooted = true;
    leave(STATE_BOOTLOADER);
    dev = wait_for_unit(MODE_BOOTLOADER, BOOTLOADER_WAIT_SEC, pin);
    if (!dev)
        LOG_E("bootloader not detected\n");
    return dev;
}

} // namespace

extern "C" {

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
    return last_state;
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
        LOG_E("could not reset device\n");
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
    leave(STATE_BOOTLOADER);
    if (bus_pin(&r.pin, dev) < 0) {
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
        LOG_E("specify a file\n");
        refuse(dev, &r);
        return -1;
    }
    long n = file_to_buf(path, &image, "rb");
    if (n < 0) {
        LOG_E("could not open input file\n");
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
