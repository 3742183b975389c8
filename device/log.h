/* Leveled log (standard error) and console output (standard output). */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_NONE    0
#define LOG_ERROR   1 /* "[E]" */
#define LOG_INFO    3 /* "[I]" */
#define LOG_DEBUG   4 /* "[D]" */
#define LOG_VERBOSE 5 /* "[V]" */
#define LOG_LEVELS  6

/* Threshold: lines of a level above it are dropped.  Starts at 2. */
extern int32_t log_level;
/* One stream per level; every entry is standard error at start. */
extern FILE *log_streams[LOG_LEVELS];

/* Writes one formatted line to the stream of `level` when 1 <= level <= log_level.
 * Adds nothing to the text and does not flush. */
void dbg_print(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Receives console text in place of standard output: one con_printf's text, whole. */
typedef void (*console_sink)(const char *text, void *context);
/* Sends the calling thread's console text to `sink` (NULL: back to the
 * process's choice below) with `context`. */
void set_console_sink(console_sink sink, void *context);
/* Sends the console text of every thread without a sink of its own to
 * `sink` (NULL: standard output).  Set before other threads start. */
void set_console_sink_all(console_sink sink, void *context);
/* A sink that throws the text away. */
void console_discard(const char *text, void *context);
/* printf to the thread's console sink, else standard output; no flush. */
int con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* done/total as a whole percentage, truncated; 100 when total is 0. */
int progress_percent(float done, float total);
/* Draws "[==>   ] n%\r" for done/total and flushes standard output. */
void print_progress(float done, float total);

#ifdef __cplusplus
}
#endif

#endif
