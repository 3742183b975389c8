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

#include "hid_cmd.h"
#include "log.h"
#include "upgrade.h"
#include "usb_device.h"

static const int PollPeriodMs = 300;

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
}

MainWindow::~MainWindow()
{
    qDebug() << "Window Exiting";
    // The handle would otherwise stay open until the process ends.
    if (device)
        device->close(device);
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
    upgrading = true;
    progressBar->setVisible(true);
    progressBar->setValue(0);
    timer->stop();
    setWindowTitle("Upgrading");
    statusLabel->setText("Upgrading...Please Wait");
    QCoreApplication::processEvents();

    const std::string path = fileName.toStdString();
    // From here the handle is the upgrade's: it closes it, whatever happens.
    usb_dev *handedOver = device;
    device = nullptr;
    int result = firmware_upgrade(handedOver, path.c_str(), progressBar, update_progress);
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
    timer->start();
    upgrading = false;
}

void MainWindow::timerTop()
{
    if (!device) {
        device = usb_init();
        if (device) {
            statusLabel->setText("Connected");
            showDeviceInfo();
            if (checkReady() >= 0)
                upgradeButton->setEnabled(true);
        } else {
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
        statusLabel->setText("Disconnected");
        return;
    }
    uint8_t version[DICT_TSTR_MAX];
    int n = dict_get_tstr("version", &cmd.resp, version);
    if (n < 0) {
        con_printf("device data does not have version string\n");
        return;
    }
    title.append("Vesk One v");
    title.append(QString::fromUtf8(reinterpret_cast<const char *>(version), n));
    setWindowTitle(title);
}

bool MainWindow::sendOrDrop(hid_cmd *cmd)
{
    if (device->cmd(device, cmd, CMD_BUF_SIZE) >= 0)
        return true;
    // A device that stops answering is gone for this window; the next poll
    // opens it afresh if it is still there.
    device->close(device);
    device = nullptr;
    return false;
}

void update_progress(int percent, void *context)
{
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
