// The station's loop.  The main thread looks at the bus every LOOK_MS,
// seats each new plug-in (plugs.h) and starts its upgrade on a thread of
// its own; that thread asks the application's version, runs the upgrade
// (runner::flash_unit, which fills in how it ended), asks the version
// again, and appends the unit's journal line before it says it is
// finished.  The main thread then counts the unit and shows it.
//
// What the operator sees: on a terminal a board, one line per port
// redrawn in place and a count line under it; elsewhere one plain line per
// event that matters; with --json the same events as JSON lines.
#include "station.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "choice.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "interrupt.h"
#include "journal.h"
#include "plugs.h"
#include "port.h"
#include "report.h"
#include "runner.h"
#include "upgrade.h"
#include "utf8.h"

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

// The serial as the unit reports it, as UTF-8 (made valid by quoted()).
std::string serial_text(const vesk_unit &u)
{
    std::string s(wcslen(u.serial) * 4 + 1, '\0');
    s.resize(utf8_from_wide(u.serial, &s[0], s.size()));
    return s;
}

// What the board keeps one line for: the USB port, else the serial, else the path.
std::string port_key(const vesk_unit &u)
{
    return u.location[0] ? u.location : u.serial[0] ? serial_text(u) : u.path;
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

std::string text_or_null(bool has, const std::string &text)
{
    return has ? report::quoted(text) : "null";
}

class Station {
public:
    Station(const options::Options &o, const uint8_t *image, uint32_t length)
        : o_(o)
        , image_(image)
        , length_(length)
        , sha_(journal::sha256_hex(image, length))
        , board_(board_possible && !o.json && !o.quiet && o.verbose == 0)
    {
    }

    int run();

private:
    bool open_journal();
    void look();
    void start(const plugs::Seat &seat);
    void flash(Work *w);
    std::string journal_line(const Work &w) const;
    void reap(bool all);
    void rest();
    void tell_started() const;
    void tell_plugged(const Work &w) const;
    void tell_finished(const Work &w) const;
    void tell_unplugged(const plugs::Seat &seat) const;
    std::string counts() const;
    void draw();
    std::string row_of(const Work &w) const;

    const options::Options &o_;
    const uint8_t *image_;
    uint32_t length_;
    std::string sha_;
    bool board_;
    journal::Journal journal_;
    plugs::Seats seats_;
    std::vector<std::shared_ptr<Work>> active_;
    // The board's lines: the last plug-in at each port, in the order the ports were first seen.
    std::vector<std::pair<std::string, std::shared_ptr<Work>>> rows_;
    int drawn_ = 0; // board lines on the screen
    int flashed_ = 0, failed_ = 0, interrupted_ = 0;
    std::string journal_broken_; // why a line could not be written; no unit is taken after it
    std::mutex ending_;
    std::condition_variable ended_;
};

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
    if (journal_.is_open())
        w->journal_problem = journal_.append(journal_line(*w));
    {
        std::lock_guard<std::mutex> hold(ending_);
        w->finished = true;
    }
    ended_.notify_one();
}

std::string Station::journal_line(const Work &w) const
{
    const vesk_unit &u = w.job.unit;
    Result r = result_of(w);
    std::string line = "{\"started\":" + report::quoted(w.started) + ",\"ended\":" + report::quoted(w.ended);
    line += ",\"location\":" + report::quoted(u.location) + ",\"serial\":" + report::quoted(serial_text(u));
    line += ",\"mode\":" + report::quoted(report::personality_of(u));
    line += ",\"version_before\":" + text_or_null(w.has_before, w.before);
    line += ",\"version_after\":" + text_or_null(w.has_after, w.after);
    line += ",\"image\":" + report::quoted(o_.file) + ",\"image_size\":" + std::to_string(length_);
    line += ",\"image_sha256\":\"" + sha_ + "\"";
    line += ",\"result\":\"" + std::string(result_name(r)) + "\"";
    line += ",\"reason\":" + text_or_null(r != Result::Flashed, w.job.reason);
    line += ",\"state\":" + report::quoted(upgrade_state_text(w.state));
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", w.seconds);
    return line + ",\"seconds\":" + seconds + "}";
}

// Counts and shows the units whose threads are done; with `all`, waits for
// every one of them.
void Station::reap(bool all)
{
    std::vector<std::shared_ptr<Work>> running;
    for (auto &w : active_) {
        if (!all && !w->finished) {
            running.push_back(w);
            continue;
        }
        w->thread.join();
        Result r = result_of(*w);
        flashed_ += r == Result::Flashed;
        failed_ += r == Result::Failed;
        interrupted_ += r == Result::Interrupted;
        seats_.finished(w->seat.id, w->job.session.held, w->job.session.outcome.cause == CAUSE_OTHER_UNIT);
        tell_finished(*w);
        if (!w->journal_problem.empty() && journal_broken_.empty()) {
            journal_broken_ = w->journal_problem;
            report::error(nullptr,
                          std::string("the journal ") + o_.journal + " can no longer be written (" + journal_broken_ +
                              "); no more units are taken");
        }
    }
    active_ = running;
}

// Until the next look, or until a unit's thread is done.
void Station::rest()
{
    std::unique_lock<std::mutex> hold(ending_);
    ended_.wait_for(hold, std::chrono::milliseconds(LOOK_MS), [this] {
        for (auto &w : active_)
            if (w->finished)
                return true;
        return false;
    });
}

int Station::run()
{
    if (length_ == 0) {
        report::error(nullptr, std::string("the image file ") + o_.file + " is empty: there is nothing to flash");
        report::result(EX_NOINPUT, "nothing flashed");
        return EX_NOINPUT;
    }
    if (!open_journal())
        return journal::EXIT_CANNOT_WRITE;
    tell_started();
    while (!interrupt::asked() && journal_broken_.empty()) {
        look();
        reap(false);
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
    int status = interrupted_ > 0                 ? interrupt::EXIT_INTERRUPTED
        : failed_ > 0 || !journal_broken_.empty() ? EX_IOERR
                                                  : EX_OK;
    std::string summary = "station stopped: " + counts();
    if (report::style() == report::Style::Json) {
        report::put_line("{\"event\":\"stopped\",\"flashed\":" + std::to_string(flashed_) + ",\"failed\":" +
                         std::to_string(failed_) + ",\"interrupted\":" + std::to_string(interrupted_) + "}");
        report::result(status, summary);
    } else if (report::style() == report::Style::Plain && !board_) {
        report::put_line(std::string(report::PROGRAM) + ": " + summary);
    }
    return status;
}

std::string Station::counts() const
{
    return std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed, " +
        std::to_string(interrupted_) + " interrupted";
}

void Station::tell_started() const
{
    std::string journal = o_.journal ? report::quoted(o_.journal) : "null";
    if (report::style() == report::Style::Json) {
        report::put_line("{\"event\":\"station\",\"image\":" + report::quoted(o_.file) + ",\"image_size\":" +
                         std::to_string(length_) + ",\"image_sha256\":\"" + sha_ + "\",\"journal\":" + journal + "}");
        return;
    }
    std::string line = std::string("station: flashing every Vesk plugged in with ") + o_.file + " (" +
        std::to_string(length_) + " bytes, SHA-256 " + sha_ + ")";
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
        std::string line = "{\"event\":\"finished\",\"serial\":" + report::quoted(serial_text(u)) +
            ",\"location\":" + report::quoted(u.location) + ",\"result\":\"" + result_name(r) + "\"";
        line += ",\"reason\":" + text_or_null(r != Result::Flashed, w.job.reason);
        line += ",\"state\":" + report::quoted(upgrade_state_text(w.state));
        line += ",\"version_before\":" + text_or_null(w.has_before, w.before);
        line += ",\"version_after\":" + text_or_null(w.has_after, w.after);
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.3f", w.seconds);
        report::put_line(line + ",\"seconds\":" + seconds + "}");
        return;
    }
    if (board_ || report::style() != report::Style::Plain)
        return;
    std::string how = r == Result::Flashed ? "flashed in " + seconds_text(w.seconds)
        : r == Result::Failed              ? "failed after " + seconds_text(w.seconds) + ": " + w.job.reason
                                           : w.job.reason + " (after " + seconds_text(w.seconds) + ")";
    report::put_line(report::location_of(u) + " " + report::name_of(u) + ": " + how);
}

void Station::tell_unplugged(const plugs::Seat &seat) const
{
    const vesk_unit &u = seat.unit;
    if (report::style() == report::Style::Json)
        report::put_line("{\"event\":\"unplugged\",\"serial\":" + report::quoted(serial_text(u)) +
                         ",\"location\":" + report::quoted(u.location) + "}");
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
    if (!journal_broken_.empty())
        tail += "; the journal failed, no more units are taken";
    else if (!interrupt::asked())
        tail += "; Ctrl-C stops";
    lines.push_back(fit(tail, (size_t)(board_width > 1 ? board_width - 1 : 1)));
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

int run(const options::Options &o, const uint8_t *image, uint32_t length)
{
    Station s(o, image, length);
    return s.run();
}

} // namespace station
