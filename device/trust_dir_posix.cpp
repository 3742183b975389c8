// A key folder counts only when nobody but its owner, and an owner who may
// be trusted, can have put anything in it: otherwise any user could make
// their own images pass.  The folder and each file are opened without
// following a link and checked through the descriptor that is then read,
// so what was checked is what is read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trust.h"
#include "trust_p.h"

namespace {

const mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
const uid_t ROOT = 0;
const char *const CONFIG_HOME_VAR = "XDG_CONFIG_HOME";
const char *const HOME_VAR = "HOME";
const char *const DEFAULT_CONFIG = ".config";

// 0 when the open descriptor is a `type` owned by root (or by the user,
// when `users_too`) and writable by nobody else, else why not.
int32_t why_untrusted(int fd, mode_t type, bool users_too)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return TRUST_IGNORED_UNREADABLE;
    if ((st.st_mode & S_IFMT) != type)
        return TRUST_IGNORED_NOT_FILE;
    if (st.st_uid != ROOT && !(users_too && st.st_uid == geteuid()))
        return TRUST_IGNORED_OWNER;
    if (st.st_mode & OTHERS_WRITE)
        return TRUST_IGNORED_WRITABLE;
    return 0;
}

int32_t why_not_opened(void)
{
    return errno == ELOOP || errno == ENOTDIR ? TRUST_IGNORED_NOT_FILE : TRUST_IGNORED_UNREADABLE;
}

bool is_key_name(const char *name)
{
    size_t n = strlen(name), suffix = sizeof TRUST_KEY_SUFFIX - 1;
    return name[0] != '.' && n > suffix && strcmp(name + n - suffix, TRUST_KEY_SUFFIX) == 0;
}

// Reads the open file whole into text[0..SIG_FILE_MAX); -1 when it is larger.
ssize_t read_small(int fd, char *text)
{
    size_t len = 0;
    for (;;) {
        ssize_t got = read(fd, text + len, SIG_FILE_MAX - len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? -1 : (ssize_t)len;
        len += (size_t)got;
        if (len == SIG_FILE_MAX)
            return -1;
    }
}

// Adds the key file `name` of the open folder; 1 when a key was added.
int load_key(trust_set *trust, int dirfd, const char *dir, const char *name, bool users_too)
{
    char path[TRUST_PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int32_t why = fd < 0 ? why_not_opened() : why_untrusted(fd, S_IFREG, users_too);
    char text[SIG_FILE_MAX];
    ssize_t len = why ? -1 : read_small(fd, text);
    if (!why && len < 0)
        why = TRUST_IGNORED_UNREADABLE;
    if (fd >= 0)
        close(fd);
    if (why) {
        trust_note_add(trust, why, path);
        return 0;
    }
    return trust_add_key_text(trust, text, (size_t)len, path) == 0 ? 1 : 0;
}

// Whether a folder that is passed over holds a key file, and so configures
// keys: an empty folder, as the package ships it, configures none.  One
// that cannot even be listed may hold some, so it counts.
bool holds_keys(int fd, const char *dir)
{
    int look = fd >= 0 ? dup(fd) : open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = look >= 0 ? fdopendir(look) : nullptr;
    if (!list) {
        if (look >= 0)
            close(look);
        return true;
    }
    bool found = false;
    for (struct dirent *entry; !found && (entry = readdir(list));)
        found = is_key_name(entry->d_name);
    closedir(list);
    return found;
}

int load_dir(trust_set *trust, const char *dir, bool users_too)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    int32_t why = fd < 0 ? why_not_opened() : why_untrusted(fd, S_IFDIR, users_too);
    if (why && !holds_keys(fd, dir)) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // The listing gets a descriptor of its own; `fd` stays for openat().
    DIR *list = why ? nullptr : fdopendir(dup(fd));
    if (!why && !list)
        why = TRUST_IGNORED_UNREADABLE;
    int added = 0;
    if (why)
        trust_note_add(trust, why, dir);
    for (struct dirent *entry; list && (entry = readdir(list));)
        if (is_key_name(entry->d_name))
            added += load_key(trust, fd, dir, entry->d_name, users_too);
    if (list)
        closedir(list);
    if (fd >= 0)
        close(fd);
    return added;
}

} // namespace

extern "C" {

int trust_load_system(trust_set *trust, const char *dir)
{
    return load_dir(trust, dir ? dir : TRUST_SYSTEM_DIR, false);
}

// Relative $XDG_CONFIG_HOME is to be ignored, as the base folders say.
int trust_load_user(trust_set *trust)
{
    char dir[TRUST_PATH_MAX];
    const char *config = getenv(CONFIG_HOME_VAR);
    const char *home = getenv(HOME_VAR);
    int n = config && config[0] == '/' ? snprintf(dir, sizeof dir, "%s/%s", config, TRUST_USER_DIR)
        : home && home[0] == '/'       ? snprintf(dir, sizeof dir, "%s/%s/%s", home, DEFAULT_CONFIG, TRUST_USER_DIR)
                                       : -1;
    return n > 0 && (size_t)n < sizeof dir ? load_dir(trust, dir, true) : 0;
}

} // extern "C"
