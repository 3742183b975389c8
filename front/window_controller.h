// The window's unit, without a toolkit: the open handle, the program lock,
// the back-off for a silent unit, the census of the bus, the unit held,
// the chosen file's verdict and the upgrade run.  A view (the Qt window
// now, a Win32 window later) forwards its presses and its poll here and
// draws what its listener is told; it holds no handle and no rule.
#ifndef VESK_WINDOW_CONTROLLER_H
#define VESK_WINDOW_CONTROLLER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "bus_watch.h"
#include "outcome.h"
#include "preflight.h"
#include "signature.h"
#include "unit.h"
#include "upgrade.h"
#include "usb_dev.h"

// A unit that let a request time out costs the whole receive time at the
// next one: it is left alone for a while, the first time, then twice as
// long at each further time-out, up to the last.
class BackOff {
public:
    // One more time-out.
    void silent();
    // It answered (or it is another unit now): asked at every turn again.
    void reset() { us = 0; }
    // True while it is left alone.
    bool waiting() const;
    // True after a time-out, until it answers.
    bool silentLately() const { return us != 0; }

private:
    struct timeval since = {};
    uint64_t us = 0;
};

// Why the window holds no open unit after a poll or a question.
enum class Disconnect {
    Nothing,      // no unit to open: none attached, or the one held is gone
    CannotOpen,   // the unit is there and could not be opened: the reason says why
    OtherProgram, // another program holds the user's lock: the reason says so
    Silent,       // the held unit stopped answering; it is left alone for a while
    Refused,      // the version was refused, or the link broke, while asking it
    Dropped,      // the keep-alive failed without costing time: nothing to say yet
};

// What became of a press.
enum class Press {
    Done,
    Busy,       // an upgrade runs: nothing else may start now
    NoFile,     // no file is chosen
    NoDevice,   // no unit is open
    CannotRead, // the file could not be read
    Empty,      // the file holds no bytes
    TooLarge,   // larger than any Vesk's flash: refused without reading it
    Refused,    // the image is refused (refusal() says why)
};

// One Vesk on the bus, as the chooser lists it.
struct UnitRow {
    enum class Version { Unasked, Known, Unreadable };
    vesk_unit unit = {};
    Version state = Version::Unasked;
    std::string version; // UTF-8, cleaned; "" when not known
    BackOff quiet;
};

// What the controller tells its view.  Every call comes on the thread
// that calls the controller.
class ControllerListener {
public:
    // The units on the bus changed (rows added, gone or reordered).
    virtual void unitsChanged() = 0;
    // What is known of units[row] changed (its version).
    virtual void unitChanged(int row) = 0;
    // The poll opened the held unit; the view says so and asks who it is.
    virtual void connected() = 0;
    // The open unit runs its bootloader (version null) or the application
    // with version[0..length).
    virtual void identified(int32_t mode, const char *version, int length) = 0;
    // No unit is open after this; `reason` (null: none) says why at length.
    virtual void disconnected(Disconnect why, const upgrade_outcome *reason) = 0;
    // An upgrade starts (true) or is over and the poll may go on (false).
    virtual void busy(bool upgrading) = 0;
    virtual void phase(upgrade_phase phase) = 0;
    virtual void progress(int percent) = 0;
    // The upgrade ended: `result` < 0 failed, `outcome` says how.
    virtual void finished(int result, const upgrade_outcome &outcome) = 0;
    // Called during the seconds a reboot or a file read takes, so that the
    // view keeps painting and answering.
    virtual void idle() = 0;

protected:
    ~ControllerListener() = default;
};

class WindowController {
public:
    // The window's own questions wait this long for each report of an
    // answer, so that a silent unit never stalls the window for long; the
    // upgrade keeps its own bounds.
    static const int32_t OwnRecvMs = 500;
    // A look at a unit not held waits this long for each report.
    static const int32_t LookRecvMs = 300;

    explicit WindowController(ControllerListener *listener);
    ~WindowController();
    WindowController(const WindowController &) = delete;
    WindowController &operator=(const WindowController &) = delete;

    // One poll: follows the bus, keeps the open unit alive or opens the
    // held one (unless it is left alone), and asks one other its version.
    void poll();
    // The bus watch's descriptor, to be told when to call busChanged(); -1: none.
    int busDescriptor() const;
    // The bus watch heard something: lists the units again if they changed.
    void busChanged();
    // Asks the open unit who it is, for the title.
    void identify();

    // The user chose units()[row].  Busy during an upgrade.
    Press choose(int row);
    // Whether a file may be chosen now (Busy during an upgrade).
    Press mayChooseFile() const;
    // The user chose the file at the UTF-8 `path` ("" : none); reads it,
    // bounded, and checks its signature.  Busy during an upgrade.
    Press chooseFile(const std::string &path);
    // Runs the upgrade of the open unit with the chosen file, to its end.
    Press upgrade();
    // Asks the running upgrade to stop at its next request, and to leave
    // the Vesk alone afterwards.
    void stop();

    bool upgrading() const { return running; }
    // True once an upgrade was stopped by stop(): the view closes.
    bool stopped() const { return stopAsked && !running; }
    // True once stop() was asked, until the next upgrade.
    bool stopping() const { return stopAsked; }
    // The open unit, or null.
    const vesk_unit *open() const { return device ? &device->unit : nullptr; }
    int32_t openMode() const { return device ? device->mode : -1; }
    // True when the last open found the user's lock taken.
    bool otherProgram() const { return lockBusy; }
    // True while the open unit, or the held one, was last seen silent.
    bool silentLately() const { return quiet.silentLately(); }

    const std::vector<UnitRow> &units() const { return rows; }
    // The row of the unit held, or -1 when it is not on the bus (or none is held).
    int heldRow() const;
    // True once a unit was chosen or upgraded; held() is that unit.
    bool holds() const { return haveChoice; }
    const vesk_unit &held() const { return chosen; }
    // True when the chooser should show: several units, or the held one gone.
    bool choiceShown() const;

    // The chosen file: its length (-1: unread), and the verdict on it.
    const std::string &file() const { return path; }
    int64_t fileLength() const { return length; }
    const sig_verdict &verdict() const { return imagePlan.verdict; }
    // The plan for the chosen file and the open unit, as it stands now:
    // what will be flashed over what, or why nothing may be.  Not refused
    // while no file was read.
    preflight_plan plan() const;
    // True when the chosen file may not be flashed to the open unit.
    bool fileRefused() const { return plan().refused != 0; }
    // Why the last file or upgrade was refused (chooseFile or upgrade said
    // Refused or TooLarge).
    const upgrade_outcome &refusal() const { return why; }
    // How the last upgrade ended.
    const upgrade_outcome &lastOutcome() const { return session.outcome; }

private:
    void followBus(bool always);
    void census();
    void openHeld();
    usb_dev *openChosen();
    void lookAtOthers();
    bool askOneVersion();
    void setVersion(int row, const std::string &version);
    // Takes the result of an exchange with `device`; on failure closes it
    // and leaves a silent unit alone for a while.  Whether it answered.
    bool keepOrDrop(int result, Disconnect otherwise);
    void drop();
    bool takeProgramLock();
    void releaseProgramLock();
    // From now on the window opens `unit` and no other; `same` when it is
    // known to be the unit held already, in another personality maybe.
    void hold(const vesk_unit &unit, bool same);
    bool isHeld(int row) const;
    int readFile(std::vector<uint8_t> *bytes, uint64_t *size);
    int readAndPlan(std::vector<uint8_t> *bytes);
    // The plan for bytes, the chosen file's, without a unit, into *out.  0 or -1.
    int checkImage(const std::vector<uint8_t> &bytes, preflight_plan *out) const;
    preflight_unit unitNow() const;
    void runUpgrade(std::vector<uint8_t> &image, const preflight_plan &now);
    void recordHistory(const std::vector<uint8_t> &image, const preflight_plan &now, const preflight_unit &before,
                       int result) const;

    static void onPhase(upgrade_phase phase, void *context);
    static void onProgress(int32_t percent, void *context);
    static int onWait(void *context);

    ControllerListener *listener;
    usb_dev *device = nullptr;
    // The lock's descriptor, LOCK_NO_PLACE while open unguarded, or NoLock.
    static const int NoLock = -100;
    int programLock = NoLock;
    bool lockBusy = false;
    BackOff quiet;
    bus_watch *watch = nullptr;
    std::vector<UnitRow> rows;
    std::vector<vesk_unit> bus; // rows' units, as unit.h takes them
    bool haveChoice = false;
    vesk_unit chosen = {};
    vesk_pin pin = {};
    // The held unit was on the bus at the last census: when it leaves, what
    // arrives at its port alone is counted, as across a reboot.
    bool heldPresent = false;

    std::string path;
    int64_t length = -1;
    // The plan of the chosen file alone; `planned` once the file was read.
    preflight_plan imagePlan = {};
    bool planned = false;
    upgrade_outcome why = {};
    upgrade_session session = {};
    bool running = false;
    bool stopAsked = false;
};

#endif
