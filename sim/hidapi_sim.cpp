/* The hidapi functions, answered by the simulated bus instead of the
 * kernel.  Linked in place of the real library, or preloaded in front of
 * it, a host program talks to the simulation without knowing.
 *
 * Everything a unit is and does comes from the model; this file only
 * turns it into hidapi's records, paths and wide strings (each byte of a
 * model text becomes one wide character).  A read with nothing pending
 * waits out its time-out inside the model, as on hardware.  hid_exit()
 * leaves the bus alone: it outlives the library.
 */
#include <hidapi/hidapi.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "vesk_model.h"
#include "vesk_sim.h"

namespace {

const size_t kPathMax = 64;
const size_t kErrorMax = 128;
const long kNsecPerUsec = 1000;
const uint32_t kUsecPerSec = 1000000;
const wchar_t kNoError[] = L"Success";

/* Per thread, so that threads working on different units do not garble each other's error. */
thread_local wchar_t g_error[kErrorMax] = L"Success";
std::atomic<int> g_open_handles { 0 };

} // namespace

struct hid_device_ {
    int unit;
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

/* A unit on a USB port is named as hidapi's libusb backend names it: port
 * chain, then configuration (one per personality here, so that a unit
 * attached in both at once keeps two paths) and interface.  Off USB it has
 * a name of the simulator's own. */
void make_path(char *out, size_t cap, int unit, int personality, int iface)
{
    vesk_identity id;
    if (vesk_model_identity(unit, personality, &id) == 0 && id.location[0])
        snprintf(out, cap, "%s:%d.%d", id.location, personality + 1, iface);
    else
        snprintf(out, cap, "vesk-sim/%d/%s/%d", unit, vesk_model_personality_name(personality), iface);
}

/* A heap copy of `text`, one wide character per byte; NULL when out of memory. */
wchar_t *wide_dup(const char *text)
{
    size_t n = strlen(text);
    wchar_t *w = static_cast<wchar_t *>(calloc(n + 1, sizeof *w));
    for (size_t i = 0; w && i < n; i++)
        w[i] = static_cast<unsigned char>(text[i]);
    return w;
}

void set_error(hid_device *dev, const wchar_t *msg)
{
    wchar_t *dst = dev ? dev->error : g_error;
    wcsncpy(dst, msg, kErrorMax - 1);
    dst[kErrorMax - 1] = L'\0';
}

/* Sleeps the time one report spends on the wire, when that is modelled.
 * Every sleep wakes a little late (a tenth of a millisecond here), and
 * over the thousands of reports of an upgrade that would time the
 * scheduler rather than the wire. So the wire keeps its own clock: what
 * one sleep overran, the next one gives back, at most a report's worth,
 * so that a pause between reports is never paid back as a burst. */
void wire_wait(void)
{
    using clock = std::chrono::steady_clock;
    static thread_local clock::duration overran = clock::duration::zero();
    uint32_t us = vesk_model_wire_delay_us();
    if (us == 0)
        return;
    const clock::duration report = std::chrono::microseconds(us);
    const clock::duration want = overran < report ? report - overran : clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / (kNsecPerUsec * kUsecPerSec));
    ts.tv_nsec = static_cast<long>(ns % (kNsecPerUsec * kUsecPerSec));
    const clock::time_point start = clock::now();
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
    const clock::duration late = clock::now() - start - want;
    overran = std::min(std::max(late, clock::duration::zero()), report);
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
struct hid_device_info *new_info(int unit, int personality, int iface)
{
    vesk_identity id;
    if (vesk_model_identity(unit, personality, &id) < 0)
        return nullptr;
    struct hid_device_info *info = static_cast<struct hid_device_info *>(calloc(1, sizeof *info));
    if (!info)
        return nullptr;
    char path[kPathMax];
    make_path(path, sizeof path, unit, personality, iface);
    info->path = strdup(path);
    info->vendor_id = id.vendor_id;
    info->product_id = id.product_id;
    info->serial_number = id.has_serial ? wide_dup(id.serial) : nullptr;
    info->release_number = id.release;
    info->manufacturer_string = wide_dup(id.manufacturer);
    info->product_string = wide_dup(id.product);
    info->usage_page = VESK_USAGE_PAGE;
    info->usage = VESK_USAGE;
    info->interface_number = iface;
    info->bus_type = HID_API_BUS_USB;
    bool serial_ok = !id.has_serial || info->serial_number;
    if (!info->path || !serial_ok || !info->manufacturer_string || !info->product_string) {
        free_info(info);
        return nullptr;
    }
    return info;
}

/* The interface if the unit lists it to a search for vendor `vid` and product `pid` (0: any). */
struct hid_device_info *listed_info(unsigned short vid, unsigned short pid, int unit, int personality, int iface)
{
    struct hid_device_info *info = new_info(unit, personality, iface);
    if (info && ((vid != 0 && vid != info->vendor_id) || (pid != 0 && pid != info->product_id))) {
        free_info(info);
        return nullptr;
    }
    return info;
}

hid_device *open_interface(int unit, int personality, int iface)
{
    if (!vesk_model_present(unit, personality) || iface >= vesk_model_interfaces(unit)) {
        set_error(nullptr, L"No such device");
        return nullptr;
    }
    if (vesk_model_open_refused(unit, personality, iface)) {
        set_error(nullptr, L"Permission denied");
        return nullptr;
    }
    hid_device *dev = static_cast<hid_device *>(calloc(1, sizeof *dev));
    if (!dev) {
        set_error(nullptr, L"Out of memory");
        return nullptr;
    }
    dev->unit = unit;
    dev->personality = personality;
    dev->gen = vesk_model_generation(unit, personality);
    dev->info = new_info(unit, personality, iface);
    set_error(dev, kNoError);
    g_open_handles++;
    return dev;
}

enum id_text { TEXT_MANUFACTURER, TEXT_PRODUCT, TEXT_SERIAL };

/* One text of the handle's unit and personality, as the model has it now.  0 or -1. */
int copy_string(hid_device *dev, wchar_t *out, size_t maxlen, id_text which)
{
    vesk_identity id;
    if (!dev || !out || maxlen == 0 || vesk_model_identity(dev->unit, dev->personality, &id) < 0)
        return -1;
    if (which == TEXT_SERIAL && !id.has_serial) {
        set_error(dev, L"The device reports no serial number");
        return -1;
    }
    const char *text = which == TEXT_SERIAL ? id.serial : which == TEXT_PRODUCT ? id.product : id.manufacturer;
    size_t i = 0;
    for (; text[i] && i + 1 < maxlen; i++)
        out[i] = static_cast<unsigned char>(text[i]);
    out[i] = L'\0';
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
    for (int unit = 0; unit < vesk_model_units(); unit++) {
        for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
            if (!vesk_model_present(unit, p))
                continue;
            for (int iface = 0; iface < vesk_model_interfaces(unit); iface++) {
                *tail = listed_info(vendor_id, product_id, unit, p, iface);
                if (*tail)
                    tail = &(*tail)->next;
            }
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
    while (hit && serial_number && (!hit->serial_number || wcscmp(hit->serial_number, serial_number) != 0))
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
    // Units swapped in one port share its paths; only the one there now answers.
    for (int unit = 0; path && unit < vesk_model_units(); unit++) {
        for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
            for (int iface = 0; iface < vesk_model_interfaces(unit); iface++) {
                make_path(candidate, sizeof candidate, unit, p, iface);
                if (strcmp(candidate, path) == 0 && vesk_model_present(unit, p))
                    return open_interface(unit, p, iface);
            }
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
    if (vesk_model_write(dev->unit, dev->personality, dev->gen, data, length) < 0) {
        set_error(dev, L"Device disconnected or report refused");
        return -1;
    }
    return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    if (!dev || !data)
        return -1;
    uint8_t report[VESK_REPORT_SIZE];
    int got = vesk_model_read(dev->unit, dev->personality, dev->gen, report, milliseconds);
    if (got < 0) {
        set_error(dev, L"Device disconnected");
        return -1;
    }
    if (got == 0)
        return 0;
    wire_wait();
    size_t n = length < static_cast<size_t>(got) ? length : static_cast<size_t>(got);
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
    return copy_string(dev, string, maxlen, TEXT_MANUFACTURER);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copy_string(dev, string, maxlen, TEXT_PRODUCT);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return copy_string(dev, string, maxlen, TEXT_SERIAL);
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
