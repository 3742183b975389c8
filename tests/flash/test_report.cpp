// vesk-flash's writer: every JSON text comes out as valid UTF-8, escaped,
// and a reader that leaves ends the output, never the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "report.h"

namespace {

#define BAD "\xef\xbf\xbd" // U+FFFD, what stands in for a broken sequence

struct QuotedRow {
    const char *name;
    std::string text;
    std::string json;
};

TEST(FlashReport, QuotedTextIsValidUtf8AndEscaped)
{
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
    EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), "first\n");

    close(ends[0]);
    EXPECT_FALSE(report::put_line("second")); // the process lives on
    EXPECT_FALSE(report::put_line("third"));
    report::write_to(STDOUT_FILENO);
    close(ends[1]);
}

} // namespace
