/*
 * Checks the request builders, the send-and-receive exchange and the dictionary lookups against
 * exact CBOR bytes, with a HID double in place of a device. A test queues an answer in the double,
 * sends a request through the device's cmd hook or write_chunk, then compares the bytes written,
 * the return code and the logged text. A successful exchange leaves a cursor in cmd.resp, and the
 * lookup tests search from there. The double's state is shared between cases, so it is reset
 * before the writes of a further case are checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbor_bytes.h"
#include "hid_cmd.h"
#include "hid_double.h"

using cbor_bytes::Bytes;
using cbor_bytes::cat;
using cbor_bytes::text;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Cmd : public testing::Test {
protected:
    void SetUp() override
    {
        hid_double::reset();
        dev = hid_double::make_dev();
    }
    // Sends `build`'s request, answered with `answer`; returns the result.
    int exchange(void (*build)(hid_cmd *, uint8_t *), const Bytes &answer, std::string *err = nullptr)
    {
        // The answer must be queued first, because the one cmd call below both writes the request
        // and reads the reply.
        hid_double::push_message(answer);
        build(&cmd, buf);
        // Google Test allows one stderr capture at a time, so it is opened and closed around the
        // call; a test must not call exchange while it holds a capture of its own.
        CaptureStderr();
        int rc = dev.cmd(&dev, &cmd, CMD_BUF_SIZE);
        std::string e = GetCapturedStderr();
        if (err)
            *err = e;
        return rc;
    }
    usb_dev dev;
    hid_cmd cmd;
    // Holds the request and then the response. cmd.resp points into it, so lookups are valid only
    // until the next exchange overwrites it.
    uint8_t buf[CMD_BUF_SIZE];
};

} // namespace

TEST_F(Cmd, CatalogueBytes)
{
    struct Row {
        const char *name;
        void (*build)(hid_cmd *, uint8_t *);
        Bytes bytes;
    } rows[] = {
        { "mem", cmd_build_mem, { 0xA2, 0x63, 0x6D, 0x65, 0x6D } },
        { "version", cmd_build_version, { 0xA2, 0x67, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E } },
        { "verify",
          cmd_build_flash_verify,
          { 0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA1, 0x66, 0x76, 0x65, 0x72, 0x69, 0x66, 0x79, 0xF5 } },
        { "reset",
          cmd_build_upgrade_reset,
          { 0xA1, 0x67, 0x75, 0x70, 0x67, 0x72, 0x61, 0x64, 0x65, 0xA1, 0x65, 0x72, 0x65, 0x73, 0x65, 0x74, 0xF5 } },
        { "done",
          cmd_build_upgrade_done,
          { 0xA1, 0x67, 0x75, 0x70, 0x67, 0x72, 0x61, 0x64, 0x65, 0xA1, 0x64, 0x64, 0x6F, 0x6E, 0x65, 0xF5 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's reports, so that written()[0] below is this row's request.
        hid_double::reset();
        EXPECT_EQ(exchange(row.build, { 0x82, 0x00, 0xA0 }), 0);
        EXPECT_EQ(hid_double::written_message(), row.bytes);
        ASSERT_EQ(hid_double::written().size(), 1u);
        // The second byte of the raw report carries the payload length; written_message() above
        // gives the payload without that framing.
        EXPECT_EQ(hid_double::written()[0][1], row.bytes.size());
    }
}

TEST_F(Cmd, WriteChunkCarriesMapSeparatorAndData)
{
    // The heads cover three integer widths: page 0 is the single byte 0x00, 192 is 0x18 0xC0, and
    // 300 is 0x19 0x01 0x2C, since 1 * 256 + 44 = 300.
    struct Row {
        uint32_t page, len;
        Bytes head;
    } rows[] = {
        { 0, 192, { 0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA2, 0x65, 0x77, 0x72,
                    0x69, 0x74, 0x65, 0x00, 0x63, 0x6C, 0x65, 0x6E, 0x18, 0xC0 } },
        { 300, 64, { 0xA1, 0x65, 0x66, 0x6C, 0x61, 0x73, 0x68, 0xA2, 0x65, 0x77, 0x72, 0x69,
                     0x74, 0x65, 0x19, 0x01, 0x2C, 0x63, 0x6C, 0x65, 0x6E, 0x18, 0x40 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.page);
        hid_double::reset();
        hid_double::push_message({ 0x82, 0x00, 0xA0 });
        Bytes data(row.len);
        // Multiplying by the odd number 7 gives distinct bytes for up to 256 positions, so a
        // dropped, repeated or shifted byte shows in the comparison.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 7 + 3);
        EXPECT_EQ(write_chunk(row.page, data.data(), row.len, &dev), 0);
        Bytes expect = cat({ row.head, { 0xFF }, data });
        EXPECT_EQ(hid_double::written_message(), expect);
        EXPECT_EQ(expect.size(), row.head.size() + 1 + row.len);
    }
}

TEST_F(Cmd, WriteChunkRefusesWhatCannotFitTheWorkBuffer)
{
    Bytes data(512, 0x55);
    // The map for page 0 and a two-byte length is 22 bytes, then the 0xFF:
    // 512 - 22 - 1 bytes of data fill the work buffer exactly.
    const uint32_t fits = 489;
    hid_double::push_message({ 0x82, 0x00, 0xA0 });
    EXPECT_EQ(write_chunk(0, data.data(), fits, &dev), 0);
    hid_double::reset();
    // One byte too many, a chunk as large as the whole buffer, and a length that wraps to a small
    // number if the header size is added to it in 32 bits. The last also far exceeds `data`, so
    // the refusal has to come before any copying.
    for (uint32_t len : { fits + 1, 512u, 0xFFFFFFFFu }) {
        SCOPED_TRACE(len);
        CaptureStderr();
        EXPECT_EQ(write_chunk(0, data.data(), len, &dev), -1);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("[E] write_chunk("), std::string::npos) << err;
        // A refused chunk must not leave the device with part of a message.
        EXPECT_TRUE(hid_double::written().empty());
    }
}

TEST_F(Cmd, ExchangeOutcomes)
{
    // The status is a signed 32-bit integer: 0x05 passes as success, 0x20 encodes -1 and is a
    // command error, and 2^31 does not fit, so it counts as unreadable rather than as a negative
    // number.
    struct Row {
        const char *name;
        Bytes answer;
        int result;
        const char *line; // nullptr: nothing logged
    } rows[] = {
        { "status 0, empty map", { 0x82, 0x00, 0xA0 }, 0, nullptr },
        { "status only", { 0x81, 0x00 }, 0, nullptr },
        { "positive status", { 0x82, 0x05, 0xA0 }, 0, nullptr },
        { "negative status", { 0x82, 0x20, 0xA0 }, -1, "Command error\n" },
        { "bare map", { 0xA0 }, -1, "array content not found at key\n" },
        { "empty message", {}, -1, "array content not found at key\n" },
        { "cut array head", { 0x98 }, -1, "array content not found at key\n" },
        { "text status", { 0x82, 0x61, 0x41, 0xA0 }, -1, "can't get return value\n" },
        { "status 2^31", { 0x82, 0x1A, 0x80, 0x00, 0x00, 0x00, 0xA0 }, -1, "can't get return value\n" },
        { "empty array", { 0x80 }, -1, "can't get return value\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        hid_double::reset();
        std::string err;
        EXPECT_EQ(exchange(cmd_build_mem, row.answer, &err), row.result);
        // The received length is kept even when the answer is refused; an empty message gives 0,
        // whereas a failed receive gives -1.
        EXPECT_EQ(cmd.len, (int32_t)row.answer.size());
        if (row.line) {
            // rfind with position 0 matches at the start only, so the log line has to begin with
            // this prefix.
            EXPECT_EQ(err.rfind("[E] hid_send_cmd(", 0), 0u) << err;
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        uint32_t v;
        // Neither a refused answer nor an accepted one without a map may yield a value.
        EXPECT_EQ(dict_get_uint("Pages", &cmd.resp, &v), -1);
    }
}

TEST_F(Cmd, FailedSendAndFailedReceiveLeaveNothingToRead)
{
    // Makes the first write fail. The queued answer must then stay unread, which reads_taken()
    // confirms.
    hid_double::set_write_result(0, -1);
    std::string err;
    EXPECT_EQ(exchange(cmd_build_mem, { 0x82, 0x00, 0xA0 }, &err), -1);
    EXPECT_NE(err.find("HID write failed\n"), std::string::npos) << err;
    EXPECT_EQ(hid_double::reads_taken(), 0u);
    EXPECT_EQ(cmd.resp.cur, nullptr);

    hid_double::reset();
    // Queues a failed read in place of an answer; exchange() is not used here because it would
    // push a message as well.
    hid_double::push_failure();
    cmd_build_mem(&cmd, buf);
    CaptureStderr();
    EXPECT_EQ(dev.cmd(&dev, &cmd, CMD_BUF_SIZE), -1);
    err = GetCapturedStderr();
    EXPECT_EQ(cmd.len, -1);
    EXPECT_NE(err.find("array content not found at key\n"), std::string::npos) << err;
}

TEST_F(Cmd, CursorStandsOnTheResultMapAfterAStatus)
{
    EXPECT_EQ(exchange(cmd_build_mem, { 0x82, 0x00, 0xA0 }), 0);
    EXPECT_EQ(cmd.resp.remaining, 1u);
    // Two bytes are consumed, the array head and the one-byte status, which leaves the map as the
    // one remaining item.
    EXPECT_EQ(cmd.resp.cur, buf + 2);
    // after a refusal the cursor is past the status too
    EXPECT_EQ(exchange(cmd_build_mem, { 0x82, 0x20, 0xA1, 0x61, 0x61, 0x01 }), -1);
    EXPECT_EQ(cmd.resp.cur, buf + 2);
}

TEST_F(Cmd, IndefiniteResponseAndVersionCopy)
{
    // 0x9F opens an array of unstated length and 0xFF closes it; the status and map inside are
    // read as in a counted array.
    Bytes answer = cat({ { 0x9F, 0x00, 0xA1 }, text("version"), text("1.0"), { 0xFF } });
    ASSERT_EQ(exchange(cmd_build_version, answer), 0);
    uint8_t out[DICT_TSTR_MAX + 4];
    std::memset(out, 0xEE, sizeof out);
    // The result is the text length, and no terminator is added: the fourth byte keeps its 0xEE
    // fill.
    EXPECT_EQ(dict_get_tstr("version", &cmd.resp, out), 3);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes { '1', '.', '0', 0xEE }));
}

TEST_F(Cmd, Lookups)
{

    // Ten one-element arrays around an empty one make eleven levels. The row with ten drops the
    // first byte, so the two rows pin the deepest value that can be skipped on the way to a key.
    Bytes eleven(11, 0x81);
    eleven.back() = 0x80;
    // A missing key or an unsearchable map gives -1 from both getters. When the key is found but
    // its value does not suit, dict_get_uint still gives -1 while dict_get_tstr gives
    // DICT_ERR_FORMAT.
    struct Row {
        const char *name;
        Bytes map;
        const char *key;
        int find, uint_result, tstr_result;
        uint32_t value;
    } rows[] = {
        { "exact key", cat({ { 0xA1 }, text("version"), { 0x07 } }), "version", 0, 0, DICT_ERR_FORMAT, 7 },
        { "case differs", cat({ { 0xA1 }, text("Version"), { 0x07 } }), "version", -1, -1, -1, 0 },
        { "longer key", cat({ { 0xA1 }, text("versions"), { 0x07 } }), "version", -1, -1, -1, 0 },
        { "shorter key", cat({ { 0xA1 }, text("vers"), { 0x07 } }), "version", -1, -1, -1, 0 },
        { "first match wins", cat({ { 0xA2 }, text("a"), { 0x01 }, text("a"), { 0x02 } }), "a", 0, 0, DICT_ERR_FORMAT,
          1 },
        { "integer key first", cat({ { 0xA2, 0x01, 0x02 }, text("a"), { 0x03 } }), "a", DICT_ERR_FORMAT, -1, -1, 0 },
        { "eleven nested arrays before", cat({ { 0xA2 }, text("x"), eleven, text("a"), { 0x03 } }), "a",
          DICT_ERR_FORMAT, -1, -1, 0 },
        { "ten nested arrays before",
          cat({ { 0xA2 }, text("x"), Bytes(eleven.begin() + 1, eleven.end()), text("a"), { 0x03 } }), "a", 0, 0,
          DICT_ERR_FORMAT, 3 },
        { "value of 8 bytes", cat({ { 0xA1 }, text("a"), { 0x1B, 0, 0, 0, 0, 0, 0, 0, 1 } }), "a", 0, -1,
          DICT_ERR_FORMAT, 0 },
        { "negative value", cat({ { 0xA1 }, text("a"), { 0x20 } }), "a", 0, -1, DICT_ERR_FORMAT, 0 },
        { "text value", cat({ { 0xA1 }, text("a"), text("xyz") }), "a", 0, -1, 3, 0 },
        { "not a map", { 0x82, 0x01, 0x02 }, "a", DICT_ERR_FORMAT, -1, -1, 0 },
        { "indefinite map", cat({ { 0xBF }, text("a"), { 0x05 }, { 0xFF } }), "a", 0, 0, DICT_ERR_FORMAT, 5 },
        { "32-byte text", cat({ { 0xA1 }, text("v"), { 0x78, 32 }, Bytes(32, 'x') }), "v", 0, -1, 32, 0 },
        { "33-byte text refused", cat({ { 0xA1 }, text("v"), { 0x78, 33 }, Bytes(33, 'x') }), "v", 0, -1,
          DICT_ERR_FORMAT, 0 },
        { "value cut off", cat({ { 0xA1 }, text("a"), { 0x19, 0x01 } }), "a", 0, -1, DICT_ERR_FORMAT, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes answer = cat({ { 0x82, 0x00 }, row.map });
        ASSERT_EQ(exchange(cmd_build_mem, answer), 0);
        // A snapshot of the cursor: a lookup must leave its source where it was, or the getters
        // below would start from the wrong place.
        cbor_dec found, before = cmd.resp;
        EXPECT_EQ(dict_find(row.key, &cmd.resp, &found), row.find);
        EXPECT_TRUE(before.cur == cmd.resp.cur && before.end == cmd.resp.end &&
                    before.remaining == cmd.resp.remaining && before.flags == cmd.resp.flags)
            << "source changed";
        uint32_t value = 0;
        EXPECT_EQ(dict_get_uint(row.key, &cmd.resp, &value), row.uint_result);
        if (row.uint_result == 0) {
            EXPECT_EQ(value, row.value);
        }
        // The eight spare bytes let an overlong copy show up as changed fill instead of running
        // past the array.
        uint8_t out[DICT_TSTR_MAX + 8];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(dict_get_tstr(row.key, &cmd.resp, out), row.tstr_result);
        // On an error nothing may be written, so the fill is checked from the first byte.
        int copied = row.tstr_result > 0 ? row.tstr_result : 0;
        for (size_t i = (size_t)copied; i < sizeof out; i++)
            ASSERT_EQ(out[i], 0xEE) << "written past the text at " << i;
    }
}

TEST_F(Cmd, NestedFlashMapIsSearchedInPlace)
{
    Bytes flash = cat({ { 0xA4 },
                        text("Total"),
                        { 0x1A, 0, 1, 0, 0 },
                        text("Pages"),
                        { 0x19, 0x02, 0x00 },
                        text("App"),
                        { 0x19, 0xC0, 0x00 },
                        text("Sectors"),
                        { 0x18, 0x40 } });
    Bytes answer = cat({ { 0x82, 0x00, 0xA2 }, text("other"), { 0x80 }, text("Flash"), flash });
    ASSERT_EQ(exchange(cmd_build_mem, answer), 0);
    // Source and destination are the same cursor, so the search must finish with the outer map
    // before storing the result. From here on, lookups see the inner map.
    ASSERT_EQ(dict_find("Flash", &cmd.resp, &cmd.resp), 0);
    uint32_t pages = 0, total = 0, sectors = 0, app = 0;
    // The keys are asked for in a different order than they are stored, which works because each
    // lookup starts again from the head of the map.
    EXPECT_EQ(dict_get_uint("Pages", &cmd.resp, &pages), 0);
    EXPECT_EQ(dict_get_uint("Total", &cmd.resp, &total), 0);
    EXPECT_EQ(dict_get_uint("Sectors", &cmd.resp, &sectors), 0);
    EXPECT_EQ(dict_get_uint("App", &cmd.resp, &app), 0);
    EXPECT_EQ(pages, 512u);
    EXPECT_EQ(total, 65536u);
    EXPECT_EQ(sectors, 64u);
    EXPECT_EQ(app, 0xC000u);
}
