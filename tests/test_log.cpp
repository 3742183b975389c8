/*
 * Checks the filtered log on standard error, the console text on standard output and the progress
 * bar drawn there. The tests capture a stream, print, then compare the captured bytes exactly. Log
 * threshold, console sinks and stdout's descriptor and buffering are shared by the whole process,
 * so a test that changes one puts it back before it ends. The last test swaps the descriptor under
 * stdout itself, because it must see what has left the buffer.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "log.h"
#include "temp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Sets the global threshold for one scope and restores the earlier value on leaving it, so the
// order of tests does not matter.
struct LogLevel {
    explicit LogLevel(int32_t level)
        : saved(log_level)
    {
        log_level = level;
    }
    ~LogLevel() { log_level = saved; }
    int32_t saved;
};

std::string logged_at(int32_t threshold)
{
    LogLevel l(threshold);
    CaptureStderr();
    // The levels run past both ends of the table on purpose. With threshold 2, levels -2 to 0 and
    // 3 to 7 must print nothing, which leaves "<1><2>".
    for (int32_t level = -2; level <= 7; level++)
        dbg_print(level, "<%d>", (int)level);
    return GetCapturedStderr();
}

std::string bar(int signs, int spaces, int percent)
{
    return "[" + std::string(signs, '=') + ">" + std::string(spaces, ' ') + "] " + std::to_string(percent) + "%\r";
}

} // namespace

TEST(Log, StartsAtThresholdTwoWithEveryLevelOnStandardError)
{
    EXPECT_EQ(log_level, 2);
    for (int i = 0; i < LOG_LEVELS; i++)
        EXPECT_EQ(log_streams[i], stderr) << i;
}

TEST(Log, ThresholdFiltersLevelsAndOutOfTableLevelsAreDropped)
{
    EXPECT_EQ(logged_at(2), "<1><2>");
    EXPECT_EQ(logged_at(5), "<1><2><3><4><5>");
    EXPECT_EQ(logged_at(0), "");
    // A threshold above the table still never reaches past it.
    EXPECT_EQ(logged_at(100), "<1><2><3><4><5>");
}

TEST(Log, LineNamesItsFunctionAndLineAndAddsNothing)
{
    CaptureStderr();
    dbg_print(LOG_ERROR, "[E] %s(%d): can't allocate memory\n", "dev_open", 42);
    dbg_print(LOG_ERROR, "no break");
    dbg_print(LOG_ERROR, " same line\n");
    EXPECT_EQ(GetCapturedStderr(), "[E] dev_open(42): can't allocate memory\nno break same line\n");
}

TEST(Log, ConsoleGoesToStandardOutput)
{
    CaptureStdout();
    CaptureStderr();
    con_printf("Vesk found\n");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "Vesk found\n");
}

// A front end takes the console for itself: per thread, else for the
// whole process; each call's text arrives whole, also when it is long.
TEST(Log, ConsoleSinksPerThreadThenProcess)
{
    struct Sink {
        static void take(const char *text, void *c) { static_cast<std::string *>(c)->append(text).append("|"); }
    };
    std::string mine, everyone;
    std::string long_text(3000, 'v');
    CaptureStdout();
    set_console_sink_all(Sink::take, &everyone);
    set_console_sink(Sink::take, &mine);
    con_printf("Vesk found\n");
    EXPECT_EQ(con_printf("%s", long_text.c_str()), 3000);
    print_progress(1, 2);
    // The per-thread sink belongs to the thread that set it, so this text goes to `everyone`.
    // Joining first keeps the string free of concurrent writes.
    std::thread([] { con_printf("other thread\n"); }).join();
    set_console_sink(nullptr, nullptr);
    con_printf("back to the process's\n");
    set_console_sink_all(console_discard, nullptr);
    con_printf("nowhere\n");
    set_console_sink_all(nullptr, nullptr);
    con_printf("standard output\n");
    EXPECT_EQ(GetCapturedStdout(), "standard output\n");
    EXPECT_EQ(mine.substr(0, 12), "Vesk found\n|");
    EXPECT_NE(mine.find("|" + long_text + "|"), std::string::npos);
    EXPECT_NE(mine.find("] 50%|\r|"), std::string::npos) << mine;
    EXPECT_EQ(everyone, "other thread\n|back to the process's\n|");
}

TEST(Progress, BarRows)
{
    struct Row {
        float done, total;
        int signs, percent;
    } rows[] = {
        { 0, 10, 0, 0 },       { 1, 100, 1, 1 },     { 2, 100, 1, 2 },     { 3, 100, 2, 3 },
        { 5, 100, 2, 5 },      { 50, 100, 20, 50 },  { 97, 100, 39, 97 },  { 98, 100, 40, 98 },
        { 100, 100, 40, 100 }, { 159, 300, 21, 52 }, { 177, 300, 24, 58 }, { -5, 10, 0, -50 },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.done) + "/" + std::to_string(r.total));
        CaptureStdout();
        print_progress(r.done, r.total);
        // The signs follow the truncated percentage, rounded up: 159/300 shows 52, and 52 * 0.4 =
        // 20.8 gives 21 signs.
        EXPECT_EQ(GetCapturedStdout(), bar(r.signs, 40 - r.signs, r.percent));
    }
}

TEST(Progress, NothingToDoShowsAFullBar)
{
    CaptureStdout();
    print_progress(0, 0);
    EXPECT_EQ(GetCapturedStdout(), bar(40, 0, 100));
}

TEST(Progress, BarIsFlushedEvenWhenOutputIsFullyBuffered)
{
    // In a folder of its own, removed once the file is closed: Windows
    // keeps an open file that was unlinked.
    std::filesystem::path dir = make_temp_dir("vesk-progress-");
    ASSERT_FALSE(dir.empty());
    std::string path = (dir / "barXXXXXX").u8string();
    // mkstemp writes the final name over the X's, so it needs the string's own writable storage.
    int fd = mkstemp(&path[0]);
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    // Empties stdout before the swap, or text still waiting would land in the file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // Static because stdout goes on using this buffer until the later setvbuf call.
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

    print_progress(50, 100);
    char seen[128] = {};
    // Read before the fflush below, so only a flush inside print_progress can have put bytes here.
    // pread leaves alone the file offset that fd shares with stdout.
    ssize_t n = pread(fd, seen, sizeof seen - 1, 0);

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    EXPECT_EQ(std::string(seen, n > 0 ? (size_t)n : 0), bar(20, 20, 50));
}
