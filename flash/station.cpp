// The station's loop.  The main thread looks at the bus when the bus
// watch hears it change (or at its safety re-scan) and when a unit's
// thread is done, seats each new plug-in (plugs.h) and starts its upgrade
// on a thread of its own; that thread asks the application's version, runs the upgrade
// (runner::flash_unit, which fills in how it ended), asks the version
// again, and appends the unit's journal line before it says it is
// finished.  The main thread then counts the unit and shows it.  It
// never sleeps longer than LOOK_MS, so that Ctrl-C and the board's clock
// are served, and without a watch it looks every LOOK_MS as before.
//
// What the operator sees: on a terminal a board, one line per port
// redrawn in place and a count line under it; elsewhere one plain line per
// event that matters; with --json the same events as JSON lines.
#include "station.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "bus_watch.h"
#include "choice.h"
#include "discovery.h"
#include "flash_history.h"
#include "hid_cmd.h"
#include "interrupt.h"
#include "journal.h"
#include "plugs.h"
#include "port.h"
#include "report.h"
#include "runner.h"
#include "sha256.h"
#include "ship.h"
#include "upgrade.h"

namespace station {
namespace {

using steady = std::chrono::steady_clock;

const int LOOK_MS = 100;
const int WIDTH_DEFAULT = 80;
const size_t PORT_WIDTH = 12;
const size_t SERIAL_WIDTH = 20;
const size_t PHASE_WIDTH = 10;
const size_t DONE_WIDTH = 5;
const size_t TIME_WIDTH = 8;
const int NO_PHASE = -1;
// How long Ctrl-C leaves the shipper to send what is still waiting.
const int SHIP_AT_STOP_MS = 5000;
const std::string CONTINUED = "  "; // a reason's lines after its first

bool board_possible = false;
int board_width = WIDTH_DEFAULT;

enum class Result { Flashed, Failed, Interrupted };

// One plug-in, from its seat to its journal line.
struct Work {
    plugs::Seat seat;
    runner::Job job;
    steady::time_point plugged;
    std::string started, ended; // UTC, for the journal
    bool has_before = false, has_after = false;
    std::string before, after; // the application's versions
    upgrade_state state = STATE_UNTOUCHED;
    double seconds = 0;
    std::string journal_problem; // why its line could not be written
    std::atomic<int> phase { NO_PHASE };
    std::atomic<int> percent { -1 };
    std::atomic<bool> finished { false };
    std::thread thread;
};

Result result_of(const Work &w)
{
    return w.job.status == EX_OK                      ? Result::Flashed
        : w.job.status == interrupt::EXIT_INTERRUPTED ? Result::Interrupted
                                                      : Result::Failed;
}

const char *result_name(Result r)
{
    return r == Result::Flashed ? "flashed" : r == Result::Interrupted ? "interrupted" : "failed";
}

// What the board keeps one line for: the USB port, else the serial, else the path.
std::string port_key(const vesk_unit &u)
{
    return u.location[0] ? u.location : u.serial[0] ? report::utf8_of(u.serial) : u.path;
}

std::string seconds_text(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// `text` cut or padded to `width` characters of UTF-8 (device text was
// made safe before, so a character is one column).
std::string fit(const std::string &text, size_t width, bool right = false)
{
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); i++) {
        bool starts = ((unsigned char)text[i] & 0xC0) != 0x80;
        if (starts && chars == width)
            break;
        chars += starts;
        out += text[i];
    }
    std::string fill(width - chars, ' ');
    return right ? fill + out : out + fill;
}

// How many bytes the first `width` characters of `text` take (at least one).
size_t bytes_of_chars(const std::string &text, size_t width)
{
    size_t chars = 0;
    size_t i = 0;
    for (; i < text.size(); i++) {
        bool starts = ((unsigned char)text[i] & 0xC0) != 0x80;
        if (starts && chars == width)
            break;
        chars += starts;
    }
    return i > 0 ? i : text.size();
}

// The version of the unit's application once the upgrade has ended, found
// again on the bus as the station knows it.
bool version_after(const vesk_unit &unit, std::string *version)
{
    std::vector<vesk_unit> entries;
    if (!choice::bus_now(&entries))
        return false;
    for (const vesk_unit &e : entries)
        if (e.pid == VESK_PID_APP && unit_compare_plugged(&unit, &e) == UNIT_SAME)
            return choice::version_of(e, version);
    return false;
}

std::string seconds_json(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", s);
    return text;
}

class Station {
public:
    Station(const options::Options &o, const uint8_t *image, uint32_t length, const signing::Image &checked)
        : o_(o)
        , image_(image)
        , length_(length)
        , checked_(checked)
        , sha_(sha256::hex(image, length))
        , board_(board_possible && !o.json && !o.quiet && o.verbose == 0)
    {
    }

    ~Station();
    int run();

private:
    bool open_journal();
    int open_database();
    void watch_database();
    std::string database_summary(const ship::Progress &p) const;
    void look();
    void start(const plugs::Seat &seat);
    void flash(Work *w);
    std::string journal_line(const Work &w) const;
    void add_versions(const Work &w, report::Fields *f) const;
    void add_result(const Work &w, report::Fields *f) const;
    bool reap(bool all);
    bool any_finished() const;
    void rest();
    void tell_started() const;
    void tell_plugged(const Work &w) const;
    void tell_finished(const Work &w) const;
    void tell_unplugged(const plugs::Seat &seat) const;
    std::string counts() const;
    void count_unit(const vesk_unit &u, Result r);
    void draw();
    std::string row_of(const Work &w) const;

    const options::Options &o_;
    const uint8_t *image_;
    uint32_t length_;
    const signing::Image &checked_;
    std::string sha_;
    bool board_;
    journal::Journal journal_;
    std::unique_ptr<ship::Shipper> shipper_;
    std::string database_shown_;
    bool database_connected_ = true; // as last told
    bool name_taken_told_ = false;
    plugs::Seats seats_;
    std::vector<std::shared_ptr<Work>> active_;
    // The board's lines: the last plug-in at each port, in the order the ports were first seen.
    std::vector<std::pair<std::string, std::shared_ptr<Work>>> rows_;
    int drawn_ = 0;                                  // board lines on the screen
    int flashed_ = 0, failed_ = 0, interrupted_ = 0; // units, each by its last result
    // Each unit's last result, by its serial and port: a unit that failed
    // and was then flashed counts once, as flashed.
    std::vector<std::pair<std::string, Result>> last_results_;
    std::string last_failure_;           // the whole reason of the last failure, for the board
    std::string journal_broken_;         // why a line could not be written; no unit is taken after it
    std::vector<vesk_unit> unjournaled_; // finished units whose line could not be written
    std::mutex ending_;
    std::condition_variable ended_;
    bus_watch *watch_ = nullptr;
    int wake_[2] = { -1, -1 }; // a unit's thread that is done writes a byte, for poll() beside the watch
    bool must_look_ = true;    // a unit ended: a board waiting at its port may be taken now
};

Station::~Station()
{
    bus_watch_close(watch_);
#ifndef _WIN32
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
#endif
}

bool Station::open_journal()
{
    if (!o_.journal)
        return true;
    std::string note;
    std::string problem = journal_.open(o_.journal, &note);
    if (!problem.empty()) {
        report::error(nullptr, std::string("cannot use the journal ") + o_.journal + ": " + problem);
        report::result(journal::EXIT_CANNOT_WRITE, "nothing flashed");
        return false;
    }
    if (!note.empty())
        fprintf(stderr, "%s: journal %s: %s\n", report::PROGRAM, o_.journal, note.c_str());
    return true;
}

// The database, asked once before any unit is taken: a URL it turns away
// stops the station, one that does not answer yet only costs a warning.
int Station::open_database()
{
    if (!o_.database)
        return EX_OK;
    database_shown_ = ship::shown_url(o_.database);
    std::string name = o_.station_name ? o_.station_name : ship::host_name();
    journal::Journal *j = &journal_;
    long long lines = journal_.lines();
    shipper_.reset(new ship::Shipper(o_.database, name, lines,
                                     [j, lines](std::vector<std::string> *out) { return j->read_back(lines, out); }));
    std::string why;
    ship::Start s = shipper_->start(&why);
    if (s == ship::Start::Refused || s == ship::Start::NameTaken) {
        int status = s == ship::Start::Refused ? ship::EXIT_CONFIG : journal::EXIT_CANNOT_WRITE;
        report::error(nullptr,
                      "cannot use the database " + database_shown_ + ": " + why +
                          (s == ship::Start::Refused ? "; check the URL's user, password and database name" : ""));
        report::result(status, "nothing flashed");
        shipper_.reset();
        return status;
    }
    if (s == ship::Start::Unreachable) {
        report::warning("the database " + database_shown_ + " cannot be reached (" + why +
                        "); the journal's lines wait and are shipped once it answers");
        database_connected_ = false;
    }
    return EX_OK;
}

// Tells when the database goes away and when it answers again.
void Station::watch_database()
{
    if (!shipper_)
        return;
    ship::Progress p = shipper_->progress();
    if (p.name_taken && !name_taken_told_) {
        name_taken_told_ = true;
        report::error(nullptr, "the database " + database_shown_ + " takes no more lines: " + p.problem);
    }
    if (p.connected == database_connected_ || p.name_taken)
        return;
    database_connected_ = p.connected;
    if (report::style() == report::Style::Json) {
        report::Fields f("database");
        f.text("state", p.connected ? "connected" : "unreachable").number("waiting", p.waiting);
        report::put_line(f.text_or_null("problem", !p.connected, p.problem).line());
    } else if (!board_ && report::style() == report::Style::Plain) {
        report::put_line(std::string(report::PROGRAM) + ": database " +
                         (p.connected ? "answers again; shipping the lines that wait"
                                      : "cannot be reached (" + p.problem + "); the lines wait in the journal"));
    }
}

std::string Station::database_summary(const ship::Progress &p) const
{
    if (p.waiting == 0)
        return "every journal line is in the database";
    return std::to_string(p.waiting) + " journal line" + (p.waiting == 1 ? "" : "s") + " not yet in the database (" +
        (p.problem.empty() ? "not shipped in time" : p.problem) + "); the next run or vesk-flash --ship sends them";
}

void Station::look()
{
    std::vector<vesk_unit> entries;
    // A bus that cannot be listed says nothing about who left.
    if (!choice::bus_now(&entries))
        return;
    plugs::Changes changes = seats_.look(entries, journal_broken_.empty() && !interrupt::asked());
    for (const plugs::Seat &seat : changes.unplugged)
        tell_unplugged(seat);
    for (const plugs::Seat &seat : changes.plugged)
        start(seat);
}

void Station::start(const plugs::Seat &seat)
{
    auto w = std::make_shared<Work>();
    w->seat = seat;
    w->plugged = steady::now();
    w->job.unit = seat.unit;
    w->job.image = image_;
    w->job.length = length_;
    w->job.checked = &checked_;
    w->job.allow_downgrade = o_.allow_downgrade;
    w->job.tell_errors = !board_;
    Work *raw = w.get();
    w->job.watch_phase = [raw](upgrade_phase p) { raw->phase = (int)p; };
    w->job.watch_percent = [raw](int percent) { raw->percent = percent; };
    std::string key = port_key(seat.unit);
    bool placed = false;
    for (auto &row : rows_)
        if (row.first == key) {
            row.second = w;
            placed = true;
        }
    if (!placed)
        rows_.emplace_back(key, w);
    active_.push_back(w);
    tell_plugged(*w);
    w->thread = interrupt::shielded([this, raw] { flash(raw); });
}

// On the unit's own thread, in the job's own session.
void Station::flash(Work *w)
{
    w->started = journal::utc_now();
    if (w->job.unit.pid == VESK_PID_APP)
        w->has_before = choice::version_of(w->job.unit, &w->before);
    runner::flash_unit(&w->job);
    w->state = w->job.session.outcome.state;
    if (w->job.status == EX_OK)
        w->has_after = version_after(w->job.session.held, &w->after);
    w->ended = journal::utc_now();
    w->seconds = std::chrono::duration<double>(steady::now() - w->plugged).count();
    if (journal_.is_open()) {
        std::string line = journal_line(*w);
        long long seq = 0;
        w->journal_problem = journal_.append(line, &seq);
        if (w->journal_problem.empty() && shipper_)
            shipper_->add(seq, line);
    }
    flash_history::record(w->job, sha_, checked_, w->has_before ? w->before : "", w->has_after ? w->after : "");
    {
        std::lock_guard<std::mutex> hold(ending_);
        w->finished = true;
    }
    ended_.notify_one();
#ifndef _WIN32
    if (wake_[1] >= 0 && write(wake_[1], "", 1) < 0) {
        // A full pipe already wakes the main thread.
    }
#endif
}

// The versions before and after, null where none was read.
void Station::add_versions(const Work &w, report::Fields *f) const
{
    f->text_or_null("version_before", w.has_before, w.before).text_or_null("version_after", w.has_after, w.after);
}

// How the unit ended: its result, the reason when it failed, and where it was left.
void Station::add_result(const Work &w, report::Fields *f) const
{
    Result r = result_of(w);
    f->text("result", result_name(r)).text_or_null("reason", r != Result::Flashed, w.job.reason);
    f->text("state", report::state_name(w.state)).text("state_text", upgrade_state_text(w.state));
}

std::string Station::journal_line(const Work &w) const
{
    const vesk_unit &u = w.job.unit;
    report::Fields f;
    f.text("started", w.started).text("ended", w.ended).text("location", u.location);
    f.text("serial", report::utf8_of(u.serial)).text("mode", report::personality_of(u));
    add_versions(w, &f);
    f.text("image", o_.file).number("image_size", length_).text("image_sha256", sha_);
    signing::add_fields(checked_, &f);
    // The version the restarted Vesk itself reported as the signed one.
    const upgrade_outcome &o = w.job.session.outcome;
    bool confirmed = w.job.status == EX_OK && w.job.session.confirm_version && o.running_version[0];
    f.text_or_null("confirmed_version", confirmed,
                   std::string(o.running_version, strnlen(o.running_version, sizeof o.running_version)));
    add_result(w, &f);
    return f.json("seconds", seconds_json(w.seconds)).line();
}

// Counts and shows the units whose threads are done; with `all`, waits for
// every one of them.  Whether any was done.
bool Station::reap(bool all)
{
    std::vector<std::shared_ptr<Work>> running;
    bool any = false;
    for (auto &w : active_) {
        if (!all && !w->finished) {
            running.push_back(w);
            continue;
        }
        w->thread.join();
        any = true;
        Result r = result_of(*w);
        count_unit(w->job.unit, r);
        if (r == Result::Failed)
            last_failure_ = report::location_of(w->job.unit) + " " + report::name_of(w->job.unit) + ": " +
                report::shown(w->job.reason);
        seats_.finished(w->seat.id, w->job.session.held, w->job.session.outcome.cause == CAUSE_OTHER_UNIT);
        tell_finished(*w);
        if (!w->journal_problem.empty())
            unjournaled_.push_back(w->job.unit);
        if (!w->journal_problem.empty() && journal_broken_.empty()) {
            journal_broken_ = w->journal_problem;
            report::error(nullptr,
                          std::string("the journal ") + o_.journal + " can no longer be written (" + journal_broken_ +
                              "); no more units are taken");
        }
    }
    active_ = running;
    return any;
}

// With `ending_` held.
bool Station::any_finished() const
{
    for (const auto &w : active_)
        if (w->finished)
            return true;
    return false;
}

// Until the bus changes or a unit's thread is done, LOOK_MS at most.
void Station::rest()
{
#ifndef _WIN32
    int watched = bus_watch_fd(watch_);
    if (watched >= 0 && wake_[0] >= 0) {
        // A thread done after this look has written to the pipe by the time poll looks at it.
        bool done;
        {
            std::lock_guard<std::mutex> hold(ending_);
            done = any_finished();
        }
        if (!done) {
            struct pollfd ready[2] = { { watched, POLLIN, 0 }, { wake_[0], POLLIN, 0 } };
            poll(ready, 2, LOOK_MS);
        }
        char drained[64];
        while (read(wake_[0], drained, sizeof drained) > 0) { }
        return;
    }
#endif
    std::unique_lock<std::mutex> hold(ending_);
    ended_.wait_for(hold, std::chrono::milliseconds(LOOK_MS), [this] { return any_finished(); });
}

int Station::run()
{
    // The image was planned before the station started (signing::check).
    if (!open_journal())
        return journal::EXIT_CANNOT_WRITE;
    int refused = open_database();
    if (refused != EX_OK)
        return refused;
    tell_started();
    watch_ = bus_watch_open();
#ifndef _WIN32
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
#endif
    while (!interrupt::asked() && journal_broken_.empty()) {
        must_look_ = reap(false) || must_look_;
        // Every look at the watch takes what it heard, so it is asked each time round.
        if (bus_watch_changed(watch_) || must_look_) {
            must_look_ = false;
            look();
        }
        watch_database();
        draw();
        rest();
    }
    // Ctrl-C stops every upgrade at its next request boundary; a broken
    // journal lets the running ones end as they would.
    while (!active_.empty()) {
        reap(false);
        draw();
        rest();
    }
    reap(true);
    draw();
    ship::Progress shipped;
    if (shipper_)
        shipped = shipper_->finish(SHIP_AT_STOP_MS);
    int status = interrupted_ > 0                 ? interrupt::EXIT_INTERRUPTED
        : failed_ > 0 || !journal_broken_.empty() ? EX_IOERR
                                                  : EX_OK;
    std::string summary = "station stopped: " + counts();
    std::string missing, missing_json;
    for (const vesk_unit &u : unjournaled_) {
        missing += (missing.empty() ? "" : ", ") + report::name_of(u) + " at " + report::location_of(u);
        missing_json += (missing_json.empty() ? "[" : ",") + report::Fields().unit(u).line();
    }
    if (!missing.empty())
        summary += "; no journal line: " + missing;
    if (shipper_)
        summary += "; " + database_summary(shipped);
    if (report::style() == report::Style::Json) {
        report::Fields f("stopped");
        f.number("flashed", flashed_).number("failed", failed_).number("interrupted", interrupted_);
        if (!missing_json.empty())
            f.json("unjournaled", missing_json + "]");
        if (shipper_)
            f.number("database_waiting", shipped.waiting);
        report::put_line(f.line());
        report::result(status, summary);
    } else if (report::style() == report::Style::Plain && !board_) {
        report::put_line(std::string(report::PROGRAM) + ": " + summary);
    } else {
        // The board and -q show no summary, and these must not go unsaid.
        if (!missing.empty())
            report::error(nullptr, "no journal line: " + missing);
        if (shipper_ && shipped.waiting > 0)
            report::warning(database_summary(shipped));
        else if (shipper_ && board_)
            report::put_line(database_summary(shipped));
    }
    return status;
}

void Station::count_unit(const vesk_unit &u, Result r)
{
    std::string key = report::utf8_of(u.serial) + "@" + (u.location[0] ? u.location : u.path);
    bool known = false;
    for (auto &last : last_results_)
        if (last.first == key) {
            last.second = r;
            known = true;
        }
    if (!known)
        last_results_.emplace_back(key, r);
    flashed_ = failed_ = interrupted_ = 0;
    for (const auto &last : last_results_) {
        flashed_ += last.second == Result::Flashed;
        failed_ += last.second == Result::Failed;
        interrupted_ += last.second == Result::Interrupted;
    }
}

std::string Station::counts() const
{
    return std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed, " +
        std::to_string(interrupted_) + " interrupted";
}

void Station::tell_started() const
{
    if (report::style() == report::Style::Json) {
        report::Fields f("station");
        f.text("image", o_.file).number("image_size", length_).text("image_sha256", sha_);
        signing::add_fields(checked_, &f);
        report::put_line(f.text_or_null("journal", o_.journal != nullptr, o_.journal ? o_.journal : "").line());
        return;
    }
    std::string line = std::string("station: flashing every Vesk plugged in with ") + o_.file + " (" +
        std::to_string(length_) + " bytes, SHA-256 " + sha_ + "; " + signing::describe(checked_) + ")";
    if (o_.journal)
        line += std::string(", journal ") + o_.journal;
    report::note("%s; Ctrl-C stops", line.c_str());
}

void Station::tell_plugged(const Work &w) const
{
    if (board_ || report::style() != report::Style::Plain)
        return;
    const vesk_unit &u = w.seat.unit;
    report::put_line(report::location_of(u) + " " + report::name_of(u) + ": plugged in (" + report::personality_of(u) +
                     "), flashing");
}

void Station::tell_finished(const Work &w) const
{
    const vesk_unit &u = w.job.unit;
    Result r = result_of(w);
    if (report::style() == report::Style::Json) {
        report::Fields f("finished");
        f.unit(u);
        add_result(w, &f);
        add_versions(w, &f);
        f.json("seconds", seconds_json(w.seconds));
        if (!w.journal_problem.empty())
            f.text("journal_problem", w.journal_problem);
        report::put_line(f.line());
        return;
    }
    if (board_ || report::style() != report::Style::Plain)
        return;
    std::string how = r == Result::Flashed ? "flashed in " + seconds_text(w.seconds)
        : r == Result::Failed              ? "failed after " + seconds_text(w.seconds) + ": " + w.job.reason
                                           : w.job.reason + " (after " + seconds_text(w.seconds) + ")";
    if (!w.journal_problem.empty())
        how += "; no journal line: " + w.journal_problem;
    report::put_line(report::location_of(u) + " " + report::name_of(u) + ": " + how);
}

void Station::tell_unplugged(const plugs::Seat &seat) const
{
    const vesk_unit &u = seat.unit;
    if (report::style() == report::Style::Json)
        report::put_line(report::Fields("unplugged").unit(u).line());
    else if (!board_ && report::style() == report::Style::Plain)
        report::put_line(report::location_of(u) + " " + report::name_of(u) + ": unplugged");
}

std::string Station::row_of(const Work &w) const
{
    const vesk_unit &u = w.seat.unit;
    bool done = w.finished;
    int phase = w.phase;
    int percent = w.percent;
    double seconds = done ? w.seconds : std::chrono::duration<double>(steady::now() - w.plugged).count();
    std::string result = "-";
    if (done) {
        Result r = result_of(w);
        result = r == Result::Flashed ? "flashed" : r == Result::Failed ? "failed: " + w.job.reason : w.job.reason;
    }
    std::string phase_text = phase == NO_PHASE ? "starting" : upgrade_phase_name((upgrade_phase)phase);
    std::string line = fit(report::location_of(u), PORT_WIDTH) + " " + fit(report::name_of(u), SERIAL_WIDTH) + " " +
        fit(phase_text, PHASE_WIDTH) + " " + fit(percent < 0 ? "-" : std::to_string(percent) + " %", DONE_WIDTH, true) +
        " " + fit(seconds_text(seconds), TIME_WIDTH, true) + "  " + report::shown(result);
    // A line that wrapped would throw the redrawing off by a line.
    return fit(line, (size_t)(board_width > 1 ? board_width - 1 : 1));
}

// The board: a heading, one line per port, the counts; redrawn in place,
// each line cleared first, with the cursor left under it.
void Station::draw()
{
    if (!board_)
        return;
    std::vector<std::string> lines;
    lines.push_back(fit(fit("PORT", PORT_WIDTH) + " " + fit("SERIAL", SERIAL_WIDTH) + " " + fit("PHASE", PHASE_WIDTH) +
                            " " + fit("DONE", DONE_WIDTH, true) + " " + fit("TIME", TIME_WIDTH, true) + "  RESULT",
                        (size_t)(board_width > 1 ? board_width - 1 : 1)));
    for (auto &row : rows_)
        lines.push_back(row_of(*row.second));
    std::string tail = counts() + ", " + std::to_string(active_.size()) + " in progress";
    if (shipper_) {
        ship::Progress p = shipper_->progress();
        tail += p.waiting == 0
            ? "; database: all lines in"
            : "; " + std::to_string(p.waiting) + " lines wait for the database" + (p.connected ? "" : " (unreachable)");
    }
    if (!journal_broken_.empty())
        tail += "; the journal failed, no more units are taken";
    else if (!interrupt::asked())
        tail += "; Ctrl-C stops";
    lines.push_back(fit(tail, (size_t)(board_width > 1 ? board_width - 1 : 1)));
    // The whole reason, over as many lines as it takes: a reason cut at the
    // screen's edge tells the operator nothing.
    std::string failure = last_failure_.empty() ? "" : "last failure: " + last_failure_;
    size_t width = (size_t)(board_width > 1 ? board_width - 1 : 1);
    const std::string indent = width > 2 * CONTINUED.size() ? CONTINUED : "";
    while (!failure.empty()) {
        size_t taken = bytes_of_chars(failure, width);
        size_t next = taken;
        // Broken between words where a line has room for one.
        size_t space = taken < failure.size() ? failure.rfind(' ', taken) : std::string::npos;
        if (space != std::string::npos && space > indent.size()) {
            taken = space;
            next = space + 1;
        }
        lines.push_back(failure.substr(0, taken));
        failure.erase(0, next);
        if (!failure.empty())
            failure.insert(0, indent);
    }
    std::string screen = drawn_ > 0 ? "\033[" + std::to_string(drawn_) + "A" : "";
    for (size_t i = 0; i < lines.size(); i++)
        screen += "\r\033[2K" + lines[i] + (i + 1 < lines.size() ? "\n" : "");
    report::put_line(screen);
    drawn_ = (int)lines.size();
}

} // namespace

void look_at_terminal(int fd)
{
#ifndef _WIN32
    board_possible = isatty(fd) == 1;
    struct winsize size;
    if (board_possible && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        board_width = size.ws_col;
#else
    // Its consoles draw escape sequences only when asked to: plain lines there.
    (void)fd;
#endif
}

int run(const options::Options &o, const uint8_t *image, uint32_t length, const signing::Image &checked)
{
    Station s(o, image, length, checked);
    return s.run();
}

} // namespace station
