// Plain and JSON reporting.  JSON is written by hand: a handful of flat
// objects with text and integer fields, every text made valid UTF-8 and
// escaped for every control byte by quoted().
#include "report.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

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

Style current = Style::Plain;
bool unit_lines;
// Guards the three below and keeps each line whole on its way out.
std::mutex lines;
int sink = STDOUT_FILENO;
bool gone; // a write failed: the reader left, and later lines would be lost or garbled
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

void configure(Style style, bool per_unit_lines, bool own_stdout)
{
    current = style;
    unit_lines = per_unit_lines;
    if (own_stdout)
        set_console_sink_all(console_discard, nullptr);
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

bool put_line(const std::string &line)
{
    std::string whole = line + "\n";
    std::lock_guard<std::mutex> hold(lines);
    // The device side's console lines wait in stdio's buffer, ahead of ours
    // when they share standard output.
    fflush(stdout);
    size_t done = 0;
    while (!gone && done < whole.size()) {
        auto n = write(sink, whole.data() + done, whole.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n == 0 || errno != EINTR)
            gone = true;
    }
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

void phase(const vesk_unit &unit, upgrade_phase phase)
{
    if (current == Style::Json)
        put_line(Fields("phase").unit(unit).text("phase", upgrade_phase_name(phase)).line());
}

void progress(const vesk_unit &unit, int percent)
{
    if (current == Style::Json) {
        put_line(Fields("progress").unit(unit).number("percent", percent).line());
    } else if (current == Style::Plain && unit_lines) {
        put_line(name_of(unit) + ": " + std::to_string(percent) + " %");
    }
}

void error(const vesk_unit *unit, const std::string &reason, const char *state)
{
    if (current == Style::Json) {
        Fields f("error");
        if (unit)
            f.unit(*unit);
        f.text("reason", reason);
        if (state)
            f.text("state", state);
        put_line(f.line());
        return;
    }
    std::lock_guard<std::mutex> hold(lines);
    if (unit)
        fprintf(stderr, "%s: %s: %s\n", PROGRAM, name_of(*unit).c_str(), reason.c_str());
    else
        fprintf(stderr, "%s: %s\n", PROGRAM, reason.c_str());
}

void error(const vesk_unit *unit, const std::string &reason, const upgrade_outcome &outcome)
{
    if (current != Style::Json) {
        error(unit, reason);
        return;
    }
    Fields f("error");
    if (unit)
        f.unit(*unit);
    f.text("reason", reason);
    if (outcome.detail[0])
        f.text("detail", bounded(outcome.detail, sizeof outcome.detail));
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
    put_line(f.text("state", upgrade_state_text(outcome.state)).line());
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
        put_line(std::string(PROGRAM) + ": " + message);
}

std::string reason_of(const upgrade_outcome &outcome)
{
    char text[OUTCOME_TEXT_MAX];
    upgrade_outcome_text(&outcome, (std::string("run ") + PROGRAM).c_str(), nullptr, nullptr, text, sizeof text);
    std::string detail(outcome.detail, strnlen(outcome.detail, sizeof outcome.detail));
    if (detail.empty())
        return text[0] ? text : "the device stopped answering";
    return text[0] ? detail + ": " + text : detail;
}

} // namespace report
