// The runs.  Each unit is flashed on a thread of its own, also when it is
// the only one, and in its own session: its hooks and its outcome.
#include "runner.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "choice.h"
#include "discovery.h"
#include "flash_history.h"
#include "interrupt.h"
#include "log.h"
#include "port.h"
#include "report.h"
#include "sha256.h"
#include "upgrade.h"

namespace runner {
namespace {

void on_progress(int32_t percent, void *context)
{
    Job *j = static_cast<Job *>(context);
    report::progress(j->unit, percent);
    if (j->watch_percent)
        j->watch_percent(percent);
}

void on_phase(upgrade_phase phase, void *context)
{
    Job *j = static_cast<Job *>(context);
    report::phase(j->unit, phase);
    if (j->watch_phase)
        j->watch_phase(phase);
}

std::string stopped_reason(const Job &j)
{
    upgrade_state state = j.session.outcome.state;
    if (state == STATE_UNTOUCHED)
        return "interrupted before anything was sent to it";
    return std::string("interrupted: the Vesk is ") + upgrade_state_text(state) + "; " + report::again_for(&j.unit) +
        " to finish";
}

// The plan for this unit, from what it shows before anything that changes
// it is sent: its personality and, for an application under a signed
// image, the version it runs, the one question asked of it here.
bool refused_for_unit(Job *j)
{
    if (!j->checked)
        return false;
    preflight_unit unit = {};
    unit.known = 1;
    unit.mode = j->unit.pid == VESK_PID_APP ? MODE_APP : MODE_BOOTLOADER;
    std::string running;
    // The version asked for the lines that say what the unit ran serves
    // here too: one question, not two.  A unit that did not answer it is
    // not asked again, so that a version it could not tell stays unknown.
    bool known = j->ask_versions ? !j->version_before.empty() : false;
    if (j->ask_versions)
        running = j->version_before;
    if (unit.mode == MODE_APP && signing::is_signed(*j->checked) && !j->allow_downgrade &&
        (j->ask_versions ? known : choice::version_of(j->unit, &running))) {
        unit.version_known = 1;
        snprintf(unit.running_version, sizeof unit.running_version, "%s", running.c_str());
    }
    preflight_plan plan;
    if (!signing::refused_for(*j->checked, j->image, j->length, unit, j->allow_downgrade, &plan, &j->reason))
        return false;
    j->session.outcome = plan.outcome;
    return true;
}

// The version the application of `unit` runs, or "": a question the
// user did not ask for, so the device side's lines of its open stay out
// of -v.
std::string quiet_version(const vesk_unit &unit)
{
    std::string version;
    set_console_sink(console_discard, nullptr);
    choice::version_of(unit, &version);
    set_console_sink(nullptr, nullptr);
    return version;
}

} // namespace

// One unit, start to end, on the calling thread: its session's outcome
// says why it failed.
void flash_unit(Job *j)
{
    upgrade_session &session = j->session;
    session.phase = on_phase;
    session.phase_context = j;
    session.progress = on_progress;
    session.progress_context = j;
    session.confirm_version = signing::signed_version(j->checked);
    report::device_found(j->unit);
    if (j->ask_versions && j->unit.pid == VESK_PID_APP)
        j->version_before = quiet_version(j->unit);
    usb_dev *dev = nullptr;
    if (refused_for_unit(j)) {
        j->status = signing::EXIT_REFUSED;
    } else if (!(dev = open_unit(&j->unit))) {
        upgrade_open_outcome(&j->unit, 0, &session.outcome);
        j->status = EX_UNAVAILABLE;
        j->reason = report::reason_of(session.outcome, &j->unit);
    } else if (upgrade_run(&session, dev, j->image, j->length) < 0) {
        bool stopped = upgrade_interrupted() != 0 || session.outcome.cause == CAUSE_INTERRUPTED;
        j->status = stopped ? interrupt::EXIT_INTERRUPTED : EX_IOERR;
        j->reason = stopped ? stopped_reason(*j) : report::reason_of(session.outcome, &j->unit);
    } else if (j->ask_versions) {
        const upgrade_outcome &o = session.outcome;
        if (session.confirm_version && o.running_version[0])
            j->version_after.assign(o.running_version, strnlen(o.running_version, sizeof o.running_version));
        else
            j->version_after = quiet_version(session.held);
    }
    if (j->status != EX_OK && j->tell_errors)
        report::error(&j->unit, j->reason, session.outcome);
}

namespace {

void run_all(std::vector<Job> &jobs)
{
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (Job &j : jobs)
        threads.push_back(interrupt::shielded([&j] { flash_unit(&j); }));
    for (std::thread &t : threads)
        t.join();
}

int count(const std::vector<Job> &jobs, int status)
{
    int n = 0;
    for (const Job &j : jobs)
        n += j.status == status;
    return n;
}

// The run's status: a stop asked for comes first, then an upgrade that
// failed once begun, then a unit that could not even be opened.
int status_of(const std::vector<Job> &jobs)
{
    if (count(jobs, interrupt::EXIT_INTERRUPTED) > 0)
        return interrupt::EXIT_INTERRUPTED;
    if (count(jobs, EX_IOERR) > 0)
        return EX_IOERR;
    for (const Job &j : jobs)
        if (j.status != EX_OK)
            return j.status;
    return EX_OK;
}

// "fw.bin flashed: VSIM00000001 at 1-1 now runs 1.3.0 (was 1.2.3)".
std::string flashed_line(const options::Options &o, const Job &one)
{
    std::string line = std::string(o.file) + " " + report::coloured("flashed", true) + ": " +
        report::unit_at(one.unit) + " now runs " +
        (one.version_after.empty() ? "it" : report::shown(one.version_after));
    if (!one.version_before.empty())
        return line + " (was " + report::shown(one.version_before) + ")";
    return one.unit.pid == VESK_PID_BOOTLOADER ? line + " (was in its bootloader)" : line;
}

int one_result(const options::Options &o, const Job &one)
{
    std::string message = one.status == EX_OK ? flashed_line(o, one) : one.reason;
    report::unit_result(one.status, message, one.unit, one.version_before, one.version_after);
    return one.status;
}

int all_result(const options::Options &o, const std::vector<Job> &jobs)
{
    if (!o.json && !o.quiet) {
        report::note("%-24s %s", "unit", "result");
        for (const Job &j : jobs) {
            std::string how = j.status == EX_OK           ? report::coloured("flashed", true)
                : j.status == interrupt::EXIT_INTERRUPTED ? j.reason
                                                          : report::coloured("failed", false) + ": " + j.reason;
            report::note("%-24s %s", report::name_of(j.unit).c_str(), how.c_str());
        }
    }
    int status = status_of(jobs);
    std::string of = " of " + report::count_of(jobs.size(), "Vesk") + " ";
    if (status == EX_OK) {
        report::result(EX_OK,
                       report::count_of(jobs.size(), "Vesk") + " " + report::coloured("flashed", true) + " with " +
                           o.file);
    } else if (status == interrupt::EXIT_INTERRUPTED) {
        report::result(status,
                       "interrupted: " + std::to_string(count(jobs, status)) + of +
                           "not finished; each line above says how to finish it");
    } else {
        report::error(nullptr, std::to_string(jobs.size() - (size_t)count(jobs, EX_OK)) + of + "failed");
        report::result(status, "not every Vesk was flashed");
    }
    return status;
}

} // namespace

int flash(const options::Options &o, const std::vector<vesk_unit> &units, const uint8_t *image, uint32_t length,
          const signing::Image &checked)
{
    std::vector<Job> jobs(units.size());
    for (size_t i = 0; i < units.size(); i++) {
        jobs[i].unit = units[i];
        jobs[i].image = image;
        jobs[i].length = length;
        jobs[i].checked = &checked;
        jobs[i].allow_downgrade = o.allow_downgrade;
        jobs[i].ask_versions = true;
    }
    if (jobs.empty())
        return EX_UNAVAILABLE;
    report::name_units(units);
    run_all(jobs);
    std::string sha = sha256::hex(image, length);
    for (const Job &j : jobs)
        flash_history::record(j, sha, checked, j.version_before, j.version_after);
    return o.all ? all_result(o, jobs) : one_result(o, jobs.front());
}

} // namespace runner
