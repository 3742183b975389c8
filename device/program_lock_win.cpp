// The lock is LockFileEx() on a file that stays in place: Windows drops it
// when the holder exits or crashes, so a stale file never keeps anyone out.
// The returned descriptor wraps the file's handle; closing it unlocks.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "program_lock.h"
#include "utf8.h"

namespace {

const size_t PATH_UNITS_MAX = 1024;
// Shared by every user first, as the POSIX lock folder is; else the user's own.
const wchar_t *const LOCK_DIR_VARS[] = { L"ProgramData", L"LOCALAPPDATA" };

// The folder is writable by all: a link planted under the lock's name is
// opened as itself, never followed.
int take(const wchar_t *path)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LOCK_NO_PLACE;
    OVERLAPPED whole = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        int busy = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(h);
        return busy ? LOCK_BUSY : LOCK_NO_PLACE;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_RDONLY);
    if (fd < 0) {
        CloseHandle(h);
        return LOCK_NO_PLACE;
    }
    return fd;
}

} // namespace

extern "C" {

int program_lock_take_at(const char *path)
{
    wchar_t wide[PATH_UNITS_MAX];
    if (!path || utf8_to_wide(path, wide, PATH_UNITS_MAX) == (size_t)-1)
        return LOCK_NO_PLACE;
    return take(wide);
}

int program_lock_take(void)
{
    wchar_t path[PATH_UNITS_MAX];
    for (const wchar_t *var : LOCK_DIR_VARS) {
        const wchar_t *dir = _wgetenv(var);
        size_t n = dir ? wcslen(dir) : 0;
        if (n == 0 || n + 1 >= PATH_UNITS_MAX)
            continue;
        wcscpy(path, dir);
        path[n++] = L'\\';
        if (utf8_to_wide(PROGRAM_LOCK_NAME, path + n, PATH_UNITS_MAX - n) == (size_t)-1)
            continue;
        int fd = take(path);
        if (fd != LOCK_NO_PLACE)
            return fd;
    }
    return LOCK_NO_PLACE;
}

// hidapi opens a HID device shared, and Windows has no advisory lock on it
// that other programs would honour: the lock file is all there is.
int unit_node_lock(const char *hid_path)
{
    (void)hid_path;
    return LOCK_NONE;
}

const char *program_lock_places(void)
{
    return "%ProgramData% or %LOCALAPPDATA%";
}

void program_lock_release(int fd)
{
    if (fd >= 0)
        _close(fd);
}

} // extern "C"
