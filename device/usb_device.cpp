// Finding the device in either personality and owning the handle's life.
// The HID library is started by every open attempt and ended by every
// close, which is why only one handle may be open at a time.
#include "usb_device.h"

#include <hidapi/hidapi.h>
#include <stdlib.h>

#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"

namespace {

const int STRING_MAX = 255;
const int32_t ID_EXTRA_UNSET = -1;

// The HID library leaves a string null when the device does not give it.
const wchar_t *text_or_empty(const wchar_t *text)
{
    return text ? text : L"";
}

void print_entry(const struct hid_device_info *e)
{
    con_printf("  Manufacturer: %ls\n", text_or_empty(e->manufacturer_string));
    con_printf("  Product:      %ls\n", text_or_empty(e->product_string));
    con_printf("  Release:      %hx\n", e->release_number);
    con_printf("  Interface:    %d\n", e->interface_number);
}

void log_strings(hid_device *hid)
{
    wchar_t text[STRING_MAX];

    if (hid_get_manufacturer_string(hid, text, STRING_MAX) >= 0)
        dbg_print(LOG_DEBUG, "[D] %s(%d): Manufacturer String: %ls\n", "hid_dev_open", __LINE__, text);
    if (hid_get_product_string(hid, text, STRING_MAX) >= 0)
        dbg_print(LOG_DEBUG, "[D] %s(%d): Product String: %ls\n", "hid_dev_open", __LINE__, text);
    if (hid_get_serial_number_string(hid, text, STRING_MAX) >= 0) {
        dbg_print(LOG_DEBUG, "[D] %s(%d): Serial Number String: %ls\n", "hid_dev_open", __LINE__, text);
        dbg_print(LOG_DEBUG, "[D] %s(%d): \n", "hid_dev_open", __LINE__);
    }
}

// Tries every matching interface in the list's order; the first that opens wins.
hid_device *open_first_match(const struct hid_device_info *list, uint16_t pid)
{
    for (const struct hid_device_info *e = list; e; e = e->next) {
        if (e->vendor_id != VESK_VID || e->product_id != pid)
            continue;
        hid_device *hid = hid_open_path(e->path);
        if (!hid) {
            con_printf("could not open device:\n");
            print_entry(e);
            continue;
        }
        con_printf("Device Used\n  type: %04hx %04hx\n  path: %s\n  serial_number: %ls", e->vendor_id, e->product_id,
                   e->path ? e->path : "", text_or_empty(e->serial_number));
        print_entry(e);
        con_printf("  Usage Page:   %d\n", e->usage_page);
        con_printf("  Usage:        %d\n", e->usage);
        return hid;
    }
    return nullptr;
}

usb_dev *open_known(uint16_t pid, const char *not_found)
{
    dev_id id = { VESK_VID, pid, ID_EXTRA_UNSET };
    usb_dev *dev = dev_open(&id);
    if (!dev)
        dbg_print(LOG_INFO, "%s", not_found);
    return dev;
}

// A search found the device: it says which personality, in the caller's name.
usb_dev *found(usb_dev *dev, int32_t mode, const char *caller)
{
    dbg_print(LOG_VERBOSE, "[V] %s(%d): %s Detected\n", caller, __LINE__,
              mode == MODE_BOOTLOADER ? "Bootloader" : "Application");
    dev->mode = mode;
    return dev;
}

} // namespace

extern "C" {

int32_t hid_dev_open(usb_dev *dev, const dev_id *id)
{
    if (!dev) {
        dbg_print(LOG_ERROR, "[E] %s(%d): invalid device handle\n", "hid_dev_open", __LINE__);
        return -1;
    }
    hid_init();
    struct hid_device_info *list = hid_enumerate(0, 0);
    if (!list)
        dbg_print(LOG_INFO, "[I] error, device list couldn't enumerate\n");
    hid_device *hid = open_first_match(list, id->pid);
    hid_free_enumeration(list);
    if (!hid) {
        dbg_print(LOG_DEBUG, "[D] %s(%d): Device %X:%X not found\n", "hid_dev_open", __LINE__, id->vid, id->pid);
        return -1;
    }

    log_strings(hid);
    dev->hid = hid;
    dev->reserved1 = nullptr;
    dev->reserved2 = nullptr;
    dev->send = hid_send_packet;
    dev->recv = hid_recv_packet;
    dev->flush = hid_dev_flush;
    dev->close = hid_dev_close;
    dev->cmd = hid_send_cmd;
    dev->id = (dev_id *)malloc(sizeof *dev->id);
    if (!dev->id) {
        dbg_print(LOG_ERROR, "[E] %s(%d): can't allocate memory\n", "hid_dev_open", __LINE__);
        // Nothing will ever refer to the opened device again: close it here.
        hid_close(hid);
        dev->hid = nullptr;
        return -1;
    }
    *dev->id = *id;
    hid_dev_flush(dev);
    return 0;
}

usb_dev *dev_open(const dev_id *id)
{
    usb_dev *dev = (usb_dev *)calloc(1, sizeof *dev);
    if (!dev) {
        dbg_print(LOG_ERROR, "[E] %s(%d): can't allocate memory\n", "dev_open", __LINE__);
        return nullptr;
    }
    if (hid_dev_open(dev, id) < 0) {
        dbg_print(LOG_VERBOSE, "[V] %s(%d): no device found\n", "dev_open", __LINE__);
        free(dev);
        return nullptr;
    }
    return dev;
}

usb_dev *open_app_device(void)
{
    return open_known(VESK_PID_APP, "[I] main device not found\n");
}

usb_dev *open_bootloader_device(void)
{
    return open_known(VESK_PID_BOOTLOADER, "[I] bootloader not found\n");
}

usb_dev *usb_init(void)
{
    usb_dev *dev = open_bootloader_device();
    if (dev) {
        found(dev, MODE_BOOTLOADER, "usb_init");
        con_printf("Vesk Found [DFU Mode]\n");
        return dev;
    }
    dev = open_app_device();
    if (dev) {
        found(dev, MODE_APP, "usb_init");
        con_printf("Vesk found\n");
        return dev;
    }
    con_printf("no device found\n");
    return nullptr;
}

usb_dev *wait_for_device(int32_t kind, int32_t seconds)
{
    int32_t mode = kind ? MODE_BOOTLOADER : MODE_APP;
    usb_dev *(*open_personality)(void) = kind ? open_bootloader_device : open_app_device;
    struct timeval start;
    gettimeofday(&start, nullptr);
    // Multiplied in 32 bits and widened with its sign, as the caller's range
    // (0 to 2147 s) keeps it exact.
    uint64_t limit = (uint64_t)(int64_t)(int32_t)((uint32_t)seconds * (uint32_t)USEC_PER_SEC);

    while (!time_elapsed(&start, limit)) {
        usb_dev *dev = open_personality();
        if (dev)
            return found(dev, mode, "wait_for_device");
    }
    return nullptr;
}

int time_elapsed(const struct timeval *start, uint64_t usec)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // 32-bit on purpose: a clock set back, or a wrap after about 2147 s,
    // gives a negative difference that counts as elapsed.
    uint32_t d =
        (uint32_t)(now.tv_sec - start->tv_sec) * (uint32_t)USEC_PER_SEC + (uint32_t)(now.tv_usec - start->tv_usec);
    return (uint64_t)(int64_t)(int32_t)d >= usec ? 1 : 0;
}

int32_t hid_dev_close(usb_dev *dev)
{
    if (!dev->hid) {
        dbg_print(LOG_DEBUG, "[D] %s(%d): device already closed\n", "hid_dev_close", __LINE__);
        return 0;
    }
    hid_dev_flush(dev);
    hid_close(dev->hid);
    hid_exit();
    free(dev->id);
    free(dev);
    return 0;
}

} // extern "C"
