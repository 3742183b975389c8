// vesk-flash's writer: every JSON text comes out as valid UTF-8, escaped,
// a reader that leaves ends the output, never the program, and the advice
// of a failure is a command a shell runs as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string.h>
#include <wchar.h>

#include <string>

#include "report.h"

namespace {

#define BAD "\xef\xbf\xbd" // U+FFFD, what stands in for a broken sequence

// One text and the JSON expected for it, surrounding quotes included. The text is a std::string so
// that a row can hold a NUL: "a\0b" is built with its length, 3, because a plain literal would end
// at the NUL.
struct QuotedRow {
    const char *name;
    std::string text;
    std::string json;
};

TEST(FlashReport, QuotedTextIsValidUtf8AndEscaped)
{
    // The broken rows fix how many replacements come out. Bytes that begin a valid sequence but
    // are cut short share one: e2 82 before "x" gives a single U+FFFD, then "x". A byte that
    // cannot follow its lead is replaced separately: 80 may not come after e0, so e0 80 80 gives
    // three.
    const QuotedRow rows[] = {
        { "plain", "fw.bin", "\"fw.bin\"" },
        { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "control characters", "\x1b[2J\a\r\x7f", "\"\\u001b[2J\\u0007\\u000d\\u007f\"" },
        { "NUL inside", std::string("a\0b", 3), "\"a\\u0000b\"" },
        { "two, three and four bytes kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
          "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"" },
        { "stray continuation byte", "a\x80z", "\"a" BAD "z\"" },
        { "byte that starts nothing", "\xff", "\"" BAD "\"" },
        { "cut short at the end", "1.\xe2\x82", "\"1." BAD "\"" },
        { "cut short before ASCII", "\xe2\x82x", "\"" BAD "x\"" },
        { "cut short before another lead", "\xf0\x9f\xc3\xa9", "\"" BAD "\xc3\xa9\"" },
        { "overlong two bytes", "\xc0\x80", "\"" BAD BAD "\"" },
        { "overlong three bytes", "\xe0\x80\x80", "\"" BAD BAD BAD "\"" },
        { "surrogate", "\xed\xa0\x80", "\"" BAD BAD BAD "\"" },
        { "past U+10FFFF", "\xf4\x90\x80\x80", "\"" BAD BAD BAD BAD "\"" },
    };
    for (const QuotedRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(report::quoted(row.text), row.json);
    }
}

TEST(FlashReport, ReaderThatLeavesEndsTheOutputQuietly)
{
    report::start();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    report::write_to(ends[1]);
    EXPECT_TRUE(report::put_line("first"));
    char got[16];
    ssize_t n = read(ends[0], got, sizeof got);
    // A failed read returns -1, which would become a huge length if cast unchecked.
    EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), "first\n");

    // With the only read end closed, further writes fail with EPIPE. They also raise SIGPIPE,
    // which by default kills the process, so reaching the lines below is part of the check.
    close(ends[0]);
    EXPECT_FALSE(report::put_line("second")); // the process lives on
    EXPECT_FALSE(report::put_line("third"));
    // Output moves back to stdout before the pipe's write end is closed, so that the writer is not
    // left with a descriptor number the system may hand out again.
    report::write_to(STDOUT_FILENO);
    close(ends[1]);
}

// The struct starts zeroed and each copy stops one element short of its array, so a text that is
// too long is cut but still terminated.
vesk_unit unit_of(const wchar_t *serial, const char *location, const char *path)
{
    vesk_unit u = {};
    u.pid = VESK_PID_BOOTLOADER;
    wcsncpy(u.serial, serial, UNIT_SERIAL_MAX - 1);
    strncpy(u.location, location, UNIT_LOCATION_MAX - 1);
    strncpy(u.path, path, UNIT_PATH_MAX - 1);
    return u;
}

struct AgainRow {
    const char *name;
    report::Run run;
    const char *file;
    vesk_unit unit;
    std::string again;
};

TEST(FlashReport, AdviceNamesTheUnitAndTheFileAsAShellReadsThem)
{
    // The rows fix the order of choice: the port wins even when a serial and a path are known,
    // then the serial, then the path. A single quote inside a quoted name closes the quotes, adds
    // an escaped quote and opens them again.
    const AgainRow rows[] = {
        { "by port", report::Run::All, "fw.bin", unit_of(L"SER-A", "1-2", "1-2:2.0"),
          "run vesk-flash --location 1-2 fw.bin" },
        { "by serial, off USB", report::Run::Single, "/tmp/fw.bin", unit_of(L"SER-B", "", "p"),
          "run vesk-flash --serial SER-B /tmp/fw.bin" },
        { "by path, nothing else", report::Run::All, "fw.bin", unit_of(L"", "", "/dev/hidraw3"),
          "run vesk-flash --path /dev/hidraw3 fw.bin" },
        { "a file name a shell would split", report::Run::All, "my fw's.bin", unit_of(L"S", "1-1", "p"),
          "run vesk-flash --location 1-1 'my fw'\\''s.bin'" },
        { "a serial with a shell's characters", report::Run::Single, "fw.bin", unit_of(L"A;rm -rf $HOME", "", "p"),
          "run vesk-flash --serial 'A;rm -rf $HOME' fw.bin" },
        { "a station", report::Run::Station, "fw.bin", unit_of(L"S", "1-1", "p"), "unplug it and plug it back in" },
    };
    for (const AgainRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The run kind and the file are kept by the writer between calls, so each row must
        // configure it before asking for the advice.
        report::configure(report::Style::Quiet, row.run, row.file, true, 0);
        EXPECT_EQ(report::again_for(&row.unit), row.again);
    }
    // Keeps the last row's quiet station settings from reaching later tests in the same process.
    report::configure(report::Style::Plain, report::Run::Single, nullptr, true, 0);
}

TEST(FlashReport, StatesHaveFixedNamesAndCountsTheirPlural)
{
    // One slot more than there are states: the last holds the name given to a value out of range,
    // which must also differ from the real ones. The pointers are compared after later calls, so a
    // name built in one shared buffer would fail here.
    const char *names[STATE_COUNT + 1];
    for (int s = 0; s <= STATE_COUNT; s++) {
        names[s] = report::state_name((upgrade_state)s);
        for (int t = 0; t < s; t++)
            EXPECT_STRNE(names[s], names[t]) << "states " << s << " and " << t;
    }
    EXPECT_STREQ(report::state_name(STATE_UNTOUCHED), "unchanged");
    EXPECT_STREQ(report::state_name(STATE_PARTLY_WRITTEN), "bootloader-partial");
    EXPECT_STREQ(report::state_name(STATE_DONE), "application");
    EXPECT_STREQ(report::state_name((upgrade_state)STATE_COUNT), "unknown");
    EXPECT_EQ(report::count_of(0, "Vesk"), "0 Vesks");
    EXPECT_EQ(report::count_of(1, "Vesk"), "1 Vesk");
    EXPECT_EQ(report::count_of(2, "Vesk"), "2 Vesks");
}

} // namespace
