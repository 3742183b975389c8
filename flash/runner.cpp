// The runs.  Each unit is flashed on a thread of its own, also when it is
// the only one, and in its own session: its hooks and its outcome.
#include "runner.h"

#include <stdio.h>

#include <string>
#include <thread>

#include "choice.h"
#include "discovery.h"
#include "interrupt.h"
#include "log.h"
#include "port.h"
#include "report.h"
#include "upgrade.h"

namespace runner {
namespace {

void on_progress(int32_t percent, void *context)
{
    Job *j = static_cast<Job *>(context);
    if (report::style() == report::Style::Json || percent / 10 > j->tenths_shown)
        report::progress(j->unit, percent);
    j->tenths_shown = percent / 10;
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

std::string stopped_reason(upgrade_state state)
{
    if (state == STATE_UNTOUCHED)
        return "interrupted before anything was sent to it";
    return std::string("interrupted: the Vesk is ") + upgrade_state_text(state) + "; run " + report::PROGRAM +
        " again to finish";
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
    if (unit.mode == MODE_APP && signing::is_signed(*j->checked) && !j->allow_downgrade &&
        choice::version_of(j->unit, &running)) {
        unit.version_known = 1;
        snprintf(unit.running_version, sizeof unit.running_version, "%s", running.c_str());
    }
    preflight_plan plan;
    if (!signing::refused_for(*j->checked, j->image, j->length, unit, j->allow_downgrade, &plan, &j->reason))
        return false;
    j->session.outcome = plan.outcome;
    return true;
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
    usb_dev *dev = nullptr;
    if (refused_for_unit(j)) {
        j->status = signing::EXIT_REFUSED;
    } else if (!(dev = open_unit(&j->unit))) {
        upgrade_open_outcome(&j->unit, 0, &session.outcome);
        j->status = EX_UNAVAILABLE;
        j->reason = report::reason_of(session.outcome);
    } else if (upgrade_run(&session, dev, j->image, j->length) < 0) {
        bool stopped = upgrade_interrupted() != 0 || session.outcome.cause == CAUSE_INTERRUPTED;
        j->status = stopped ? interrupt::EXIT_INTERRUPTED : EX_IOERR;
        j->reason = stopped ? stopped_reason(session.outcome.state) : report::reason_of(session.outcome);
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

int one_result(const options::Options &o, const Job &one)
{
    if (one.status == EX_OK)
        report::result(EX_OK, std::string(o.file) + " flashed; the device runs it");
    else if (one.status == interrupt::EXIT_INTERRUPTED)
        report::result(one.status, one.reason);
    else
        report::result(one.status, "upgrade failed: " + one.reason);
    return one.status;
}

int all_result(const options::Options &o, const std::vector<Job> &jobs)
{
    if (!o.json && !o.quiet) {
        report::note("%-24s %s", "unit", "result");
        for (const Job &j : jobs) {
            std::string how = j.status == EX_OK           ? "flashed"
                : j.status == interrupt::EXIT_INTERRUPTED ? j.reason
                                                          : "failed: " + j.reason;
            report::note("%-24s %s", report::name_of(j.unit).c_str(), how.c_str());
        }
    }
    int status = status_of(jobs);
    std::string of = " of " + std::to_string(jobs.size()) + " Vesks ";
    if (status == EX_OK) {
        report::result(EX_OK, std::to_string(jobs.size()) + " Vesks flashed with " + o.file);
    } else if (status == interrupt::EXIT_INTERRUPTED) {
        report::result(status,
                       "interrupted: " + std::to_string(count(jobs, status)) + of + "not finished; run " +
                           report::PROGRAM + " again to finish");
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
    }
    if (jobs.empty())
        return EX_UNAVAILABLE;
    report::name_units(units);
    run_all(jobs);
    return o.all ? all_result(o, jobs) : one_result(o, jobs.front());
}

} // namespace runner
