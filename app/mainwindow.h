#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QString>

#include <stdint.h>
#include <sys/time.h>

#include "usb_dev.h"

QT_BEGIN_NAMESPACE
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
QT_END_NAMESPACE

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

    int checkReady();
    void showDeviceInfo();

private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

private:
    // Sends a built request through `device`; on failure closes it and sets
    // it to null, and leaves a unit that did not answer alone for a while.
    bool sendOrDrop(struct hid_cmd *cmd);
    // True while a unit that did not answer is left alone.
    bool leftAlone() const;
    // The one-program lock, held while `device` is open: false when another
    // program holds it.
    bool takeProgramLock();
    void releaseProgramLock();

    QWidget *mainWidget;
    QGridLayout *gridLayout;
    QLabel *statusLabel;
    QProgressBar *progressBar;
    QTimer *timer;
    QPushButton *loadButton;
    QPushButton *upgradeButton;
    usb_dev *device;
    QString fileName;
    // The progress callback lets button presses through while an upgrade
    // runs; this keeps a second upgrade or a new file choice out of it.
    bool upgrading = false;
    // The lock's descriptor, LOCK_NO_PLACE while open unguarded, or NoLock.
    static const int NoLock = -1;
    int programLock = NoLock;
    // A unit that does not answer freezes the window for the whole receive
    // time at every request: it is left alone for `quietUs` from
    // `quietSince`, on the device side's clock.  0: it answers.
    struct timeval quietSince = {};
    uint64_t quietUs = 0;
};

// Progress callback of the upgrade: `context` is the window's progress bar.
void update_progress(int percent, void *context);

#endif
