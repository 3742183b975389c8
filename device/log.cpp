// Leveled log and console output.  Log lines carry their tag in the format
// text; this module only decides whether and where a line goes.
#include "log.h"

#include <stdarg.h>
#include <stdlib.h>

namespace {

const float BAR_STEP = 2.5f; // percent per "=" sign: 40 signs for 100 %
const int BAR_WIDTH = 40;

// Console text that a front end takes for itself: per thread, as each
// upgrade reports to its own front, else one choice for the whole process.
thread_local console_sink thread_sink;
thread_local void *thread_sink_context;
console_sink process_sink;
void *process_sink_context;
const int CONSOLE_CHUNK = 256; // most console texts fit; longer ones are allocated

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
    // Levels outside the table are dropped: a negative level would pass the
    // threshold test and index before the table.
    if (level <= LOG_NONE || level >= LOG_LEVELS || level > log_level)
        return;
    va_start(ap, format);
    vfprintf(log_streams[level], format, ap);
    va_end(ap);
}

void set_console_sink(console_sink sink, void *context)
{
    thread_sink = sink;
    thread_sink_context = context;
}

void set_console_sink_all(console_sink sink, void *context)
{
    process_sink = sink;
    process_sink_context = context;
}

void console_discard(const char *, void *)
{
}

int con_printf(const char *format, ...)
{
    va_list ap;
    console_sink sink = thread_sink ? thread_sink : process_sink;
    void *context = thread_sink ? thread_sink_context : process_sink_context;
    if (!sink) {
        va_start(ap, format);
        int n = vprintf(format, ap);
        va_end(ap);
        return n;
    }
    char chunk[CONSOLE_CHUNK];
    va_start(ap, format);
    int n = vsnprintf(chunk, sizeof chunk, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    if ((size_t)n < sizeof chunk) {
        sink(chunk, context);
        return n;
    }
    char *whole = (char *)malloc((size_t)n + 1);
    if (!whole)
        return -1;
    va_start(ap, format);
    vsnprintf(whole, (size_t)n + 1, format, ap);
    va_end(ap);
    sink(whole, context);
    free(whole);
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
