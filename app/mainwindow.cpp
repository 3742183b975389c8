#include "mainwindow.h"

#include <QAction>
#include <QApplication>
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
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <vector>

#include "log.h"
#include "unit_list.h"

static const int PollPeriodMs = 300;
// Rows below the buttons: they take no room while hidden.
static const int SignatureRow = 4;
static const int ChooserRow = 5;
static const int HintRow = 6;
static const int ReasonRow = 7;
// The window opens at least this wide, and the reason line is this many
// average characters wide, so that it wraps into a few lines rather than
// a tall column.
static const int LeastWidth = 360;
static const int ReasonWidthChars = 56;
// Room the window manager takes beside a title: icon, buttons, margins.
static const int TitleChrome = 160;
// Room around the bar's text, so that it never wraps.
static const int BarTextMargin = 48;
static const char *const SettingsOrganisation = "vesk";
static const char *const SettingsApplication = "vesk-updater";
static const char *const LastFolderKey = "lastFolder";
// The texts of the device side's failure records are translated in their
// own context, shared with the catalogue.
static const char *const OutcomeContext = "upgrade";

// How the window fitted its texts, for a test that looks from outside:
// off unless QT_LOGGING_RULES="vesk.window.fit.debug=true".
Q_LOGGING_CATEGORY(fitLog, "vesk.window.fit", QtWarningMsg)

// Tells, at each paint of the reason line, whether all of it is shown.
class FitWatch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *label = static_cast<QLabel *>(watched);
        if (event->type() == QEvent::Paint) {
            QString line = QString("reason line: needs %1 px, has %2 px")
                               .arg(label->heightForWidth(label->width()))
                               .arg(label->height());
            if (line != last)
                qCDebug(fitLog).noquote() << line;
            last = line;
        }
        return false;
    }

private:
    QString last;
};

// What the reason line tells of.
enum ReasonKind { NoReason = 0, OpenReason, RefusalReason, UpgradeReason };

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

// What the controller says, drawn on the window.
class MainWindow::Listener final : public ControllerListener {
public:
    explicit Listener(MainWindow *window)
        : w(window)
    {
    }

    void unitsChanged() override
    {
        {
            // The combo follows the list as it changes: that is no choice.
            const QSignalBlocker quiet(w->unitChooser);
            w->unitList->reset();
        }
        // The status line names the unit while there are several to tell apart.
        if (w->controller->open() && w->statusLabel->text().startsWith(tr("Connected")))
            w->statusLabel->setText(w->connectedText());
        w->fillChooser();
    }
    void unitChanged(int row) override { w->unitList->rowChanged(row); }
    void connected() override
    {
        w->statusLabel->setText(w->connectedText());
        if (w->reasonKind == OpenReason)
            w->clearReason(OpenReason);
        w->showDeviceInfo();
        if (w->checkReady() >= 0)
            w->upgradeButton->setEnabled(true);
        w->updateHint();
    }
    void identified(int32_t mode, const char *version, int length) override
    {
        QString title;
        if (mode == MODE_BOOTLOADER) {
            title.append(tr("Bootloader"));
        } else {
            title.append(tr("Vesk One v"));
            title.append(QString::fromUtf8(version, length));
        }
        w->setWindowTitle(title);
        w->updateSignature();
        w->updateHint();
    }
    void disconnected(Disconnect why, const upgrade_outcome *reason) override
    {
        switch (why) {
        case Disconnect::Nothing:
        case Disconnect::CannotOpen:
            w->progressBar->setValue(0);
            w->statusLabel->setText(tr("Disconnected"));
            if (reason)
                w->showReason(*reason, OpenReason);
            else if (w->reasonKind == OpenReason)
                w->clearReason(OpenReason);
            break;
        case Disconnect::OtherProgram:
            w->statusLabel->setText(tr("Another program is using the Vesk"));
            w->showReason(*reason, OpenReason);
            break;
        case Disconnect::Silent:
            w->statusLabel->setText(tr("The Vesk does not answer"));
            break;
        case Disconnect::Refused:
            w->statusLabel->setText(tr("Disconnected"));
            break;
        case Disconnect::Dropped:
            // The next poll says what became of it.
            break;
        }
        w->updateSignature();
        w->updateHint();
    }
    void busy(bool upgrading) override
    {
        w->unitChooser->setEnabled(!upgrading);
        if (w->busNotifier)
            w->busNotifier->setEnabled(!upgrading);
        // The buttons keep their state while it runs; a press then is
        // answered on the hint line, and the close question still acts.
        if (upgrading) {
            w->clearReason(w->reasonKind);
            w->hintLabel->setVisible(false);
            w->progressBar->resetFormat();
            w->progressBar->setVisible(true);
            w->progressBar->setValue(0);
            w->timer->stop();
            w->setWindowTitle(tr("Upgrading"));
            w->statusLabel->setText(tr("Upgrading...Please Wait"));
            QCoreApplication::processEvents();
            return;
        }
        // After a failure "Upgrade" finishes the job; after a success it
        // waits for another file.
        w->upgradeButton->setEnabled(w->controller->lastOutcome().failed);
        w->busyPressed = false;
        w->timer->start();
        w->updateUpgradeTip();
        w->updateHint();
    }
    void phase(upgrade_phase phase) override
    {
        switch (phase) {
        case PHASE_BOOTLOADER:
            w->setPhaseText(tr("Rebooting into the bootloader..."));
            break;
        case PHASE_WRITE:
            w->setPhaseText(tr("Writing %p %"));
            break;
        case PHASE_VERIFY:
            w->setPhaseText(tr("Verifying..."));
            break;
        case PHASE_RESTART:
            w->setPhaseText(tr("Restarting..."));
            break;
        case PHASE_DONE:
            w->setPhaseText(tr("Done"));
            break;
        default:
            break;
        }
        // Shown before the step begins: a step may take seconds with no progress.
        QCoreApplication::processEvents();
    }
    void progress(int percent) override { update_progress(percent, w->progressBar); }
    void finished(int result, const upgrade_outcome &outcome) override
    {
        if (result < 0) {
            w->statusLabel->setText(tr("Upgrading...Failed"));
            // A full bar would look like a success.
            w->progressBar->setValue(0);
            w->progressBar->setFormat(tr("Failed"));
            w->showReason(outcome, UpgradeReason);
        } else {
            w->statusLabel->setText(tr("Upgrading...Success"));
            w->progressBar->resetFormat();
        }
        QCoreApplication::processEvents();
        qDebug() << w->fileName;
        // The question is moot once the upgrade is over.
        if (w->closeQuestion)
            w->closeQuestion->done(QMessageBox::Rejected);
    }
    void idle() override { QCoreApplication::processEvents(); }

private:
    static QString tr(const char *text) { return MainWindow::tr(text); }
    MainWindow *w;
};

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , fileName()
{
    listener.reset(new Listener(this));
    controller.reset(new WindowController(listener.get()));

    timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(timerTop()));
    timer->start(PollPeriodMs);
    if (controller->busDescriptor() >= 0) {
        busNotifier = new QSocketNotifier(controller->busDescriptor(), QSocketNotifier::Read, this);
        connect(busNotifier, &QSocketNotifier::activated, this, [this] { controller->busChanged(); });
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
    signatureLabel->setWordWrap(true);
    signatureLabel->setVisible(false);
    gridLayout->addWidget(signatureLabel, SignatureRow, 0, 1, 2);

    // Shown only while several Vesks are attached, or the chosen one is gone.
    unitList = new UnitList(controller.get(), this);
    unitChooser = new QComboBox(mainWidget);
    unitChooser->setModel(unitList);
    unitChooser->setAccessibleName(tr("Vesk to upgrade"));
    unitChooser->setPlaceholderText(tr("Choose a Vesk"));
    unitChooser->setVisible(false);
    gridLayout->addWidget(unitChooser, ChooserRow, 0, 1, 2);
    connect(unitChooser, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::chooserPicked);

    // What to do with a unit that waits in its bootloader; hidden otherwise.
    hintLabel = new QLabel(mainWidget);
    hintLabel->setWordWrap(true);
    hintLabel->setAccessibleName(tr("What to do"));
    hintLabel->setVisible(false);
    gridLayout->addWidget(hintLabel, HintRow, 0, 1, 2);

    // Why the last upgrade or open failed, and what to do; hidden until then.
    reasonLabel = new QLabel(mainWidget);
    reasonLabel->setWordWrap(true);
    reasonLabel->setMinimumWidth(reasonLabel->fontMetrics().averageCharWidth() * ReasonWidthChars);
    reasonLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    reasonLabel->setAccessibleName(tr("Why it failed"));
    reasonLabel->setVisible(false);
    gridLayout->addWidget(reasonLabel, ReasonRow, 0, 1, 2);
    if (fitLog().isDebugEnabled())
        reasonLabel->installEventFilter(new FitWatch(reasonLabel));

    // The bar's widest text fits on one line inside it.
    int barText = 0;
    for (const QString &text : { tr("Rebooting into the bootloader..."), tr("Writing %p %"), tr("Verifying..."),
                                 tr("Restarting..."), tr("Done"), tr("Failed") })
        barText = qMax(barText, progressBar->fontMetrics().horizontalAdvance(text));
    progressBar->setMinimumWidth(barText + BarTextMargin);

    auto *open = new QAction(tr("Load File"), this);
    open->setShortcut(QKeySequence::Open);
    connect(open, &QAction::triggered, this, [this] { on_click(); });
    addAction(open);
    auto *quit = new QAction(tr("Close"), this);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    addAction(quit);

    setTabOrder(loadButton, upgradeButton);
    setTabOrder(upgradeButton, unitChooser);
    setAcceptDrops(true);
    updateUpgradeTip();
    resize(qMax(LeastWidth, sizeHint().width()), sizeHint().height());
}

MainWindow::~MainWindow()
{
    qDebug() << "Window Exiting";
    // The notifier must not outlive the descriptor it watches.
    delete busNotifier;
    controller.reset();
}

int MainWindow::checkReady()
{
    if (fileName.isEmpty()) {
        qDebug() << "No file selected\n";
        return -1;
    }
    if (!controller->open())
        return -1;
    // An image the trusted keys turn down is never flashed.
    if (controller->fileRefused())
        return -1;
    return 0;
}

void MainWindow::on_click()
{
    if (controller->mayChooseFile() == Press::Busy) {
        showRefusal(Press::Busy);
        return;
    }
    fileName = QFileDialog::getOpenFileName(this, tr("Open File"), startFolder(), tr("Firmware (*.bin)"));
    if (fileName.isEmpty()) {
        controller->chooseFile(std::string());
        statusLabel->setText(tr("Error: No File Selected"));
        updateUpgradeTip();
        return;
    }
    takeFile(fileName);
}

void MainWindow::upgrade_click()
{
    Press press = controller->upgrade();
    if (press == Press::Done && controller->stopped()) {
        close();
        return;
    }
    if (press != Press::Done)
        showRefusal(press);
    updateUpgradeTip();
}

void MainWindow::showRefusal(Press press)
{
    switch (press) {
    case Press::NoFile:
        statusLabel->setText(tr("Error: No File"));
        qDebug() << "No file selected\n";
        break;
    case Press::NoDevice:
        statusLabel->setText(tr("Error: No Device"));
        break;
    case Press::CannotRead:
        statusLabel->setText(tr("Error: Cannot Read File"));
        break;
    case Press::Empty:
        statusLabel->setText(tr("Error: Empty File"));
        break;
    case Press::TooLarge:
        statusLabel->setText(tr("Error: File Too Large"));
        updateSignature();
        break;
    case Press::Refused:
        // Refused on the bytes read now: the file may have changed since it was chosen.
        updateSignature();
        break;
    case Press::Busy:
        busyPressed = true;
        updateHint();
        break;
    case Press::Done:
        break;
    }
}

void MainWindow::timerTop()
{
    controller->poll();
    updateUpgradeTip();
}

void MainWindow::showDeviceInfo()
{
    controller->identify();
}

QString MainWindow::goneText() const
{
    const vesk_unit &held = controller->held();
    QString location = UnitList::locationOf(held);
    return location.isEmpty() ? tr("%1, gone").arg(UnitList::nameOf(held))
                              : tr("%1 at %2, gone").arg(UnitList::nameOf(held), location);
}

QString MainWindow::connectedText() const
{
    const vesk_unit *open = controller->open();
    if (!open || controller->units().size() <= 1)
        return tr("Connected");
    QString location = UnitList::locationOf(*open);
    return location.isEmpty() ? tr("Connected: %1").arg(UnitList::nameOf(*open))
                              : tr("Connected: %1 at %2").arg(UnitList::nameOf(*open), location);
}

void MainWindow::fillChooser()
{
    int here = controller->heldRow();
    bool gone = controller->holds() && here < 0;
    const QSignalBlocker quiet(unitChooser);
    // With nothing chosen on the bus, the combo shows the unit it waits for.
    unitChooser->setPlaceholderText(gone ? goneText() : tr("Choose a Vesk"));
    unitChooser->setAccessibleDescription(gone ? goneText() : QString());
    unitChooser->setCurrentIndex(here);
    unitChooser->setVisible(controller->choiceShown());
}

void MainWindow::chooserPicked(int index)
{
    if (controller->choose(index) == Press::Busy)
        fillChooser();
    updateUpgradeTip();
}

void MainWindow::showReason(const upgrade_outcome &outcome, int kind)
{
    char text[OUTCOME_TEXT_MAX];
    std::vector<QByteArray> kept;
    kept.reserve(8);
    QByteArray again = tr("press Upgrade").toUtf8();
    upgrade_outcome_text(&outcome, again.constData(), translateOutcome, &kept, text, sizeof text);
    reasonLabel->setText(QString::fromUtf8(text));
    reasonLabel->setVisible(text[0] != '\0');
    reasonKind = text[0] ? kind : NoReason;
    fitContents();
}

void MainWindow::clearReason(int kind)
{
    if (reasonKind != kind)
        return;
    reasonLabel->clear();
    reasonLabel->setVisible(false);
    reasonKind = NoReason;
}

void MainWindow::fitContents()
{
    // A wrapped line needs more height than the window's minimum knows of,
    // and a long title more width than the controls.
    gridLayout->activate();
    QFont titleFont = font();
    titleFont.setBold(true);
    int wide = qMax(width(), QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + TitleChrome);
    int contentWidth = wide - (width() - mainWidget->width());
    int needed = gridLayout->hasHeightForWidth() ? gridLayout->totalHeightForWidth(contentWidth)
                                                 : gridLayout->totalSizeHint().height();
    int high = height() + qMax(0, needed - mainWidget->height());
    if (wide != width() || high != height())
        resize(wide, high);
}

void MainWindow::setPhaseText(const QString &text)
{
    progressBar->setFormat(text);
}

void MainWindow::updateHint()
{
    QString hint;
    if (controller->upgrading() && busyPressed)
        hint = tr("An upgrade is running: wait until it ends.");
    // A failed upgrade's reason says it already.
    else if (!controller->upgrading() && controller->openMode() == MODE_BOOTLOADER && reasonKind != UpgradeReason)
        hint = fileName.isEmpty() ? tr("The Vesk waits in its bootloader: load a firmware file and press Upgrade "
                                       "to finish.")
                                  : tr("The Vesk waits in its bootloader: press Upgrade to finish.");
    if (hint == hintLabel->text() && hint.isEmpty() == hintLabel->isHidden())
        return;
    hintLabel->setText(hint);
    hintLabel->setVisible(!hint.isEmpty());
    fitContents();
}

void MainWindow::updateUpgradeTip()
{
    QString tip;
    if (controller->fileRefused())
        tip = refusalText;
    else if (controller->upgrading())
        tip = tr("An upgrade is running");
    else if (upgradeButton->isEnabled())
        tip = tr("Flash the chosen file into the Vesk");
    else if (fileName.isEmpty())
        tip = tr("Choose a firmware file first");
    else if (controller->otherProgram())
        tip = tr("Another program is using the Vesk");
    else if (!controller->open())
        tip = tr("No Vesk is connected");
    else
        tip = tr("The Vesk runs this file now; choose a file to upgrade again");
    upgradeButton->setToolTip(tip);
    upgradeButton->setAccessibleDescription(tip);
}

void MainWindow::takeFile(const QString &path)
{
    if (controller->chooseFile(path.toStdString()) == Press::Busy) {
        showRefusal(Press::Busy);
        return;
    }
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
    updateSignature();
    if (checkReady() >= 0)
        upgradeButton->setEnabled(true);
    updateUpgradeTip();
    updateHint();
}

void MainWindow::updateSignature()
{
    preflight_plan plan = controller->plan();
    const sig_verdict &verdict = plan.verdict;
    QString line;
    // Nothing is said of a file that could not be read: it says so when
    // Upgrade is pressed.
    bool unread = fileName.isEmpty() || controller->fileLength() < 0;
    if (plan.refused && plan.outcome.cause == CAUSE_FILE_TOO_LARGE && !fileName.isEmpty()) {
        line = tr("larger than any Vesk image can be");
    } else if (unread) {
        line.clear();
    } else if (!plan.refused && controller->open()) {
        char text[PREFLIGHT_SENTENCE_MAX * 2];
        std::vector<QByteArray> kept;
        kept.reserve(8);
        preflight_sentence(&plan, translateOutcome, &kept, text, sizeof text);
        line = QString::fromUtf8(text);
    } else if (verdict.result == SIG_ACCEPTED) {
        line = tr("signed, version %1 (key %2)")
                   .arg(QString::fromUtf8(verdict.version), QString::fromUtf8(verdict.key_id));
    } else if (verdict.result == SIG_NO_KEYS || verdict.result == SIG_UNSIGNED) {
        line = tr("unsigned");
    } else {
        line = tr("signature refused");
    }
    signatureLabel->setText(line);
    signatureLabel->setVisible(!line.isEmpty());
    if (!fileName.isEmpty()) {
        QString path = QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath());
        loadButton->setToolTip(line.isEmpty() ? path : path + QLatin1Char('\n') + line);
    }
    if (plan.refused) {
        showReason(plan.outcome, RefusalReason);
        refusalText = reasonLabel->text();
        upgradeButton->setEnabled(false);
    } else {
        refusalText.clear();
        clearReason(RefusalReason);
    }
    fitContents();
}

QString MainWindow::startFolder() const
{
    QString last = QSettings(SettingsOrganisation, SettingsApplication).value(LastFolderKey).toString();
    if (!last.isEmpty() && QDir(last).exists())
        return last;
    return QDir::homePath() + QDir::separator() + tr("Desktop") + QDir::separator() + tr("orvel");
}

// Closing while an upgrade runs asks first.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (controller->upgrading()) {
        event->ignore();
        askToStop();
    }
}

// Only one firmware file at a time, and only when a file may be chosen.
static bool takesDrop(const QDropEvent *event, Press may)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    return urls.size() == 1 && isFirmwareFile(urls.front()) && may == Press::Done;
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    dragMoveEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (takesDrop(event, controller->mayChooseFile()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    if (!takesDrop(event, controller->mayChooseFile()))
        return;
    event->acceptProposedAction();
    takeFile(event->mimeData()->urls().front().toLocalFile());
}

void MainWindow::askToStop()
{
    if (controller->stopping() || closeQuestion)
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
        if (controller->upgrading())
            controller->stop();
        else
            close();
    });
    closeQuestion->open();
}

void update_progress(int percent, void *context)
{
    static_cast<QProgressBar *>(context)->setValue(percent);
    QCoreApplication::processEvents();
}
