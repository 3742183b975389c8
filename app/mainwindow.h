#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QString>

#include "bus_watch.h"
#include "preflight.h"
#include "signature.h"
#include "unit_list.h"
#include "upgrade.h"
#include "usb_dev.h"

QT_BEGIN_NAMESPACE
class QCloseEvent;
class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QGridLayout;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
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
    // How the last upgrade ended.
    const upgrade_outcome &lastOutcome() const { return session.outcome; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

private:
    // Takes the result of an exchange with `device`; on failure closes it
    // and sets it to null, and leaves a unit that did not answer alone for
    // a while.  Whether it answered.
    bool keepOrDrop(int result);
    // True while a unit that did not answer is left alone.
    bool leftAlone() const;
    // The one-program lock, held while `device` is open: false when another
    // program holds it.
    bool takeProgramLock();
    void releaseProgramLock();

    // The no-handle branch of the poll: opens the chosen unit, or says why not.
    void openHeld();
    // Asks one unit the window does not hold its version, briefly.
    void lookAtOthers();
    // Lists the units again when the bus may have changed (or `always`).
    void followBus(bool always);
    // The units on the bus now, and the chooser that shows them when there
    // are several, or the unit it holds to is gone.
    void refreshUnits();
    // From now on the window opens `unit` and no other.
    void hold(const vesk_unit &unit);
    bool isHeld(const vesk_unit &entry) const;
    void fillChooser();
    void chooserPicked(int index);
    // Opens the chosen unit (with one attached: the one there is).
    usb_dev *openChosen();
    // The chosen unit's row in the list, or -1 when it is not on the bus.
    int chosenIndex() const;
    const vesk_unit *chosenOnBus() const;
    QString goneText() const;
    QString connectedText() const;
    void explainOpenFailure(bool userLockBusy);

    // The reason line: why the last upgrade or open failed, or hidden.
    void showReason(const upgrade_outcome &outcome);
    void clearReason();
    // Why "Upgrade" is disabled, or what it does.
    void updateUpgradeTip();
    // A firmware file chosen by the dialog or dropped on the window.
    void takeFile(const QString &path);
    QString startFolder() const;
    // Checks who signed the chosen file and says so beside it.
    void showSignature();
    // The verdict on image[0..length), the chosen file's bytes, against the
    // trusted keys; a refusal disables Upgrade and says why.
    sig_verdict checkImage(const uint8_t *image, size_t length);
    // True, having said why, when the plan for the held unit refuses the
    // image: older than what it runs, or a version that cannot be compared.
    bool refuseDowngrade(const sig_verdict &verdict);
    // Says why the plan refuses the chosen file, and disables Upgrade.
    void refuseFile();
    static void onPhase(upgrade_phase phase, void *context);
    // Asks whether to stop the running upgrade and close, without blocking.
    void askToStop();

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
    // time at every request: it is left alone for a while.
    BackOff quiet;

    QLabel *fileSize = nullptr;
    QComboBox *unitChooser = nullptr;
    QLabel *reasonLabel = nullptr;
    QLabel *signatureLabel = nullptr;
    // The chosen file's verdict (SIG_NO_KEYS: none yet), and why it is refused.
    sig_verdict imageVerdict = { SIG_NO_KEYS, 0, {}, {}, {}, nullptr };
    // The plan for the chosen file before any unit is known (preflight.h).
    preflight_plan imagePlan = {};
    QString refusalText;
    bool reasonIsRefusal = false; // the reason line tells why the file is refused
    QMessageBox *closeQuestion = nullptr;
    // What the window's upgrades report to: phases, waits, their outcome.
    upgrade_session session = {};
    UnitList *unitList = nullptr;
    bus_watch *watch = nullptr;
    QSocketNotifier *busNotifier = nullptr;
    vesk_unit chosen = {};
    // The held unit as it was last seen in each personality (pid 0: not seen).
    vesk_unit heldAs[2] = {};
    bool haveChoice = false;
    bool fillingChooser = false;
    bool otherProgram = false; // the last poll found the user's lock taken
    bool reasonIsOpen = false; // the reason line tells of a failed open
    bool closeWhenStopped = false;
};

// Progress callback of the upgrade: `context` is the window's progress bar.
void update_progress(int percent, void *context);

#endif
