/* vesk-win-peek: what the Win32 window shows, read from another process,
 * for the tests that drive the window under wine.  It waits (up to the
 * seconds given) for the top-level window of class VeskUpdaterWindow and
 * prints, one line each, in UTF-8:
 *
 *   title <the caption>
 *   focus <ID of the control with the keyboard, 0 for none>
 *   control <ID> visible=<0|1> enabled=<0|1> <its text>
 *   item <ID> <index> <text>          for each item of the chooser
 *
 * A line break inside a text is printed as \n, so every record stays one
 * line for grep.  Exit status: 0 read, 1 no such window within the wait,
 * 2 usage, 3 the window did not answer within ANSWER_MS (it hangs). */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../win/resource.h"

/* Long enough for a window on a busy machine; a window that takes longer
 * to answer a message is frozen. */
#define ANSWER_MS 10000
#define POLL_MS   100
#define TEXT_MAX  4096

static int g_hung;

static void put_utf8(const wchar_t *text)
{
    char buf[TEXT_MAX * 4];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, (int)sizeof buf, NULL, NULL);
    for (int i = 0; i < n - 1; i++) {
        if (buf[i] == '\n')
            fputs("\\n", stdout);
        else if (buf[i] == '\r')
            fputs("\\r", stdout);
        else
            putchar(buf[i]);
    }
}

/* A message to another process's window that gives up when it hangs. */
static LRESULT ask(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(w, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, ANSWER_MS, &result)) {
        g_hung = 1;
        return -1;
    }
    return (LRESULT)result;
}

static void put_text(HWND w)
{
    wchar_t text[TEXT_MAX];
    text[0] = L'\0';
    if (ask(w, WM_GETTEXT, TEXT_MAX, (LPARAM)text) < 0)
        text[0] = L'\0';
    text[TEXT_MAX - 1] = L'\0';
    put_utf8(text);
}

static void put_items(HWND combo, int id)
{
    LRESULT count = ask(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        wchar_t text[TEXT_MAX];
        LRESULT len = ask(combo, CB_GETLBTEXTLEN, (WPARAM)i, 0);
        if (len < 0 || len >= TEXT_MAX)
            continue;
        text[0] = L'\0';
        if (ask(combo, CB_GETLBTEXT, (WPARAM)i, (LPARAM)text) < 0)
            continue;
        printf("item %d %d ", id, (int)i);
        put_utf8(text);
        putchar('\n');
    }
}

static BOOL CALLBACK put_control(HWND w, LPARAM top)
{
    if (GetParent(w) != (HWND)top)
        return TRUE;
    int id = GetDlgCtrlID(w);
    printf("control %d visible=%d enabled=%d ", id, IsWindowVisible(w) ? 1 : 0, IsWindowEnabled(w) ? 1 : 0);
    put_text(w);
    putchar('\n');
    if (id == IDC_UNITS)
        put_items(w, id);
    return TRUE;
}

static HWND wait_for_window(double seconds)
{
    DWORD start = GetTickCount();
    for (;;) {
        HWND w = FindWindowW(VESK_WINDOW_CLASS, NULL);
        if (w || (GetTickCount() - start) / 1000.0 >= seconds)
            return w;
        Sleep(POLL_MS);
    }
}

static int focused_id(HWND top)
{
    GUITHREADINFO info;
    info.cbSize = sizeof info;
    DWORD thread = GetWindowThreadProcessId(top, NULL);
    if (!GetGUIThreadInfo(thread, &info) || !info.hwndFocus)
        return 0;
    return info.hwndFocus == top ? 0 : GetDlgCtrlID(info.hwndFocus);
}

int main(int argc, char **argv)
{
    char *end = NULL;
    double seconds = argc == 2 ? strtod(argv[1], &end) : -1;
    if (argc != 2 || end == argv[1] || *end || seconds < 0) {
        fprintf(stderr, "usage: vesk-win-peek SECONDS\n");
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    HWND top = wait_for_window(seconds);
    if (!top) {
        fprintf(stderr, "vesk-win-peek: no window of class VeskUpdaterWindow within %g s\n", seconds);
        return 1;
    }
    fputs("title ", stdout);
    put_text(top);
    printf("\nfocus %d\n", focused_id(top));
    EnumChildWindows(top, put_control, (LPARAM)top);
    fflush(stdout);
    if (g_hung) {
        fprintf(stderr, "vesk-win-peek: the window did not answer within %d ms\n", ANSWER_MS);
        return 3;
    }
    return 0;
}
