// Plain and JSON reporting.  JSON is written by hand: a handful of flat
// objects with text and integer fields, every text made valid UTF-8 and
// escaped for every control byte by quoted().
#include "report.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "log.h"
#include "port.h"
#include "safe_text.h"
#include "utf8.h"

namespace report {
namespace {

const char *const REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
const size_t LISTED_MODE_WIDTH = 11;
const size_t LISTED_SERIAL_WIDTH = 20;
const size_t LISTED_LOCATION_WIDTH = 12;

const char *const CLEAR_LINE = "\r\033[K";
const char *const GREEN = "\033[32m";
const char *const RED = "\033[31m";
const char *const PLAIN_COLOUR = "\033[0m";
const int BAR_WIDTH = 24;
const double KIB = 1024.0;
const int PERCENT_ALL = 100;
const int TENTHS = 10;
// Too short a time to tell a speed from.
const double SPEED_SECONDS_MIN = 0.05;

using steady = std::chrono::steady_clock;

Style current = Style::Plain;
Run run_kind = Run::Single;
std::string image_file;
int verbosity;
uint32_t image_bytes;
bool terminal;  // our lines go to a terminal: a bar redrawn in place
bool in_colour; // and NO_COLOR is not set
bool schema_told;
// Guards everything below and keeps each line whole on its way out.
std::mutex lines;
int sink = STDOUT_FILENO;
bool gone;                // a write failed: the reader left, and later lines would be lost or garbled
char console_last = '\n'; // the last byte of the device side's console text shown
bool console_shown_now;   // the device side's console text is shown

// One unit's writes, as the progress shows them.
struct Writes {
    std::string name;
    int percent = 0;
    int tenths = -1;
    bool ended = false;
    steady::time_point began;
};
std::vector<Writes> writes;
bool bar_shown;
// The units run together whose serial another of them shares, set before
// their threads start.
std::vector<vesk_unit> twins;

// `text` with each broken sequence replaced by one U+FFFD.
std::string valid_utf8(const std::string &text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t bad = 0;
        size_t good = utf8_valid(text.data() + at, text.size() - at, &bad);
        out.append(text, at, good);
        at += good;
        if (at < text.size()) {
            out += REPLACEMENT;
            at += bad;
        }
    }
    return out;
}

// A text field of the outcome, which need not be terminated.
std::string bounded(const char *text, size_t cap)
{
    return std::string(text, strnlen(text, cap));
}

std::string pad(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

Fields unit_fields(const char *event, const vesk_unit &unit)
{
    Fields f(event);
    f.unit(unit).text("path", unit.path).text("mode", personality_of(unit));
    return f;
}

std::string result_line(int status, const std::string &message)
{
    return Fields("result").number("status", status).text("message", message).line();
}

// The unit's serial for a terminal, or "" when it has none.
std::string shown_serial(const vesk_unit &unit)
{
    char text[SAFE_UTF8_MAX];
    safe_wide_utf8(unit.serial, text, sizeof text);
    return text;
}

} // namespace

void start()
{
#ifndef _WIN32
    // A reader such as `head -1` may leave before the upgrade ends; the
    // failed write then tells us, and the unit is still flashed whole.
    signal(SIGPIPE, SIG_IGN);
#endif
}

void write_to(int fd)
{
    std::lock_guard<std::mutex> hold(lines);
    sink = fd;
    gone = false;
}

Style style()
{
    return current;
}

namespace {

// Writes `text` as it is, with `lines` held.
void put_raw(const std::string &text)
{
    // The device side's console lines wait in stdio's buffer, ahead of ours
    // when they share standard output.
    fflush(stdout);
    size_t done = 0;
    while (!gone && done < text.size()) {
        auto n = write(sink, text.data() + done, text.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n == 0 || errno != EINTR)
            gone = true;
    }
}

std::string kib(double bytes, double total)
{
    char text[32];
    snprintf(text, sizeof text, total < 100 * KIB ? "%.1f" : "%.0f", bytes / KIB);
    return text;
}

// "54/112 KiB  15.2 KiB/s  0:04 left" for the units being written.
std::string amounts(const std::vector<const Writes *> &them)
{
    double total = (double)image_bytes * (double)them.size();
    double done = 0;
    double seconds = 0;
    steady::time_point now = steady::now();
    for (const Writes *w : them) {
        done += (double)image_bytes * w->percent / PERCENT_ALL;
        seconds = std::max(seconds, std::chrono::duration<double>(now - w->began).count());
    }
    std::string text = kib(done, total) + "/" + kib(total, total) + " KiB";
    if (seconds < SPEED_SECONDS_MIN || done <= 0)
        return text;
    double speed = done / seconds;
    char tail[64];
    long left = lround((total - done) / speed);
    snprintf(tail, sizeof tail, "  %.1f KiB/s  %ld:%02ld left", speed / KIB, left / 60, left % 60);
    return text + tail;
}

// The bar of every unit whose writes run or ran in this run.
std::string bar_text()
{
    std::vector<const Writes *> them;
    int sum = 0;
    for (const Writes &w : writes) {
        them.push_back(&w);
        sum += w.percent;
    }
    int percent = them.empty() ? 0 : sum / (int)them.size();
    int filled = percent * BAR_WIDTH / PERCENT_ALL;
    std::string bar = "[" + std::string((size_t)filled, '=') + (filled < BAR_WIDTH ? ">" : "") +
        std::string((size_t)(BAR_WIDTH - filled - (filled < BAR_WIDTH)), ' ') + "]";
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", percent);
    std::string who = them.size() == 1 ? them.front()->name : count_of(them.size(), "Vesk");
    return who + " " + bar + " " + pct + "  " + amounts(them);
}

bool writing()
{
    for (const Writes &w : writes)
        if (!w.ended)
            return true;
    return false;
}

// With `lines` held: takes the bar off its line before other text.
void lift_bar()
{
    if (bar_shown)
        put_raw(CLEAR_LINE);
    bar_shown = false;
}

void draw_bar()
{
    put_raw(std::string(CLEAR_LINE) + bar_text());
    bar_shown = true;
}

Writes *writes_of(const std::string &name)
{
    for (Writes &w : writes)
        if (w.name == name)
            return &w;
    return nullptr;
}

// With `lines` held: the writes of `name` ended; once every unit's did,
// the last bar stays on the screen as a line.
void end_writes(const std::string &name)
{
    Writes *w = writes_of(name);
    if (!w || w->ended)
        return;
    w->ended = true;
    if (!terminal || writing())
        return;
    draw_bar();
    put_raw("\n");
    bar_shown = false;
}

// The progress bar's path when output is not a terminal: a line at each tenth.
void tenth_line(Writes *w)
{
    if (w->percent / TENTHS <= w->tenths)
        return;
    w->tenths = w->percent / TENTHS;
    std::vector<const Writes *> one { w };
    put_raw(w->name + ": " + std::to_string(w->percent) + "%  " + amounts(one) + "\n");
}

// Shows the device side's console text, remembering whether it ended its line.
void console_shown(const char *text, void *)
{
    size_t n = strlen(text);
    if (n == 0)
        return;
    fputs(text, stdout);
    console_last = text[n - 1];
}

// A JSON line gets the schema's version, once, on the first event.
std::string with_schema(const std::string &line)
{
    static const std::string EVENT = "{\"event\":";
    if (schema_told || line.compare(0, EVENT.size(), EVENT) != 0)
        return line;
    schema_told = true;
    return "{\"schema\":" + std::to_string(JSON_SCHEMA) + "," + line.substr(1);
}

} // namespace

void configure(Style style, Run run, const char *file, bool own_stdout, int verbose)
{
    current = style;
    run_kind = run;
    image_file = file ? file : "";
    verbosity = verbose;
    // The device side draws a bar of its own when its console is shown.
    terminal = style == Style::Plain && own_stdout && isatty(sink) == 1;
    const char *no_colour = getenv("NO_COLOR");
    in_colour = isatty(sink) == 1 && style == Style::Plain && !(no_colour && no_colour[0]);
    console_shown_now = !own_stdout;
    set_console_sink_all(own_stdout ? console_discard : console_shown, nullptr);
}

void set_image_size(uint32_t bytes)
{
    image_bytes = bytes;
}

bool put_line(const std::string &line)
{
    std::lock_guard<std::mutex> hold(lines);
    lift_bar();
    fflush(stdout);
    // The Vesk's own text (with -v) may have left a line open, or a bar.
    if (console_last != '\n') {
        put_raw("\n");
        console_last = '\n';
    }
    put_raw(with_schema(line) + "\n");
    if (terminal && writing())
        draw_bar();
    return !gone;
}

const uint32_t FIRST_PLANE_END = 0x10000;
const uint32_t HIGH_SURROGATE = 0xD800;
const uint32_t LOW_SURROGATE = 0xDC00;
const uint32_t SURROGATE_BITS = 10;
const uint32_t SURROGATE_MASK = 0x3FF;

// A character as JSON's \u escape: a pair of them past the first plane.
std::string escaped(uint32_t c)
{
    char esc[16];
    if (c < FIRST_PLANE_END)
        snprintf(esc, sizeof esc, "\\u%04x", (unsigned)c);
    else
        snprintf(esc, sizeof esc, "\\u%04x\\u%04x",
                 (unsigned)(HIGH_SURROGATE + ((c - FIRST_PLANE_END) >> SURROGATE_BITS)),
                 (unsigned)(LOW_SURROGATE + ((c - FIRST_PLANE_END) & SURROGATE_MASK)));
    return esc;
}

// Control and format characters are escaped, so that a device's text
// keeps its value for a program and cannot act on, or reorder, what shows it.
std::string quoted(const std::string &text)
{
    std::string s = "\"";
    std::string valid = valid_utf8(text);
    size_t n = 1;
    for (size_t at = 0; at < valid.size(); at += n) {
        int32_t control = safe_utf8_control(valid.data() + at, valid.size() - at, &n);
        if (valid[at] == '"' || valid[at] == '\\') {
            s += '\\';
            s += valid[at];
        } else if (control >= 0) {
            s += escaped((uint32_t)control);
        } else {
            s.append(valid, at, n);
        }
    }
    return s + "\"";
}

std::string utf8_of(const wchar_t *text)
{
    // Four bytes of UTF-8 at most for each wide unit.
    std::string s(text ? wcslen(text) * 4 + 1 : 1, '\0');
    s.resize(utf8_from_wide(text, &s[0], s.size()));
    return s;
}

Fields::Fields(const char *event)
{
    if (event)
        text("event", event);
}

Fields &Fields::text(const char *key, const std::string &value)
{
    return json(key, quoted(value));
}

Fields &Fields::text_or_null(const char *key, bool has, const std::string &value)
{
    return json(key, has ? quoted(value) : "null");
}

Fields &Fields::number(const char *key, long long value)
{
    return json(key, std::to_string(value));
}

Fields &Fields::json(const char *key, const std::string &value)
{
    text_ += text_.empty() ? "{" : ",";
    text_ += quoted(key) + ":" + value;
    return *this;
}

Fields &Fields::unit(const vesk_unit &unit)
{
    return text("serial", utf8_of(unit.serial)).text("location", unit.location);
}

std::string Fields::line() const
{
    return (text_.empty() ? "{" : text_) + "}";
}

std::string shown(std::string text)
{
    safe_utf8(reinterpret_cast<uint8_t *>(&text[0]), text.size());
    return text;
}

std::string name_of(const vesk_unit &unit)
{
    if (!unit.serial[0])
        return shown(unit.path);
    for (const vesk_unit &t : twins)
        if (strcmp(t.path, unit.path) == 0 && wcscmp(t.serial, unit.serial) == 0)
            return shown_serial(unit) + " at " + (unit.location[0] ? shown(unit.location) : shown(unit.path));
    return shown_serial(unit);
}

void name_units(const std::vector<vesk_unit> &units)
{
    twins.clear();
    for (const vesk_unit &u : units) {
        int same = 0;
        for (const vesk_unit &v : units)
            same += u.serial[0] && wcscmp(u.serial, v.serial) == 0;
        if (same > 1)
            twins.push_back(u);
    }
}

std::string location_of(const vesk_unit &unit)
{
    return unit.location[0] ? shown(unit.location) : "-";
}

std::string personality_of(const vesk_unit &unit)
{
    return unit.pid == VESK_PID_BOOTLOADER ? "bootloader" : "application";
}

void list_heading()
{
    if (current == Style::Plain)
        put_line(pad("MODE", LISTED_MODE_WIDTH) + "  " + pad("SERIAL", LISTED_SERIAL_WIDTH) + "  " +
                 pad("LOCATION", LISTED_LOCATION_WIDTH) + "  PATH  VERSION");
}

void device_listed(const vesk_unit &unit, const std::string &version)
{
    if (current == Style::Json) {
        Fields f = unit_fields("device", unit);
        if (!version.empty())
            f.text("version", version);
        put_line(f.line());
        return;
    }
    std::string line = pad(personality_of(unit), LISTED_MODE_WIDTH) + "  " +
        pad(unit.serial[0] ? shown_serial(unit) : "-", LISTED_SERIAL_WIDTH) + "  " +
        pad(location_of(unit), LISTED_LOCATION_WIDTH) + "  " + shown(unit.path);
    if (!version.empty())
        line += "  " + shown(version);
    put_line(line);
}

void device_found(const vesk_unit &unit)
{
    if (current == Style::Json)
        put_line(unit_fields("device", unit).line());
}

namespace {

// What a phase is, for the line that starts it.
std::string step_words(upgrade_phase phase)
{
    switch (phase) {
    case PHASE_BOOTLOADER:
        return "rebooting into its bootloader";
    case PHASE_WRITE:
        return "writing " + kib(image_bytes, image_bytes) + " KiB";
    case PHASE_VERIFY:
        return "verifying";
    case PHASE_RESTART:
        return "restarting into the new image";
    case PHASE_DONE:
        return "finishing";
    default:
        return upgrade_phase_name(phase);
    }
}

// Plain progress and steps belong to the runs of vesk-flash itself; a
// station draws its own board.
bool plain_progress()
{
    return current == Style::Plain && run_kind != Run::Station && run_kind != Run::List;
}

} // namespace

void phase(const vesk_unit &unit, upgrade_phase phase)
{
    if (current == Style::Json) {
        put_line(Fields("phase").unit(unit).text("phase", upgrade_phase_name(phase)).line());
        return;
    }
    if (!plain_progress())
        return;
    std::string name = name_of(unit);
    {
        std::lock_guard<std::mutex> hold(lines);
        if (phase != PHASE_WRITE && phase != PHASE_BOOTLOADER)
            end_writes(name);
    }
    put_line(name + ": " + step_words(phase));
}

void progress(const vesk_unit &unit, int percent)
{
    if (current == Style::Json) {
        put_line(Fields("progress").unit(unit).number("percent", percent).line());
        return;
    }
    if (!plain_progress())
        return;
    std::string name = name_of(unit);
    std::lock_guard<std::mutex> hold(lines);
    Writes *w = writes_of(name);
    if (!w) {
        writes.emplace_back();
        w = &writes.back();
        w->name = name;
        w->began = steady::now();
    }
    w->percent = percent;
    // With -v the Vesk draws its own bar on the same lines.
    if (console_shown_now)
        return;
    if (terminal)
        draw_bar();
    else
        tenth_line(w);
}

namespace {

// With `lines` held: a failure told on standard error starts on a line of
// its own, whatever was drawn on standard output before it.
void new_line_for_failure()
{
    lift_bar();
    if (console_last != '\n') {
        fputs("\n", stdout);
        console_last = '\n';
    }
    fflush(stdout);
}

void plain_error(const vesk_unit *unit, const std::string &reason, const std::string &detail)
{
    std::lock_guard<std::mutex> hold(lines);
    if (unit && writes_of(name_of(*unit)))
        end_writes(name_of(*unit));
    new_line_for_failure();
    std::string who = unit ? name_of(*unit) + ": " : "";
    fprintf(stderr, "%s: %s%s\n", PROGRAM, who.c_str(), reason.c_str());
    if (verbosity > 0 && !detail.empty())
        fprintf(stderr, "%s: %sthe device side said: %s\n", PROGRAM, who.c_str(), detail.c_str());
    if (terminal && writing())
        draw_bar();
}

} // namespace

void error(const vesk_unit *unit, const std::string &reason, const char *state)
{
    if (current == Style::Json) {
        Fields f("error");
        if (unit)
            f.unit(*unit);
        f.text("reason", reason);
        if (state)
            f.text("state_text", state);
        put_line(f.line());
        return;
    }
    plain_error(unit, reason, "");
}

void error(const vesk_unit *unit, const std::string &reason, const upgrade_outcome &outcome)
{
    std::string detail = bounded(outcome.detail, sizeof outcome.detail);
    if (current != Style::Json) {
        plain_error(unit, reason, detail);
        return;
    }
    Fields f("error");
    if (unit)
        f.unit(*unit);
    f.text("reason", reason);
    if (!detail.empty())
        f.text("detail", detail);
    f.text("step", upgrade_step_name(outcome.step)).text("cause", upgrade_cause_name(outcome.cause));
    if (upgrade_outcome_has(&outcome, OUTCOME_STATUS))
        f.number("status", outcome.status);
    if (upgrade_outcome_has(&outcome, OUTCOME_PAGES))
        f.number("first_page", outcome.first_page).number("last_page", outcome.last_page);
    if (upgrade_outcome_has(&outcome, OUTCOME_KEY))
        f.text("key", bounded(outcome.key, sizeof outcome.key));
    if (upgrade_outcome_has(&outcome, OUTCOME_SIZES))
        f.number("length", outcome.length).number("limit", outcome.limit);
    if (upgrade_outcome_has(&outcome, OUTCOME_SIGNER))
        f.text("key_id", bounded(outcome.key_id, sizeof outcome.key_id))
            .text("signed_version", bounded(outcome.signed_version, sizeof outcome.signed_version));
    if (upgrade_outcome_has(&outcome, OUTCOME_RUNNING))
        f.text("running_version", bounded(outcome.running_version, sizeof outcome.running_version));
    f.text("state", state_name(outcome.state)).text("state_text", upgrade_state_text(outcome.state));
    put_line(f.line());
}

void usage_error(const std::string &what, bool json)
{
    fprintf(stderr, "%s: %s\n", PROGRAM, what.c_str());
    fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    if (json)
        put_line(result_line(EX_USAGE, what));
}

void warning(const std::string &what)
{
    std::lock_guard<std::mutex> hold(lines);
    new_line_for_failure();
    fprintf(stderr, "%s: warning: %s\n", PROGRAM, what.c_str());
}

void note(const char *format, ...)
{
    if (current != Style::Plain)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    put_line(text);
}

void result(int status, const std::string &message)
{
    if (current == Style::Json)
        put_line(result_line(status, message));
    else if (status == 0 && current == Style::Plain)
        put_line(message);
}

void unit_result(int status, const std::string &message, const vesk_unit &unit, const std::string &before,
                 const std::string &after)
{
    if (current != Style::Json) {
        result(status, message);
        return;
    }
    Fields f("result");
    f.number("status", status).text("message", message).unit(unit);
    f.text_or_null("version_before", !before.empty(), before).text_or_null("version_after", !after.empty(), after);
    put_line(f.line());
}

std::string count_of(size_t count, const char *noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string unit_at(const vesk_unit &unit)
{
    std::string who = unit.serial[0] ? shown_serial(unit) : "a Vesk without serial";
    return who + " at " + (unit.location[0] ? shown(unit.location) : shown(unit.path));
}

namespace {

// A word for a POSIX shell: quoted unless it is plainly safe.
std::string shell_word(const std::string &word)
{
    bool plain = !word.empty();
    for (unsigned char c : word)
        plain = plain && (isalnum(c) || strchr("-_./:,+@%=", c));
    if (plain)
        return word;
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

std::string again_for(const vesk_unit *unit)
{
    if (run_kind == Run::Station)
        return "unplug it and plug it back in";
    std::string command = PROGRAM;
    if (unit && unit->location[0])
        command += " --location " + shell_word(shown(unit->location));
    else if (unit && unit->serial[0])
        command += " --serial " + shell_word(shown_serial(*unit));
    else if (unit)
        command += " --path " + shell_word(shown(unit->path));
    if (!image_file.empty())
        command += " " + shell_word(shown(image_file));
    return "run " + command;
}

std::string coloured(const std::string &word, bool good)
{
    if (!in_colour)
        return word;
    return std::string(good ? GREEN : RED) + word + PLAIN_COLOUR;
}

const char *state_name(upgrade_state state)
{
    static const char *const NAMES[STATE_COUNT] = {
        "unchanged",           "perhaps-bootloader",   "bootloader",  "bootloader-partial",
        "bootloader-verified", "application-not-done", "application", "application-other-version",
    };
    return state >= 0 && state < STATE_COUNT ? NAMES[state] : "unknown";
}

std::string reason_of(const upgrade_outcome &outcome, const vesk_unit *unit)
{
    char text[OUTCOME_TEXT_MAX];
    std::string again = again_for(unit);
    upgrade_outcome_text(&outcome, again.c_str(), nullptr, nullptr, text, sizeof text);
    if (text[0])
        return text;
    std::string detail(outcome.detail, strnlen(outcome.detail, sizeof outcome.detail));
    return detail.empty() ? "the device stopped answering" : detail;
}

} // namespace report
