// Where the history lives on a POSIX system, and how a line is made
// durable there: the rules of the station's journal, one write of the
// whole line and then fsync, in a folder only its owner can write.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "history.h"

namespace {

const char *const HISTORY_FOLDER = "vesk-updater";
const char *const HISTORY_FILE = "history.ndjson";
const mode_t FOLDER_MODE = 0700;
const mode_t FILE_MODE = 0600;

void say(char *why, size_t cap, const char *what, const char *path)
{
    if (why && cap > 0)
        snprintf(why, cap, "%s %s: %s", what, path, strerror(errno));
}

// Makes every missing folder of the file at `path`, each private to its owner.
int make_folders(const char *path, char *why, size_t cap)
{
    char folder[HISTORY_PATH_MAX];
    size_t n = strlen(path);
    if (n >= sizeof folder)
        return -1;
    memcpy(folder, path, n + 1);
    for (size_t i = 1; i < n; i++) {
        if (folder[i] != '/')
            continue;
        folder[i] = '\0';
        if (mkdir(folder, FOLDER_MODE) != 0 && errno != EEXIST) {
            say(why, cap, "cannot make the folder", folder);
            return -1;
        }
        folder[i] = '/';
    }
    return 0;
}

// Whether the file of `fd` ends its last line: a crash may have left one
// unfinished, and a new line must not be glued to it.
bool ends_a_line(int fd, off_t size)
{
    char last = '\n';
    return size == 0 || (pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

int write_whole(int fd, const char *text, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, text + done, n - done);
        if (w > 0)
            done += (size_t)w;
        else if (w < 0 && errno == EINTR)
            continue;
        else
            return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int history_path(char *out, size_t cap)
{
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    int n;
    // A relative XDG folder is to be ignored, as the base directory rules say.
    if (state && state[0] == '/')
        n = snprintf(out, cap, "%s/%s/%s", state, HISTORY_FOLDER, HISTORY_FILE);
    else if (home && home[0] == '/')
        n = snprintf(out, cap, "%s/.local/state/%s/%s", home, HISTORY_FOLDER, HISTORY_FILE);
    else
        return -1;
    return n > 0 && (size_t)n < cap ? 0 : -1;
}

int history_append(const history_entry *e, const char *path, char *why, size_t cap)
{
    char own[HISTORY_PATH_MAX];
    char line[HISTORY_LINE_MAX + 2];
    if (!path) {
        if (history_path(own, sizeof own) != 0) {
            snprintf(why, cap, "no folder for it is known (HOME is not set)");
            return -1;
        }
        path = own;
    }
    int n = history_line(e, line + 1, sizeof line - 2);
    if (n < 0) {
        snprintf(why, cap, "the line is too long");
        return -1;
    }
    line[0] = '\n';
    line[n + 1] = '\n';
    if (make_folders(path, why, cap) != 0)
        return -1;
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, FILE_MODE);
    if (fd < 0) {
        say(why, cap, "cannot open", path);
        return -1;
    }
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        say(why, cap, "not a regular file:", path);
    } else {
        bool whole = ends_a_line(fd, st.st_size);
        const char *text = whole ? line + 1 : line;
        size_t len = (size_t)n + (whole ? 1 : 2);
        if (write_whole(fd, text, len) != 0 || fsync(fd) != 0) {
            say(why, cap, "cannot write", path);
            // A line that went out in part is taken back, so no reader meets it.
            if (ftruncate(fd, st.st_size) != 0)
                (void)0;
        } else {
            result = 0;
        }
    }
    close(fd);
    return result;
}

void history_now(char *out)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm utc;
    gmtime_r(&seconds, &utc);
    size_t n = strftime(out, HISTORY_TIME_MAX, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(out + n, HISTORY_TIME_MAX - n, ".%03dZ", (int)(tv.tv_usec / 1000) % 1000);
}

} // extern "C"
