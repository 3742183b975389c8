#include "mainwindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <stdlib.h>

#include "discovery.h"
#include "hid_cmd.h"
#include "hid_packet.h"
#include "log.h"
#include "port.h"
#include "program_lock.h"
#include "safe_text.h"
#include "upgrade.h"

static const int PollPeriodMs = 300;
// How long a unit that let a request time out is left alone: the first
// time, then twice as long at each further time-out, up to the last.
static const uint64_t QuietFirstUs = 2000000;
static const uint64_t QuietMaxUs = 60000000;

// The upgrade waits seconds for each reboot; the window keeps painting and
// answering meanwhile (the `upgrading` guard keeps presses out).
static void keepWindowAlive(void *)
{
    QCoreApplication::processEvents();
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , device(nullptr)
    , fileName()
{
    timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(timerTop()));
    timer->start(PollPeriodMs);

    mainWidget = new QWidget(this);
    setCentralWidget(mainWidget);
    gridLayout = new QGridLayout(mainWidget);

    statusLabel = new QLabel(mainWidget);
    statusLabel->setText("Disconnected");
    gridLayout->addWidget(statusLabel, 0, 1);

    progressBar = new QProgressBar(mainWidget);
    progressBar->setTextVisible(true);
    progressBar->setVisible(true);
    progressBar->setValue(0);
    gridLayout->addWidget(progressBar, 1, 1);

    loadButton = new QPushButton("Load File", mainWidget);
    gridLayout->addWidget(loadButton, 2, 0, 1, 2);
    loadButton->setEnabled(true);
    connect(loadButton, &QAbstractButton::released, this, &MainWindow::on_click);

    upgradeButton = new QPushButton("Upgrade", mainWidget);
    gridLayout->addWidget(upgradeButton, 3, 0, 1, 2);
    upgradeButton->setEnabled(false);
    connect(upgradeButton, &QAbstractButton::released, this, &MainWindow::upgrade_click);

    mainWidget->setLayout(gridLayout);

    set_wait_hook(keepWindowAlive, this);
}

MainWindow::~MainWindow()
{
    qDebug() << "Window Exiting";
    // The handle would otherwise stay open until the process ends.
    if (device)
        device->close(device);
    releaseProgramLock();
    set_wait_hook(nullptr, nullptr);
}

int MainWindow::checkReady()
{
    if (fileName.isEmpty()) {
        qDebug() << "No file selected\n";
        return -1;
    }
    if (!device)
        return -1;
    return 0;
}

void MainWindow::on_click()
{
    if (upgrading)
        return;
    QString startFolder = QDir::homePath() + QDir::separator() + tr("Desktop") + QDir::separator() + tr("orvel");
    fileName = QFileDialog::getOpenFileName(this, tr("Open File"), startFolder, tr("Firmware (*.bin)"));
    if (fileName.isEmpty()) {
        statusLabel->setText("Error: No File Selected");
        return;
    }
    loadButton->setText(QFileInfo(fileName).fileName());
    if (checkReady() >= 0)
        upgradeButton->setEnabled(true);
}

void MainWindow::upgrade_click()
{
    if (upgrading)
        return;
    if (fileName.isEmpty()) {
        statusLabel->setText("Error: No File");
        qDebug() << "No file selected\n";
        return;
    }
    if (!device) {
        statusLabel->setText("Error: No Device");
        return;
    }
    // Read whole before the unit is touched: rebooting it first would leave
    // it stranded in its bootloader over a file that cannot be flashed.
    uint8_t *image = nullptr;
    long length = file_to_buf(fileName.toUtf8().constData(), &image, "rb");
    if (length <= 0) {
        free(image);
        statusLabel->setText(length < 0 ? "Error: Cannot Read File" : "Error: Empty File");
        return;
    }
    upgrading = true;
    progressBar->setVisible(true);
    progressBar->setValue(0);
    timer->stop();
    setWindowTitle("Upgrading");
    statusLabel->setText("Upgrading...Please Wait");
    QCoreApplication::processEvents();

    // From here the handle is the upgrade's: it closes it, whatever happens.
    usb_dev *handedOver = device;
    device = nullptr;
    int result = firmware_upgrade_image(handedOver, image, (uint32_t)length, progressBar, update_progress);
    free(image);
    if (result < 0) {
        statusLabel->setText("Upgrading...Failed");
    } else {
        statusLabel->setText("Upgrading...Success");
        upgradeButton->setEnabled(false);
    }
    QCoreApplication::processEvents();
    qDebug() << fileName;

    device = usb_init();
    if (device)
        showDeviceInfo();
    else
        releaseProgramLock();
    timer->start();
    upgrading = false;
}

void MainWindow::timerTop()
{
    if (!device) {
        if (leftAlone())
            return;
        // Opening drains the device's input: with another program talking
        // to it, that alone would steal its answers.
        if (!takeProgramLock()) {
            statusLabel->setText("Another program is using the Vesk");
            return;
        }
        device = usb_init();
        if (device) {
            statusLabel->setText("Connected");
            showDeviceInfo();
            if (checkReady() >= 0)
                upgradeButton->setEnabled(true);
        } else {
            releaseProgramLock();
            progressBar->setValue(0);
            statusLabel->setText("Disconnected");
        }
        return;
    }

    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    cmd_build_mem(&cmd, buf);
    sendOrDrop(&cmd);
}

void MainWindow::showDeviceInfo()
{
    QString title;
    if (device->mode == MODE_BOOTLOADER) {
        title.append("Bootloader");
        setWindowTitle(title);
        return;
    }

    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    cmd_build_version(&cmd, buf);
    if (!sendOrDrop(&cmd)) {
        // A unit that stayed silent has been said to be so.
        if (!quietUs)
            statusLabel->setText("Disconnected");
        return;
    }
    uint8_t version[DICT_TSTR_MAX];
    int n = dict_get_tstr("version", &cmd.resp, version);
    if (n < 0) {
        con_printf("device data does not have version string\n");
        return;
    }
    safe_utf8(version, (size_t)n);
    title.append("Vesk One v");
    title.append(QString::fromUtf8(reinterpret_cast<const char *>(version), n));
    setWindowTitle(title);
}

bool MainWindow::sendOrDrop(hid_cmd *cmd)
{
    if (device->cmd(device, cmd, CMD_BUF_SIZE) >= 0) {
        quietUs = 0;
        return true;
    }
    bool silent = hid_recv_timed_out() != 0;
    // A device that fails an exchange is gone for this window; the next poll
    // opens it afresh if it is still there.
    device->close(device);
    device = nullptr;
    releaseProgramLock();
    if (!silent) {
        // It answered, if only with a refusal, or it left: no time was lost.
        quietUs = 0;
        return false;
    }
    // Every further request would freeze the window for the whole receive
    // time again: ask it less and less often while it stays silent.
    quietUs = quietUs ? (quietUs >= QuietMaxUs / 2 ? QuietMaxUs : quietUs * 2) : QuietFirstUs;
    port_clock(&quietSince);
    statusLabel->setText("The Vesk does not answer");
    return false;
}

bool MainWindow::leftAlone() const
{
    return quietUs && !time_elapsed(&quietSince, quietUs);
}

bool MainWindow::takeProgramLock()
{
    if (programLock != NoLock)
        return true;
    int fd = program_lock_take();
    if (fd == LOCK_BUSY)
        return false;
    // With nowhere to keep a lock file the window still works, unguarded.
    if (fd == LOCK_NO_PLACE)
        qDebug() << "no lock file could be made; other programs are not kept off the Vesk";
    programLock = fd;
    return true;
}

void MainWindow::releaseProgramLock()
{
    program_lock_release(programLock);
    programLock = NoLock;
}

void update_progress(int percent, void *context)
{
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
