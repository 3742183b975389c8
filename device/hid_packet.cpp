// Message framing over HID reports.  A message has no length field: the
// final report (header bit 7 clear) ends it and says how many of its data
// bytes count.
#include "hid_packet.h"

#include <hidapi/hidapi.h>
#include <string.h>

#include "log.h"
#include "log_p.h"
#include "port.h"
#include "safe_text.h"

namespace {

const uint8_t HDR_INDEX_MASK = 0x7F;
const uint8_t FILL = 0xFF;

// The HID library's text for its last error, as UTF-8 fit to print.
struct error_text {
    explicit error_text(hid_device *hid)
    {
        const wchar_t *text = hid_error(hid);
        safe_wide_utf8(text ? text : L"unknown error", utf8, sizeof utf8);
    }
    char utf8[SAFE_UTF8_MAX];
};

} // namespace

extern "C" {

int32_t hid_send_packet(usb_dev *dev, const uint8_t *data, uint32_t len)
{
    uint8_t report[HID_REPORT_SIZE];
    uint32_t offset = 0;
    uint32_t index = 0;

    // A new exchange: whatever the last receive met belongs to the one before.
    dev->fault = EXCHANGE_OK;
    report[0] = HID_REPORT_ID_OUT;
    while (offset < len) {
        uint32_t remaining = len - offset;
        uint32_t n = remaining > HID_REPORT_DATA ? HID_REPORT_DATA : remaining;
        memset(report + 1, FILL, HID_REPORT_SIZE - 1);
        report[1] =
            remaining > HID_REPORT_DATA ? (uint8_t)(HID_HDR_CONTINUE | (index & HDR_INDEX_MASK)) : (uint8_t)remaining;
        memcpy(report + 2, data + offset, n);
        if (hid_write(dev->hid, report, HID_REPORT_SIZE) <= 0) {
            LOG_E("HID Error: %s\n", error_text(dev->hid).utf8);
            dev->fault = EXCHANGE_LINK;
            return -1;
        }
        offset += n;
        index++;
    }
    return 0;
}

int32_t hid_recv_packet(usb_dev *dev, uint8_t *buf, uint32_t cap)
{
    uint8_t report[HID_REPORT_SIZE];
    uint32_t total = 0;

    // A caller that must not stall for long (a look at a unit it does not
    // hold) asks for a shorter wait.
    int timeout_ms = dev->recv_ms > 0 ? dev->recv_ms : HID_RECV_TIMEOUT_MS;

    dev->fault = EXCHANGE_OK;
    report[0] = HID_REPORT_ID_IN;
    for (;;) {
        int got = hid_read_timeout(dev->hid, report, HID_REPORT_SIZE, timeout_ms);
        if (got < 0) {
            LOG_E("HID Error: %s\n", error_text(dev->hid).utf8);
            dev->fault = EXCHANGE_LINK;
            return -1;
        }
        // Nothing within the time-out: the device did not answer, and the
        // report buffer holds nothing new to take as a message.
        if (got == 0) {
            LOG_E("no response within %d ms\n", timeout_ms);
            dev->fault = EXCHANGE_SILENT;
            return -1;
        }
        // The header and the data it announces must have come in this read;
        // anything past what was read is stale.
        if (got < HID_REPORT_HEAD) {
            LOG_E("short report: %d bytes\n", got);
            dev->fault = EXCHANGE_GARBLED;
            return -1;
        }
        uint8_t header = report[1];
        bool more = (header & HID_HDR_CONTINUE) != 0;
        uint32_t n = more ? HID_REPORT_DATA : header;
        if (more)
            LOG_V("flag: %-3s : Packet: %d : Size : %d\n", "Yes", -1, HID_REPORT_DATA);
        else
            LOG_V("flag: %-3s : Packet: %d : Size : %d\n", "No", (int)n, (int)n);
        // A final report cannot carry more than its 63 data bytes.
        if (n > HID_REPORT_DATA) {
            LOG_E("bad final report: %d data bytes\n", (int)n);
            dev->fault = EXCHANGE_GARBLED;
            return -1;
        }
        if (total + n > cap || total + n > HID_MSG_MAX) {
            LOG_E("current packet length %d exceeds buf %d\n", (int)(total + n), HID_MSG_MAX);
            dev->fault = EXCHANGE_GARBLED;
            return -1;
        }
        if ((uint32_t)got < HID_REPORT_HEAD + n) {
            LOG_E("short report: %d bytes\n", got);
            dev->fault = EXCHANGE_GARBLED;
            return -1;
        }
        memcpy(buf + total, report + HID_REPORT_HEAD, n);
        total += n;
        if (!more)
            return (int32_t)total;
    }
}

int32_t hid_dev_flush(usb_dev *dev)
{
    uint8_t report[HID_REPORT_SIZE - 1];
    static const uint8_t ids[] = { HID_REPORT_ID_IN, HID_REPORT_ID_OUT };
    struct timeval start;

    // A device that keeps sending would keep a plain drain going for ever:
    // each loop reads a bounded number of reports within a bounded time.
    port_clock(&start);
    for (uint8_t id : ids) {
        for (int i = 0; i < HID_FLUSH_MAX_REPORTS && !time_elapsed(&start, HID_FLUSH_MAX_USEC); i++) {
            report[0] = id;
            if (hid_read_timeout(dev->hid, report, sizeof report, HID_FLUSH_TIMEOUT_MS) <= 0)
                break;
        }
    }
    return 0;
}

} // extern "C"
