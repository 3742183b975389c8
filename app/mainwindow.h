#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QString>

#include <memory>

#include "upgrade.h"
#include "window_controller.h"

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

class UnitList;

// The window: a view over WindowController, which owns the unit, the
// locks and the rules.  Its slots forward presses and the poll; what the
// controller tells it comes back through a listener and is drawn here.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

    int checkReady();
    void showDeviceInfo();
    // How the last upgrade ended.
    const upgrade_outcome &lastOutcome() const { return controller->lastOutcome(); }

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
    class Listener;
    friend class Listener;

    // The status line while connected: names the unit when there are several.
    QString connectedText() const;
    QString goneText() const;
    void fillChooser();
    void chooserPicked(int index);
    // The reason line: why the last upgrade or open failed, or hidden.
    void showReason(const upgrade_outcome &outcome, int kind);
    void clearReason(int kind);
    // What to do with a unit that waits in its bootloader, or nothing.
    void updateHint();
    // Why "Upgrade" is disabled, or what it does.
    void updateUpgradeTip();
    // A firmware file chosen by the dialog or dropped on the window.
    void takeFile(const QString &path);
    QString startFolder() const;
    // Says what the chosen file would do to the unit held (the plan's
    // sentence), or who signed it, and why it is refused.
    void updateSignature();
    // Says why a press did not start the upgrade.
    void showRefusal(Press press);
    // Asks whether to stop the running upgrade and close, without blocking.
    void askToStop();
    // Grows the window to show every line of its texts whole.
    void fitContents();
    void setPhaseText(const QString &text);

    QWidget *mainWidget;
    QGridLayout *gridLayout;
    QLabel *statusLabel;
    QProgressBar *progressBar;
    QTimer *timer;
    QPushButton *loadButton;
    QPushButton *upgradeButton;
    QString fileName;
    // A press came while an upgrade ran: the hint line says to wait.
    bool busyPressed = false;

    QLabel *fileSize = nullptr;
    QComboBox *unitChooser = nullptr;
    QLabel *signatureLabel = nullptr;
    QLabel *hintLabel = nullptr;
    QLabel *reasonLabel = nullptr;
    // What the reason line tells of: nothing, a failed open, a refused file,
    // a failed upgrade.
    int reasonKind = 0;
    // Why the chosen file is refused, for the tooltip of "Upgrade".
    QString refusalText;
    QMessageBox *closeQuestion = nullptr;
    UnitList *unitList = nullptr;
    QSocketNotifier *busNotifier = nullptr;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<WindowController> controller;
};

// Progress callback of the upgrade: `context` is the window's progress bar.
void update_progress(int percent, void *context);

#endif
