// Windows: paths and the command line are UTF-16 to the system and UTF-8
// to us; there are no FIFOs to wait on, and the C runtime has no POSIX
// signals but SIGINT.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "port.h"
#include "utf8.h"

namespace {

const size_t MODE_MAX = 8;

// A heap copy of the UTF-8 `text` as UTF-16, or NULL.
wchar_t *wide_of(const char *text)
{
    size_t n = strlen(text) + 1;
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    wchar_t *w = (wchar_t *)calloc(n, sizeof *w);
    if (w && utf8_to_wide(text, w, n) == (size_t)-1) {
        free(w);
        return nullptr;
    }
    return w;
}

} // namespace

extern "C" {

int port_open_regular(const char *path, const char *mode, FILE **file, uint64_t *length)
{
    wchar_t wmode[MODE_MAX];
    struct _stat64 st;
    wchar_t *wpath = wide_of(path);
    if (!wpath || utf8_to_wide(mode, wmode, MODE_MAX) == (size_t)-1) {
        free(wpath);
        return PORT_OPEN_MISSING;
    }
    *file = _wfopen(wpath, wmode);
    // A folder does not open as a file here, where POSIX opens it: it is
    // told apart so that both say why it is no image.
    DWORD attributes = *file ? 0 : GetFileAttributesW(wpath);
    free(wpath);
    if (!*file)
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PORT_OPEN_NOT_REGULAR
                                                                                                : PORT_OPEN_MISSING;
    int rc = _fstat64(_fileno(*file), &st) != 0 ? PORT_OPEN_NO_LENGTH
        : (st.st_mode & _S_IFMT) != _S_IFREG    ? PORT_OPEN_NOT_REGULAR
                                                : 0;
    if (rc != 0) {
        fclose(*file);
        *file = nullptr;
        return rc;
    }
    *length = (uint64_t)st.st_size;
    return 0;
}

const char *port_null_device(void)
{
    return "NUL";
}

void port_console_utf8(void)
{
    SetConsoleOutputCP(CP_UTF8);
}

void port_utf8_args(int *argc, char ***argv)
{
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return;
    char **args = (char **)calloc((size_t)n + 1, sizeof *args);
    int done = 0;
    for (; args && done < n; done++) {
        // Four bytes of UTF-8 at most for each UTF-16 unit.
        size_t cap = wcslen(wide[done]) * 4 + 1;
        args[done] = (char *)malloc(cap);
        if (!args[done])
            break;
        utf8_from_wide(wide[done], args[done], cap);
    }
    LocalFree(wide);
    // Short of memory, the arguments stay as they came.
    if (!args || done < n)
        return;
    *argc = n;
    *argv = args;
}

void port_catch_interrupt(void (*handler)(int))
{
    signal(SIGINT, handler ? handler : SIG_DFL);
}

} // extern "C"
