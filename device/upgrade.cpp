// The upgrade: bootloader, geometry, page writes, verify, reboot, done.
//
// Ownership: the caller hands its handle over.  Every handle the procedure
// ends up holding is closed by it, on success and on failure alike, because
// the caller forgets its pointer whatever the result.
#include "upgrade.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"
#include "usb_device.h"

namespace {

struct flash_geometry {
    uint32_t pages;
    uint32_t total;
    uint32_t sectors;
    uint32_t app;
};

int exchange(usb_dev *dev, void (*build)(hid_cmd *, uint8_t *))
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    build(&cmd, buf);
    return dev->cmd(dev, &cmd, CMD_BUF_SIZE);
}

// Reads the bootloader's "Flash" map.  The response lives in `buf` only for
// the length of this call, so every value is taken out here.
int read_geometry(usb_dev *dev, flash_geometry *geo)
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;

    cmd_build_mem(&cmd, buf);
    if (dev->cmd(dev, &cmd, CMD_BUF_SIZE) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): can't talk to device\n", "doit", __LINE__);
        return -1;
    }
    if (dict_find("Flash", &cmd.resp, &cmd.resp) < 0) {
        con_printf("can't find our dict: Flash\n");
        return -1;
    }
    if (dict_get_uint("Pages", &cmd.resp, &geo->pages) < 0 || dict_get_uint("Total", &cmd.resp, &geo->total) < 0 ||
        dict_get_uint("Sectors", &cmd.resp, &geo->sectors) < 0 || dict_get_uint("App", &cmd.resp, &geo->app) < 0)
        return -1;
    return 0;
}

// A device that reports no pages or no sectors, or fewer bytes than
// either, gives sizes of zero that nothing can be written in.
int check_geometry(const flash_geometry *geo)
{
    if (geo->pages == 0 || geo->sectors == 0 || geo->total / geo->pages == 0 || geo->total / geo->sectors == 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): unusable flash geometry: total %u, pages %u, sectors %u\n", "doit", __LINE__,
                  geo->total, geo->pages, geo->sectors);
        return -1;
    }
    return 0;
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

int percent_of(uint32_t done, uint32_t total)
{
    return (int)((float)done / (float)total * 100.0f);
}

int write_pages(usb_dev *dev, const uint8_t *image, uint32_t page_size, uint32_t page_count, uint32_t per_chunk,
                void *context, progress_cb progress)
{
    uint32_t first = 0;
    uint32_t remaining = page_count;

    con_printf("Uploading Firmware\n");
    while (remaining) {
        print_progress((float)first, (float)page_count);
        progress(percent_of(first, page_count), context);
        uint32_t k = remaining > per_chunk ? per_chunk : remaining;
        if (write_chunk(first, image + (size_t)first * page_size, k * page_size, dev) < 0) {
            dbg_print(LOG_ERROR, "[E] %s(%d): Upgrade failed\n", "doit", __LINE__);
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
        dbg_print(LOG_ERROR, "[E] %s(%d): could not reset device\n", "set_flag", __LINE__);
        return -1;
    }
    return 0;
}

// Everything doit does up to the verify, on the bootloader's handle.
int flash_image(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    flash_geometry geo;

    if (read_geometry(dev, &geo) < 0 || check_geometry(&geo) < 0)
        return -1;
    uint32_t sector_size = geo.total / geo.sectors;
    uint32_t free_sectors = geo.app / sector_size;
    dbg_print(LOG_VERBOSE, "[V] %s(%d): total: %X\n", "doit", __LINE__, geo.total);
    dbg_print(LOG_VERBOSE, "[V] %s(%d): app: %X\n", "doit", __LINE__, geo.app);
    dbg_print(LOG_VERBOSE, "[V] %s(%d): sectors: %X\n", "doit", __LINE__, geo.sectors);
    dbg_print(LOG_VERBOSE, "[V] %s(%d): sectors size: %X\n", "doit", __LINE__, sector_size);
    dbg_print(LOG_VERBOSE, "[V] %s(%d): free sectors: %X\n", "doit", __LINE__, free_sectors);

    if (geo.app < length) {
        dbg_print(LOG_ERROR, "[E] %s(%d): App wont fit: Application: %d > Free Space %d\n", "doit", __LINE__,
                  (int)length, (int)geo.app);
        return -1;
    }
    uint32_t page_size = geo.total / geo.pages;
    if (length % page_size) {
        dbg_print(LOG_ERROR, "[E] %s(%d): invalid image length, not a multiple of %d [%x]\n", "doit", __LINE__,
                  (int)page_size, page_size);
        return -1;
    }
    uint32_t page_count = length / page_size;
    if (page_count == 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): empty image, nothing to write\n", "doit", __LINE__);
        return -1;
    }
    uint32_t per_chunk = pages_per_chunk(page_size, page_count);
    if (per_chunk == 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): page size %u does not fit a %d-byte request\n", "doit", __LINE__, page_size,
                  CMD_BUF_SIZE);
        return -1;
    }
    if (write_pages(dev, image, page_size, page_count, per_chunk, context, progress) < 0)
        return -1;
    if (exchange(dev, cmd_build_flash_verify) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): Firmware verification failed\n", "doit", __LINE__);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int perf_reset(usb_dev *dev)
{
    struct timeval start;

    if (exchange(dev, cmd_build_upgrade_reset) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): could not reset device\n", "perf_reset", __LINE__);
        return -1;
    }
    dev->close(dev);
    gettimeofday(&start, nullptr);
    con_printf("Waiting for Device to Reboot...");
    fflush(stdout);
    while (!time_elapsed(&start, REBOOT_WAIT_USEC))
        ;
    con_printf("Done\n");
    fflush(stdout);
    return 0;
}

int doit(usb_dev *dev, const uint8_t *image, uint32_t length, void *context, progress_cb progress)
{
    if (flash_image(dev, image, length, context, progress) < 0) {
        dev->close(dev);
        return -1;
    }
    if (perf_reset(dev) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): Unable to reboot device\n", "doit", __LINE__);
        dev->close(dev);
        return -1;
    }
    usb_dev *app = wait_for_device(MODE_APP, APP_WAIT_SEC);
    if (!app) {
        dbg_print(LOG_ERROR, "[E] %s(%d): Device not found\n", "doit", __LINE__);
        return -1;
    }
    if (set_flag(app) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): Unable to set flag\n", "doit", __LINE__);
        app->close(app);
        return -1;
    }
    con_printf("Setting Flag\n");
    app->close(app);
    return 0;
}

long file_to_buf(const char *path, uint8_t **out, const char *mode)
{
    struct stat st;
    long length;
    FILE *file;

    if (!path) {
        dbg_print(LOG_ERROR, "[E] %s(%d): invalid file\n", "file_to_buf", __LINE__);
        return FILE_ERR_IO;
    }
    // Only a regular file has a length to trust: a directory, a pipe or a
    // device node would be read as garbage or without end, and opening a
    // pipe with no writer would not even return.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        dbg_print(LOG_ERROR, "[E] %s(%d): %s is not a regular file\n", "file_to_buf", __LINE__, path);
        return FILE_ERR_IO;
    }
    file = fopen(path, mode);
    if (!file) {
        dbg_print(LOG_ERROR, "[E] %s(%d): file %s not found\n", "file_to_buf", __LINE__, path);
        return FILE_ERR_IO;
    }
    if (fseek(file, 0, SEEK_END) != 0 || (length = ftell(file)) < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): cannot find the length of %s\n", "file_to_buf", __LINE__, path);
        fclose(file);
        return FILE_ERR_IO;
    }
    rewind(file);
    *out = (uint8_t *)malloc((size_t)length + 1);
    if (!*out) {
        dbg_print(LOG_ERROR, "[E] %s(%d): could not allocate memory\n", "file_to_buf", __LINE__);
        fclose(file);
        return FILE_ERR_NOMEM;
    }
    if (fread(*out, 1, (size_t)length, file) < (size_t)length) {
        dbg_print(LOG_ERROR, "[E] %s(%d): error reading file\n", "file_to_buf", __LINE__);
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
    uint8_t *image = nullptr;

    if (dev->mode != MODE_BOOTLOADER) {
        dbg_print(LOG_ERROR, "[E] %s(%d): device not in bootloader\n", "firmware_upgrade", __LINE__);
        if (perf_reset(dev) < 0) {
            dbg_print(LOG_ERROR, "[E] %s(%d): Unable to reboot device\n", "firmware_upgrade", __LINE__);
            dev->close(dev);
            return -1;
        }
        dev = wait_for_device(MODE_BOOTLOADER, BOOTLOADER_WAIT_SEC);
        if (!dev) {
            dbg_print(LOG_ERROR, "[E] %s(%d): bootloader not detected\n", "firmware_upgrade", __LINE__);
            return -1;
        }
    }
    if (!path) {
        dbg_print(LOG_ERROR, "[E] %s(%d): specify a file\n", "firmware_upgrade", __LINE__);
        dev->close(dev);
        return -1;
    }
    long n = file_to_buf(path, &image, "rb");
    if (n < 0) {
        dbg_print(LOG_ERROR, "[E] %s(%d): could not open input file\n", "firmware_upgrade", __LINE__);
        dev->close(dev);
        return UPGRADE_ERR_FILE;
    }
    // doit counts in 32 bits; a larger file must not wrap into a small one.
    if ((unsigned long)n > UINT32_MAX) {
        dbg_print(LOG_ERROR, "[E] %s(%d): image of %ld bytes is too large\n", "firmware_upgrade", __LINE__, n);
        free(image);
        dev->close(dev);
        return -1;
    }
    int rc = doit(dev, image, (uint32_t)n, context, progress);
    free(image);
    if (rc >= 0) {
        con_printf("Upgrade Successfull\n");
        return 0;
    }
    con_printf("Upgrade Failed\n");
    return -1;
}

} // extern "C"
