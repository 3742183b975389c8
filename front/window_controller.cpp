#include "window_controller.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <memory>

#include <sodium.h>

#include "discovery.h"
#include "history.h"
#include "log.h"
#include "port.h"
#include "program_lock.h"
#include "safe_text.h"
#include "trust.h"

namespace {

const uint64_t QuietFirstUs = 2000000;
const uint64_t QuietMaxUs = 60000000;
// Room for the units of a usual desk; a crowded bus is listed again in full.
const int UnitsAtFirst = 16;
// A file is read in pieces, the view painting between them.
const size_t ReadPiece = 1u << 20;

int32_t modeOf(const vesk_unit &unit)
{
    return unit.pid == VESK_PID_BOOTLOADER ? MODE_BOOTLOADER : MODE_APP;
}

bool sameEntry(const vesk_unit &a, const vesk_unit &b)
{
    return a.pid == b.pid && strcmp(a.path, b.path) == 0 && strcmp(a.location, b.location) == 0 &&
        wcscmp(a.serial, b.serial) == 0;
}

} // namespace

void BackOff::silent()
{
    us = us ? (us >= QuietMaxUs / 2 ? QuietMaxUs : us * 2) : QuietFirstUs;
    port_clock(&since);
}

bool BackOff::waiting() const
{
    return us && !time_elapsed(&since, us);
}

WindowController::WindowController(ControllerListener *l)
    : listener(l)
{
    // The bus is listed again only when it may have changed: heard at once
    // where the system tells of plug events, else looked at every poll.
    watch = bus_watch_open();
    session.phase = onPhase;
    session.phase_context = this;
    session.wait = onWait;
    session.wait_context = this;
    session.progress = onProgress;
    session.progress_context = this;
}

WindowController::~WindowController()
{
    bus_watch_close(watch);
    // The handle would otherwise stay open until the process ends.
    if (device)
        device->close(device);
    releaseProgramLock();
}

int WindowController::busDescriptor() const
{
    return watch ? bus_watch_fd(watch) : -1;
}

void WindowController::busChanged()
{
    // The upgrade's reboots are heard, and listed once it is over.
    if (!running)
        followBus(false);
}

void WindowController::poll()
{
    if (running)
        return;
    followBus(false);
    if (device)
        keepOrDrop(unit_ping(device), Disconnect::Dropped);
    else if (!quiet.waiting())
        openHeld();
    lookAtOthers();
}

void WindowController::openHeld()
{
    // Opening drains the device's input: with another program talking to
    // it, that alone would steal its answers.
    lockBusy = !takeProgramLock();
    upgrade_outcome reason;
    if (lockBusy) {
        upgrade_open_outcome(nullptr, 1, &reason);
        listener->disconnected(Disconnect::OtherProgram, &reason);
        return;
    }
    device = openChosen();
    if (!device) {
        releaseProgramLock();
        int row = haveChoice ? heldRow() : (rows.size() == 1 ? 0 : -1);
        if (row < 0) {
            listener->disconnected(Disconnect::Nothing, nullptr);
            return;
        }
        upgrade_open_outcome(&rows[(size_t)row].unit, 0, &reason);
        listener->disconnected(Disconnect::CannotOpen, &reason);
        return;
    }
    device->recv_ms = OwnRecvMs;
    listener->connected();
}

void WindowController::identify()
{
    if (!device)
        return;
    if (device->mode == MODE_BOOTLOADER) {
        listener->identified(MODE_BOOTLOADER, nullptr, 0);
        return;
    }
    char version[VERSION_MAX];
    int n = unit_version(device, version, sizeof version);
    if (!keepOrDrop(n == VERSION_FAILED ? -1 : 0, Disconnect::Refused))
        return;
    if (n < 0) {
        con_printf("device data does not have version string\n");
        return;
    }
    int row = -1;
    for (size_t i = 0; i < rows.size() && row < 0; i++)
        if (unit_compare(&rows[i].unit, &device->unit) == UNIT_SAME)
            row = (int)i;
    if (row >= 0)
        setVersion(row, std::string(version, (size_t)n));
    listener->identified(MODE_APP, version, n);
}

bool WindowController::keepOrDrop(int result, Disconnect otherwise)
{
    if (result >= 0) {
        quiet.reset();
        return true;
    }
    bool silent = device->fault == EXCHANGE_SILENT;
    // A device that fails an exchange is gone for this window; the next poll
    // opens it afresh if it is still there.
    drop();
    if (!silent) {
        // It answered, if only with a refusal, or it left: no time was lost.
        quiet.reset();
        listener->disconnected(otherwise, nullptr);
        return false;
    }
    // Every further request would stall the window again: ask it less and
    // less often while it stays silent.
    quiet.silent();
    listener->disconnected(Disconnect::Silent, nullptr);
    return false;
}

void WindowController::drop()
{
    device->close(device);
    device = nullptr;
    releaseProgramLock();
}

bool WindowController::takeProgramLock()
{
    if (programLock != NoLock)
        return true;
    int fd = program_lock_take();
    if (fd == LOCK_BUSY)
        return false;
    // With nowhere to keep a lock file the window still works, unguarded.
    if (fd == LOCK_NO_PLACE)
        dbg_print(LOG_INFO, "[I] no lock file could be made; other programs are not kept off the Vesk\n");
    programLock = fd;
    return true;
}

void WindowController::releaseProgramLock()
{
    if (programLock != NoLock)
        program_lock_release(programLock);
    programLock = NoLock;
}

// With one unit attached the window takes the one there is, and with
// several the one it holds or the first.  From then on the unit chosen, or
// the one last upgraded, is the only one it opens, until the user chooses
// another: a unit plugged in meanwhile is never taken.
void WindowController::followBus(bool always)
{
    // Asked every time: it takes the events waiting.
    bool changed = !watch || bus_watch_changed(watch);
    if (changed || always)
        census();
}

void WindowController::census()
{
    std::vector<vesk_unit> now(UnitsAtFirst);
    int n = bus_units(now.data(), (int)now.size());
    if (n > (int)now.size()) {
        now.resize((size_t)n);
        n = bus_units(now.data(), (int)now.size());
    }
    n = n < 0 ? 0 : (n > (int)now.size() ? (int)now.size() : n);
    now.resize((size_t)n);
    bool same = now.size() == rows.size();
    for (size_t i = 0; same && i < now.size(); i++)
        same = sameEntry(rows[i].unit, now[i]);
    if (same)
        return;
    std::vector<UnitRow> fresh((size_t)n);
    for (size_t i = 0; i < fresh.size(); i++) {
        fresh[i].unit = now[i];
        // What was learnt stays with a unit while it stays in one personality.
        for (const UnitRow &was : rows)
            if (was.unit.pid == now[i].pid && unit_compare(&was.unit, &now[i]) == UNIT_SAME) {
                fresh[i].state = was.state;
                fresh[i].version = was.version;
                fresh[i].quiet = was.quiet;
            }
    }
    rows.swap(fresh);
    bus.swap(now);
    if (haveChoice) {
        // The held unit left: what comes back at its port, alone, is
        // counted as it is across a reboot.
        unit_pin_look(&pin, bus.data(), (int)bus.size());
        bool present = heldRow() >= 0;
        if (heldPresent && !present) {
            unit_pin_reboot(&pin, modeOf(chosen));
            unit_pin_look(&pin, bus.data(), (int)bus.size());
        }
        heldPresent = present;
    }
    if (rows.size() > 1 && !haveChoice)
        hold(device ? device->unit : rows[0].unit, false);
    listener->unitsChanged();
}

void WindowController::hold(const vesk_unit &unit, bool same)
{
    int32_t mode = modeOf(unit);
    if (same && haveChoice) {
        unit_pin_learn(&pin, &unit, mode);
    } else {
        // Another unit: what was seen of the last one no longer counts.
        unit_pin(&pin, &unit, mode, bus.data(), (int)bus.size());
    }
    chosen = unit;
    haveChoice = true;
    heldPresent = heldRow() >= 0;
}

// The entry the window chose or opened, or one the pin vouches for: the
// serial seen in that personality at the held unit's port, a pairing seen
// in this run, or the one unit that came back there after it left.
bool WindowController::isHeld(int row) const
{
    const vesk_unit &entry = rows[(size_t)row].unit;
    if (sameEntry(entry, chosen))
        return true;
    return unit_pin_accepts(&pin, bus.data(), (int)bus.size(), row, modeOf(entry)) == PIN_YES;
}

int WindowController::heldRow() const
{
    for (size_t i = 0; haveChoice && i < rows.size(); i++)
        if (isHeld((int)i))
            return (int)i;
    return -1;
}

bool WindowController::choiceShown() const
{
    return rows.size() > 1 || (haveChoice && heldRow() < 0);
}

usb_dev *WindowController::openChosen()
{
    if (!haveChoice)
        return usb_init();
    int row = heldRow();
    if (row < 0)
        return nullptr;
    usb_dev *dev = open_unit(&rows[(size_t)row].unit);
    if (dev)
        hold(dev->unit, true);
    return dev;
}

Press WindowController::choose(int row)
{
    if (running)
        return Press::Busy;
    if (row < 0 || row >= (int)rows.size())
        return Press::Done;
    hold(rows[(size_t)row].unit, heldRow() == row);
    if (device && unit_compare(&device->unit, &chosen) != UNIT_SAME) {
        drop();
        quiet.reset();
    }
    if (!device)
        poll();
    return Press::Done;
}

// The chooser names each unit's version: one short look per poll at most,
// and only while the window may talk to the Vesks at all.
void WindowController::lookAtOthers()
{
    if (running || !choiceShown() || !takeProgramLock())
        return;
    askOneVersion();
    if (!device)
        releaseProgramLock();
}

// A unit the window does not hold is asked with a short bound: a silent one
// would otherwise stall the window for the whole receive time.
bool WindowController::askOneVersion()
{
    for (size_t i = 0; i < rows.size(); i++) {
        UnitRow &row = rows[i];
        if (row.unit.pid != VESK_PID_APP || row.state != UnitRow::Version::Unasked || row.quiet.waiting())
            continue;
        if (device && unit_compare(&device->unit, &row.unit) == UNIT_SAME)
            continue;
        usb_dev *dev = open_unit(&row.unit);
        if (!dev) {
            row.quiet.silent();
            return true;
        }
        dev->recv_ms = LookRecvMs;
        char version[VERSION_MAX];
        int n = unit_version(dev, version, sizeof version);
        int32_t fault = dev->fault;
        dev->close(dev);
        if (n >= 0) {
            setVersion((int)i, std::string(version, (size_t)n));
        } else if (n == VERSION_FAILED && (fault == EXCHANGE_SILENT || fault == EXCHANGE_LINK)) {
            // It may answer later, or have left: asked again after a while.
            row.quiet.silent();
        } else {
            // It answered with no version it can show: not asked again while it stays.
            row.state = UnitRow::Version::Unreadable;
            listener->unitChanged((int)i);
        }
        return true;
    }
    return false;
}

void WindowController::setVersion(int row, const std::string &version)
{
    UnitRow &r = rows[(size_t)row];
    r.state = UnitRow::Version::Known;
    r.version = version;
    r.quiet.reset();
    listener->unitChanged(row);
}

Press WindowController::mayChooseFile() const
{
    return running ? Press::Busy : Press::Done;
}

// Reads the chosen file, bounded, and plans it alone; a file too large is
// refused by its size, unread.  0, or the Press that says why not.
int WindowController::readAndPlan(std::vector<uint8_t> *bytes)
{
    uint64_t size = 0;
    int read = readFile(bytes, &size);
    if (read == (int)Press::TooLarge) {
        preflight_refuse_size(size, &imagePlan);
        planned = true;
        why = imagePlan.outcome;
    }
    if (read != 0)
        return read;
    checkImage(*bytes, &imagePlan);
    planned = true;
    return 0;
}

Press WindowController::chooseFile(const std::string &chosenPath)
{
    if (running)
        return Press::Busy;
    path = chosenPath;
    length = -1;
    planned = false;
    why = upgrade_outcome();
    if (path.empty())
        return Press::NoFile;
    std::vector<uint8_t> bytes;
    int read = readAndPlan(&bytes);
    if (read != 0)
        return (Press)read;
    if (fileRefused()) {
        why = plan().outcome;
        return Press::Refused;
    }
    return Press::Done;
}

// Read in pieces, never more than the largest image, so that a huge or
// endless file costs the window nothing.
int WindowController::readFile(std::vector<uint8_t> *bytes, uint64_t *size)
{
    FILE *f = nullptr;
    *size = 0;
    if (port_open_regular(path.c_str(), "rb", &f, size) != 0)
        return (int)Press::CannotRead;
    int result = 0;
    if (*size > IMAGE_FILE_MAX)
        result = (int)Press::TooLarge;
    else if (*size == 0)
        result = (int)Press::Empty;
    if (result == 0) {
        bytes->resize((size_t)*size);
        size_t got = 0;
        while (got < bytes->size()) {
            size_t want = bytes->size() - got < ReadPiece ? bytes->size() - got : ReadPiece;
            size_t n = fread(bytes->data() + got, 1, want, f);
            got += n;
            if (n != want)
                break;
            if (got < bytes->size())
                listener->idle();
        }
        // A file that changed length while it was read is not what was looked at.
        if (got != bytes->size() || fgetc(f) != EOF)
            result = (int)Press::CannotRead;
    }
    fclose(f);
    if (result == 0)
        length = (int64_t)*size;
    return result;
}

preflight_unit WindowController::unitNow() const
{
    preflight_unit unit = {};
    if (!device)
        return unit;
    unit.known = 1;
    unit.mode = device->mode;
    for (const UnitRow &row : rows)
        if (device->mode == MODE_APP && unit_compare(&row.unit, &device->unit) == UNIT_SAME &&
            row.state == UnitRow::Version::Known && row.version.size() < sizeof unit.running_version) {
            memcpy(unit.running_version, row.version.c_str(), row.version.size() + 1);
            unit.version_known = 1;
        }
    return unit;
}

int WindowController::checkImage(const std::vector<uint8_t> &bytes, preflight_plan *out) const
{
    // The keys are gathered afresh at each look: one installed meanwhile counts.
    auto trust = std::make_unique<trust_set>();
    trust_init(trust.get());
    trust_load_system(trust.get(), nullptr);
    trust_load_user(trust.get());
    // The file alone: what the unit adds is weighed in plan(), as it changes.
    preflight_unit none = {};
    int result = preflight_check(trust.get(), bytes.data(), bytes.size(), path.c_str(), &none, nullptr, out);
    if (out->ignored[0])
        dbg_print(LOG_INFO, "[I] keys ignored: %s\n", out->ignored);
    return result;
}

preflight_plan WindowController::plan() const
{
    preflight_plan now = {};
    if (!planned)
        return now;
    // What the file alone allows, then what the open unit adds (its version).
    preflight_unit unit = unitNow();
    preflight_check_unit(&imagePlan, nullptr, (size_t)(length < 0 ? 0 : length), &unit, nullptr, &now);
    return now;
}

Press WindowController::upgrade()
{
    if (running)
        return Press::Busy;
    if (path.empty())
        return Press::NoFile;
    if (!device)
        return Press::NoDevice;
    // Read whole before the unit is touched: rebooting it first would leave
    // it stranded in its bootloader over a file that cannot be flashed.
    std::vector<uint8_t> image;
    // Checked on the very bytes to be flashed, before anything is sent.
    int read = readAndPlan(&image);
    if (read != 0)
        return (Press)read;
    preflight_plan now = plan();
    if (now.refused) {
        why = now.outcome;
        return Press::Refused;
    }
    runUpgrade(image, now);
    return Press::Done;
}

void WindowController::runUpgrade(std::vector<uint8_t> &image, const preflight_plan &now)
{
    // A signed image must come back as the version it names.
    session.confirm_version = now.confirm_version[0] ? now.confirm_version : nullptr;
    preflight_unit before = unitNow();
    running = true;
    stopAsked = false;
    // The unit upgraded stays the window's, whatever else comes meanwhile.
    hold(device->unit, haveChoice);
    listener->busy(true);

    // From here the handle is the upgrade's, with the upgrade's own bounds:
    // it closes it, whatever happens.
    usb_dev *handedOver = device;
    device = nullptr;
    handedOver->recv_ms = 0;
    session.stop = stopAsked ? 1 : 0;
    int result = upgrade_run(&session, handedOver, image.data(), (uint32_t)image.size());
    session.confirm_version = nullptr;
    // Where the upgrade last found its unit, after its reboots.
    if (session.held.pid)
        hold(session.held, true);
    recordHistory(image, now, before, result);
    listener->finished(result, session.outcome);
    if (stopAsked) {
        releaseProgramLock();
        running = false;
        return;
    }
    followBus(true);
    device = openChosen();
    if (device) {
        device->recv_ms = OwnRecvMs;
        identify();
    } else {
        releaseProgramLock();
    }
    running = false;
    listener->busy(false);
}

// The user's history of flashes gets a line whatever the outcome; one that
// cannot be written is logged, and never costs the flash.
void WindowController::recordHistory(const std::vector<uint8_t> &image, const preflight_plan &now,
                                     const preflight_unit &before, int result) const
{
    uint8_t digest[crypto_hash_sha256_BYTES];
    char sha[2 * crypto_hash_sha256_BYTES + 1];
    crypto_hash_sha256(digest, image.data(), image.size());
    sodium_bin2hex(sha, sizeof sha, digest, sizeof digest);
    char serial[UNIT_SERIAL_MAX * 4];
    safe_wide_utf8(chosen.serial, serial, sizeof serial);
    const upgrade_outcome &o = session.outcome;
    const char *after = o.running_version[0]    ? o.running_version
        : result >= 0 && now.confirm_version[0] ? now.confirm_version
                                                : nullptr;
    history_entry e = {};
    e.program = "vesk-updater";
    e.serial = serial;
    e.location = chosen.location;
    e.version_before = before.version_known ? before.running_version : nullptr;
    e.version_after = after;
    e.sha256 = sha;
    e.signer = now.verdict.result == SIG_ACCEPTED && now.verdict.key_id[0] ? now.verdict.key_id : nullptr;
    e.result = result >= 0 ? "flashed" : o.cause == CAUSE_INTERRUPTED ? "interrupted" : "failed";
    e.step = result >= 0 ? nullptr : upgrade_step_name(o.step);
    char why[HISTORY_WHY_MAX] = "";
    if (history_append(&e, nullptr, why, sizeof why) != 0)
        dbg_print(LOG_INFO, "[I] the history of flashes cannot be written: %s\n", why);
}

void WindowController::stop()
{
    stopAsked = true;
    session.stop = 1;
}

void WindowController::onPhase(upgrade_phase phase, void *context)
{
    static_cast<WindowController *>(context)->listener->phase(phase);
}

void WindowController::onProgress(int32_t percent, void *context)
{
    static_cast<WindowController *>(context)->listener->progress((int)percent);
}

// The upgrade waits seconds for each reboot; the view keeps painting and
// answering meanwhile (presses are refused here while it runs).
int WindowController::onWait(void *context)
{
    static_cast<WindowController *>(context)->listener->idle();
    return 0;
}
