// A scripted stand-in for the HID library: it records every report written
// and serves input reports from a script.  Linked in place of hidapi.
#ifndef VESK_HID_DOUBLE_H
#define VESK_HID_DOUBLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb_dev.h"

namespace hid_double {

using Report = std::vector<uint8_t>;

// What one hid_read_timeout call gives: a report, nothing (time-out), or a failure.
struct Read {
    enum Kind { REPORT, TIMEOUT, FAIL } kind;
    Report bytes;
};

void reset();
// Queues an input report: id, header, data (the rest is filled with 0xFF).
void push_report(uint8_t header, const std::vector<uint8_t> &data, uint8_t id = 1);
// Queues a read that gives exactly `bytes`, however few.
void push_read(const Report &bytes);
void push_timeout();
void push_failure();
// Queues a whole message as the device would frame it.
void push_message(const std::vector<uint8_t> &msg);
// Result of the n-th hid_write (0-based) when set; otherwise 65.
void set_write_result(size_t n, int result);

const std::vector<Report> &written();
// The message the written reports carry, reassembled from their headers.
std::vector<uint8_t> written_message();
size_t reads_taken();
// Timeouts that hid_read_timeout was called with, in order.
const std::vector<int> &read_timeouts();

// A handle whose `hid` points at the double, with the transport slots set.
usb_dev make_dev();

} // namespace hid_double

#endif
