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
#include <functional>
#include <string>
#include <vector>

#include "cbor_bytes.h"
#include "fake_clock.h"
#include "vesk_model.h"
#include "vesk_sim.h"

namespace {

using bytes = std::vector<uint8_t>;
using cbor_bytes::cat;
using cbor_bytes::text;

const int64_t kEpochUs = 1700000000LL * 1000000;

bytes U(uint64_t v)
{
    uint8_t buf[9];
    size_t n = cbor_encode_uint(v, buf, sizeof buf);
    return bytes(buf, buf + n);
}

const bytes kMem = { 0xA2, 0x63, 'm', 'e', 'm' };
const bytes kVersion = { 0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n' };
const bytes kVerify = cat({ { 0xA1 }, text("flash"), { 0xA1 }, text("verify"), { 0xF5 } });
const bytes kReset = cat({ { 0xA1 }, text("upgrade"), { 0xA1 }, text("reset"), { 0xF5 } });
const bytes kDone = cat({ { 0xA1 }, text("upgrade"), { 0xA1 }, text("done"), { 0xF5 } });
const bytes kOk = { 0x82, 0x00, 0xA0 };

bytes write_request(uint64_t page, uint64_t len, const bytes &data)
{
    return cat({ { 0xA1 }, text("flash"), { 0xA2 }, text("write"), U(page), text("len"), U(len), { 0xFF }, data });
}

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bytes geometry_answer(std::initializer_list<bytes> entries, uint8_t map_head)
{
    bytes b = cat({ { 0x82, 0x00, 0xA1 }, text("Flash"), { map_head } });
    for (const bytes &e : entries)
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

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
        memset(r, VESK_FILL, sizeof r);
        r[0] = VESK_REPORT_ID_OUT;
        size_t left = msg.size() - at;
        size_t n = left > VESK_REPORT_DATA ? VESK_REPORT_DATA : left;
        r[1] = static_cast<uint8_t>(left > VESK_REPORT_DATA ? (VESK_HDR_CONTINUE | (index++ & VESK_HDR_VALUE)) : n);
        if (n)
            memcpy(r + 2, msg.data() + at, n);
        at += n;
        if (hid_write(d, r, sizeof r) != VESK_REPORT_SIZE)
            return -1;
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
        int n = hid_read_timeout(d, r, sizeof r, 10000);
        if (n <= 0)
            return n;
        if (n != VESK_REPORT_SIZE || r[0] != VESK_REPORT_ID_IN)
            return -2;
        bool more = r[1] & VESK_HDR_CONTINUE;
        size_t count = more ? VESK_REPORT_DATA : r[1];
        if ((more && (r[1] & VESK_HDR_VALUE) != (index & VESK_HDR_VALUE)) || count > VESK_REPORT_DATA)
            return -2;
        for (size_t i = count; i < VESK_REPORT_DATA; i++)
            if (r[2 + i] != VESK_FILL)
                return -2;
        out->insert(out->end(), r + 2, r + 2 + count);
        if (!more)
            return 1;
    }
}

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
    const int64_t kNotAnAnswer = INT64_MAX;
    cbor_load_result res;
    cbor_item_t *item = cbor_load(answer.data(), answer.size(), &res);
    if (!item)
        return kNotAnAnswer;
    int64_t status = kNotAnAnswer;
    if (cbor_isa_array(item) && cbor_array_size(item) == 2 && res.read == answer.size()) {
        cbor_item_t *s = cbor_array_get(item, 0);
        cbor_item_t *map = cbor_array_get(item, 1);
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
    hid_device *dev = d ? hid_open_path(d->path) : nullptr;
    hid_free_enumeration(list);
    return dev;
}

/* "pid/interface" for each listed entry, in order. */
std::vector<std::string> listed(void)
{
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
        for (hid_device *d : open_)
            hid_close(d);
        hid_exit();
    }
    hid_device *open(int personality, int iface = 0)
    {
        hid_device *d = open_personality(personality, iface);
        if (d)
            open_.push_back(d);
        return d;
    }
    std::vector<hid_device *> open_;
};

TEST_F(Sim, ListsWhatIsAttached)
{
    struct Case {
        std::function<void()> setup;
        std::vector<std::string> expected;
    } cases[] = {
        { [] {}, {} },
        { [] { vesk_sim_attach(VESK_SIM_APP); }, { "8/0" } },
        { [] { vesk_sim_attach(VESK_SIM_BOOTLOADER); }, { "7/0" } },
        { [] { vesk_sim_attach_both(); }, { "8/0", "7/0" } },
        { [] {
             vesk_sim_fault_open_refuse(1);
             vesk_sim_attach(VESK_SIM_APP);
         },
          { "8/0", "8/1" } },
        { [] {
             vesk_sim_attach_both();
             vesk_sim_detach();
         },
          {} },
    };
    for (const Case &c : cases) {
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
    EXPECT_EQ(hid_open(VESK_SIM_VID, VESK_SIM_PID_BOOT, nullptr), nullptr) << "like hidapi, tries the first match only";
    hid_device *d = open(VESK_SIM_BOOTLOADER, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vesk_sim_open_handles(), 1);
    EXPECT_EQ(ask(d, kMem), kGeometry);
    wchar_t text[255];
    ASSERT_EQ(hid_get_product_string(d, text, 255), 0);
    EXPECT_STREQ(text, L"Vesk Bootloader");
}

TEST_F(Sim, AnswersEachPersonality)
{
    const bytes refused; /* any negative status with an empty map */
    struct Case {
        int personality;
        bytes request;
        bytes answer;
    } cases[] = {
        { VESK_SIM_APP, kMem, kOk },
        { VESK_SIM_APP, kVersion, cat({ { 0x82, 0x00, 0xA1 }, text("version"), text("1.2.3") }) },
        { VESK_SIM_APP, kVerify, refused },
        { VESK_SIM_APP, kDone, kOk },
        { VESK_SIM_BOOTLOADER, kMem, kGeometry },
        { VESK_SIM_BOOTLOADER, kVersion, refused },
        { VESK_SIM_BOOTLOADER, kVerify, kOk },
        { VESK_SIM_BOOTLOADER, kDone, kOk },
        { VESK_SIM_BOOTLOADER, cat({ { 0xA1 }, text("flash"), { 0xA1 }, text("verify"), { 0xF4 } }), refused },
        { VESK_SIM_BOOTLOADER, cat({ { 0xA1 }, text("foo"), { 0xF5 } }), refused },
        { VESK_SIM_BOOTLOADER, { 0x01 }, refused },
        { VESK_SIM_APP, {}, refused },
    };
    vesk_sim_attach_both();
    hid_device *dev[] = { open(VESK_SIM_APP), open(VESK_SIM_BOOTLOADER) };
    ASSERT_TRUE(dev[0] && dev[1]);
    for (const Case &c : cases) {
        bytes got = ask(dev[c.personality], c.request);
        if (c.answer.empty()) {
            EXPECT_LT(status_of(got), 0);
            EXPECT_EQ(got.back(), 0xA0);
        } else {
            EXPECT_EQ(got, c.answer);
        }
    }
    EXPECT_EQ(vesk_sim_done_count(), 2);
}

TEST_F(Sim, LongVersionSpansReports)
{
    std::string version(200, 'v');
    ASSERT_EQ(vesk_sim_set_version(version.c_str()), 0);
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    bytes expected =
        cat({ { 0x82, 0x00, 0xA1 }, text("version"), { 0x78, 200 }, bytes(version.begin(), version.end()) });
    EXPECT_EQ(ask(d, kVersion), expected);
    EXPECT_EQ(vesk_sim_reports_read(), 4u);
}

TEST_F(Sim, AnswerFramingAtEveryBoundary)
{
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    for (size_t len : { 0, 1, 62, 63, 64, 126, 127, 300 }) {
        bytes scripted = pattern(len, 3);
        ASSERT_EQ(vesk_sim_fault_answer(VESK_REQ_MEM, 1, scripted.data(), len), 0);
        ASSERT_EQ(send_msg(d, kMem), 0);
        size_t finals = len == 0 ? 1 : (len + VESK_REPORT_DATA - 1) / VESK_REPORT_DATA;
        bytes got;
        for (size_t i = 0; i < finals; i++) {
            bytes r(VESK_REPORT_SIZE);
            ASSERT_EQ(hid_read_timeout(d, r.data(), r.size(), 10000), VESK_REPORT_SIZE);
            bool last = i + 1 == finals;
            size_t count = last ? len - i * VESK_REPORT_DATA : VESK_REPORT_DATA;
            EXPECT_EQ(r[0], VESK_REPORT_ID_IN);
            EXPECT_EQ(r[1], last ? count : (VESK_HDR_CONTINUE | i)) << "length " << len << " report " << i;
            EXPECT_EQ(bytes(r.begin() + 2 + count, r.end()), bytes(VESK_REPORT_DATA - count, VESK_FILL));
            got.insert(got.end(), r.begin() + 2, r.begin() + 2 + count);
        }
        EXPECT_EQ(got, scripted);
        uint8_t spare[VESK_REPORT_SIZE];
        EXPECT_EQ(hid_read_timeout(d, spare, 64, 100), 0) << "length " << len;
    }
}

TEST_F(Sim, BrokenRequestFramingIsRefused)
{
    auto report = [](uint8_t id, uint8_t header, const bytes &data) {
        bytes r(VESK_REPORT_SIZE, VESK_FILL);
        r[0] = id;
        r[1] = header;
        std::copy(data.begin(), data.end(), r.begin() + 2);
        return r;
    };
    bytes full(VESK_REPORT_DATA, 0x00);
    bytes without_id = report(VESK_REPORT_ID_OUT, 5, kMem);
    without_id.erase(without_id.begin());
    struct Case {
        std::vector<bytes> reports;
        vesk_req_kind kind;
    } cases[] = {
        { { report(VESK_REPORT_ID_OUT, 5, kMem) }, VESK_REQ_MEM },
        { { report(3, 5, kMem) }, VESK_REQ_BAD_FRAME },
        { { report(VESK_REPORT_ID_OUT, 0x81, full), report(VESK_REPORT_ID_OUT, 5, kMem) }, VESK_REQ_BAD_FRAME },
        { { report(VESK_REPORT_ID_OUT, 64, kMem) }, VESK_REQ_BAD_FRAME },
        { { report(VESK_REPORT_ID_OUT, 4, kMem) }, VESK_REQ_BAD_FRAME }, /* fifth byte sits in the padding */
        { { without_id }, VESK_REQ_MEM },
    };
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    for (const Case &c : cases) {
        for (const bytes &r : c.reports)
            ASSERT_EQ(hid_write(d, r.data(), r.size()), static_cast<int>(r.size()));
        bytes answer;
        ASSERT_EQ(recv_msg(d, &answer), 1);
        size_t n;
        const vesk_sim_req *log = vesk_sim_log(&n);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(log[n - 1].kind, c.kind);
        EXPECT_EQ(status_of(answer) >= 0, c.kind == VESK_REQ_MEM);
    }
    uint8_t odd[10] = { VESK_REPORT_ID_OUT };
    EXPECT_EQ(hid_write(d, odd, sizeof odd), -1);
}

TEST_F(Sim, FlashWritesAreCheckedAndStored)
{
    const size_t page = 128;
    const uint64_t app_pages = 49152 / page;
    struct Case {
        uint64_t page;
        uint64_t len;
        size_t present;
        bool accepted;
    } cases[] = {
        { 0, 3 * page, 3 * page, true },
        { app_pages - 1, page, page, true },
        { 5, 192, 192, false }, /* not whole pages */
        { 5, 0, 0, false },
        { 6, 2 * page, page, false },     /* fewer bytes than announced */
        { 6, page, 2 * page, false },     /* more bytes than announced */
        { app_pages, page, page, false }, /* past the App area */
        { app_pages - 1, 2 * page, 2 * page, false },
        { 1ull << 40, page, page, false },
    };
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    size_t flash_len;
    const uint8_t *flash = vesk_sim_flash(&flash_len);
    ASSERT_EQ(flash_len, 65536u);
    for (const Case &c : cases) {
        bytes data = pattern(c.present, static_cast<uint8_t>(c.page));
        EXPECT_EQ(status_of(ask(d, write_request(c.page, c.len, data))) >= 0, c.accepted) << c.page << "+" << c.len;
        size_t n;
        const vesk_sim_req *log = vesk_sim_log(&n);
        EXPECT_EQ(log[n - 1].kind, VESK_REQ_FLASH_WRITE);
        EXPECT_EQ(log[n - 1].page, c.page);
        EXPECT_EQ(log[n - 1].len, c.len);
    }
    EXPECT_EQ(bytes(flash, flash + 3 * page), pattern(3 * page, 0));
    EXPECT_EQ(bytes(flash + 3 * page, flash + (app_pages - 1) * page), bytes((app_pages - 4) * page, VESK_FILL));
    EXPECT_EQ(bytes(flash + (app_pages - 1) * page, flash + app_pages * page),
              pattern(page, static_cast<uint8_t>(app_pages - 1)));
    EXPECT_EQ(vesk_sim_flash_written_end(), app_pages * page);
}

TEST_F(Sim, ApplicationDoesNotFlash)
{
    vesk_sim_attach(VESK_SIM_APP);
    hid_device *d = open(VESK_SIM_APP);
    ASSERT_NE(d, nullptr);
    EXPECT_LT(status_of(ask(d, write_request(0, 128, pattern(128, 1)))), 0);
    EXPECT_EQ(vesk_sim_flash_written_end(), 0u);
}

TEST_F(Sim, ResetVanishesThenOtherAppearsAfterDelay)
{
    struct Case {
        int attach;
        int reset;
        uint64_t delay_us;
        std::vector<std::string> during;
        std::vector<std::string> after;
    } cases[] = {
        { VESK_SIM_APP, VESK_SIM_APP, 500000, {}, { "7/0" } },
        { VESK_SIM_BOOTLOADER, VESK_SIM_BOOTLOADER, 2000, {}, { "8/0" } },
        { VESK_SIM_BOTH, VESK_SIM_APP, 500000, { "7/0" }, { "8/0", "7/0" } },
    };
    for (const Case &c : cases) {
        vesk_sim_reset();
        if (c.delay_us != 500000)
            vesk_sim_set_reset_delay_us(c.delay_us);
        vesk_sim_attach(c.attach);
        hid_device *d = open(c.reset);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(ask(d, kReset), kOk);
        uint8_t r[VESK_REPORT_SIZE] = { VESK_REPORT_ID_OUT, 0 };
        EXPECT_EQ(hid_read_timeout(d, r, sizeof r, 100), -1);
        EXPECT_EQ(hid_write(d, r, sizeof r), -1);
        EXPECT_EQ(listed(), c.during);
        fake_clock::advance(c.delay_us - 1);
        EXPECT_EQ(listed(), c.during);
        fake_clock::advance(1);
        EXPECT_EQ(listed(), c.after);
        EXPECT_EQ(hid_write(d, r, sizeof r), -1) << "a handle from before the reboot stays dead";
        hid_device *fresh = open(1 - c.reset);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(status_of(ask(fresh, kMem)), 0);
    }
}

TEST_F(Sim, DeviceCanAppearLater)
{
    vesk_sim_attach_after_us(VESK_SIM_APP, 3000);
    EXPECT_EQ(listed(), std::vector<std::string> {});
    fake_clock::advance(3000);
    EXPECT_EQ(listed(), std::vector<std::string> { "8/0" });
}

TEST_F(Sim, RefusedOrSilentHitsOnlyTheNth)
{
    struct Case {
        std::function<void()> arm;
        int hit; /* 1-based request that misbehaves */
        bool silent;
    } cases[] = {
        { [] { vesk_sim_fault_refuse(VESK_REQ_VERIFY, 2, -5); }, 2, false },
        { [] { vesk_sim_fault_silent(VESK_REQ_VERIFY, 1); }, 1, true },
        { [] { vesk_sim_fault_silent(VESK_REQ_ANY, 3); }, 3, true },
    };
    for (const Case &c : cases) {
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_BOOTLOADER);
        hid_device *d = open(VESK_SIM_BOOTLOADER);
        ASSERT_NE(d, nullptr);
        c.arm();
        for (int i = 1; i <= 4; i++) {
            ASSERT_EQ(send_msg(d, kVerify), 0);
            bytes answer;
            int got = recv_msg(d, &answer);
            if (i != c.hit) {
                EXPECT_EQ(answer, kOk) << i;
            } else if (c.silent) {
                EXPECT_EQ(got, 0);
            } else {
                EXPECT_EQ(status_of(answer), -5);
            }
        }
    }
}

TEST_F(Sim, ReplacedAnswers)
{
    const bytes raw = { 0x82, 0x00, 0xA1, 0x65, 'F', 'l', 'a', 's', 'h', 0xA0 };
    struct Case {
        std::function<void()> arm;
        std::function<void(const bytes &)> check;
    } cases[] = {
        { [] { vesk_sim_fault_oversize(VESK_REQ_MEM, 1); },
          [](const bytes &a) {
              EXPECT_GT(a.size(), 256u);
              EXPECT_EQ(status_of(a), 0);
          } },
        { [] { vesk_sim_fault_malformed(VESK_REQ_MEM, 1); },
          [](const bytes &a) {
              cbor_load_result res;
              EXPECT_EQ(cbor_load(a.data(), a.size(), &res), nullptr);
          } },
        { [raw] { vesk_sim_fault_answer(VESK_REQ_MEM, 1, raw.data(), raw.size()); },
          [raw](const bytes &a) { EXPECT_EQ(a, raw); } },
        { [] { vesk_sim_fault_flash_shape(VESK_SHAPE_PAGES_TEXT); },
          [](const bytes &a) {
              EXPECT_EQ(a, geometry_answer({ cat({ text("Pages"), text("512") }), kTotal, kSectors, kApp }, 0xA4));
          } },
        { [] { vesk_sim_fault_flash_shape(VESK_SHAPE_NO_TOTAL); },
          [](const bytes &a) {
              EXPECT_EQ(a, geometry_answer({ kPages, kSectors, kApp }, 0xA3));
          } },
        { [] { vesk_sim_fault_flash_shape(VESK_SHAPE_ZERO_PAGES); },
          [](const bytes &a) {
              EXPECT_EQ(a, geometry_answer({ cat({ text("Pages"), U(0) }), kTotal, kSectors, kApp }, 0xA4));
          } },
        { [] { vesk_sim_fault_flash_shape(VESK_SHAPE_FLASH_NOT_MAP); },
          [](const bytes &a) {
              EXPECT_EQ(a, cat({ { 0x82, 0x00, 0xA1 }, text("Flash"), U(65536) }));
          } },
    };
    for (const Case &c : cases) {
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
    EXPECT_EQ(send_msg(d, write_request(0, 128, pattern(128, 9))), -1); /* needs three reports */
    EXPECT_EQ(vesk_sim_reports_written(), 2u);
    EXPECT_EQ(listed(), std::vector<std::string> {});
    uint8_t r[VESK_REPORT_SIZE];
    EXPECT_EQ(hid_read_timeout(d, r, sizeof r, 100), -1);
    EXPECT_EQ(vesk_sim_flash_written_end(), 0u);
}

TEST_F(Sim, LogsRequestsInOrder)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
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
        EXPECT_EQ(log[i].status, 0);
    }
    EXPECT_EQ(vesk_sim_done_count(), 1);
    EXPECT_EQ(vesk_sim_count(VESK_REQ_VERIFY), 1u);
}

TEST_F(Sim, VerifyWritesTheFlashOut)
{
    std::string path = ::testing::TempDir() + "vesk_sim_flash_out.bin";
    ASSERT_EQ(vesk_sim_set_flash_out(path.c_str()), 0);
    ASSERT_EQ(vesk_sim_set_geometry(64, 4096, 8, 2048), 0);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    hid_device *d = open(VESK_SIM_BOOTLOADER);
    ASSERT_NE(d, nullptr);
    bytes first = pattern(64, 1), third = pattern(64, 3);
    EXPECT_EQ(ask(d, write_request(0, 64, first)), kOk);
    EXPECT_EQ(ask(d, write_request(2, 64, third)), kOk);
    EXPECT_EQ(ask(d, kVerify), kOk);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    bytes dump(512);
    dump.resize(fread(dump.data(), 1, dump.size(), f));
    fclose(f);
    remove(path.c_str());
    EXPECT_EQ(dump, cat({ first, bytes(64, VESK_FILL), third }));
}

TEST_F(Sim, EnvironmentConfiguresTheDevice)
{
    setenv("VESK_SIM_MODE", "bootloader", 1);
    setenv("VESK_SIM_GEOMETRY", "256,32768,16,16384", 1);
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
    EXPECT_EQ(ask(d, kVerify), (bytes { 0x82, 0x00, 0x01, 0xA0 }));
    EXPECT_EQ(ask(d, kReset), kOk);
    fake_clock::advance(7000);
    EXPECT_EQ(listed(), (std::vector<std::string> { "8/0", "8/1" }));

    const char *bad[][2] = {
        { "VESK_SIM_MODE", "sideways" },
        { "VESK_SIM_GEOMETRY", "512,65536,64" },
        { "VESK_SIM_GEOMETRY", "500,65536,64,49152" },
        { "VESK_SIM_FAULT", "write-fail:0" },
        { "VESK_SIM_FAULT", "timeout:nothing" },
        { "VESK_SIM_FAULT", "answer:mem:1:ABC" },
        { "VESK_SIM_WIRE_DELAY_US", "-3" },
    };
    unsetenv("VESK_SIM_FAULT");
    unsetenv("VESK_SIM_GEOMETRY");
    unsetenv("VESK_SIM_RESET_DELAY_MS");
    for (const auto &b : bad) {
        setenv(b[0], b[1], 1);
        EXPECT_EQ(vesk_sim_apply_env(), -1) << b[0] << "=" << b[1];
        unsetenv(b[0]);
    }
    unsetenv("VESK_SIM_MODE");
}

} // namespace
