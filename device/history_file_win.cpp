// Where the history lives on Windows (the user's local application data),
// and how a line is made durable there: one write of the whole line, then
// FlushFileBuffers.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "history.h"
#include "utf8.h"

namespace {

const wchar_t *const HISTORY_FOLDER = L"vesk-updater";
const wchar_t *const HISTORY_FILE = L"history.ndjson";

void say(char *why, size_t cap, const char *what)
{
    if (why && cap > 0)
        snprintf(why, cap, "%s (error %lu)", what, (unsigned long)GetLastError());
}

} // namespace

extern "C" {

int history_path(char *out, size_t cap)
{
    wchar_t base[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    // Zero means the variable is unset or empty. A value too long for base gives the size it
    // needs, which is at least MAX_PATH, and base then holds nothing usable.
    if (n == 0 || n >= MAX_PATH)
        return -1;
    wchar_t whole[MAX_PATH * 2];
    _snwprintf(whole, MAX_PATH * 2, L"%ls\\%ls\\%ls", base, HISTORY_FOLDER, HISTORY_FILE);
    // _snwprintf writes no terminator when it fills the buffer, so the last place is set by hand.
    whole[MAX_PATH * 2 - 1] = 0;
    size_t len = utf8_from_wide(whole, out, cap);
    return len > 0 && len < cap - 1 ? 0 : -1;
}

int history_append(const history_entry *e, const char *path, char *why, size_t cap)
{
    char own[HISTORY_PATH_MAX];
    char line[HISTORY_LINE_MAX + 1];
    if (!path) {
        if (history_path(own, sizeof own) != 0) {
            snprintf(why, cap, "no folder for it is known (LOCALAPPDATA is not set)");
            return -1;
        }
        path = own;
    }
    // One byte is held back from history_line so that the newline at line[n] still fits. The text
    // is then written by length, n + 1 bytes, not as a C string.
    int n = history_line(e, line, sizeof line - 1);
    if (n < 0) {
        snprintf(why, cap, "the line is too long");
        return -1;
    }
    line[n] = '\n';
    wchar_t wide[HISTORY_PATH_MAX];
    if (utf8_to_wide(path, wide, HISTORY_PATH_MAX) == (size_t)-1) {
        snprintf(why, cap, "the path is not valid UTF-8");
        return -1;
    }
    wchar_t *slash = wcsrchr(wide, L'\\');
    if (slash) {
        *slash = 0;
        // The result is ignored because a folder that already exists also counts as failure here;
        // one that could not be made shows up when the file is opened. Only the last folder of the
        // path is made.
        CreateDirectoryW(wide, nullptr);
        *slash = L'\\';
    }
    // Append access without general write access puts each write at the file's current end, so
    // front ends sharing the file do not overwrite each other's lines.
    HANDLE h = CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        say(why, cap, "cannot open the history");
        return -1;
    }
    DWORD done = 0;
    int result = 0;
    if (!WriteFile(h, line, (DWORD)n + 1, &done, nullptr) || done != (DWORD)n + 1 || !FlushFileBuffers(h)) {
        say(why, cap, "cannot write the history");
        result = -1;
    }
    CloseHandle(h);
    return result;
}

void history_now(char *out)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(out, HISTORY_TIME_MAX, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
}

} // extern "C"
