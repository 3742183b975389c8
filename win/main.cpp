// vesk-updater.exe: the window that upgrades a Vesk, on Win32.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <stdio.h>

#include <string>

#include "main_window.h"
#include "texts.h"

namespace {

// Answered before any window opens.
const char *const Usage = "Usage: vesk-updater [--help | --version | FILE]\n"
                          "\n"
                          "Opens the window that upgrades the firmware of a Vesk attached over USB:\n"
                          "choose a firmware file (Load File, or Ctrl+O) and press Upgrade.\n"
                          "\n"
                          "  --help     show this help and exit\n"
                          "  --version  show the version and exit\n"
                          "  FILE       a firmware file, loaded as if chosen with Load File\n";

bool usable(HANDLE h)
{
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// A program without a console of its own writes where it was started
// from: the handles it was given, else the console of the one that
// started it, when there is one.
void attachOutput()
{
    if (usable(GetStdHandle(STD_OUTPUT_HANDLE)))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!freopen("CONOUT$", "w", stdout))
        return;
    // Without a console for errors they go nowhere, as before.
    if (!usable(GetStdHandle(STD_ERROR_HANDLE)) && !freopen("CONOUT$", "w", stderr))
        return;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring file;
    for (int i = 1; argv && i < argc; i++) {
        std::wstring a = argv[i];
        if (a == L"--help" || a == L"-h") {
            attachOutput();
            fputs(Usage, stdout);
            LocalFree(argv);
            return fflush(stdout) == 0 ? 0 : 1;
        }
        if (a == L"--version") {
            attachOutput();
            printf("vesk-updater %s\n", VESK_VERSION);
            LocalFree(argv);
            return fflush(stdout) == 0 ? 0 : 1;
        }
        // "Open with", or a file dropped on the program: the first one.
        if (file.empty())
            file = a;
    }
    if (argv)
        LocalFree(argv);

    // The device side's lines, and the window's own, reach a reader at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES | ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    win_texts_use(win_texts_for(GetUserDefaultUILanguage()));

    int result;
    {
        MainWindow window;
        if (!window.create(instance, show)) {
            fprintf(stderr, "vesk-updater: the window cannot be made (error %lu)\n", (unsigned long)GetLastError());
            return 1;
        }
        if (!file.empty())
            window.takeFile(file);
        result = window.run();
    }
    return result;
}
