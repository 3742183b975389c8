/* The user's history of flashes: one JSON object per line, appended by
 * every front end when an upgrade ends, kept in the user's state folder
 * ($XDG_STATE_HOME/vesk-updater/history.ndjson, by default under
 * ~/.local/state).  Each line is written whole with one write and made
 * durable before it counts; a reader skips a line that is no record. */
#ifndef VESK_HISTORY_H
#define VESK_HISTORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HISTORY_PATH_MAX 4096 /* room for the history's path, NUL included */
#define HISTORY_LINE_MAX 2048 /* longest line written or read */
#define HISTORY_WHY_MAX  256  /* room for why an append failed */
#define HISTORY_TIME_MAX 32   /* "2026-12-18T00:10:00.123Z" and its NUL */

/* One flash.  Every text is UTF-8; NULL where it is not known. */
typedef struct history_entry {
    const char *time;           /* UTC, ISO 8601; NULL: now */
    const char *program;        /* the front end: "vesk-flash", "vesk-updater" */
    const char *serial;         /* "" when the unit reports none */
    const char *location;       /* its USB port ("1-1"), "" when not known */
    const char *version_before; /* the application's version before */
    const char *version_after;  /* and after */
    const char *sha256;         /* the image's SHA-256 in hex */
    const char *signer;         /* the trusted key that signed it; NULL: none */
    const char *result;         /* "flashed", "failed" or "interrupted" */
    const char *step;           /* where a failure happened (upgrade_step_name); NULL on success */
} history_entry;

/* Writes the history file's path into out[0..cap).  0, or -1 when no
 * state folder is known (no HOME) or the path does not fit. */
int history_path(char *out, size_t cap);
/* Writes `e` as one JSON line without its newline into out[0..cap).
 * Its length, or -1 when it does not fit. */
int history_line(const history_entry *e, char *out, size_t cap);
/* Appends `e` to the history at `path` (NULL: history_path), making its
 * folders; returns once the line is durable.  0, or -1 with why[0..cap). */
int history_append(const history_entry *e, const char *path, char *why, size_t cap);
/* Reads the text field `key` of the record line[0..len) into out[0..cap).
 * 1 when it holds a text, 0 when it is null or missing, -1 when the line
 * is no flat JSON object or the text does not fit. */
int history_field(const char *line, size_t len, const char *key, char *out, size_t cap);
/* The time now in UTC as ISO 8601 with milliseconds, into out[HISTORY_TIME_MAX]. */
void history_now(char *out);

#ifdef __cplusplus
}
#endif

#endif
