/* The simulated device, driven the way a host drives hardware: raw
 * reports through the hidapi functions.  Answers are checked byte for
 * byte or decoded with libcbor's document loader, which shares nothing
 * with the item-by-item reading the device does. */
#include <gtest/gtest.h>

#include <cbor.h>
#include <hidapi/hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cbor_bytes.h"
#include "fake_clock.h"
#include "temp_dir.h"
#include "vesk_model.h"
#include "vesk_sim.h"

namespace {

using bytes = std::vector<uint8_t>;
using cbor_bytes::cat;
using cbor_bytes::text;

// Where the fake clock starts, in microseconds. The LL makes the product 64 bits wide; it is
// 1.7e15, far beyond 32 bits.
const int64_t kEpochUs = 1700000000LL * 1000000;

// An unsigned CBOR number in its shortest form: 5 is the one byte 0x05, 512 is 0x19 0x02 0x00.
// Nine bytes hold the longest, a head and eight bytes of value.
bytes U(uint64_t v)
{
    uint8_t buf[9];
    size_t n = cbor_encode_uint(v, buf, sizeof buf);
    return bytes(buf, buf + n);
}

// Just a map head and the key, with no value behind it; the device is expected to answer it in
// this form. The framing test depends on its length of five bytes.
const bytes kMem = { 0xA2, 0x63, 'm', 'e', 'm' };
const bytes kVersion = { 0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n' };
// Written out, this is {"flash": {"verify": true}}: 0xA1 opens a map of one pair and 0xF5 is true.
// Reset and done have the same shape under "upgrade".
const bytes kVerify = cat({ { 0xA1 }, text("flash"), { 0xA1 }, text("verify"), { 0xF5 } });
const bytes kReset = cat({ { 0xA1 }, text("upgrade"), { 0xA1 }, text("reset"), { 0xF5 } });
const bytes kDone = cat({ { 0xA1 }, text("upgrade"), { 0xA1 }, text("done"), { 0xF5 } });
// The answer [0, {}]: an array of two, status 0, and an empty map.
const bytes kOk = { 0x82, 0x00, 0xA0 };

// A map of two pairs names the page and the length, then 0xFF, then the data as raw bytes outside
// the CBOR. `len` is separate from data.size() so that a test can announce more or less than it
// sends. For page 0 and 128 bytes the head is 22 bytes, the whole message 150.
bytes write_request(uint64_t page, uint64_t len, const bytes &data)
{
    return cat({ { 0xA1 }, text("flash"), { 0xA2 }, text("write"), U(page), text("len"), U(len), { 0xFF }, data });
}

// Byte i is seed + 7 * i, modulo 256: pattern(3, 250) is 250, 1, 8. Seeds that differ modulo 256
// differ in every byte, so data that landed on the wrong page shows.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Builds [0, {"Flash": {...}}]. The caller has to keep map_head in step with the number of
// entries, 0xA4 for four and 0xA3 for three, and the order counts because answers are compared
// byte for byte.
bytes geometry_answer(std::initializer_list<bytes> entries, uint8_t map_head)
{
    bytes b = cat({ { 0x82, 0x00, 0xA1 }, text("Flash"), { map_head } });
    for (const bytes &e : entries)
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

// The geometry the device has unless told otherwise. 65536 bytes in 512 pages make 128 bytes a
// page, and the App area of 49152 bytes is the first 384 pages.
const bytes kPages = cat({ text("Pages"), U(512) });
const bytes kTotal = cat({ text("Total"), U(65536) });
const bytes kSectors = cat({ text("Sectors"), U(64) });
const bytes kApp = cat({ text("App"), U(49152) });
const bytes kGeometry = geometry_answer({ kPages, kTotal, kSectors, kApp }, 0xA4);

/* Frames msg the way the host does.  0, or -1 when a write failed. */
int send_msg(hid_device *d, const bytes &msg)
{
    size_t at = 0;
    unsigned index = 0;
    for (;;) {
        uint8_t r[VESK_REPORT_SIZE];
        // The receiver requires everything behind the data to be VESK_FILL, so the whole report is
        // filled before the header and data go in.
        memset(r, VESK_FILL, sizeof r);
        r[0] = VESK_REPORT_ID_OUT;
        size_t left = msg.size() - at;
        size_t n = left > VESK_REPORT_DATA ? VESK_REPORT_DATA : left;
        // A report with more to follow is always full and carries the continue bit with a running
        // index; the last one carries its byte count instead. With 63 data bytes a report, a
        // message of 150 bytes gets the headers 0x80, 0x81 and 24.
        r[1] = static_cast<uint8_t>(left > VESK_REPORT_DATA ? (VESK_HDR_CONTINUE | (index++ & VESK_HDR_VALUE)) : n);
        // An empty message may have a null data(), which memcpy() must not be given even for zero
        // bytes.
        if (n)
            memcpy(r + 2, msg.data() + at, n);
        at += n;
        // hid_write() counts the report id too, so a full write returns the report size and not
        // the number of data bytes.
        if (hid_write(d, r, sizeof r) != VESK_REPORT_SIZE)
            return -1;
        // Tests what was left before this report. A message of exactly 63 bytes thus ends with its
        // one full report, and an empty message still sends one report with count 0.
        if (left <= VESK_REPORT_DATA)
            return 0;
    }
}

/* 1 with a whole message in *out, 0 when nothing came, -1 when the read
 * failed, -2 when the framing was wrong. */
int recv_msg(hid_device *d, bytes *out)
{
    out->clear();
    for (unsigned index = 0;; index++) {
        uint8_t r[VESK_REPORT_SIZE];
        // The wait applies to each report, not to the whole message. It passes on the fake clock,
        // so a silent device costs the test no ten real seconds.
        int n = hid_read_timeout(d, r, sizeof r, 10000);
        // Hands on 0 or -1 as it came, even in the middle of a message; *out then holds the part
        // received so far.
        if (n <= 0)
            return n;
        if (n != VESK_REPORT_SIZE || r[0] != VESK_REPORT_ID_IN)
            return -2;
        // With the continue bit set the count is not sent but taken as full, and the low bits must
        // be the expected index, which wraps round. Without it the header is the count itself and
        // must fit the report.
        bool more = r[1] & VESK_HDR_CONTINUE;
        size_t count = more ? VESK_REPORT_DATA : r[1];
        if ((more && (r[1] & VESK_HDR_VALUE) != (index & VESK_HDR_VALUE)) || count > VESK_REPORT_DATA)
            return -2;
        // Bytes behind the data that are not the fill value count as wrong framing, the same rule
        // the device applies to requests.
        for (size_t i = count; i < VESK_REPORT_DATA; i++)
            if (r[2 + i] != VESK_FILL)
                return -2;
        out->insert(out->end(), r + 2, r + 2 + count);
        if (!more)
            return 1;
    }
}

/* recv_msg() whose first read blocks until a report comes or the connection dies. */
int recv_msg_blocking(hid_device *d, bytes *out)
{
    uint8_t r[VESK_REPORT_SIZE];
    // Takes a single report. A header with the continue bit is larger than VESK_REPORT_DATA and so
    // gives -2, which limits this to answers of up to 63 bytes.
    int n = hid_read(d, r, sizeof r);
    if (n != VESK_REPORT_SIZE || r[0] != VESK_REPORT_ID_IN || r[1] > VESK_REPORT_DATA)
        return n < 0 ? -1 : -2;
    out->assign(r + 2, r + 2 + r[1]);
    return 1;
}

// Failures are recorded here, but the answer is returned all the same, possibly empty, so callers
// compare it without checking for themselves that it came. The request must be one that the device
// answers.
bytes ask(hid_device *d, const bytes &request)
{
    bytes answer;
    EXPECT_EQ(send_msg(d, request), 0);
    EXPECT_EQ(recv_msg(d, &answer), 1);
    return answer;
}

/* The status of a [status, {...}] answer, or a huge value when it is not one. */
int64_t status_of(const bytes &answer)
{
    // Chosen to be neither 0 nor negative, so that something that is no answer fails both a check
    // for success with 0 and a check for a refusal.
    const int64_t kNotAnAnswer = INT64_MAX;
    cbor_load_result res;
    cbor_item_t *item = cbor_load(answer.data(), answer.size(), &res);
    if (!item)
        return kNotAnAnswer;
    int64_t status = kNotAnAnswer;
    // res.read must reach the end: a good array with stray bytes behind it is not accepted as an
    // answer.
    if (cbor_isa_array(item) && cbor_array_size(item) == 2 && res.read == answer.size()) {
        // cbor_array_get() adds a reference, so both elements are released here in addition to the
        // array itself at the end.
        cbor_item_t *s = cbor_array_get(item, 0);
        cbor_item_t *map = cbor_array_get(item, 1);
        // CBOR stores a negative number as -1 - n, and cbor_get_int() returns the n. Status -5 is
        // stored as 4, and -1 - 4 gives -5 again.
        if (cbor_is_int(s) && cbor_isa_map(map))
            status =
                cbor_isa_uint(s) ? static_cast<int64_t>(cbor_get_int(s)) : -1 - static_cast<int64_t>(cbor_get_int(s));
        cbor_decref(&s);
        cbor_decref(&map);
    }
    cbor_decref(&item);
    return status;
}

/* Opens the listed interface `iface` of `personality`, as a host would find it. */
hid_device *open_personality(int personality, int iface)
{
    unsigned short pid = personality == VESK_SIM_BOOTLOADER ? VESK_SIM_PID_BOOT : VESK_SIM_PID_APP;
    struct hid_device_info *list = hid_enumerate(VESK_SIM_VID, pid);
    struct hid_device_info *d = list;
    while (d && d->interface_number != iface)
        d = d->next;
    // The path belongs to the list, so the device has to be opened before the list is freed. The
    // result is null both when the interface is not listed and when it refuses to open.
    hid_device *dev = d ? hid_open_path(d->path) : nullptr;
    hid_free_enumeration(list);
    return dev;
}

/* "pid/interface" for each listed entry, in order. */
std::vector<std::string> listed(void)
{
    // The application has product id 8 and the bootloader 7, so "8/1" is the second interface of
    // the application. Asking for vendor and product 0 matches every device.
    std::vector<std::string> seen;
    struct hid_device_info *list = hid_enumerate(0, 0);
    for (struct hid_device_info *d = list; d; d = d->next) {
        EXPECT_EQ(d->vendor_id, VESK_SIM_VID);
        EXPECT_EQ(d->usage_page, 0xFF00);
        seen.push_back(std::to_string(d->product_id) + "/" + std::to_string(d->interface_number));
    }
    hid_free_enumeration(list);
    return seen;
}

// A unit hangs on port unit + 1 of bus 1 unless moved; its paths are
// hidapi-libusb's: port chain, configuration (one per personality), interface.
std::string unit_path(int unit, int personality, int iface)
{
    // Relies on VESK_SIM_APP being 0 and VESK_SIM_BOOTLOADER 1. Unit 2's bootloader on interface 0
    // is "1-3:2.0": port 3, configuration 2.
    return "1-" + std::to_string(unit + 1) + ":" + std::to_string(personality + 1) + "." + std::to_string(iface);
}

std::wstring wide(const wchar_t *s)
{
    return s ? std::wstring(s) : std::wstring(L"(null)");
}

/* One listed interface, with the texts a host would show. */
struct entry {
    std::string path;
    unsigned short pid;
    std::wstring serial; /* "(null)" when none is listed */
    std::wstring manufacturer;
    std::wstring product;
    unsigned short release;
};

// Copies every text, so the entries stay valid after the enumeration is freed and can be compared
// with a later one.
std::vector<entry> entries(void)
{
    std::vector<entry> seen;
    struct hid_device_info *list = hid_enumerate(0, 0);
    for (struct hid_device_info *d = list; d; d = d->next)
        seen.push_back({ d->path, d->product_id, wide(d->serial_number), wide(d->manufacturer_string),
                         wide(d->product_string), d->release_number });
    hid_free_enumeration(list);
    return seen;
}

// Points into the given list and is valid as long as that list is unchanged. With a temporary such
// as find_entry(entries(), path) the result may only be tested for null.
const entry *find_entry(const std::vector<entry> &list, const std::string &path)
{
    for (const entry &e : list)
        if (e.path == path)
            return &e;
    return nullptr;
}

// Gives each test a known clock, an empty bus and an open hidapi, and closes the handles that the
// test opened through open(), open_unit() or keep(). A handle obtained in any other way is the
// test's own to close.
class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_clock::set(kEpochUs, 0);
        vesk_sim_reset();
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override
    {
        // Handles are closed before hid_exit(), also when an ASSERT left the test early and when
        // their device has gone in the meantime.
        for (hid_device *d : open_)
            hid_close(d);
        hid_exit();
    }
    hid_device *open(int personality, int iface = 0) { return keep(open_personality(personality, iface)); }
    /* Opens interface `iface` of `personality` of `unit` by the path the bus gives it. */
    hid_device *open_unit(int unit, int personality, int iface = 0)
    {
        return keep(hid_open_path(unit_path(unit, personality, iface).c_str()));
    }
    // Null is passed on but not stored, so tests can expect a refused open without leaving
    // anything for TearDown() to trip over.
    hid_device *keep(hid_device *d)
    {
        if (d)
            open_.push_back(d);
        return d;
    }
    std::vector<hid_device *> open_;
};

TEST_F(Sim, ListsWhatIsAttached)
{
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::vector<std::string> expected;
    } cases[] = {
        { "nothing attached", [] {}, {} },
        { "application", [] { vesk_sim_attach(VESK_SIM_APP); }, { "8/0" } },
        { "bootloader", [] { vesk_sim_attach(VESK_SIM_BOOTLOADER); }, { "7/0" } },
        { "both", [] { vesk_sim_attach_both(); }, { "8/0", "7/0" } },
        { "two interfaces while the first refuses",
          [] {
              // Arming the refusal gives the device a second interface, which is why the list has
              // two entries.
              vesk_sim_fault_open_refuse(1);
              vesk_sim_attach(VESK_SIM_APP);
          },
          { "8/0", "8/1" } },
        { "detached again",
          [] {
              vesk_sim_attach_both();
              vesk_sim_detach();
          },
          {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each must start from an empty bus and not from what the
        // last one attached.
        vesk_sim_reset();
        c.setup();
        EXPECT_EQ(listed(), c.expected);
    }
}

TEST_F(Sim, FirstInterfaceRefusesSecondWorks)
{
    vesk_sim_fault_open_refuse(1);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    EXPECT_EQ(open(VESK_SIM_BOOTLOADER, 0), nullptr);
    // Interface 0 is the first match and refuses, and hid_open() does not go on to interface 1. A
    // host has to enumerate and try the paths one by one.
    EXPECT_EQ(hid_open(VESK_SIM_VID, VESK_SIM_PID_BOOT, nullptr), nullptr) << "like hidapi, tries the first match only";
    hid_device *d = open(VESK_SIM_BOOTLOADER, 1);
    ASSERT_NE(d, nullptr);
    // The two refused opens must not count as handles.
    EXPECT_EQ(vesk_sim_open_handles(), 1);
    EXPECT_EQ(ask(d, kMem), kGeometry);
    wchar_t text[255];
    ASSERT_EQ(hid_get_product_string(d, text, 255), 0);
    EXPECT_STREQ(text, L"Vesk Bootloader");
}

TEST_F(Sim, AnswersEachPersonality)
{
    // An empty expectation marks a refusal. The exact negative status is left open; just its sign
    // and the empty map at the end are checked.
    const bytes refused; /* any negative status with an empty map */
    struct Case {
        const char *name;
        int personality;
        bytes request;
        bytes answer;
    } cases[] = {
        { "app mem", VESK_SIM_APP, kMem, kOk },
        { "app version", VESK_SIM_APP, kVersion, cat({ { 0x82, 0x00, 0xA1 }, text("version"), text("1.2.3") }) },
        { "app verify", VESK_SIM_APP, kVerify, refused },
        { "app done", VESK_SIM_APP, kDone, kOk },
        { "bootloader mem", VESK_SIM_BOOTLOADER, kMem, kGeometry },
        { "bootloader version", VESK_SIM_BOOTLOADER, kVersion, refused },
        { "bootloader verify", VESK_SIM_BOOTLOADER, kVerify, kOk },
        { "bootloader done", VESK_SIM_BOOTLOADER, kDone, kOk },
        { "verify false", VESK_SIM_BOOTLOADER, cat({ { 0xA1 }, text("flash"), { 0xA1 }, text("verify"), { 0xF4 } }),
          refused },
        { "unknown key", VESK_SIM_BOOTLOADER, cat({ { 0xA1 }, text("foo"), { 0xF5 } }), refused },
        { "not a map", VESK_SIM_BOOTLOADER, { 0x01 }, refused },
        { "empty message", VESK_SIM_APP, {}, refused },
    };
    vesk_sim_attach_both();
    // Indexed with c.personality below, so the order must follow the values: the application is 0,
    // the bootloader 1.
    hid_device *dev[] = { open(VESK_SIM_APP), open(VESK_SIM_BOOTLOADER) };
    ASSERT_TRUE(dev[0] && dev[1]);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes got = ask(dev[c.personality], c.request);
        if (c.answer.empty()) {
            EXPECT_LT(status_of(got), 0);
            EXPECT_EQ(got.back(), 0xA0);
        } else {
            EXPECT_EQ(got, c.answer);
        }
    }
    // One "done" went to each personality, and both are counted together because they belong to
    // the same unit.
    EXPECT_EQ(vesk_sim_done_count(), 2);
}

TEST_F(Sim, LongVersionSpansReports)
{
    std::string version(200, 'v');
    ASSERT_EQ(vesk_sim_set_version(version.c_str()), 0);
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    // A text of 200 bytes is too long for a one-byte CBOR head, which ends at 23, so its length
    // follows 0x78 in a byte of its own.
    bytes expected =
        cat({ { 0x82, 0x00, 0xA1 }, text("version"), { 0x78, 200 }, bytes(version.begin(), version.end()) });
    EXPECT_EQ(ask(d, kVersion), expected);
    // 3 bytes of head, 8 for the key, 2 for the length and 200 of text make 213. Three reports
    // carry 189, the fourth the remaining 24.
    EXPECT_EQ(vesk_sim_reports_read(), 4u);
}

TEST_F(Sim, AnswerFramingAtEveryBoundary)
{
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    // The lengths lie on both sides of one and two full reports of 63 bytes, with an empty message
    // and a longer one besides.
    for (size_t len : { 0, 1, 62, 63, 64, 126, 127, 300 }) {
        SCOPED_TRACE("length " + std::to_string(len));
        bytes scripted = pattern(len, 3);
        // Arms the answer for the first request again in every round, so the count starts at the
        // arming and not at the attach.
        ASSERT_EQ(vesk_sim_fault_answer(VESK_REQ_MEM, 1, scripted.data(), len), 0);
        ASSERT_EQ(send_msg(d, kMem), 0);
        // Rounded up, with an empty answer still taking one report: 63 bytes need one, 64 two, 126
        // two and 127 three.
        size_t finals = len == 0 ? 1 : (len + VESK_REPORT_DATA - 1) / VESK_REPORT_DATA;
        bytes got;
        for (size_t i = 0; i < finals; i++) {
            bytes r(VESK_REPORT_SIZE);
            ASSERT_EQ(hid_read_timeout(d, r.data(), r.size(), 10000), VESK_REPORT_SIZE);
            bool last = i + 1 == finals;
            // All but the last are full. For 126 bytes the last is i = 1 and carries 126 - 63 =
            // 63, so its header is 63 without the continue bit.
            size_t count = last ? len - i * VESK_REPORT_DATA : VESK_REPORT_DATA;
            EXPECT_EQ(r[0], VESK_REPORT_ID_IN);
            EXPECT_EQ(r[1], last ? count : (VESK_HDR_CONTINUE | i)) << "report " << i;
            EXPECT_EQ(bytes(r.begin() + 2 + count, r.end()), bytes(VESK_REPORT_DATA - count, VESK_FILL));
            got.insert(got.end(), r.begin() + 2, r.begin() + 2 + count);
        }
        EXPECT_EQ(got, scripted);
        uint8_t spare[VESK_REPORT_SIZE];
        // An answer that fills its last report must not be followed by an empty one.
        EXPECT_EQ(hid_read_timeout(d, spare, 64, 100), 0);
    }
}

TEST_F(Sim, BrokenRequestFramingIsRefused)
{
    // Puts in the header as given, right or wrong, and does not check it against the data, which
    // is what the broken cases need. The data must not exceed 63 bytes.
    auto report = [](uint8_t id, uint8_t header, const bytes &data) {
        bytes r(VESK_REPORT_SIZE, VESK_FILL);
        r[0] = id;
        r[1] = header;
        std::copy(data.begin(), data.end(), r.begin() + 2);
        return r;
    };
    bytes full(VESK_REPORT_DATA, 0x00);
    bytes without_id = report(VESK_REPORT_ID_OUT, 5, kMem);
    // hidapi may be handed the 64 bytes without the leading id. The last row expects such a report
    // to be read like a complete one.
    without_id.erase(without_id.begin());
    // kMem is five bytes long, so a count of 4 leaves its last letter in the padding. A first
    // report must have index 0, header 0x80; 0x81 starts at index 1.
    struct Case {
        const char *name;
        std::vector<bytes> reports;
        vesk_req_kind kind;
    } cases[] = {
        { "well framed", { report(VESK_REPORT_ID_OUT, 5, kMem) }, VESK_REQ_MEM },
        { "wrong report id", { report(3, 5, kMem) }, VESK_REQ_BAD_FRAME },
        { "continuation index out of step",
          { report(VESK_REPORT_ID_OUT, 0x81, full), report(VESK_REPORT_ID_OUT, 5, kMem) },
          VESK_REQ_BAD_FRAME },
        { "count over 63", { report(VESK_REPORT_ID_OUT, 64, kMem) }, VESK_REQ_BAD_FRAME },
        { "data in the padding", { report(VESK_REPORT_ID_OUT, 4, kMem) }, VESK_REQ_BAD_FRAME },
        { "64 bytes without the id", { without_id }, VESK_REQ_MEM },
    };
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The writes themselves succeed: broken framing is refused in the answer and not by
        // hid_write().
        for (const bytes &r : c.reports)
            ASSERT_EQ(hid_write(d, r.data(), r.size()), static_cast<int>(r.size()));
        bytes answer;
        ASSERT_EQ(recv_msg(d, &answer), 1);
        size_t n;
        const vesk_sim_req *log = vesk_sim_log(&n);
        ASSERT_GT(n, 0u);
        // The last log entry is the request just answered. The rows share one handle, so the good
        // report at the end also shows that the device reads normally again after broken ones.
        EXPECT_EQ(log[n - 1].kind, c.kind);
        EXPECT_EQ(status_of(answer) >= 0, c.kind == VESK_REQ_MEM);
    }
    uint8_t odd[10] = { VESK_REPORT_ID_OUT };
    // Ten bytes are neither a report with its id nor one without, and here the write itself fails.
    EXPECT_EQ(hid_write(d, odd, sizeof odd), -1);
}

TEST_F(Sim, FlashWritesAreCheckedAndStored)
{
    const size_t page = 128;
    // 49152 / 128 = 384, so the pages of the App area are numbered 0 to 383.
    const uint64_t app_pages = 49152 / page;
    // `len` is what the request announces and `present` what follows it. The page far out is 2^40:
    // cut to 32 bits it would become page 0 and be accepted.
    struct Case {
        const char *name;
        uint64_t page;
        uint64_t len;
        size_t present;
        bool accepted;
    } cases[] = {
        { "three pages at the start", 0, 3 * page, 3 * page, true },
        { "last page of the App area", app_pages - 1, page, page, true },
        { "not whole pages", 5, 192, 192, false },
        { "no bytes", 5, 0, 0, false },
        { "fewer bytes than announced", 6, 2 * page, page, false },
        { "more bytes than announced", 6, page, 2 * page, false },
        { "past the App area", app_pages, page, page, false },
        { "running past the App area", app_pages - 1, 2 * page, 2 * page, false },
        { "page number far out", 1ull << 40, page, page, false },
    };
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    size_t flash_len;
    // Fetched once before the writes and read after them, so the pointer has to show the flash as
    // it changes and not a copy.
    const uint8_t *flash = vesk_sim_flash(&flash_len);
    ASSERT_EQ(flash_len, 65536u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The seed is the page number cut to a byte, so page 383 gets 127. The comparison at the
        // end makes the same cut.
        bytes data = pattern(c.present, static_cast<uint8_t>(c.page));
        EXPECT_EQ(status_of(ask(d, write_request(c.page, c.len, data))) >= 0, c.accepted);
        size_t n;
        const vesk_sim_req *log = vesk_sim_log(&n);
        // A refused write is logged as well, with the page and length the host announced.
        EXPECT_EQ(log[n - 1].kind, VESK_REQ_FLASH_WRITE);
        EXPECT_EQ(log[n - 1].page, c.page);
        EXPECT_EQ(log[n - 1].len, c.len);
    }
    EXPECT_EQ(bytes(flash, flash + 3 * page), pattern(3 * page, 0));
    // Pages 3 to 382, which are 384 - 4 = 380 pages, were never written. Any trace of a refused
    // write to page 5 or 6 would show here.
    EXPECT_EQ(bytes(flash + 3 * page, flash + (app_pages - 1) * page), bytes((app_pages - 4) * page, VESK_FILL));
    EXPECT_EQ(bytes(flash + (app_pages - 1) * page, flash + app_pages * page),
              pattern(page, static_cast<uint8_t>(app_pages - 1)));
    // The end of the highest page written, 384 * 128 = 49152. The refused writes beyond the App
    // area must not push it further.
    EXPECT_EQ(vesk_sim_flash_written_end(), app_pages * page);
}

TEST_F(Sim, ApplicationDoesNotFlash)
{
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    EXPECT_LT(status_of(ask(d, write_request(0, 128, pattern(128, 1)))), 0);
    // No byte may have been stored either; the refusal alone would not show that.
    EXPECT_EQ(vesk_sim_flash_written_end(), 0u);
}

TEST_F(Sim, ResetVanishesThenOtherAppearsAfterDelay)
{
    struct Case {
        const char *name;
        int attach;
        int reset;
        // 500000 is what the device uses by itself, so the loop sets the delay only where it
        // differs and the other cases test the default.
        uint64_t delay_us;
        std::vector<std::string> during;
        std::vector<std::string> after;
    } cases[] = {
        { "application to bootloader", VESK_SIM_APP, VESK_SIM_APP, 500000, {}, { "7/0" } },
        { "bootloader to application, short delay", VESK_SIM_BOOTLOADER, VESK_SIM_BOOTLOADER, 2000, {}, { "8/0" } },
        { "both attached: the one that reset comes back",
          VESK_SIM_BOTH,
          VESK_SIM_APP,
          500000,
          { "7/0" },
          { "8/0", "7/0" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        if (c.delay_us != 500000)
            vesk_sim_set_reset_delay_us(c.delay_us);
        vesk_sim_attach(c.attach);
        hid_device *d = open(c.reset);
        ASSERT_NE(d, nullptr);
        // The answer to the reset still arrives; the device goes away after it.
        EXPECT_EQ(ask(d, kReset), kOk);
        uint8_t r[VESK_REPORT_SIZE] = { VESK_REPORT_ID_OUT, 0 };
        // A lost connection reads as -1, not as the 0 of a time-out, so a host need not wait to
        // learn of it.
        EXPECT_EQ(hid_read_timeout(d, r, sizeof r, 100), -1);
        EXPECT_EQ(hid_write(d, r, sizeof r), -1);
        EXPECT_EQ(listed(), c.during);
        // Steps to one microsecond before the delay ends and then over it, which pins the moment
        // of the return exactly.
        fake_clock::advance(c.delay_us - 1);
        EXPECT_EQ(listed(), c.during);
        fake_clock::advance(1);
        EXPECT_EQ(listed(), c.after);
        EXPECT_EQ(hid_write(d, r, sizeof r), -1) << "a handle from before the reboot stays dead";
        // 1 - c.reset is the other personality, as the two are 0 and 1. With both attached that is
        // the bootloader, which never went away.
        hid_device *fresh = open(1 - c.reset);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(status_of(ask(fresh, kMem)), 0);
    }
}

TEST_F(Sim, DeviceCanAppearLater)
{
    vesk_sim_attach_after_us(VESK_SIM_APP, 3000);
    // Nothing is listed until the time has come, so a host has to enumerate again to find the
    // device.
    EXPECT_EQ(listed(), std::vector<std::string> {});
    fake_clock::advance(3000);
    EXPECT_EQ(listed(), std::vector<std::string> { "8/0" });
}

// The count runs over requests of the armed kind from the moment of arming. Four requests follow,
// so both those before and those after the hit must be answered normally.
TEST_F(Sim, RefusedOrSilentHitsOnlyTheNth)
{
    struct Case {
        const char *name;
        std::function<void()> arm;
        int hit; /* 1-based request that misbehaves */
        bool silent;
    } cases[] = {
        { "second verify refused", [] { vesk_sim_fault_refuse(VESK_REQ_VERIFY, 2, -5); }, 2, false },
        { "first verify silent", [] { vesk_sim_fault_silent(VESK_REQ_VERIFY, 1); }, 1, true },
        { "third request of any kind silent", [] { vesk_sim_fault_silent(VESK_REQ_ANY, 3); }, 3, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_BOOTLOADER);
        hid_device *d = open(VESK_SIM_BOOTLOADER);
        ASSERT_NE(d, nullptr);
        // Armed after the attach and the open, directly before the requests, so nothing else can
        // use up the count.
        c.arm();
        for (int i = 1; i <= 4; i++) {
            ASSERT_EQ(send_msg(d, kVerify), 0);
            bytes answer;
            int got = recv_msg(d, &answer);
            if (i != c.hit) {
                EXPECT_EQ(answer, kOk) << i;
            } else if (c.silent) {
                // Silence is a time-out with nothing read, not an error: the connection stays up
                // and the next request is answered.
                EXPECT_EQ(got, 0);
            } else {
                EXPECT_EQ(status_of(answer), -5);
            }
        }
    }
}

TEST_F(Sim, ReplacedAnswers)
{
    // The answer [0, {"Flash": {}}]: well formed and with status 0, but without any of the numbers
    // a host looks for.
    const bytes raw = { 0x82, 0x00, 0xA1, 0x65, 'F', 'l', 'a', 's', 'h', 0xA0 };
    struct Case {
        const char *name;
        std::function<void()> arm;
        std::function<void(const bytes &)> check;
    } cases[] = {
        { "oversize", [] { vesk_sim_fault_oversize(VESK_REQ_MEM, 1); },
          [](const bytes &a) {
              // Too long for a buffer of 256 bytes, yet still valid CBOR with status 0. It is the
              // size alone that a host has to cope with.
              EXPECT_GT(a.size(), 256u);
              EXPECT_EQ(status_of(a), 0);
          } },
        { "malformed", [] { vesk_sim_fault_malformed(VESK_REQ_MEM, 1); },
          [](const bytes &a) {
              cbor_load_result res;
              // cbor_load() returns null for data that it cannot decode as one complete item.
              EXPECT_EQ(cbor_load(a.data(), a.size(), &res), nullptr);
          } },
        { "scripted answer", [raw] { vesk_sim_fault_answer(VESK_REQ_MEM, 1, raw.data(), raw.size()); },
          [raw](const bytes &a) { EXPECT_EQ(a, raw); } },
        { "pages as text", [] { vesk_sim_fault_flash_shape(VESK_SHAPE_PAGES_TEXT); },
          [](const bytes &a) {
              // The same geometry but with Pages as the text "512", so a reader must look at the
              // type and not just for the key.
              EXPECT_EQ(a, geometry_answer({ cat({ text("Pages"), text("512") }), kTotal, kSectors, kApp }, 0xA4));
          } },
        { "no total", [] { vesk_sim_fault_flash_shape(VESK_SHAPE_NO_TOTAL); },
          [](const bytes &a) {
              EXPECT_EQ(a, geometry_answer({ kPages, kSectors, kApp }, 0xA3));
          } },
        { "zero pages", [] { vesk_sim_fault_flash_shape(VESK_SHAPE_ZERO_PAGES); },
          [](const bytes &a) {
              EXPECT_EQ(a, geometry_answer({ cat({ text("Pages"), U(0) }), kTotal, kSectors, kApp }, 0xA4));
          } },
        { "flash not a map", [] { vesk_sim_fault_flash_shape(VESK_SHAPE_FLASH_NOT_MAP); },
          [](const bytes &a) {
              EXPECT_EQ(a, cat({ { 0x82, 0x00, 0xA1 }, text("Flash"), U(65536) }));
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_BOOTLOADER);
        hid_device *d = open(VESK_SIM_BOOTLOADER);
        ASSERT_NE(d, nullptr);
        c.arm();
        c.check(ask(d, kMem));
    }
}

TEST_F(Sim, DroppedConnectionTakesTheDeviceAway)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    vesk_sim_fault_drop_after(2);
    // 22 bytes of head and 128 of data are 150, which takes three reports. The connection dies
    // after the second, so writing the third fails.
    EXPECT_EQ(send_msg(d, write_request(0, 128, pattern(128, 9))), -1); /* needs three reports */
    EXPECT_EQ(vesk_sim_reports_written(), 2u);
    EXPECT_EQ(listed(), std::vector<std::string> {});
    uint8_t r[VESK_REPORT_SIZE];
    EXPECT_EQ(hid_read_timeout(d, r, sizeof r, 100), -1);
    // Two of three reports arrived, and a message without its end must not put anything into the
    // flash.
    EXPECT_EQ(vesk_sim_flash_written_end(), 0u);
}

TEST_F(Sim, LogsRequestsInOrder)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    // The reset has to stay last: it takes the device off the bus, and any request behind it would
    // get no answer.
    for (const bytes &req : { kMem, write_request(2, 128, pattern(128, 0)), kVerify, kDone, kReset })
        ask(d, req);
    const vesk_req_kind expected[] = { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_VERIFY, VESK_REQ_DONE,
                                       VESK_REQ_RESET };
    size_t n;
    const vesk_sim_req *log = vesk_sim_log(&n);
    ASSERT_EQ(n, sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(log[i].kind, expected[i]);
        EXPECT_EQ(log[i].personality, VESK_SIM_BOOTLOADER);
        // Status 0 in the log is what the device answered; a refused request would be logged with
        // its negative status.
        EXPECT_EQ(log[i].status, 0);
    }
    EXPECT_EQ(vesk_sim_done_count(), 1);
    EXPECT_EQ(vesk_sim_count(VESK_REQ_VERIFY), 1u);
}

TEST_F(Sim, VerifyWritesTheFlashOut)
{
    std::string path = ::testing::TempDir() + "vesk_sim_flash_out.bin";
    ASSERT_EQ(vesk_sim_set_flash_out(path.c_str()), 0);
    // 4096 bytes in 64 pages make 64 bytes a page, so each write below is exactly one page.
    ASSERT_EQ(vesk_sim_set_geometry(64, 4096, 8, 2048), 0);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    bytes first = pattern(64, 1), third = pattern(64, 3);
    EXPECT_EQ(ask(d, write_request(0, 64, first)), kOk);
    // Page 1 is skipped, so that the file must show a gap.
    EXPECT_EQ(ask(d, write_request(2, 64, third)), kOk);
    // The file is written when the device is asked to verify, not with each write before that.
    EXPECT_EQ(ask(d, kVerify), kOk);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 192 bytes expected, so a file that is too long, such as the whole flash,
    // does not pass as cut to size.
    bytes dump(512);
    dump.resize(fread(dump.data(), 1, dump.size(), f));
    fclose(f);
    // Removed before the comparison, so that the file goes whatever the result is.
    remove(path.c_str());
    // The file ends with the last page written, and the page between has the fill value: 64 + 64 +
    // 64 bytes.
    EXPECT_EQ(dump, cat({ first, bytes(64, VESK_FILL), third }));
}

TEST_F(Sim, EnvironmentConfiguresTheDevice)
{
    setenv("VESK_SIM_MODE", "bootloader", 1);
    // Pages, total, sectors and App area, in the order vesk_sim_set_geometry() takes them. Again
    // 128 bytes a page: 32768 / 256.
    setenv("VESK_SIM_GEOMETRY", "256,32768,16,16384", 1);
    // Several faults in one value, separated by commas: a refusing first interface, the second
    // write refused, and a scripted answer, in hex, to the first verify.
    setenv("VESK_SIM_FAULT", "open-refuse,write-fail:2,answer:verify:1:820001A0", 1);
    setenv("VESK_SIM_RESET_DELAY_MS", "7", 1);
    EXPECT_EQ(vesk_sim_apply_env(), 0);
    EXPECT_EQ(listed(), (std::vector<std::string> { "7/0", "7/1" }));
    hid_device *d = open(VESK_SIM_BOOTLOADER, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ask(d, kMem),
              geometry_answer({ cat({ text("Pages"), U(256) }), cat({ text("Total"), U(32768) }),
                                cat({ text("Sectors"), U(16) }), cat({ text("App"), U(16384) }) },
                              0xA4));
    EXPECT_EQ(ask(d, write_request(0, 128, pattern(128, 0))), kOk);
    EXPECT_LT(status_of(ask(d, write_request(1, 128, pattern(128, 0)))), 0);
    // The four scripted bytes come back as they are, though they are not a proper answer; the
    // device does not check them.
    EXPECT_EQ(ask(d, kVerify), (bytes { 0x82, 0x00, 0x01, 0xA0 }));
    EXPECT_EQ(ask(d, kReset), kOk);
    fake_clock::advance(7000);
    // The refusing first interface belongs to the unit, so both interfaces come back after the
    // reboot into the other personality.
    EXPECT_EQ(listed(), (std::vector<std::string> { "8/0", "8/1" }));

    // The environment outlives vesk_sim_reset(), and the next vesk_sim_apply_env() in this process
    // would read these values again.
    unsetenv("VESK_SIM_FAULT");
    unsetenv("VESK_SIM_GEOMETRY");
    unsetenv("VESK_SIM_RESET_DELAY_MS");
    unsetenv("VESK_SIM_MODE");
}

TEST_F(Sim, EnvironmentValuesThatCannotBeUsedAreRejected)
{
    // Among the limits tested: writes count from 1, so there is no zeroth; 500 does not divide
    // 65536; hex digits come in pairs; a short read must be shorter than the 65 bytes of a report;
    // a release has at most four hex digits.
    struct Case {
        const char *name;
        const char *var;
        const char *value;
    } cases[] = {
        { "unknown mode", "VESK_SIM_MODE", "sideways" },
        { "geometry with three fields", "VESK_SIM_GEOMETRY", "512,65536,64" },
        { "pages that do not divide total", "VESK_SIM_GEOMETRY", "500,65536,64,49152" },
        { "zeroth write", "VESK_SIM_FAULT", "write-fail:0" },
        { "unknown kind", "VESK_SIM_FAULT", "timeout:nothing" },
        { "odd hex digits", "VESK_SIM_FAULT", "answer:mem:1:ABC" },
        { "negative wire delay", "VESK_SIM_WIRE_DELAY_US", "-3" },
        { "unit with an unknown mode", "VESK_SIM_UNITS", "sideways:S1" },
        { "unit with an empty serial", "VESK_SIM_UNITS", "app:" },
        { "unknown unit option", "VESK_SIM_UNITS", "app;colour=red" },
        { "flag given a value", "VESK_SIM_UNITS", "app;chatty=1" },
        { "option missing its value", "VESK_SIM_UNITS", "app;short-reads" },
        { "short reads of a whole report", "VESK_SIM_UNITS", "app;short-reads=65" },
        { "unknown boot serial choice", "VESK_SIM_UNITS", "app;boot-serial=maybe" },
        { "refusing to open both", "VESK_SIM_UNITS", "app;refuse-open=both" },
        { "unit fault that is not one", "VESK_SIM_UNITS", "app;fault=write-fail:0" },
        { "release over four hex digits", "VESK_SIM_UNITS", "app;release=10000" },
        { "appearing later while detached", "VESK_SIM_UNITS", "none;after-ms=5" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        // One variable at a time is set and then cleared, so that each -1 belongs to the value
        // under test.
        setenv(c.var, c.value, 1);
        EXPECT_EQ(vesk_sim_apply_env(), -1);
        unsetenv(c.var);
    }
}

/* --- a bus of units --- */

TEST_F(Sim, UnitsAreListedEachUnderItsOwnPathAndSerial)
{
    // Unit 0 always exists, attached or not, and takes one of the places.
    const int added = VESK_SIM_MAX_UNITS - 1;
    for (int i = 1; i <= added; i++)
        ASSERT_EQ(vesk_sim_unit_add(i % 2 ? VESK_SIM_BOOTLOADER : VESK_SIM_APP, i == 3 ? "MINE-3" : nullptr), i);
    EXPECT_EQ(vesk_sim_unit_add(VESK_SIM_APP, nullptr), -1) << "the bus is full";
    EXPECT_EQ(vesk_sim_unit_total(), VESK_SIM_MAX_UNITS);
    std::vector<entry> list = entries();
    ASSERT_EQ(list.size(), static_cast<size_t>(added)) << "unit 0 stays detached";
    std::vector<std::wstring> serials;
    for (int i = 1; i <= added; i++) {
        SCOPED_TRACE("unit " + std::to_string(i));
        int personality = i % 2 ? VESK_SIM_BOOTLOADER : VESK_SIM_APP;
        const entry *e = find_entry(list, unit_path(i, personality, 0));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pid, personality == VESK_SIM_APP ? VESK_SIM_PID_APP : VESK_SIM_PID_BOOT);
        serials.push_back(e->serial);
    }
    // The serials were collected from unit 1 on, so index 2 is unit 3. A default serial ends in
    // the unit number plus one. Both checks must come before the sort, which mixes up the order.
    EXPECT_EQ(serials[2], L"MINE-3");
    EXPECT_EQ(serials[0], L"VSIM00000002");
    std::sort(serials.begin(), serials.end());
    // std::unique() compares neighbours alone, hence the sort first. It returns the end when it
    // has found no duplicate.
    EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end()) << "every serial differs";
}

TEST_F(Sim, ResetLeavesUnitZeroAloneAndHandlesToOldUnitsDead)
{
    int u = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    hid_device *d = open_unit(u, VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    vesk_sim_reset();
    EXPECT_EQ(vesk_sim_unit_total(), 1);
    EXPECT_EQ(vesk_sim_unit_add(VESK_SIM_APP, nullptr), u) << "the place is free again";
    // The new unit has the old one's number and path, yet the handle must not reach it. TearDown()
    // still closes the handle later.
    EXPECT_EQ(send_msg(d, kMem), -1) << "the new unit is not the one the handle was opened on";
}

TEST_F(Sim, EachUnitKeepsItsOwnFirmwareFlashFaultsAndCounts)
{
    // The page size of unit a after its geometry is set: 4096 / 64. Unit b keeps the default of
    // 128.
    const size_t page = 64;
    int a = vesk_sim_unit_add(VESK_SIM_BOOTLOADER, "A");
    int b = vesk_sim_unit_add(VESK_SIM_BOOTLOADER, "B");
    vesk_sim_attach(VESK_SIM_APP);
    ASSERT_EQ(vesk_sim_unit_set_geometry(a, 64, 4096, 8, 2048), 0);
    ASSERT_EQ(vesk_sim_unit_set_version(0, "7.7.7"), 0);
    // Armed for the first write to b only. The write to a before it must neither meet the fault
    // nor use it up.
    vesk_sim_unit_fault_refuse(b, VESK_REQ_FLASH_WRITE, 1, -5);
    hid_device *app = open_unit(0, VESK_SIM_APP);
    hid_device *da = open_unit(a, VESK_SIM_BOOTLOADER);
    hid_device *db = open_unit(b, VESK_SIM_BOOTLOADER);
    ASSERT_TRUE(app && da && db);

    EXPECT_EQ(ask(app, kVersion), cat({ { 0x82, 0x00, 0xA1 }, text("version"), text("7.7.7") }));
    EXPECT_EQ(ask(da, write_request(1, page, pattern(page, 0xA0))), kOk);
    EXPECT_EQ(status_of(ask(db, write_request(0, 128, pattern(128, 0xB0)))), -5) << "the fault armed on b";
    EXPECT_EQ(ask(db, write_request(0, 128, pattern(128, 0xB1))), kOk);
    EXPECT_EQ(ask(db, kDone), kOk);

    size_t len_a, len_b;
    const uint8_t *flash_a = vesk_sim_unit_flash(a, &len_a);
    const uint8_t *flash_b = vesk_sim_unit_flash(b, &len_b);
    EXPECT_EQ(len_a, 4096u);
    EXPECT_EQ(len_b, 65536u);
    EXPECT_EQ(bytes(flash_a + page, flash_a + 2 * page), pattern(page, 0xA0));
    EXPECT_EQ(bytes(flash_b, flash_b + 128), pattern(128, 0xB1));
    // Page 1 was written, which covers the bytes 64 to 127, so the end is 128 though page 0 was
    // left alone.
    EXPECT_EQ(vesk_sim_unit_flash_written_end(a), 2 * page);
    EXPECT_EQ(vesk_sim_unit_flash_written_end(b), 128u);
    EXPECT_EQ(vesk_sim_flash_written_end(), 0u) << "unit 0 got no write";

    EXPECT_EQ(vesk_sim_unit_count(a, VESK_REQ_FLASH_WRITE), 1u);
    // Refused requests count too: b got one refused and one accepted write, and with "done" that
    // makes three of any kind.
    EXPECT_EQ(vesk_sim_unit_count(b, VESK_REQ_FLASH_WRITE), 2u);
    EXPECT_EQ(vesk_sim_unit_count(b, VESK_REQ_ANY), 3u);
    // The functions without a unit speak of unit 0, which was asked for its version once.
    EXPECT_EQ(vesk_sim_count(VESK_REQ_VERSION), 1u);
    EXPECT_EQ(vesk_sim_unit_done_count(b), 1);
    EXPECT_EQ(vesk_sim_done_count(), 0);
    size_t n;
    const vesk_sim_req *log = vesk_sim_log(&n);
    // All units share one log, in the order the requests came, and each entry names its unit.
    ASSERT_EQ(n, 5u);
    const int expected_units[] = { 0, a, b, b, b };
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(log[i].unit, expected_units[i]) << "log entry " << i;
}

TEST_F(Sim, RebootComesBackAsTheSameUnit)
{
    int a = vesk_sim_unit_add(VESK_SIM_APP, "UNIT-A");
    int b = vesk_sim_unit_add(VESK_SIM_APP, "UNIT-B");
    // Different delays, so that a mix-up between the units would show in when a comes back.
    vesk_sim_unit_set_reset_delay_us(a, 2000);
    vesk_sim_unit_set_reset_delay_us(b, 9000);
    hid_device *d = open_unit(a, VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ask(d, kReset), kOk);
    EXPECT_FALSE(vesk_sim_unit_present(a, VESK_SIM_APP));
    EXPECT_TRUE(vesk_sim_unit_present(b, VESK_SIM_APP)) << "its neighbour stays";
    fake_clock::advance(2000);
    ASSERT_TRUE(vesk_sim_unit_present(a, VESK_SIM_BOOTLOADER));
    std::vector<entry> list = entries();
    const entry *boot = find_entry(list, unit_path(a, VESK_SIM_BOOTLOADER, 0));
    ASSERT_NE(boot, nullptr);
    // The serial survives the reboot, so a host can find the same unit again in its other
    // personality.
    EXPECT_EQ(boot->serial, L"UNIT-A");

    // The application's handle died with the reset, so the bootloader needs one of its own.
    hid_device *bl = open_unit(a, VESK_SIM_BOOTLOADER);
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(ask(bl, kReset), kOk);
    fake_clock::advance(2000);
    EXPECT_TRUE(vesk_sim_unit_present(a, VESK_SIM_APP)) << "back in its application";
    EXPECT_FALSE(vesk_sim_unit_present(b, VESK_SIM_BOOTLOADER)) << "the neighbour never rebooted";
    // Both reboots went to one counter: it belongs to the unit and not to a personality.
    EXPECT_EQ(vesk_sim_unit_count(a, VESK_REQ_RESET), 2u);
    EXPECT_EQ(vesk_sim_unit_count(b, VESK_REQ_RESET), 0u);
}

// A unit's port is its own setting: it names its paths, survives its
// reboots, moves when set anew, and can be taken off USB.
TEST_F(Sim, LocationIsAPerUnitSetting)
{
    int a = vesk_sim_unit_add(VESK_SIM_APP, "UNIT-A");
    // The rows build on each other: a location that is refused must leave the last accepted one in
    // force, here the path without USB.
    struct Row {
        const char *name;
        const char *location;
        int rc;
        std::string path; // of interface 0 of the application, afterwards
    } rows[] = {
        { "a port chain", "3-1.4", 0, "3-1.4:1.0" },
        { "off USB", nullptr, 0, "vesk-sim/" + std::to_string(a) + "/app/0" },
        { "not a chain", "3-1..4", -1, "vesk-sim/" + std::to_string(a) + "/app/0" },
        { "a path in disguise", "1-1:1.0", -1, "vesk-sim/" + std::to_string(a) + "/app/0" },
        { "moved", "2-7", 0, "2-7:1.0" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vesk_sim_unit_set_location(a, row.location), row.rc);
        EXPECT_NE(find_entry(entries(), row.path), nullptr);
    }
    hid_device *d = keep(hid_open_path("2-7:1.0"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ask(d, kReset), kOk);
    // Longer than the default delay of 500000 microseconds, so the unit is back by now.
    fake_clock::advance(600000);
    // The port stays, while the configuration goes from 1 to 2 with the personality.
    EXPECT_NE(find_entry(entries(), "2-7:2.0"), nullptr) << "the bootloader hangs on the same port";
}

TEST_F(Sim, BootloaderSerialIsAPerUnitChoice)
{
    struct Case {
        const char *name;
        int choice;
        const char *other;
        const wchar_t *listed; /* serial in the enumeration, NULL for none */
    } cases[] = {
        { "same as the application", VESK_SIM_SERIAL_SAME, nullptr, L"SER-1" },
        { "none", VESK_SIM_SERIAL_NONE, nullptr, nullptr },
        { "another, derived", VESK_SIM_SERIAL_OTHER, nullptr, L"SER-1-BOOT" },
        { "another, given", VESK_SIM_SERIAL_OTHER, "XYZ", L"XYZ" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        // Attached in both personalities at once, so that the two serials can be compared in one
        // enumeration without a reboot.
        int u = vesk_sim_unit_add(VESK_SIM_BOTH, "SER-1");
        ASSERT_EQ(vesk_sim_unit_set_boot_serial(u, c.choice, c.other), 0);
        std::vector<entry> list = entries();
        const entry *app = find_entry(list, unit_path(u, VESK_SIM_APP, 0));
        const entry *boot = find_entry(list, unit_path(u, VESK_SIM_BOOTLOADER, 0));
        ASSERT_TRUE(app && boot);
        EXPECT_EQ(app->serial, L"SER-1");
        EXPECT_EQ(boot->serial, wide(c.listed));
        hid_device *d = open_unit(u, VESK_SIM_BOOTLOADER);
        ASSERT_NE(d, nullptr);
        // Given a text beforehand, so that a call that reports success without writing anything is
        // noticed.
        wchar_t got[64] = L"untouched";
        int rc = hid_get_serial_number_string(d, got, 64);
        if (c.listed) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(got, c.listed);
        } else {
            // Without a serial the request fails, where the enumeration shows a null; a host has
            // to handle both.
            EXPECT_EQ(rc, -1);
        }
    }
    // 7 is none of the choices and must be refused.
    EXPECT_EQ(vesk_sim_unit_set_boot_serial(0, 7, nullptr), -1);
}

/* --- hostile units --- */

TEST_F(Sim, ChattyUnitAlwaysHasAReportAndAnswersStillComeFirst)
{
    // The report a chatty unit sends without being asked: well framed, count 0, the rest fill. To
    // the host it looks like an empty message.
    bytes empty_message(VESK_REPORT_SIZE, VESK_FILL);
    empty_message[0] = VESK_REPORT_ID_IN;
    empty_message[1] = 0;
    int u = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    vesk_sim_unit_set_chatty(u, 1);
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *chatty = open_unit(u, VESK_SIM_APP);
    // A second, quiet unit on the same bus shows that the setting does not spread.
    hid_device *quiet = open_unit(0, VESK_SIM_APP);
    ASSERT_TRUE(chatty && quiet);
    bytes r(VESK_REPORT_SIZE);
    fake_clock::set(kEpochUs, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(hid_read_timeout(chatty, r.data(), r.size(), 1000), VESK_REPORT_SIZE);
        EXPECT_EQ(r, empty_message);
    }
    // The reads returned without waiting, even though a time-out of a second was allowed.
    EXPECT_EQ(fake_clock::sleeps(), 0u) << "delivered at once";
    // ask() takes the first message it reads as the answer, so a stray report ahead of the real
    // one would fail this.
    EXPECT_EQ(ask(chatty, kMem), kOk) << "the queued answer comes before any junk";
    EXPECT_EQ(hid_read_timeout(quiet, r.data(), r.size(), 0), 0) << "only the chatty unit talks";
}

TEST_F(Sim, ShortReadsDeliverOnlyTheFirstBytes)
{
    vesk_sim_unit_set_short_reads(0, 8);
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(send_msg(d, kMem), 0);
    // Given a known value, so that the bytes the read did not touch can be told from fill bytes.
    bytes r(VESK_REPORT_SIZE, 0xAA);
    // The return value is what the unit delivered, 8, and not the size of the buffer; a host that
    // ignores it would work on old bytes.
    ASSERT_EQ(hid_read_timeout(d, r.data(), r.size(), 1000), 8);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 5), (bytes { VESK_REPORT_ID_IN, 3, 0x82, 0x00, 0xA0 }));
    EXPECT_EQ(bytes(r.begin() + 8, r.end()), bytes(VESK_REPORT_SIZE - 8, 0xAA)) << "nothing past the short read";
    // The setting keeps its last valid value, so the next read is still 8 bytes long.
    vesk_sim_unit_set_short_reads(0, VESK_REPORT_SIZE);
    ASSERT_EQ(send_msg(d, kMem), 0);
    EXPECT_EQ(hid_read_timeout(d, r.data(), r.size(), 1000), 8) << "a whole report is not a short read: ignored";
}

TEST_F(Sim, HostileStringsCarryControlCharactersAndStillPair)
{
    // All of escape, bell and carriage return must be there, the characters that can act on a
    // terminal.
    auto hostile = [](const std::wstring &s) {
        return s.find(L'\x1b') != std::wstring::npos && s.find(L'\a') != std::wstring::npos &&
            s.find(L'\r') != std::wstring::npos;
    };
    vesk_sim_unit_set_hostile_strings(0, 1);
    vesk_sim_attach_both();
    std::vector<entry> list = entries();
    ASSERT_EQ(list.size(), 2u);
    for (const entry &e : list) {
        SCOPED_TRACE(e.path);
        EXPECT_TRUE(hostile(e.manufacturer));
        EXPECT_TRUE(hostile(e.product));
        EXPECT_TRUE(hostile(e.serial));
    }
    // The control characters are the same in both personalities, so that pairing by serial works
    // in spite of them.
    EXPECT_EQ(list[0].serial, list[1].serial) << "the same serial in both personalities";
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    wchar_t got[128];
    ASSERT_EQ(hid_get_serial_number_string(d, got, 128), 0);
    EXPECT_EQ(std::wstring(got), list[0].serial) << "asked for, it is the listed one";
    ASSERT_EQ(hid_get_manufacturer_string(d, got, 128), 0);
    EXPECT_TRUE(hostile(got));
    bytes answer = ask(d, kVersion);
    // Searched as raw bytes without decoding: CBOR keeps text as it is, so control characters
    // stand in the answer unescaped.
    std::string version(answer.begin(), answer.end());
    EXPECT_NE(version.find("\x1b"), std::string::npos);
    EXPECT_NE(version.find("\a"), std::string::npos);
    EXPECT_NE(version.find("\r"), std::string::npos);
}

TEST_F(Sim, RefuseToOpenInOnePersonalityOnly)
{
    struct Case {
        const char *name;
        int refused;
    } cases[] = {
        { "application refuses", VESK_SIM_APP },
        { "bootloader refuses", VESK_SIM_BOOTLOADER },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_sim_reset();
        // Gives both personalities a second interface. As interface 0 refuses in either case, the
        // opens that must succeed use interface 1.
        vesk_sim_unit_fault_open_refuse(0, 1);
        vesk_sim_unit_refuse_open(0, c.refused);
        vesk_sim_attach_both();
        EXPECT_EQ(open_unit(0, c.refused, 0), nullptr);
        EXPECT_EQ(open_unit(0, c.refused, 1), nullptr) << "every interface";
        EXPECT_NE(open_unit(0, 1 - c.refused, 1), nullptr) << "the other personality opens";
        // VESK_SIM_NONE lifts the refusal for a personality but leaves the fault on interface 0.
        vesk_sim_unit_refuse_open(0, VESK_SIM_NONE);
        EXPECT_NE(open_unit(0, c.refused, 1), nullptr) << "and no longer once lifted";
    }
}

/* --- reads and threads --- */

TEST_F(Sim, ReadWithNothingPendingWaitsOutItsTimeOut)
{
    struct Case {
        const char *name;
        int timeout_ms;
    } cases[] = {
        { "no wait", 0 },
        { "one millisecond", 1 },
        { "a flush", 100 },
        { "an answer's wait", 10000 },
    };
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the clock back for every case, so the time passed can be read off against kEpochUs.
        fake_clock::set(kEpochUs, 0);
        uint8_t r[VESK_REPORT_SIZE];
        EXPECT_EQ(hid_read_timeout(d, r, sizeof r, c.timeout_ms), 0);
        // The wait must last exactly the time-out on the fake clock, neither shorter nor rounded
        // up.
        EXPECT_EQ(fake_clock::now() - kEpochUs, static_cast<int64_t>(c.timeout_ms) * 1000);
        // With a time-out of 0 the read must return without sleeping at all.
        EXPECT_EQ(fake_clock::sleeps() > 0, c.timeout_ms > 0);
    }
}

TEST_F(Sim, BlockingReadEndsWhenAnotherThreadActs)
{
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    bytes answer;
    // Works whichever thread is first: if the answer is already there the read takes it, otherwise
    // it waits. `answer` may be read only after join().
    std::thread reader([&] { recv_msg_blocking(d, &answer); });
    ASSERT_EQ(send_msg(d, kMem), 0) << "the waiting read does not hold the bus";
    reader.join();
    EXPECT_EQ(answer, kOk);

    int got = 0;
    // `got` starts as 0, which is not the expected -1, so a read that ends without an error is
    // noticed.
    std::thread waiter([&] {
        uint8_t r[VESK_REPORT_SIZE];
        got = hid_read(d, r, sizeof r);
    });
    // Ends a read that is already waiting as well as one that starts only after the device has
    // gone.
    vesk_sim_detach();
    waiter.join();
    EXPECT_EQ(got, -1) << "the connection died under it";
}

TEST_F(Sim, UnitsFlashInParallelFromThreads)
{
    const int units = 8;
    const size_t page = 128;
    const uint64_t pages = 24;
    std::vector<hid_device *> dev;
    for (int i = 1; i <= units; i++) {
        int u = vesk_sim_unit_add(VESK_SIM_BOOTLOADER, nullptr);
        // All units are opened before a thread starts, because keep() changes open_ without a
        // lock.
        dev.push_back(open_unit(u, VESK_SIM_BOOTLOADER));
        ASSERT_NE(dev.back(), nullptr);
    }
    // One place for each thread. They write to different elements and nobody reads them before the
    // joins, so no lock is needed.
    std::vector<int> failures(units, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < units; i++) {
        // i is captured by value: the loop goes on while the threads run, and a reference would
        // show them another unit's number.
        threads.emplace_back([&, i] {
            for (uint64_t p = 0; p < pages; p++) {
                bytes answer;
                // The seed mixes unit and page, so the same page differs from one unit to the next
                // and data that went to the wrong unit shows.
                bool ok = send_msg(dev[i], write_request(p, page, pattern(page, static_cast<uint8_t>(i + p)))) == 0 &&
                    recv_msg(dev[i], &answer) == 1 && answer == kOk;
                failures[i] += ok ? 0 : 1;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < units; i++) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_EQ(failures[i], 0);
        // The length may be asked for or not; null means it is not wanted.
        const uint8_t *flash = vesk_sim_unit_flash(i + 1, nullptr);
        for (uint64_t p = 0; p < pages; p++)
            ASSERT_EQ(bytes(flash + p * page, flash + (p + 1) * page), pattern(page, static_cast<uint8_t>(i + p)));
        EXPECT_EQ(vesk_sim_unit_count(i + 1, VESK_REQ_FLASH_WRITE), pages);
    }
}

/* --- settings for several units --- */

TEST_F(Sim, EnvironmentListsSeveralUnits)
{
    // The flash-out file goes in a folder of the test's own, and the bus is
    // cleared before the folder goes, so that the exit writes nothing.
    struct Scratch {
        std::filesystem::path dir = make_temp_dir("vesk-sim-");
        ~Scratch()
        {
            vesk_sim_reset();
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } scratch;
    ASSERT_FALSE(scratch.dir.empty());
    std::string out = (scratch.dir / "unit2.bin").u8string();
    // Commas separate the units and semicolons the options of one unit, so the geometry is written
    // with colons here. The first item is unit 0, the fourth unit 3.
    std::string units = "app:ENV-A;boot-serial=none;chatty,"
                        "bootloader:ENV-B;fault=write-fail:1;short-reads=10,"
                        "both;hostile-strings;refuse-open=app;release=0200;version=9.9.9;"
                        "geometry=64:4096:8:2048;boot-serial=other:ENV-C-BOOT;flash-out=" +
        out + ",app:ENV-D;after-ms=5;boot-serial=other;reset-delay-ms=3";
    setenv("VESK_SIM_UNITS", units.c_str(), 1);
    // Set against the list on purpose of the check below: unit 0 must come up as the application
    // that the list asks for.
    setenv("VESK_SIM_MODE", "bootloader", 1);
    EXPECT_EQ(vesk_sim_apply_env(), 0);
    unsetenv("VESK_SIM_UNITS");
    unsetenv("VESK_SIM_MODE");
    ASSERT_EQ(vesk_sim_unit_total(), 4);

    std::vector<entry> list = entries();
    std::vector<std::string> paths;
    for (const entry &e : list)
        paths.push_back(e.path);
    // The order is by unit, and within a unit the application comes before the bootloader.
    EXPECT_EQ(paths,
              (std::vector<std::string> { unit_path(0, VESK_SIM_APP, 0), unit_path(1, VESK_SIM_BOOTLOADER, 0),
                                          unit_path(2, VESK_SIM_APP, 0), unit_path(2, VESK_SIM_BOOTLOADER, 0) }))
        << "the first item is unit 0, over VESK_SIM_MODE; unit 3 comes later";
    EXPECT_EQ(list[0].serial, L"ENV-A");
    EXPECT_EQ(list[1].serial, L"ENV-B");
    EXPECT_EQ(list[2].release, 0x0200);
    // Five milliseconds, the after-ms of unit 3; before that it counts as a unit but is not
    // listed.
    fake_clock::advance(5000);
    EXPECT_TRUE(vesk_sim_unit_present(3, VESK_SIM_APP));

    uint8_t r[VESK_REPORT_SIZE];
    hid_device *a = open_unit(0, VESK_SIM_APP);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hid_read_timeout(a, r, sizeof r, 0), VESK_REPORT_SIZE) << "unit 0 is chatty";
    hid_device *b = open_unit(1, VESK_SIM_BOOTLOADER);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(send_msg(b, write_request(0, 128, pattern(128, 1))), 0);
    // The answer to the refused write, cut to the 10 bytes this unit delivers.
    EXPECT_EQ(hid_read_timeout(b, r, sizeof r, 0), 10) << "unit 1 reads short";
    EXPECT_EQ(vesk_sim_unit_flash_written_end(1), 0u) << "its first write was refused";
    EXPECT_EQ(open_unit(2, VESK_SIM_APP), nullptr) << "unit 2 refuses to open its application";
    // refuse-open=app applies to one personality, so the bootloader of the same unit still opens.
    hid_device *c = open_unit(2, VESK_SIM_BOOTLOADER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ask(c, kMem),
              geometry_answer({ cat({ text("Pages"), U(64) }), cat({ text("Total"), U(4096) }),
                                cat({ text("Sectors"), U(8) }), cat({ text("App"), U(2048) }) },
                              0xA4));
    // Unit 2 has hostile strings, so control characters are mixed into its serial and just the end
    // of it is compared.
    EXPECT_EQ(list[3].serial.substr(list[3].serial.size() - 9), L"NV-C-BOOT") << "its own bootloader serial";
    EXPECT_EQ(ask(c, write_request(0, 64, pattern(64, 5))), kOk);
    EXPECT_EQ(ask(c, kVerify), kOk);
    FILE *f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "unit 2's own flash-out file";
    bytes dump(128);
    dump.resize(fread(dump.data(), 1, dump.size(), f));
    fclose(f);
    remove(out.c_str());
    EXPECT_EQ(dump, pattern(64, 5));

    hid_device *d = open_unit(3, VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ask(d, kReset), kOk);
    // Three milliseconds is unit 3's own delay; with the default of 500 it would not be back yet.
    fake_clock::advance(3000);
    list = entries();
    const entry *boot3 = find_entry(list, unit_path(3, VESK_SIM_BOOTLOADER, 0));
    ASSERT_NE(boot3, nullptr) << "unit 3 rebooted after its own delay";
    // boot-serial=other without a name derives one from the unit's serial by adding -BOOT.
    EXPECT_EQ(boot3->serial, L"ENV-D-BOOT");
    // Unit 0 has shown just its application so far. Attaching both makes its bootloader visible
    // without a reboot.
    vesk_sim_unit_attach(0, VESK_SIM_BOTH);
    list = entries();
    const entry *boot0 = find_entry(list, unit_path(0, VESK_SIM_BOOTLOADER, 0));
    ASSERT_NE(boot0, nullptr);
    EXPECT_EQ(boot0->serial, L"(null)") << "unit 0's bootloader has no serial";
}

} // namespace
