#include <QApplication>

#include <stdio.h>
#include <string.h>

#include "mainwindow.h"
#include "translation.h"

// Answered before the toolkit starts, so that they need no display.
static const char *const Usage = "Usage: vesk-updater [--help | --version]\n"
                                 "\n"
                                 "Opens the window that upgrades the firmware of a Vesk attached over USB:\n"
                                 "choose a firmware file (Load File, or Ctrl+O) and press Upgrade.\n"
                                 "\n"
                                 "  --help     show this help and exit\n"
                                 "  --version  show the version and exit\n";

// True, having answered on standard output, for --help and --version; the
// toolkit's own options (-platform, -style, ...) are left to it.
static bool answered(int argc, char *argv[])
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(Usage, stdout);
            return true;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("vesk-updater %s\n", VESK_VERSION);
            return true;
        }
    }
    return false;
}

int main(int argc, char *argv[])
{
    if (answered(argc, argv))
        return fflush(stdout) == 0 ? 0 : 1;
    QApplication app(argc, argv);
    installTranslation(&app, QLocale());
    installToolkitTranslation(&app, QLocale());
    int result;
    {
        MainWindow window(nullptr);
        window.show();
        result = app.exec();
    }
    return result;
}
