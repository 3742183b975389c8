// The lock is flock() on a file that stays in place: the kernel drops it
// when the holder exits or crashes, so a stale file never keeps anyone out.
#include "program_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const mode_t LOCK_FILE_MODE = 0644;

// The lock folder is shared by all users and writable by all, so the file
// is never followed through a link, and a file another user made is used
// as it is: flock() needs only read access.
int open_lock_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOCK_FILE_MODE);
        if (fd < 0 && errno == EEXIST)
            fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

} // namespace

extern "C" {

int program_lock_take_at(const char *path)
{
    int fd = open_lock_file(path);
    if (fd < 0)
        return LOCK_NO_PLACE;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? LOCK_BUSY : LOCK_NO_PLACE;
    }
    return fd;
}

int program_lock_take(void)
{
    char path[PATH_MAX];

    int fd = program_lock_take_at(PROGRAM_LOCK_DIR "/" PROGRAM_LOCK_NAME);
    if (fd != LOCK_NO_PLACE)
        return fd;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return LOCK_NO_PLACE;
    int n = snprintf(path, sizeof path, "%s/%s", runtime, PROGRAM_LOCK_NAME);
    if (n < 0 || (size_t)n >= sizeof path)
        return LOCK_NO_PLACE;
    return program_lock_take_at(path);
}

const char *program_lock_places(void)
{
    return PROGRAM_LOCK_DIR " or $XDG_RUNTIME_DIR";
}

void program_lock_release(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // extern "C"
