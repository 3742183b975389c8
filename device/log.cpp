// Leveled log and console output.  Log lines carry their tag in the format
// text; this module only decides whether and where a line goes.
#include "log.h"

#include <stdarg.h>

namespace {

const float BAR_STEP = 2.5f; // percent per "=" sign: 40 signs for 100 %
const int BAR_WIDTH = 40;

// Per thread: several upgrades may run at once, each wanting its own reason.
thread_local char last_error[LOG_LINE_MAX];

} // namespace

extern "C" {

int32_t log_level = 2;
FILE *log_streams[LOG_LEVELS];

// The table must be filled before anything logs, including code that runs
// from other static constructors.
__attribute__((constructor)) static void log_streams_init(void)
{
    for (int i = 0; i < LOG_LEVELS; i++)
        log_streams[i] = stderr;
}

void dbg_print(int32_t level, const char *format, ...)
{
    va_list ap;
    // Errors are rare and say why a run failed, so they are kept even when
    // the threshold hides them.
    if (level == LOG_ERROR) {
        va_start(ap, format);
        vsnprintf(last_error, sizeof last_error, format, ap);
        va_end(ap);
    }
    // Levels outside the table are dropped: a negative level would pass the
    // threshold test and index before the table.
    if (level <= LOG_NONE || level >= LOG_LEVELS || level > log_level)
        return;
    va_start(ap, format);
    vfprintf(log_streams[level], format, ap);
    va_end(ap);
}

const char *log_last_error(void)
{
    return last_error;
}

void log_clear_last_error(void)
{
    last_error[0] = '\0';
}

int con_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

int progress_percent(float done, float total)
{
    // An empty job has nothing left to do: show it as complete rather
    // than divide by zero.
    return total > 0.0f ? (int)(done / total * 100.0f) : 100;
}

void print_progress(float done, float total)
{
    int percent = progress_percent(done, total);
    con_printf("[");
    float steps = (float)percent / BAR_STEP;
    if (steps <= 0.0f) {
        con_printf(">");
        for (int i = 0; i < BAR_WIDTH; i++)
            con_printf(" ");
    } else {
        int n = (int)steps;
        if ((float)n < steps)
            n++;
        for (int i = 0; i < n; i++)
            con_printf("=");
        con_printf(">");
        for (int i = n; i < BAR_WIDTH; i++)
            con_printf(" ");
    }
    con_printf("] %d%%", percent);
    con_printf("\r");
    fflush(stdout);
}

} // extern "C"
