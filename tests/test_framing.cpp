/*
 * Checks how messages are cut into HID reports, joined again and drained, with hid_double in place
 * of the device. Tests script the reads or write results first, make the call, and then inspect
 * the reports written, the time-outs asked for and dev.fault. A report is an id byte, a header
 * byte and 63 bytes of data. A header with the top bit set announces more to come and carries an
 * index in its low seven bits; without that bit it ends the message and gives the number of data
 * bytes.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "hid_double.h"
#include "hid_packet.h"
#include "log.h"

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Byte i holds i modulo 256, so a chunk that is lost, repeated or out of order shows up in a
// comparison.
Bytes counting(size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), 0);
    return b;
}

class Framing : public testing::Test {
protected:
    void SetUp() override
    {
        hid_double::reset();
        dev = hid_double::make_dev();
    }
    usb_dev dev;
};

} // namespace

TEST_F(Framing, SendCutsMessagesIntoReports)
{
    struct Row {
        size_t len;
        // One header per expected report. 64 bytes give a full report, 0x80, and a final one with
        // 1 byte, 0x01. 126 bytes fill two reports exactly: the last is a final one with 63 bytes,
        // 0x3F, and no empty report follows. An empty message sends nothing.
        std::vector<uint8_t> headers;
    } rows[] = {
        { 0, {} },
        { 1, { 0x01 } },
        { 63, { 0x3F } },
        { 64, { 0x80, 0x01 } },
        { 126, { 0x80, 0x3F } },
        { 127, { 0x80, 0x81, 0x01 } },
        { 256, { 0x80, 0x81, 0x82, 0x83, 0x04 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.len);
        hid_double::reset();
        Bytes msg = counting(row.len);
        EXPECT_EQ(hid_send_packet(&dev, msg.data(), (uint32_t)msg.size()), 0);
        const auto &reports = hid_double::written();
        ASSERT_EQ(reports.size(), row.headers.size());
        size_t off = 0;
        for (size_t i = 0; i < reports.size(); i++) {
            const auto &r = reports[i];
            ASSERT_EQ(r.size(), 65u);
            EXPECT_EQ(r[0], 2);
            EXPECT_EQ(r[1], row.headers[i]);
            // A continuation is always full, so its header need not give a length; the low bits of
            // a final header are the length itself.
            size_t n = (r[1] & 0x80) ? 63 : r[1];
            EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 2 + n), Bytes(msg.begin() + off, msg.begin() + off + n));
            // The unused tail of a final report is filled with 0xFF, which keeps each report at 65
            // bytes.
            for (size_t k = 2 + n; k < 65; k++)
                EXPECT_EQ(r[k], 0xFF) << "fill at " << k;
            off += n;
        }
    }
}

TEST_F(Framing, IndexWrapsAtTheHundredTwentyNinthReport)
{
    // 130 full chunks make 129 continuations and one final report. The index has seven bits, so
    // report 127 carries 0xFF and report 128 starts again at 0x80.
    Bytes msg = counting(63 * 130);
    ASSERT_EQ(hid_send_packet(&dev, msg.data(), (uint32_t)msg.size()), 0);
    const auto &reports = hid_double::written();
    ASSERT_EQ(reports.size(), 130u);
    EXPECT_EQ(reports[127][1], 0xFF);
    EXPECT_EQ(reports[128][1], 0x80);
    EXPECT_EQ(reports[129][1], 0x3F);
    EXPECT_EQ(hid_double::written_message(), msg);
}

TEST_F(Framing, FailedWriteStopsTheSendButAShortOneDoesNot)
{
    Bytes msg = counting(200);
    // 200 bytes need four reports. The first write returns 10, fewer than 65 but accepted; the
    // second returns 0, which counts as failure, so two reports are written and the remaining two
    // never are.
    hid_double::set_write_result(0, 10);
    hid_double::set_write_result(1, 0);
    CaptureStderr();
    EXPECT_EQ(hid_send_packet(&dev, msg.data(), (uint32_t)msg.size()), -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(hid_double::written().size(), 2u);
    EXPECT_NE(err.find("[E] hid_send_packet("), std::string::npos) << err;
    EXPECT_NE(err.find("): HID Error: scripted failure\n"), std::string::npos) << err;
}

TEST_F(Framing, ReceiveJoinsReports)
{
    Bytes msg = counting(256);
    hid_double::push_message(msg);
    Bytes buf(512, 0xEE);
    EXPECT_EQ(hid_recv_packet(&dev, buf.data(), (uint32_t)buf.size()), 256);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 256), msg);
    EXPECT_EQ(buf[256], 0xEE);
    // 256 bytes arrive as four reports of 63 and one of 4, and each of the five reads gets the
    // full 10000 ms.
    EXPECT_EQ(hid_double::read_timeouts(), std::vector<int>(5, 10000));
}

TEST_F(Framing, ReceiveAcceptsAnyContinuationIndexAndReportId)
{
    // Indexes 5 and 127 and ids 7 and 0 are out of sequence, yet the data is joined in order of
    // arrival. The final report with no data ends the message at 126 bytes.
    hid_double::push_report(0x85, counting(63), 7);
    hid_double::push_report(0xFF, counting(63), 0);
    hid_double::push_report(0x00, {});
    Bytes buf(512);
    EXPECT_EQ(hid_recv_packet(&dev, buf.data(), (uint32_t)buf.size()), 126);
    hid_double::push_report(0x00, {});
    // A lone empty final report is a message of length 0, not an error.
    EXPECT_EQ(hid_recv_packet(&dev, buf.data(), (uint32_t)buf.size()), 0);
}

TEST_F(Framing, ReceiveRefusals)
{
    struct Row {
        const char *name;
        void (*script)();
        uint32_t cap;
        const char *line;
        size_t written; // bytes of buf the receive may have touched
    } rows[] = {
        { "257 bytes",
          [] {
              // Four continuations bring 252 bytes and the final report 5 more. The total of 257
              // is refused although cap is 512, because a message may not pass 256 bytes. The
              // length is checked before copying, so only the first 252 bytes reach buf.
              for (int i = 0; i < 4; i++)
                  hid_double::push_report(0x80 | i, Bytes(63, 1));
              hid_double::push_report(0x05, Bytes(5, 1));
          },
          512, "current packet length 257 exceeds buf 256\n", 252 },
        { "fifth continuation",
          [] {
              // The fifth continuation would raise 252 to 315, so it is refused on arrival,
              // without waiting for a final report.
              for (int i = 0; i < 5; i++)
                  hid_double::push_report(0x80 | i, Bytes(63, 1));
          },
          512, "current packet length 315 exceeds buf 256\n", 252 },
        { "cap below one report", [] { hid_double::push_report(0x80, Bytes(63, 1)); }, 62,
          "current packet length 63 exceeds buf 256\n", 0 },
        { "final beyond cap", [] { hid_double::push_report(0x0B, Bytes(11, 1)); }, 10,
          "current packet length 11 exceeds buf 256\n", 0 },
        { "time-out", [] { hid_double::push_timeout(); }, 512, "no response within 10000 ms\n", 0 },
        { "read failure", [] { hid_double::push_failure(); }, 512, "HID Error: scripted failure\n", 0 },
        { "final header 64", [] { hid_double::push_report(0x40, Bytes(63, 1)); }, 512,
          "bad final report: 64 data bytes\n", 0 },
        { "final header 127", [] { hid_double::push_report(0x7F, Bytes(63, 1)); }, 512,
          "bad final report: 127 data bytes\n", 0 },
        // A read shorter than its header and data leaves stale bytes behind.
        { "read of one byte", [] { hid_double::push_read({ 1 }); }, 512, "short report: 1 bytes\n", 0 },
        { "final of 10 in 11 bytes",
          [] {
              // A header of 10 needs 12 bytes with the id and header counted, and this read has
              // 11.
              hid_double::push_read({ 1, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9 });
          },
          512, "short report: 11 bytes\n", 0 },
        { "continuation in 64 bytes",
          [] {
              // A continuation must be the whole 65 bytes; one byte less is refused.
              Bytes r(64, 1);
              r[1] = 0x80;
              hid_double::push_read(r);
          },
          512, "short report: 64 bytes\n", 0 },
        { "short after a whole report",
          [] {
              hid_double::push_report(0x80, Bytes(63, 1));
              hid_double::push_read({ 1, 0x05, 1 });
          },
          512, "short report: 3 bytes\n", 63 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        hid_double::reset();
        row.script();
        // The 64 extra bytes lie beyond the cap that is passed on, so a copy running past it by a
        // whole report would disturb the 0xEE filler and be noticed.
        Bytes buf(row.cap + 64, 0xEE);
        CaptureStderr();
        EXPECT_EQ(hid_recv_packet(&dev, buf.data(), row.cap), -1);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(err.rfind("[E] hid_recv_packet(", 0), 0u) << err;
        EXPECT_NE(err.find(row.line), std::string::npos) << err;
        // A time-out and a broken link are told from an answer that came but cannot be read.
        std::string line = row.line;
        int32_t fault = line.rfind("no response", 0) == 0 ? EXCHANGE_SILENT
            : line.rfind("HID Error", 0) == 0             ? EXCHANGE_LINK
                                                          : EXCHANGE_GARBLED;
        EXPECT_EQ(dev.fault, fault);
        for (size_t i = row.written; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << "touched buf[" << i << "]";
    }
}

// A time-out belongs to one exchange: the next message, or the next send,
// starts afresh.
TEST_F(Framing, TimeOutIsForgottenByTheNextExchange)
{
    Bytes buf(512);
    auto receive = [&] { return hid_recv_packet(&dev, buf.data(), (uint32_t)buf.size()); };
    CaptureStderr();
    hid_double::push_timeout();
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(dev.fault, EXCHANGE_SILENT);
    hid_double::push_message(counting(3));
    EXPECT_EQ(receive(), 3);
    EXPECT_EQ(dev.fault, EXCHANGE_OK) << "an answer";

    hid_double::push_timeout();
    EXPECT_EQ(receive(), -1);
    // Sending alone clears the fault left by the time-out, before any answer is read.
    EXPECT_EQ(hid_send_packet(&dev, buf.data(), 3), 0);
    EXPECT_EQ(dev.fault, EXCHANGE_OK) << "a new request";
    GetCapturedStderr();
}

// A caller that must not stall for long asks for a shorter wait per report.
TEST_F(Framing, ReceiveWaitsAsLongAsTheHandleSays)
{
    Bytes buf(512);
    dev.recv_ms = 250;
    hid_double::push_timeout();
    CaptureStderr();
    EXPECT_EQ(hid_recv_packet(&dev, buf.data(), (uint32_t)buf.size()), -1);
    EXPECT_NE(GetCapturedStderr().find("): no response within 250 ms\n"), std::string::npos);
    // Calling back() on an empty vector is undefined, so the test stops here if no read was made.
    ASSERT_FALSE(hid_double::read_timeouts().empty());
    EXPECT_EQ(hid_double::read_timeouts().back(), 250);
    EXPECT_EQ(dev.fault, EXCHANGE_SILENT);
}

TEST_F(Framing, VerboseLinesDescribeEachReport)
{
    // log_level is shared by the whole program; it is put back before the checks so that later
    // tests do not run verbose.
    int32_t saved = log_level;
    log_level = 5;
    hid_double::push_message(counting(70));
    Bytes buf(512);
    CaptureStderr();
    EXPECT_EQ(hid_recv_packet(&dev, buf.data(), 512), 70);
    std::string err = GetCapturedStderr();
    log_level = saved;
    EXPECT_NE(err.find("): flag: Yes : Packet: -1 : Size : 63\n"), std::string::npos) << err;
    EXPECT_NE(err.find("): flag: No  : Packet: 7 : Size : 7\n"), std::string::npos) << err;
}

TEST_F(Framing, FlushDrainsBothReportIdsWithShortWaits)
{
    hid_double::push_report(0x01, { 9 });
    hid_double::push_report(0x01, { 9 });
    EXPECT_EQ(hid_dev_flush(&dev), 0);
    // Counts only reads that returned a report, while read_timeouts() below also lists the two
    // that came back empty.
    EXPECT_EQ(hid_double::reads_taken(), 2u);
    // two reports, the empty read that ends the first loop, one for the second
    EXPECT_EQ(hid_double::read_timeouts(), std::vector<int>(4, 100));
}

// A device that never stops sending must not keep the drain going.
TEST_F(Framing, FlushOfADeviceThatNeverStopsIsBounded)
{
    // The supply must be larger than both drains together can take, or the count below would show
    // the queue running out and not the limit.
    for (int i = 0; i < 1000; i++)
        hid_double::push_report(0x01, { 9 });
    EXPECT_EQ(hid_dev_flush(&dev), 0);
    // The limit holds for each of the two report ids separately, hence twice the constant.
    EXPECT_EQ(hid_double::reads_taken(), 2u * HID_FLUSH_MAX_REPORTS);
}
