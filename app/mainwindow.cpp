#include "mainwindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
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
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <stdlib.h>
#include <wchar.h>

#include <memory>

#include <vector>

#include "bus_watch.h"
#include "discovery.h"
#include "log.h"
#include "port.h"
#include "program_lock.h"
#include "safe_text.h"
#include "signature.h"
#include "trust.h"
#include "unit.h"
#include "unit_list.h"
#include "upgrade.h"

static const int PollPeriodMs = 300;
// How long a look at a unit the window does not hold waits for each report
// of its answer: one such look at most per poll.
static const int32_t LookBoundMs = 300;
// Rows below the buttons: they take no room while hidden.
static const int SignatureRow = 4;
static const int ChooserRow = 5;
static const int ReasonRow = 6;
// The reason line is this many average characters wide, so that it wraps
// into a few lines rather than a tall column.
static const int ReasonWidthChars = 56;
static const char *const SettingsOrganisation = "vesk";
static const char *const SettingsApplication = "vesk-updater";
static const char *const LastFolderKey = "lastFolder";
// The texts of the device side's failure records are translated in their
// own context, shared with the catalogue.
static const char *const OutcomeContext = "upgrade";
// Until a file is checked, nothing is said of it, and nothing refused.
static const sig_verdict NoVerdict = { SIG_NO_KEYS, 0, {}, {}, {}, nullptr };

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

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , device(nullptr)
    , fileName()
{
    timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(timerTop()));
    timer->start(PollPeriodMs);
    // The bus is listed again only when it may have changed: heard at once
    // where the system tells of plug events, else looked at every poll.
    watch = bus_watch_open();
    if (watch && bus_watch_fd(watch) >= 0) {
        busNotifier = new QSocketNotifier(bus_watch_fd(watch), QSocketNotifier::Read, this);
        connect(busNotifier, &QSocketNotifier::activated, this, [this] {
            if (!upgrading)
                followBus(false);
        });
    }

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

    // Who signed the chosen file; hidden until a file is chosen.
    signatureLabel = new QLabel(mainWidget);
    signatureLabel->setAccessibleName(tr("Signature"));
    signatureLabel->setVisible(false);
    gridLayout->addWidget(signatureLabel, SignatureRow, 0, 1, 2);

    // Shown only while several Vesks are attached, or the chosen one is gone.
    unitList = new UnitList(this);
    unitChooser = new QComboBox(mainWidget);
    unitChooser->setModel(unitList);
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
    // The notifier must not outlive the descriptor it watches.
    delete busNotifier;
    bus_watch_close(watch);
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
    // An image the trusted keys, or the plan for it, turn down is never flashed.
    if (imageVerdict.result < 0 || imagePlan.refused)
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
    // Checked on the very bytes to be flashed, before anything is sent.
    sig_verdict verdict = checkImage(image, (size_t)length);
    if (verdict.result < 0 || imagePlan.refused || refuseDowngrade(verdict)) {
        free(image);
        return;
    }
    // A signed image must come back as the version it names.
    QByteArray confirm(imagePlan.confirm_version);
    session.confirm_version = confirm.isEmpty() ? nullptr : confirm.constData();
    upgrading = true;
    // The unit upgraded stays the window's, whatever else comes meanwhile.
    hold(device->unit);
    clearReason();
    unitChooser->setEnabled(false);
    // The reboots are heard, and listed once it is over.
    if (busNotifier)
        busNotifier->setEnabled(false);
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
    session.confirm_version = nullptr;
    // Where the upgrade last found its unit, after its reboots.
    if (session.held.pid)
        hold(session.held);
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
    followBus(true);
    if (busNotifier)
        busNotifier->setEnabled(true);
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
    followBus(false);
    if (device)
        keepOrDrop(unit_ping(device));
    else if (!leftAlone())
        openHeld();
    lookAtOthers();
    updateUpgradeTip();
}

void MainWindow::openHeld()
{
    // Opening drains the device's input: with another program talking to
    // it, that alone would steal its answers.
    otherProgram = !takeProgramLock();
    if (otherProgram) {
        statusLabel->setText(tr("Another program is using the Vesk"));
        explainOpenFailure(true);
        return;
    }
    device = openChosen();
    if (!device) {
        releaseProgramLock();
        progressBar->setValue(0);
        statusLabel->setText(tr("Disconnected"));
        explainOpenFailure(false);
        return;
    }
    statusLabel->setText(connectedText());
    if (reasonIsOpen)
        clearReason();
    showDeviceInfo();
    if (checkReady() >= 0)
        upgradeButton->setEnabled(true);
}

// The chooser names each unit's version: one short look per poll at most,
// and only while the window may talk to the Vesks at all.
void MainWindow::lookAtOthers()
{
    if (upgrading || unitChooser->isHidden() || !takeProgramLock())
        return;
    unitList->askOneVersion(device, LookBoundMs);
    if (!device)
        releaseProgramLock();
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
        if (!quiet.silentLately())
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
    int row = unitList->find(device->unit);
    if (row >= 0)
        unitList->setVersion(row, QString::fromUtf8(version, n));
}

bool MainWindow::keepOrDrop(int result)
{
    if (result >= 0) {
        quiet.reset();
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
        quiet.reset();
        return false;
    }
    // Every further request would freeze the window for the whole receive
    // time again: ask it less and less often while it stays silent.
    quiet.silent();
    statusLabel->setText(tr("The Vesk does not answer"));
    return false;
}

bool MainWindow::leftAlone() const
{
    return quiet.waiting();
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

// With one unit attached the window takes the one there is, as it always
// did, and with several the one it holds or the first.  From then on the
// unit chosen, or the one last upgraded, is the only one it opens, until
// the user chooses another: a unit plugged in meanwhile is never taken.
void MainWindow::followBus(bool always)
{
    // Asked every time: it takes the events waiting.
    bool changed = !watch || bus_watch_changed(watch);
    if (changed || always)
        refreshUnits();
}

void MainWindow::refreshUnits()
{
    bool wasSeveral = unitList->size() > 1;
    // The combo follows the list as it changes: that is no choice.
    fillingChooser = true;
    unitList->census();
    fillingChooser = false;
    if (unitList->size() > 1 && !haveChoice)
        hold(device ? device->unit : unitList->unit(0));
    // The status line names the unit while there are several to tell apart.
    if (device && wasSeveral != (unitList->size() > 1) && statusLabel->text().startsWith(tr("Connected")))
        statusLabel->setText(connectedText());
    fillChooser();
}

static int personalityOf(const vesk_unit &unit)
{
    return unit.pid == VESK_PID_BOOTLOADER ? 1 : 0;
}

void MainWindow::hold(const vesk_unit &unit)
{
    // Another unit: what was seen of the last one no longer counts.
    if (!haveChoice || !isHeld(unit))
        heldAs[0] = heldAs[1] = vesk_unit();
    chosen = unit;
    haveChoice = true;
    heldAs[personalityOf(unit)] = unit;
}

// Its port, or its serial, says where the held unit is; a serial it was
// seen to report in that personality tells another board put into its port.
bool MainWindow::isHeld(const vesk_unit &entry) const
{
    if (unit_compare(&chosen, &entry) != UNIT_SAME)
        return false;
    const vesk_unit &seen = heldAs[personalityOf(entry)];
    return !(seen.pid && seen.serial[0] && entry.serial[0] && wcscmp(seen.serial, entry.serial) != 0);
}

void MainWindow::fillChooser()
{
    int here = chosenIndex();
    bool gone = haveChoice && here < 0;
    fillingChooser = true;
    // With nothing chosen on the bus, the combo shows the unit it waits for.
    unitChooser->setPlaceholderText(gone ? goneText() : tr("Choose a Vesk"));
    unitChooser->setAccessibleDescription(gone ? goneText() : QString());
    unitChooser->setCurrentIndex(here);
    unitChooser->setVisible(unitList->size() > 1 || gone);
    fillingChooser = false;
}

void MainWindow::chooserPicked(int index)
{
    if (fillingChooser || index < 0 || index >= unitList->size())
        return;
    if (upgrading) {
        fillChooser();
        return;
    }
    hold(unitList->unit(index));
    if (device && unit_compare(&device->unit, &chosen) != UNIT_SAME) {
        device->close(device);
        device = nullptr;
        releaseProgramLock();
        quiet.reset();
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
        hold(dev->unit);
    return dev;
}

int MainWindow::chosenIndex() const
{
    for (int i = 0; haveChoice && i < unitList->size(); i++)
        if (isHeld(unitList->unit(i)))
            return i;
    return -1;
}

const vesk_unit *MainWindow::chosenOnBus() const
{
    int i = chosenIndex();
    return i < 0 ? nullptr : &unitList->unit(i);
}

QString MainWindow::goneText() const
{
    QString location = UnitList::locationOf(chosen);
    return location.isEmpty() ? tr("%1, gone").arg(UnitList::nameOf(chosen))
                              : tr("%1 at %2, gone").arg(UnitList::nameOf(chosen), location);
}

QString MainWindow::connectedText() const
{
    if (!device || unitList->size() <= 1)
        return tr("Connected");
    QString location = UnitList::locationOf(device->unit);
    return location.isEmpty() ? tr("Connected: %1").arg(UnitList::nameOf(device->unit))
                              : tr("Connected: %1 at %2").arg(UnitList::nameOf(device->unit), location);
}

void MainWindow::explainOpenFailure(bool userLockBusy)
{
    upgrade_outcome why;
    const vesk_unit *unit = haveChoice ? chosenOnBus() : (unitList->size() == 1 ? &unitList->unit(0) : nullptr);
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
    reasonIsRefusal = false;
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
    reasonIsRefusal = false;
}

void MainWindow::updateUpgradeTip()
{
    QString tip;
    if (imageVerdict.result < 0)
        tip = refusalText;
    else if (upgradeButton->isEnabled())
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
    fileSize->setText(QLocale().formattedDataSize(info.size()));
    // The name is centred and the size sits at the right: room for the size
    // on both sides keeps them apart.
    int sizeRoom = fileSize->sizeHint().width() + loadButton->layout()->contentsMargins().right();
    loadButton->setMinimumWidth(loadButton->fontMetrics().horizontalAdvance(loadButton->text()) + 2 * sizeRoom +
                                loadButton->fontMetrics().averageCharWidth() * 2);
    loadButton->setAccessibleDescription(
        tr("%1, %2").arg(QDir::toNativeSeparators(info.absoluteFilePath()), fileSize->text()));
    QSettings(SettingsOrganisation, SettingsApplication).setValue(LastFolderKey, info.absolutePath());
    showSignature();
    if (checkReady() >= 0)
        upgradeButton->setEnabled(true);
    updateUpgradeTip();
}

sig_verdict MainWindow::checkImage(const uint8_t *image, size_t length)
{
    // The keys are gathered afresh at each look: one installed meanwhile counts.
    auto trust = std::make_unique<trust_set>();
    trust_init(trust.get());
    trust_load_system(trust.get(), nullptr);
    trust_load_user(trust.get());
    for (uint32_t i = 0; i < trust->note_count; i++)
        qDebug() << "key ignored:" << trust->notes[i].path << trust_note_text(trust->notes[i].why);
    const preflight_options strict = {};
    preflight_check(trust.get(), image, length, fileName.toUtf8().constData(), nullptr, &strict, &imagePlan);
    imageVerdict = imagePlan.verdict;
    if (imagePlan.refused)
        refuseFile();
    return imageVerdict;
}

// The plan completed with the held unit, as vesk-flash completes it: a
// signed image over an application whose version the list does not know,
// or cannot compare, is refused like an older one.
bool MainWindow::refuseDowngrade(const sig_verdict &)
{
    int row = device->mode == MODE_APP ? unitList->find(device->unit) : -1;
    QByteArray running = row >= 0 ? unitList->version(row).toUtf8() : QByteArray();
    preflight_unit unit = {};
    unit.known = 1;
    unit.mode = device->mode;
    unit.version_known = running.isEmpty() ? 0 : 1;
    snprintf(unit.running_version, sizeof unit.running_version, "%s", running.constData());
    const preflight_options strict = {};
    auto plan = std::make_unique<preflight_plan>();
    if (preflight_check_unit(&imagePlan, nullptr, 0, &unit, &strict, plan.get()) == 0)
        return false;
    showReason(plan->outcome);
    return true;
}

void MainWindow::refuseFile()
{
    showReason(imagePlan.outcome);
    reasonIsRefusal = true;
    refusalText = reasonLabel->text();
    upgradeButton->setEnabled(false);
    updateUpgradeTip();
}

void MainWindow::showSignature()
{
    imageVerdict = NoVerdict;
    imagePlan = preflight_plan {};
    refusalText.clear();
    if (reasonIsRefusal)
        clearReason();
    uint8_t *image = nullptr;
    uint64_t size = 0;
    int read = preflight_read_file(fileName.toUtf8().constData(), &image, &size);
    long length = read == PREFLIGHT_READ_OK ? (long)size : -1;
    // One too large is refused by its size, unread; one that cannot be read
    // says so when Upgrade is pressed.
    if (read == PREFLIGHT_READ_TOO_LARGE) {
        preflight_refuse_size(size, &imagePlan);
        refuseFile();
    } else if (length > 0) {
        checkImage(image, (size_t)length);
    }
    free(image);
    QString line;
    if (length <= 0)
        line.clear();
    else if (imageVerdict.result == SIG_ACCEPTED)
        line = tr("signed, version %1 (key %2)")
                   .arg(QString::fromUtf8(imageVerdict.version), QString::fromUtf8(imageVerdict.key_id));
    else if (imageVerdict.result == SIG_NO_KEYS || imageVerdict.result == SIG_UNSIGNED)
        line = tr("unsigned");
    else
        line = tr("signature refused");
    signatureLabel->setText(line);
    signatureLabel->setVisible(!line.isEmpty());
    QString path = QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath());
    loadButton->setToolTip(line.isEmpty() ? path : path + QLatin1Char('\n') + line);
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

// Closing while an upgrade runs asks first.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (upgrading) {
        event->ignore();
        askToStop();
    }
}

// Only one firmware file at a time, and none while an upgrade runs.
static bool takesDrop(const QDropEvent *event, bool upgrading)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    return urls.size() == 1 && isFirmwareFile(urls.front()) && !upgrading;
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    dragMoveEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (takesDrop(event, upgrading))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    if (!takesDrop(event, upgrading))
        return;
    event->acceptProposedAction();
    takeFile(event->mimeData()->urls().front().toLocalFile());
}

void MainWindow::askToStop()
{
    if (closeWhenStopped || closeQuestion)
        return;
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
}

void update_progress(int percent, void *context)
{
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
