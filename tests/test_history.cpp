// The history's lines: what one writer puts down, every reader gets back,
// whatever the texts hold; a line cut anywhere is no record; and an append
// keeps each line whole, also after a line that a crash left unfinished.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "history.h"

namespace {

history_entry entry(const char *serial, const char *before)
{
    history_entry e = {};
    e.time = "2026-12-18T00:10:00.123Z";
    e.program = "vesk-flash";
    e.serial = serial;
    e.location = "1-1";
    e.version_before = before;
    e.version_after = "1.3.0";
    e.sha256 = "38356fd43b11e707a08726e407b06608112d522c5c41a8a02ae0a045af9fbbf9";
    e.signer = nullptr;
    e.result = "flashed";
    e.step = nullptr;
    return e;
}

struct Row {
    const char *name;
    const char *serial;
    const char *before; // nullptr: not known
    const char *serial_back;
};

TEST(History, FieldsComeBackAsWritten)
{
    const Row rows[] = {
        { "plain", "VSIM00000001", "1.2.3", "VSIM00000001" },
        { "quote, backslash and controls", "A\"B\\C\x1b[2J\t", "1.2.3", "A\"B\\C\x1b[2J\t" },
        { "non-ASCII", "\xc3\xa9\xe2\x82\xac", nullptr, "\xc3\xa9\xe2\x82\xac" },
        { "broken UTF-8 made U+FFFD", "a\xff", "1.2.3", "a\xef\xbf\xbd" },
        { "empty serial", "", "1.2.3", "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        history_entry e = entry(row.serial, row.before);
        char line[HISTORY_LINE_MAX];
        int n = history_line(&e, line, sizeof line);
        ASSERT_GT(n, 0);
        char value[HISTORY_LINE_MAX];
        EXPECT_EQ(history_field(line, (size_t)n, "serial", value, sizeof value), 1);
        EXPECT_STREQ(value, row.serial_back);
        EXPECT_EQ(history_field(line, (size_t)n, "version_before", value, sizeof value), row.before ? 1 : 0);
        EXPECT_EQ(history_field(line, (size_t)n, "step", value, sizeof value), 0);
        EXPECT_EQ(history_field(line, (size_t)n, "result", value, sizeof value), 1);
        EXPECT_STREQ(value, "flashed");
        // Every cut of a good line is no record: a torn line is never read as one.
        for (int cut = 0; cut < n; cut++)
            ASSERT_EQ(history_field(line, (size_t)cut, "result", value, sizeof value), -1) << "cut at " << cut;
        // A line that does not fit its buffer is refused, never cut.
        EXPECT_EQ(history_line(&e, line, (size_t)n), -1);
    }
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(History, AppendsWholeLinesInPrivateFolders)
{
    char folder[] = "/tmp/vesk-history-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/state/vesk-updater/history.ndjson";
    history_entry e = entry("SER-A", "1.2.3");
    char why[HISTORY_WHY_MAX] = "";
    ASSERT_EQ(history_append(&e, path.c_str(), why, sizeof why), 0) << why;
    struct stat st;
    ASSERT_EQ(stat((std::string(folder) + "/state/vesk-updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A crash left a line unfinished: the next one starts on a line of its own.
    {
        std::ofstream torn(path, std::ios::app);
        torn << "{\"time\":\"20";
    }
    e.serial = "SER-B";
    ASSERT_EQ(history_append(&e, path.c_str(), why, sizeof why), 0) << why;
    std::string text = read_all(path);
    std::istringstream lines(text);
    std::string line;
    int records = 0, others = 0;
    while (std::getline(lines, line)) {
        char value[HISTORY_LINE_MAX];
        if (history_field(line.data(), line.size(), "serial", value, sizeof value) == 1)
            records++;
        else
            others++;
    }
    EXPECT_EQ(records, 2);
    EXPECT_EQ(others, 1);
    EXPECT_EQ(text.back(), '\n');

    // Nowhere to write: a reason, and nothing else happens.
    std::string blocked = path + "/under-a-file/history.ndjson";
    EXPECT_EQ(history_append(&e, blocked.c_str(), why, sizeof why), -1);
    EXPECT_NE(why[0], '\0');
    EXPECT_EQ(system((std::string("rm -rf ") + folder).c_str()), 0);
}

TEST(History, PathFollowsTheStateFolder)
{
    char path[HISTORY_PATH_MAX];
    const char *state = getenv("XDG_STATE_HOME");
    std::string kept = state ? state : "";
    setenv("XDG_STATE_HOME", "/x/state", 1);
    ASSERT_EQ(history_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "/x/state/vesk-updater/history.ndjson");
    setenv("XDG_STATE_HOME", "relative", 1); // ignored, as the base directory rules say
    setenv("HOME", "/home/u", 1);
    ASSERT_EQ(history_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "/home/u/.local/state/vesk-updater/history.ndjson");
    if (state)
        setenv("XDG_STATE_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

} // namespace
