// Both locks are flock(), which the kernel drops when the holder exits or
// crashes, so a stale file never keeps anyone out, and neither ever waits:
// a holder that never lets go must not hang a program.
//
// The user's lock lives in a folder nobody else can write.  In a folder
// shared by all, anyone could hold the file and keep every program out, or
// put a FIFO, a link or a file of their own under its name to hang the
// programs or move each to a lock of its own.
//
// The unit's lock is flock() on its device node, the system's sign that a
// device is in use: only those who may open the node can take it, and they
// could talk to the device anyway.
#include "program_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t LOCK_FILE_MODE = 0600;
const mode_t PRIVATE_DIR_MODE = 0700;
const mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
const char *const RUNTIME_DIR_VAR = "XDG_RUNTIME_DIR";
const char *const SYSTEM_RUNTIME_DIR = "/run/user";
const char *const CACHE_DIR_VAR = "XDG_CACHE_HOME";
const char *const HOME_VAR = "HOME";
const char *const DEFAULT_CACHE_DIR = ".cache";
const char *const PRIVATE_DIR_NAME = "vesk-updater";
const size_t PASSWD_TEXT_MAX = 4096; // room for a user's entry in the password database

bool users_own(const struct stat *st, mode_t type)
{
    return (st->st_mode & S_IFMT) == type && st->st_uid == geteuid();
}

// `fd` when it is a folder of the user's own that nobody else can write;
// else -1, with `fd` closed.
int own_dir_or_close(int fd)
{
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !users_own(&st, S_IFDIR) || (st.st_mode & OTHERS_WRITE))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The folder at `path` when it is absolute, the user's own and writable by
// nobody else (so only the user can have put anything in it), else -1.  Its
// last step is never followed through a link, and what was opened is what
// is checked.
int open_own_dir(const char *path)
{
    char bare[PATH_MAX];
    size_t n = path ? strlen(path) : 0;
    if (n == 0 || path[0] != '/' || n >= sizeof bare)
        return -1;
    memcpy(bare, path, n + 1);
    // A trailing slash makes even O_NOFOLLOW follow a link.
    while (n > 1 && bare[n - 1] == '/')
        bare[--n] = '\0';
    return own_dir_or_close(open(bare, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Where a login without $XDG_RUNTIME_DIR (su, ssh without a session manager)
// may still find the user's runtime folder.
int open_system_runtime_dir(void)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%lu", SYSTEM_RUNTIME_DIR, (unsigned long)geteuid());
    return n > 0 && (size_t)n < sizeof path ? open_own_dir(path) : -1;
}

// The folder `name` inside the folder `parent` holds open (AT_FDCWD: from
// the current folder), made 0700 when missing; what was opened is what is
// checked, as open_own_dir does.  `follow` lets a link of the user's lead to
// it: the folder it leads to is what is checked.
int open_own_dir_at(int parent, const char *name, bool follow)
{
    if (mkdirat(parent, name, PRIVATE_DIR_MODE) < 0 && errno != EEXIST)
        return -1;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    return own_dir_or_close(openat(parent, name, flags));
}

// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), made when
// missing, when it is the user's own and nobody else can write it; else -1.
int open_cache_dir(void)
{
    const char *cache = getenv(CACHE_DIR_VAR);
    if (cache && cache[0] == '/')
        return open_own_dir_at(AT_FDCWD, cache, true);
    const char *home = getenv(HOME_VAR);
    struct passwd entry;
    struct passwd *found = nullptr;
    char text[PASSWD_TEXT_MAX];
    if ((!home || home[0] != '/') && getpwuid_r(geteuid(), &entry, text, sizeof text, &found) == 0 && found)
        home = found->pw_dir;
    int homefd = home && home[0] == '/' ? open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (homefd < 0)
        return -1;
    int fd = open_own_dir_at(homefd, DEFAULT_CACHE_DIR, true);
    close(homefd);
    return fd;
}

// Without a runtime folder, the lock lives in a folder of the cache that
// only the user can make: under a folder shared by all, such as the
// temporary one, anyone could make its name first and keep the user's
// programs from meeting at one lock.
int open_private_dir(void)
{
    int cache = open_cache_dir();
    if (cache < 0)
        return -1;
    int fd = open_own_dir_at(cache, PRIVATE_DIR_NAME, false);
    close(cache);
    return fd;
}

int open_lock_dir(void)
{
    int fd = open_own_dir(getenv(RUNTIME_DIR_VAR));
    if (fd < 0)
        fd = open_system_runtime_dir();
    if (fd < 0)
        fd = open_private_dir();
    return fd;
}

// O_NONBLOCK keeps a FIFO under the lock's name from hanging the open; the
// check then turns away everything but the user's own plain file.
int open_lock_file(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_FILE_MODE);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !users_own(&st, S_IFREG))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The descriptor, locked; else closed, and LOCK_BUSY or `unlockable`.
int lock_or_close(int fd, int unlockable)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    int busy = errno == EWOULDBLOCK;
    close(fd);
    return busy ? LOCK_BUSY : unlockable;
}

int take_in(int dirfd, const char *name)
{
    int fd = open_lock_file(dirfd, name);
    return fd < 0 ? LOCK_NO_PLACE : lock_or_close(fd, LOCK_NO_PLACE);
}

} // namespace

extern "C" {

int program_lock_take_at(const char *path)
{
    return path ? take_in(AT_FDCWD, path) : LOCK_NO_PLACE;
}

int program_lock_take(void)
{
    int dirfd = open_lock_dir();
    if (dirfd < 0)
        return LOCK_NO_PLACE;
    int fd = take_in(dirfd, PROGRAM_LOCK_NAME);
    close(dirfd);
    return fd;
}

// hidapi's libusb paths ("1-1:1.0") and the simulator's name no file, and a
// relative path is never looked up in the current folder.  The node is
// opened for reading only: hidraw queues reports for this handle too, but
// drops them once its small queue is full, and the talking handle loses
// nothing.
int unit_node_lock(const char *hid_path)
{
    if (!hid_path || hid_path[0] != '/')
        return LOCK_NONE;
    int fd = open(hid_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd < 0 ? LOCK_NONE : lock_or_close(fd, LOCK_NONE);
}

const char *program_lock_places(void)
{
    return "$XDG_RUNTIME_DIR (or, without one, ~/.cache/vesk-updater)";
}

void program_lock_release(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // extern "C"
