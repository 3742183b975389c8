/*
 * Plays the HID library for transport code under test: a test queues reads in a script, runs the
 * code on the handle from make_dev(), then looks at what was written. Each hid_read_timeout() call
 * takes one entry from the front of the script, and hid_write() keeps a copy of each report. This
 * state is global, so call reset() between tests or leftovers from one reach the next.
 */
#include "hid_double.h"

#include <hidapi/hidapi.h>

#include <cstring>
#include <deque>
#include <map>

#include "hid_cmd.h"
#include "hid_packet.h"

struct hid_device_ {
    int unused;
};

namespace hid_double {
namespace {

hid_device_ the_device;
std::deque<Read> script;
std::vector<Report> writes;
std::map<size_t, int> write_results;
std::vector<int> timeouts;
size_t reads;

} // namespace

void reset()
{
    script.clear();
    writes.clear();
    write_results.clear();
    timeouts.clear();
    reads = 0;
}

void push_report(uint8_t header, const std::vector<uint8_t> &data, uint8_t id)
{
    Report r(HID_REPORT_SIZE, 0xFF);
    r[0] = id;
    r[1] = header;
    // Data follows the id and header bytes and is cut at 63, which makes 65 bytes in all.
    if (!data.empty())
        std::memcpy(r.data() + 2, data.data(), data.size() < 63 ? data.size() : 63);
    script.push_back({ Read::REPORT, r });
}

void push_read(const Report &bytes)
{
    script.push_back({ Read::REPORT, bytes });
}

void push_timeout()
{
    script.push_back({ Read::TIMEOUT, {} });
}

void push_failure()
{
    script.push_back({ Read::FAIL, {} });
}

void push_message(const std::vector<uint8_t> &msg)
{
    size_t off = 0;
    uint8_t index = 0;
    // The body runs at least once, so an empty message still gives one final report with header 0.
    // A message of 130 bytes gives headers 0x80, 0x81 and 4; one of exactly 63 fits a single final
    // report.
    do {
        size_t left = msg.size() - off;
        size_t n = left > 63 ? 63 : left;
        std::vector<uint8_t> part(msg.begin() + off, msg.begin() + off + n);
        push_report(left > 63 ? (uint8_t)(0x80 | (index++ & 0x7F)) : (uint8_t)left, part);
        off += n;
    } while (off < msg.size());
}

void set_write_result(size_t n, int result)
{
    write_results[n] = result;
}

const std::vector<Report> &written()
{
    return writes;
}

std::vector<uint8_t> written_message()
{
    std::vector<uint8_t> msg;
    for (const Report &r : writes) {
        // A set top bit marks a full report with more to come; otherwise the header is the byte
        // count. Messages written since reset() run together.
        size_t n = (r[1] & 0x80) ? 63 : r[1];
        msg.insert(msg.end(), r.begin() + 2, r.begin() + 2 + n);
    }
    return msg;
}

size_t reads_taken()
{
    return reads;
}

const std::vector<int> &read_timeouts()
{
    return timeouts;
}

usb_dev make_dev()
{
    usb_dev dev;
    std::memset(&dev, 0, sizeof dev);
    dev.send = hid_send_packet;
    dev.recv = hid_recv_packet;
    dev.flush = hid_dev_flush;
    dev.cmd = hid_send_cmd;
    dev.hid = &the_device;
    return dev;
}

} // namespace hid_double

using namespace hid_double;

extern "C" {

int HID_API_EXPORT hid_write(hid_device *, const unsigned char *data, size_t length)
{
    size_t n = writes.size();
    // Recorded even when the scripted result is a failure.
    writes.emplace_back(data, data + length);
    auto it = write_results.find(n);
    return it == write_results.end() ? (int)length : it->second;
}

int HID_API_EXPORT hid_read_timeout(hid_device *, unsigned char *data, size_t length, int milliseconds)
{
    timeouts.push_back(milliseconds);
    // An exhausted script acts as a time-out, without waiting and without counting in reads.
    if (script.empty())
        return 0;
    Read r = script.front();
    script.pop_front();
    reads++;
    if (r.kind == Read::TIMEOUT)
        return 0;
    if (r.kind == Read::FAIL)
        return -1;
    // The entry is already off the script, so bytes beyond length are lost, not kept for the next
    // read.
    size_t n = r.bytes.size() < length ? r.bytes.size() : length;
    if (n > 0)
        std::memcpy(data, r.bytes.data(), n);
    return (int)n;
}

const wchar_t *HID_API_EXPORT hid_error(hid_device *)
{
    return L"scripted failure";
}

int HID_API_EXPORT hid_init(void)
{
    return 0;
}

int HID_API_EXPORT hid_exit(void)
{
    return 0;
}

struct hid_device_info *HID_API_EXPORT hid_enumerate(unsigned short, unsigned short)
{
    return nullptr;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *)
{
}

hid_device *HID_API_EXPORT hid_open_path(const char *)
{
    return nullptr;
}

void HID_API_EXPORT hid_close(hid_device *)
{
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *, wchar_t *, size_t)
{
    return -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *, wchar_t *, size_t)
{
    return -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *, wchar_t *, size_t)
{
    return -1;
}

} // extern "C"
