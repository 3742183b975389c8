/* The hidapi functions, answered by the simulated device instead of the
 * kernel.  Linked in place of the real library, or preloaded in front of
 * it, a host program talks to the simulation without knowing.
 *
 * The device answers as soon as the last report of a request is written,
 * so a read either finds a report waiting or never will: reads do not
 * wait out their time-out.  Only the wire-delay setting makes calls take
 * time.  hid_exit() leaves the device alone: it outlives the library.
 */
#include <hidapi/hidapi.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include <atomic>

#include "vesk_model.h"
#include "vesk_sim.h"

namespace {

const size_t kPathMax = 64;
const size_t kErrorMax = 128;
const unsigned short kUsagePage = 0xFF00;
const unsigned short kUsage = 0x0001;
const unsigned short kRelease = 0x0100;
const long kNsecPerUsec = 1000;
const uint32_t kUsecPerSec = 1000000;
const wchar_t kManufacturer[] = L"Vesk";
const wchar_t kSerial[] = L"VSIM00000001";
const wchar_t kNoError[] = L"Success";
const wchar_t *const kProducts[VESK_SIM_PERSONALITIES] = { L"Vesk", L"Vesk Bootloader" };
const unsigned short kPids[VESK_SIM_PERSONALITIES] = { VESK_SIM_PID_APP, VESK_SIM_PID_BOOT };
const char *const kPathNames[VESK_SIM_PERSONALITIES] = { "app", "bootloader" };

wchar_t g_error[kErrorMax] = L"Success";
std::atomic<int> g_open_handles { 0 };

} // namespace

struct hid_device_ {
    int personality;
    uint32_t gen; /* connection this handle belongs to */
    int nonblocking;
    struct hid_device_info *info;
    wchar_t error[kErrorMax];
};

namespace {

/* Reads the environment once, unless a test took control first. */
void settle(void)
{
    if (vesk_model_claim_env())
        vesk_sim_apply_env();
}

void make_path(char *out, size_t cap, int personality, int iface)
{
    snprintf(out, cap, "vesk-sim/%s/%d", kPathNames[personality], iface);
}

void set_error(hid_device *dev, const wchar_t *msg)
{
    wchar_t *dst = dev ? dev->error : g_error;
    wcsncpy(dst, msg, kErrorMax - 1);
    dst[kErrorMax - 1] = L'\0';
}

/* Sleeps the time one report spends on the wire, when that is modelled. */
void wire_wait(void)
{
    uint32_t us = vesk_model_wire_delay_us();
    if (us == 0)
        return;
    struct timespec ts;
    ts.tv_sec = us / kUsecPerSec;
    ts.tv_nsec = static_cast<long>(us % kUsecPerSec) * kNsecPerUsec;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
}

void free_info(struct hid_device_info *info)
{
    if (!info)
        return;
    free(info->path);
    free(info->serial_number);
    free(info->manufacturer_string);
    free(info->product_string);
    free(info);
}

/* A heap-allocated description of one interface, or NULL. */
struct hid_device_info *new_info(int personality, int iface)
{
    struct hid_device_info *info = static_cast<struct hid_device_info *>(calloc(1, sizeof *info));
    if (!info)
        return nullptr;
    char path[kPathMax];
    make_path(path, sizeof path, personality, iface);
    info->path = strdup(path);
    info->vendor_id = VESK_SIM_VID;
    info->product_id = kPids[personality];
    info->serial_number = wcsdup(kSerial);
    info->release_number = kRelease;
    info->manufacturer_string = wcsdup(kManufacturer);
    info->product_string = wcsdup(kProducts[personality]);
    info->usage_page = kUsagePage;
    info->usage = kUsage;
    info->interface_number = iface;
    info->bus_type = HID_API_BUS_USB;
    if (!info->path || !info->serial_number || !info->manufacturer_string || !info->product_string) {
        free_info(info);
        return nullptr;
    }
    return info;
}

bool wanted(unsigned short vid, unsigned short pid, int personality)
{
    return (vid == 0 || vid == VESK_SIM_VID) && (pid == 0 || pid == kPids[personality]);
}

hid_device *open_interface(int personality, int iface)
{
    if (!vesk_model_present(personality) || iface >= vesk_model_interfaces()) {
        set_error(nullptr, L"No such device");
        return nullptr;
    }
    if (vesk_model_open_refused(iface)) {
        set_error(nullptr, L"Permission denied");
        return nullptr;
    }
    hid_device *dev = static_cast<hid_device *>(calloc(1, sizeof *dev));
    if (!dev) {
        set_error(nullptr, L"Out of memory");
        return nullptr;
    }
    dev->personality = personality;
    dev->gen = vesk_model_generation(personality);
    dev->info = new_info(personality, iface);
    set_error(dev, kNoError);
    g_open_handles++;
    return dev;
}

int copy_string(const hid_device *dev, wchar_t *out, size_t maxlen, const wchar_t *src)
{
    if (!dev || !out || maxlen == 0)
        return -1;
    wcsncpy(out, src, maxlen);
    out[maxlen - 1] = L'\0';
    return 0;
}

int unsupported(hid_device *dev)
{
    if (dev)
        set_error(dev, L"Not supported by this device");
    return -1;
}

} // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    settle();
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    settle();
    struct hid_device_info *head = nullptr;
    struct hid_device_info **tail = &head;
    int interfaces = vesk_model_interfaces();
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        if (!wanted(vendor_id, product_id, p) || !vesk_model_present(p))
            continue;
        for (int iface = 0; iface < interfaces; iface++) {
            *tail = new_info(p, iface);
            if (!*tail)
                return head;
            tail = &(*tail)->next;
        }
    }
    if (!head)
        set_error(nullptr, L"No HID devices found");
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    while (devs) {
        struct hid_device_info *next = devs->next;
        free_info(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t *serial_number)
{
    settle();
    struct hid_device_info *list = hid_enumerate(vendor_id, product_id);
    struct hid_device_info *hit = list;
    while (hit && serial_number && wcscmp(hit->serial_number, serial_number) != 0)
        hit = hit->next;
    hid_device *dev = hit ? hid_open_path(hit->path) : nullptr;
    if (!hit)
        set_error(nullptr, L"No such device");
    hid_free_enumeration(list);
    return dev;
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path)
{
    settle();
    char candidate[kPathMax];
    for (int p = 0; path && p < VESK_SIM_PERSONALITIES; p++) {
        for (int iface = 0; iface < vesk_model_interfaces(); iface++) {
            make_path(candidate, sizeof candidate, p, iface);
            if (strcmp(candidate, path) == 0)
                return open_interface(p, iface);
        }
    }
    set_error(nullptr, L"No such device");
    return nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!dev || !data)
        return -1;
    wire_wait();
    if (vesk_model_write(dev->personality, dev->gen, data, length) < 0) {
        set_error(dev, L"Device disconnected or report refused");
        return -1;
    }
    return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    (void)milliseconds; /* nothing will arrive later: see the top of this file */
    if (!dev || !data)
        return -1;
    uint8_t report[VESK_REPORT_SIZE];
    int got = vesk_model_read(dev->personality, dev->gen, report);
    if (got < 0) {
        set_error(dev, L"Device disconnected");
        return -1;
    }
    if (got == 0)
        return 0;
    wire_wait();
    size_t n = length < sizeof report ? length : sizeof report;
    memcpy(data, report, n);
    return static_cast<int>(n);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock)
{
    if (!dev)
        return -1;
    dev->nonblocking = nonblock;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device *dev, const unsigned char *data, size_t length)
{
    (void)data;
    (void)length;
    return unsupported(dev);
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length)
{
    (void)data;
    (void)length;
    return unsupported(dev);
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device *dev, unsigned char *data, size_t length)
{
    (void)data;
    (void)length;
    return unsupported(dev);
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    if (!dev)
        return;
    free_info(dev->info);
    free(dev);
    g_open_handles--;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copy_string(dev, string, maxlen, kManufacturer);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copy_string(dev, string, maxlen, dev ? kProducts[dev->personality] : L"");
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copy_string(dev, string, maxlen, kSerial);
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_get_device_info(hid_device *dev)
{
    return dev ? dev->info : nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device *dev, int string_index, wchar_t *string, size_t maxlen)
{
    (void)string_index;
    (void)string;
    (void)maxlen;
    return unsupported(dev);
}

HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    return dev ? dev->error : g_error;
}

HID_API_EXPORT const struct hid_api_version *HID_API_CALL hid_version(void)
{
    static const struct hid_api_version version = { HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                                    HID_API_VERSION_PATCH };
    return &version;
}

HID_API_EXPORT const char *HID_API_CALL hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

int vesk_sim_open_handles(void)
{
    return g_open_handles.load();
}

} // extern "C"
