// The response path against a hostile device: one request goes out through
// the scripted HID double, and the input supplies whatever comes back.
//
// Input: byte 0 picks the scenario, the rest is cut into 65-byte input
// reports (a short last one is padded with 0xFF).  A report's first byte is
// its id, which the host never reads; three values of it stand for a read
// that timed out, a read that failed, and a short read instead (its second
// byte gives how many bytes the read returns, the bytes after it are those).
//
// Scenario byte: bits 0-2 the request, bits 3-5 the receive capacity,
// bit 6 the first report write fails, bit 7 the second one writes nothing.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_common.h"
#include "hid_double.h"
#include "hid_packet.h"
#include "upgrade.h"

using fuzz::require;

namespace {

const uint8_t READ_TIMEOUT = 0xF0;
const uint8_t READ_FAIL = 0xF1;
const uint8_t READ_SHORT = 0xF2;
const uint32_t PAGE = 128;

// Receive capacities: the work buffer, the message limit and either side of
// it, report boundaries, and sizes smaller than any answer.
const uint32_t CAPS[] = {
    CMD_BUF_SIZE, HID_MSG_MAX, HID_MSG_MAX - 1, 2 * HID_REPORT_DATA, HID_REPORT_DATA, HID_REPORT_DATA - 1, 8, 0
};

typedef void (*builder)(hid_cmd *, uint8_t *);
const builder BUILDERS[] = { cmd_build_mem, cmd_build_version, cmd_build_flash_verify, cmd_build_upgrade_reset,
                             cmd_build_upgrade_done };
const size_t N_BUILDERS = sizeof BUILDERS / sizeof BUILDERS[0];

uint8_t image[UPGRADE_PAGES_PER_CHUNK * PAGE];

void script(const uint8_t *data, size_t size)
{
    for (size_t off = 0; off < size; off += HID_REPORT_SIZE) {
        size_t n = size - off < HID_REPORT_SIZE ? size - off : HID_REPORT_SIZE;
        const uint8_t *r = data + off;
        if (r[0] == READ_TIMEOUT) {
            hid_double::push_timeout();
        } else if (r[0] == READ_FAIL) {
            hid_double::push_failure();
        } else if (r[0] == READ_SHORT) {
            size_t len = n > 1 ? r[1] % HID_REPORT_SIZE : 0;
            size_t have = n > 2 ? n - 2 : 0;
            std::vector<uint8_t> bytes(r + (n > 2 ? 2 : n), r + (n > 2 ? 2 : n) + (len < have ? len : have));
            hid_double::push_read(bytes);
        } else {
            uint8_t header = n > 1 ? r[1] : 0xFF;
            std::vector<uint8_t> body(n > 2 ? r + 2 : r, n > 2 ? r + n : r);
            hid_double::push_report(header, body, r[0]);
        }
    }
}

// One query exchange on a receive buffer of exactly max(cap, request) bytes.
void query(usb_dev *dev, builder build, uint32_t cap, bool writes_fail)
{
    uint8_t work[CMD_BUF_SIZE];
    hid_cmd cmd;
    build(&cmd, work);
    uint32_t req = (uint32_t)cmd.len;
    std::vector<uint8_t> request(work, work + req);
    size_t room = cap > req ? cap : req;
    uint8_t *buf = new uint8_t[room];
    memcpy(buf, work, req);
    cmd.buf = buf;

    int32_t rc = hid_send_cmd(dev, &cmd, cap);
    require(rc == 0 || rc == -1, "hid_send_cmd result");
    if (!writes_fail)
        require(hid_double::written_message() == request, "reports do not carry the request");
    for (const hid_double::Report &r : hid_double::written())
        require(r.size() == HID_REPORT_SIZE && r[0] == HID_REPORT_ID_OUT, "written report");
    for (size_t i = cap; i < req; i++)
        require(buf[i] == request[i], "response written past the capacity");
    if (rc == 0) {
        require(cmd.len > 0 && (uint32_t)cmd.len <= cap && cmd.len <= HID_MSG_MAX, "response length");
        require(cmd.resp.cur > buf && cmd.resp.end == buf + cmd.len, "response cursor");
        fuzz::lookups(&cmd.resp);
        fuzz::geometry_lookups(&cmd.resp);
    }
    delete[] buf;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    for (size_t i = 0; i < sizeof image; i++)
        image[i] = (uint8_t)(i * 7 + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t scenario = data[0];
    hid_double::reset();
    if (scenario & 0x40)
        hid_double::set_write_result(0, -1);
    if (scenario & 0x80)
        hid_double::set_write_result(1, 0);
    script(data + 1, size - 1);

    usb_dev dev = hid_double::make_dev();
    size_t which = scenario & 0x07;
    uint32_t cap = CAPS[(scenario >> 3) & 0x07];
    if (which < N_BUILDERS) {
        query(&dev, BUILDERS[which], cap, (scenario & 0xC0) != 0);
    } else {
        // Flash writes of one and of three pages, and one of a single byte
        // at the highest page index, each through the real command slot.
        uint32_t length = which == N_BUILDERS ? PAGE : which == N_BUILDERS + 1 ? sizeof image : 1;
        uint32_t first = which == N_BUILDERS + 2 ? UINT32_MAX : 0;
        int32_t rc = write_chunk(first, image, length, &dev);
        require(rc == 0 || rc == -1, "write_chunk result");
    }
    return 0;
}
