#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QString>
#include <QVector>

#include <stdint.h>
#include <sys/time.h>

#include "upgrade.h"
#include "usb_dev.h"

QT_BEGIN_NAMESPACE
class QComboBox;
class QGridLayout;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
QT_END_NAMESPACE

class WindowEvents;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

    int checkReady();
    void showDeviceInfo();
    // How the last upgrade ended.
    const upgrade_outcome &lastOutcome() const { return session.outcome; }

private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

private:
    friend class WindowEvents;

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

    // The units on the bus now, and the chooser that shows them when there
    // are several.
    void refreshUnits();
    void fillChooser();
    void chooserPicked(int index);
    // Opens the chosen unit (with one attached: the one there is).
    usb_dev *openChosen();
    // The chosen unit's place in `units`, or -1 when it is not there.
    int chosenIndex() const;
    const vesk_unit *chosenOnBus() const;
    QString unitEntry(int i) const;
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
    static void onPhase(upgrade_phase phase, void *context);
    // Closing while an upgrade runs asks first; true when it may close now.
    bool mayClose();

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

    QLabel *fileSize = nullptr;
    QComboBox *unitChooser = nullptr;
    QLabel *reasonLabel = nullptr;
    WindowEvents *events = nullptr;
    QMessageBox *closeQuestion = nullptr;
    // What the window's upgrades report to: phases, waits, their outcome.
    upgrade_session session = {};
    QVector<vesk_unit> units;
    QVector<QString> versions; // of units[i], "" when not known
    vesk_unit chosen = {};
    bool haveChoice = false;
    bool fillingChooser = false;
    bool otherProgram = false; // the last poll found the user's lock taken
    bool reasonIsOpen = false; // the reason line tells of a failed open
    bool closeWhenStopped = false;
};

// Progress callback of the upgrade: `context` is the window's progress bar.
void update_progress(int percent, void *context);

#endif
