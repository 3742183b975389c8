#include <QApplication>

#include "mainwindow.h"
#include "translation.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    installTranslation(&app, QLocale());
    int result;
    {
        MainWindow window(nullptr);
        window.show();
        result = app.exec();
    }
    return result;
}
