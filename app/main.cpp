#include <QApplication>

#include "mainwindow.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int result;
    {
        MainWindow window(nullptr);
        window.show();
        result = app.exec();
    }
    return result;
}
