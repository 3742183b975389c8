#include "mainwindow.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <stdlib.h>

#include <vector>

#include "discovery.h"
#include "log.h"
#include "port.h"
#include "program_lock.h"
#include "safe_text.h"
#include "unit.h"
#include "upgrade.h"

static const int PollPeriodMs = 300;
// How long a unit that let a request time out is left alone: the first
// time, then twice as long at each further time-out, up to the last.
static const uint64_t QuietFirstUs = 2000000;
static const uint64_t QuietMaxUs = 60000000;
// Rows below the buttons: they take no room while hidden.
static const int ChooserRow = 4;
// Room for the units of a usual desk; a crowded bus is listed again in full.
static const int UnitsAtFirst = 16;
static const int ReasonRow = 5;
// The reason line is this many average characters wide, so that it wraps
// into a few lines rather than a tall column.
static const int ReasonWidthChars = 56;
static const char *const SettingsOrganisation = "vesk";
static const char *const SettingsApplication = "vesk-updater";
static const char *const LastFolderKey = "lastFolder";
// The texts of the device side's failure records are translated in their
// own context, shared with the catalogue.
static const char *const OutcomeContext = "upgrade";

// The upgrade waits seconds for each reboot; the window keeps painting and
// answering meanwhile (the `upgrading` guard keeps presses out).
static int keepWindowAlive(void *)
{
    QCoreApplication::processEvents();
    return 0;
}

// Gives the device side's fixed texts in the user's language; the
// translations live as long as the list that holds them.
static const char *translateOutcome(const char *text, void *context)
{
    auto *kept = static_cast<std::vector<QByteArray> *>(context);
    kept->push_back(QCoreApplication::translate(OutcomeContext, text).toUtf8());
    return kept->back().constData();
}

static bool isFirmwareFile(const QUrl &url)
{
    return url.isLocalFile() && url.toLocalFile().endsWith(QStringLiteral(".bin"), Qt::CaseInsensitive);
}

// What the window does with events that reach it: closing while an
// upgrade runs asks first, and a dropped firmware file is chosen.
class WindowEvents : public QObject {
public:
    explicit WindowEvents(MainWindow *window)
        : QObject(window)
        , window(window)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != window)
            return false;
        switch (event->type()) {
        case QEvent::Close:
            if (window->mayClose())
                return false;
            event->ignore();
            return true;
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDropEvent *>(event);
            const QList<QUrl> urls = drag->mimeData()->urls();
            if (urls.size() == 1 && isFirmwareFile(urls.front()) && !window->upgrading)
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            const QList<QUrl> urls = drop->mimeData()->urls();
            if (urls.size() != 1 || !isFirmwareFile(urls.front()) || window->upgrading)
                return true;
            drop->acceptProposedAction();
            window->takeFile(urls.front().toLocalFile());
            return true;
        }
        default:
            return false;
        }
    }

private:
    MainWindow *window;
};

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
    statusLabel->setText(tr("Disconnected"));
    statusLabel->setAccessibleName(tr("Status"));
    gridLayout->addWidget(statusLabel, 0, 1);

    progressBar = new QProgressBar(mainWidget);
    progressBar->setTextVisible(true);
    progressBar->setVisible(true);
    progressBar->setValue(0);
    progressBar->setAccessibleName(tr("Progress"));
    gridLayout->addWidget(progressBar, 1, 1);

    loadButton = new QPushButton(tr("Load File"), mainWidget);
    gridLayout->addWidget(loadButton, 2, 0, 1, 2);
    loadButton->setEnabled(true);
    loadButton->setAccessibleName(tr("Load File"));
    connect(loadButton, &QAbstractButton::released, this, &MainWindow::on_click);
    // The chosen file's size, on the button beside its name.
    fileSize = new QLabel(loadButton);
    auto *onButton = new QHBoxLayout(loadButton);
    onButton->setContentsMargins(0, 0, onButton->contentsMargins().right(), 0);
    onButton->addStretch();
    onButton->addWidget(fileSize, 0, Qt::AlignVCenter);
    fileSize->setAttribute(Qt::WA_TransparentForMouseEvents);

    upgradeButton = new QPushButton(tr("Upgrade"), mainWidget);
    gridLayout->addWidget(upgradeButton, 3, 0, 1, 2);
    upgradeButton->setEnabled(false);
    upgradeButton->setAccessibleName(tr("Upgrade"));
    connect(upgradeButton, &QAbstractButton::released, this, &MainWindow::upgrade_click);

    mainWidget->setLayout(gridLayout);

    // Shown only while several Vesks are attached, or the chosen one is gone.
    unitChooser = new QComboBox(mainWidget);
    unitChooser->setAccessibleName(tr("Vesk to upgrade"));
    unitChooser->setPlaceholderText(tr("Choose a Vesk"));
    unitChooser->setVisible(false);
    gridLayout->addWidget(unitChooser, ChooserRow, 0, 1, 2);
    connect(unitChooser, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::chooserPicked);

    // Why the last upgrade or open failed, and what to do; hidden until then.
    reasonLabel = new QLabel(mainWidget);
    reasonLabel->setWordWrap(true);
    reasonLabel->setMinimumWidth(reasonLabel->fontMetrics().averageCharWidth() * ReasonWidthChars);
    reasonLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    reasonLabel->setAccessibleName(tr("Why it failed"));
    reasonLabel->setVisible(false);
    gridLayout->addWidget(reasonLabel, ReasonRow, 0, 1, 2);

    setTabOrder(loadButton, upgradeButton);
    setTabOrder(upgradeButton, unitChooser);
    setAcceptDrops(true);
    events = new WindowEvents(this);
    installEventFilter(events);

    session.phase = onPhase;
    session.phase_context = this;
    session.wait = keepWindowAlive;
    session.wait_context = this;
    session.progress = update_progress;
    session.progress_context = progressBar;
    updateUpgradeTip();
}

MainWindow::~MainWindow()
{
    qDebug() << "Window Exiting";
    removeEventFilter(events);
    // The handle would otherwise stay open until the process ends.
    if (device)
        device->close(device);
    releaseProgramLock();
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
    fileName = QFileDialog::getOpenFileName(this, tr("Open File"), startFolder(), tr("Firmware (*.bin)"));
    if (fileName.isEmpty()) {
        statusLabel->setText(tr("Error: No File Selected"));
        updateUpgradeTip();
        return;
    }
    takeFile(fileName);
}

void MainWindow::upgrade_click()
{
    if (upgrading)
        return;
    if (fileName.isEmpty()) {
        statusLabel->setText(tr("Error: No File"));
        qDebug() << "No file selected\n";
        return;
    }
    if (!device) {
        statusLabel->setText(tr("Error: No Device"));
        return;
    }
    // Read whole before the unit is touched: rebooting it first would leave
    // it stranded in its bootloader over a file that cannot be flashed.
    uint8_t *image = nullptr;
    long length = file_to_buf(fileName.toUtf8().constData(), &image, "rb");
    if (length <= 0) {
        free(image);
        statusLabel->setText(length < 0 ? tr("Error: Cannot Read File") : tr("Error: Empty File"));
        return;
    }
    upgrading = true;
    clearReason();
    unitChooser->setEnabled(false);
    progressBar->setVisible(true);
    progressBar->setValue(0);
    timer->stop();
    setWindowTitle(tr("Upgrading"));
    statusLabel->setText(tr("Upgrading...Please Wait"));
    QCoreApplication::processEvents();

    // From here the handle is the upgrade's: it closes it, whatever happens.
    usb_dev *handedOver = device;
    device = nullptr;
    session.stop = 0;
    int result = upgrade_run(&session, handedOver, image, (uint32_t)length);
    free(image);
    progressBar->resetFormat();
    if (result < 0) {
        statusLabel->setText(tr("Upgrading...Failed"));
        showReason(session.outcome);
    } else {
        statusLabel->setText(tr("Upgrading...Success"));
        upgradeButton->setEnabled(false);
    }
    QCoreApplication::processEvents();
    qDebug() << fileName;

    // The question is moot once the upgrade is over.
    if (closeQuestion)
        closeQuestion->done(QMessageBox::Rejected);
    if (closeWhenStopped) {
        releaseProgramLock();
        upgrading = false;
        close();
        return;
    }
    refreshUnits();
    device = openChosen();
    if (device)
        showDeviceInfo();
    else
        releaseProgramLock();
    timer->start();
    upgrading = false;
    unitChooser->setEnabled(true);
    updateUpgradeTip();
}

void MainWindow::timerTop()
{
    refreshUnits();
    if (!device) {
        if (leftAlone())
            return;
        // Opening drains the device's input: with another program talking
        // to it, that alone would steal its answers.
        otherProgram = !takeProgramLock();
        if (otherProgram) {
            statusLabel->setText(tr("Another program is using the Vesk"));
            explainOpenFailure(true);
            updateUpgradeTip();
            return;
        }
        device = openChosen();
        if (device) {
            statusLabel->setText(connectedText());
            if (reasonIsOpen)
                clearReason();
            showDeviceInfo();
            if (checkReady() >= 0)
                upgradeButton->setEnabled(true);
        } else {
            releaseProgramLock();
            progressBar->setValue(0);
            statusLabel->setText(tr("Disconnected"));
            explainOpenFailure(false);
        }
        updateUpgradeTip();
        return;
    }

    keepOrDrop(unit_ping(device));
    updateUpgradeTip();
}

void MainWindow::showDeviceInfo()
{
    QString title;
    if (device->mode == MODE_BOOTLOADER) {
        title.append(tr("Bootloader"));
        setWindowTitle(title);
        return;
    }

    char version[VERSION_MAX];
    int n = unit_version(device, version, sizeof version);
    if (!keepOrDrop(n == VERSION_FAILED ? -1 : 0)) {
        // A unit that stayed silent has been said to be so.
        if (!quietUs)
            statusLabel->setText(tr("Disconnected"));
        return;
    }
    if (n < 0) {
        con_printf("device data does not have version string\n");
        return;
    }
    title.append(tr("Vesk One v"));
    title.append(QString::fromUtf8(version, n));
    setWindowTitle(title);
}

bool MainWindow::keepOrDrop(int result)
{
    if (result >= 0) {
        quietUs = 0;
        return true;
    }
    bool silent = device->fault == EXCHANGE_SILENT;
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
    statusLabel->setText(tr("The Vesk does not answer"));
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

// The choice holds only among several units: with one attached the window
// takes the one there is, as it always did.  A unit chosen among several
// is the only one the window opens until no Vesk is attached at all.
void MainWindow::refreshUnits()
{
    std::vector<vesk_unit> now(UnitsAtFirst);
    int n = bus_units(now.data(), (int)now.size());
    if (n > (int)now.size()) {
        now.resize((size_t)n);
        n = bus_units(now.data(), (int)now.size());
    }
    n = n < 0 ? 0 : (n > (int)now.size() ? (int)now.size() : n);
    QVector<vesk_unit> fresh(n);
    QVector<QString> freshVersions(n);
    for (int i = 0; i < n; i++) {
        fresh[i] = now[(size_t)i];
        // A version already read stays with its unit while it runs its application.
        for (int j = 0; j < units.size(); j++)
            if (units[j].pid == fresh[i].pid && unit_compare(&units[j], &fresh[i]) == UNIT_SAME)
                freshVersions[i] = versions[j];
    }
    bool wasSeveral = units.size() > 1;
    units = fresh;
    versions = freshVersions;
    if (units.isEmpty())
        haveChoice = false;
    if (units.size() > 1 && !haveChoice) {
        chosen = device ? device->unit : units.front();
        haveChoice = true;
    }
    // The status line names the unit while there are several to tell apart.
    if (device && wasSeveral != (units.size() > 1) && statusLabel->text().startsWith(tr("Connected")))
        statusLabel->setText(connectedText());
    fillChooser();
}

void MainWindow::fillChooser()
{
    int here = chosenIndex();
    bool show = units.size() > 1 || (haveChoice && here < 0 && !units.isEmpty());
    fillingChooser = true;
    if (show) {
        // Versions are read once per unit, and only while the window may
        // talk to the Vesks at all.
        for (int i = 0; i < units.size() && !upgrading; i++) {
            if (units[i].pid != VESK_PID_APP || !versions[i].isEmpty())
                continue;
            if (device && unit_compare(&device->unit, &units[i]) == UNIT_SAME)
                continue;
            if (!takeProgramLock())
                break;
            usb_dev *other = open_unit(&units[i]);
            if (!other)
                continue;
            char version[VERSION_MAX];
            int n = unit_version(other, version, sizeof version);
            if (n >= 0)
                versions[i] = QString::fromUtf8(version, n);
            other->close(other);
        }
        if (!device)
            releaseProgramLock();
        if (device && device->mode == MODE_APP)
            for (int i = 0; i < units.size(); i++)
                if (unit_compare(&device->unit, &units[i]) == UNIT_SAME && windowTitle().startsWith(tr("Vesk One v")))
                    versions[i] = windowTitle().mid(tr("Vesk One v").size());
        QStringList entries;
        for (int i = 0; i < units.size(); i++)
            entries << unitEntry(i);
        bool same = unitChooser->count() == entries.size();
        for (int i = 0; same && i < entries.size(); i++)
            same = unitChooser->itemText(i) == entries[i];
        if (!same) {
            unitChooser->clear();
            unitChooser->addItems(entries);
        }
        unitChooser->setCurrentIndex(here);
    }
    unitChooser->setVisible(show);
    fillingChooser = false;
}

void MainWindow::chooserPicked(int index)
{
    if (fillingChooser || index < 0 || index >= units.size())
        return;
    if (upgrading) {
        fillChooser();
        return;
    }
    chosen = units[index];
    haveChoice = true;
    if (device && unit_compare(&device->unit, &chosen) != UNIT_SAME) {
        device->close(device);
        device = nullptr;
        releaseProgramLock();
        quietUs = 0;
    }
    if (!device)
        timerTop();
}

usb_dev *MainWindow::openChosen()
{
    if (!haveChoice)
        return usb_init();
    const vesk_unit *here = chosenOnBus();
    if (!here)
        return nullptr;
    usb_dev *dev = open_unit(here);
    if (dev)
        chosen = dev->unit;
    return dev;
}

int MainWindow::chosenIndex() const
{
    for (int i = 0; haveChoice && i < units.size(); i++)
        if (unit_compare(&units.at(i), &chosen) == UNIT_SAME)
            return i;
    return -1;
}

const vesk_unit *MainWindow::chosenOnBus() const
{
    int i = chosenIndex();
    return i < 0 ? nullptr : &units.at(i);
}

static QString nameOf(const vesk_unit &unit)
{
    char text[SAFE_UTF8_MAX];
    if (unit.serial[0])
        safe_wide_utf8(unit.serial, text, sizeof text);
    else
        safe_narrow(unit.path, text, sizeof text);
    return QString::fromUtf8(text);
}

static QString locationOf(const vesk_unit &unit)
{
    char text[UNIT_LOCATION_MAX];
    safe_narrow(unit.location, text, sizeof text);
    return QString::fromUtf8(text);
}

QString MainWindow::unitEntry(int i) const
{
    const vesk_unit &unit = units.at(i);
    QString personality = unit.pid == VESK_PID_BOOTLOADER ? tr("Bootloader") : tr("Application");
    QString location = locationOf(unit);
    QString entry = location.isEmpty() ? tr("%1, %2").arg(personality, nameOf(unit))
                                       : tr("%1, %2 at %3").arg(personality, nameOf(unit), location);
    if (!versions.at(i).isEmpty())
        entry = tr("%1, version %2").arg(entry, versions.at(i));
    return entry;
}

QString MainWindow::connectedText() const
{
    if (!device || units.size() <= 1)
        return tr("Connected");
    QString location = locationOf(device->unit);
    return location.isEmpty() ? tr("Connected: %1").arg(nameOf(device->unit))
                              : tr("Connected: %1 at %2").arg(nameOf(device->unit), location);
}

void MainWindow::explainOpenFailure(bool userLockBusy)
{
    upgrade_outcome why;
    const vesk_unit *unit = haveChoice ? chosenOnBus() : (units.size() == 1 ? &units.front() : nullptr);
    if (!userLockBusy && !unit) {
        if (reasonIsOpen)
            clearReason();
        return;
    }
    upgrade_open_outcome(unit, userLockBusy ? 1 : 0, &why);
    showReason(why);
    reasonIsOpen = true;
}

void MainWindow::showReason(const upgrade_outcome &outcome)
{
    char text[OUTCOME_TEXT_MAX];
    std::vector<QByteArray> kept;
    kept.reserve(8);
    QByteArray again = tr("press Upgrade").toUtf8();
    upgrade_outcome_text(&outcome, again.constData(), translateOutcome, &kept, text, sizeof text);
    reasonLabel->setText(QString::fromUtf8(text));
    reasonLabel->setVisible(text[0] != '\0');
    reasonIsOpen = false;
    // A wrapped line needs more height than the window's minimum knows of.
    gridLayout->activate();
    int needed = mainWidget->heightForWidth(mainWidget->width());
    if (needed > mainWidget->height())
        resize(width(), height() + needed - mainWidget->height());
}

void MainWindow::clearReason()
{
    reasonLabel->clear();
    reasonLabel->setVisible(false);
    reasonIsOpen = false;
}

void MainWindow::updateUpgradeTip()
{
    QString tip;
    if (upgradeButton->isEnabled())
        tip = tr("Flash the chosen file into the Vesk");
    else if (fileName.isEmpty())
        tip = tr("Choose a firmware file first");
    else if (otherProgram)
        tip = tr("Another program is using the Vesk");
    else if (!device)
        tip = tr("No Vesk is connected");
    else
        tip = tr("The Vesk runs this file now; choose a file to upgrade again");
    upgradeButton->setToolTip(tip);
    upgradeButton->setAccessibleDescription(tip);
}

void MainWindow::takeFile(const QString &path)
{
    if (upgrading)
        return;
    fileName = path;
    QFileInfo info(fileName);
    loadButton->setText(info.fileName());
    loadButton->setToolTip(QDir::toNativeSeparators(info.absoluteFilePath()));
    fileSize->setText(QLocale().formattedDataSize(info.size()));
    // The name is centred and the size sits at the right: room for the size
    // on both sides keeps them apart.
    int sizeRoom = fileSize->sizeHint().width() + loadButton->layout()->contentsMargins().right();
    loadButton->setMinimumWidth(loadButton->fontMetrics().horizontalAdvance(loadButton->text()) + 2 * sizeRoom +
                                loadButton->fontMetrics().averageCharWidth() * 2);
    loadButton->setAccessibleDescription(
        tr("%1, %2").arg(QDir::toNativeSeparators(info.absoluteFilePath()), fileSize->text()));
    QSettings(SettingsOrganisation, SettingsApplication).setValue(LastFolderKey, info.absolutePath());
    if (checkReady() >= 0)
        upgradeButton->setEnabled(true);
    updateUpgradeTip();
}

QString MainWindow::startFolder() const
{
    QString last = QSettings(SettingsOrganisation, SettingsApplication).value(LastFolderKey).toString();
    if (!last.isEmpty() && QDir(last).exists())
        return last;
    return QDir::homePath() + QDir::separator() + tr("Desktop") + QDir::separator() + tr("orvel");
}

void MainWindow::onPhase(upgrade_phase phase, void *context)
{
    auto *w = static_cast<MainWindow *>(context);
    switch (phase) {
    case PHASE_BOOTLOADER:
        w->progressBar->setFormat(tr("Rebooting into the bootloader..."));
        break;
    case PHASE_WRITE:
        w->progressBar->setFormat(tr("Writing %p %"));
        break;
    case PHASE_VERIFY:
        w->progressBar->setFormat(tr("Verifying..."));
        break;
    case PHASE_RESTART:
        w->progressBar->setFormat(tr("Restarting..."));
        break;
    case PHASE_DONE:
        w->progressBar->setFormat(tr("Done"));
        break;
    default:
        break;
    }
    // Shown before the step begins: a step may take seconds with no progress.
    QCoreApplication::processEvents();
}

bool MainWindow::mayClose()
{
    if (!upgrading)
        return true;
    if (closeWhenStopped || closeQuestion)
        return false;
    // Asked without blocking: the upgrade goes on while the question waits,
    // so a reboot wait does not run out over it.
    closeQuestion = new QMessageBox(QMessageBox::Question, tr("Upgrading"),
                                    tr("An upgrade is running. If the window closes now, the upgrade stops and "
                                       "the Vesk stays in its bootloader; the next upgrade finishes it.\n\n"
                                       "Close the window?"),
                                    QMessageBox::NoButton, this);
    QPushButton *stop = closeQuestion->addButton(tr("Stop and Close"), QMessageBox::AcceptRole);
    QPushButton *keep = closeQuestion->addButton(tr("Keep Upgrading"), QMessageBox::RejectRole);
    closeQuestion->setDefaultButton(keep);
    closeQuestion->setEscapeButton(keep);
    closeQuestion->setWindowModality(Qt::WindowModal);
    connect(closeQuestion, &QDialog::finished, this, [this, stop](int) {
        bool confirmed = closeQuestion->clickedButton() == stop;
        closeQuestion->deleteLater();
        closeQuestion = nullptr;
        if (!confirmed)
            return;
        if (upgrading) {
            closeWhenStopped = true;
            session.stop = 1;
        } else {
            close();
        }
    });
    closeQuestion->open();
    return false;
}

void update_progress(int percent, void *context)
{
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
