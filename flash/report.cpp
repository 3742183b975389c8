// Plain and JSON reporting.  JSON is written by hand: a handful of flat
// objects with text and integer fields, escaped for every control byte.
#include "report.h"

#include <stdarg.h>

#include <mutex>

#include "log.h"
#include "safe_text.h"
#include "utf8.h"

namespace report {
namespace {

const char *const PROGRAM = "vesk-flash";

Style current = Style::Plain;
FILE *sink = stdout;
bool unit_lines;
std::mutex lines;

// Wide text as UTF-8; a code point that is not valid becomes U+FFFD.
std::string utf8_of(const wchar_t *text)
{
    // Four bytes of UTF-8 at most for each wide unit.
    std::string s(text ? wcslen(text) * 4 + 1 : 1, '\0');
    s.resize(utf8_from_wide(text, &s[0], s.size()));
    return s;
}

// A JSON string: quotes, backslashes and every control byte escaped.
std::string quoted(const std::string &text)
{
    std::string s = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += (char)c;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            s += esc;
        } else {
            s += (char)c;
        }
    }
    return s + "\"";
}

void put_line(const std::string &line)
{
    std::lock_guard<std::mutex> hold(lines);
    fputs(line.c_str(), sink);
    fputc('\n', sink);
    fflush(sink);
}

std::string serial_field(const vesk_unit &unit)
{
    return "\"serial\":" + quoted(utf8_of(unit.serial));
}

std::string unit_fields(const vesk_unit &unit)
{
    return serial_field(unit) + ",\"path\":" + quoted(unit.path) + ",\"mode\":" + quoted(personality_of(unit));
}

// The unit's serial for a terminal, or "" when it has none.
std::string shown_serial(const vesk_unit &unit)
{
    char text[SAFE_UTF8_MAX];
    safe_wide_utf8(unit.serial, text, sizeof text);
    return text;
}

} // namespace

void start(Style style, FILE *out, bool per_unit_lines)
{
    current = style;
    sink = out;
    unit_lines = per_unit_lines;
}

Style style()
{
    return current;
}

std::string shown(std::string text)
{
    safe_utf8(reinterpret_cast<uint8_t *>(&text[0]), text.size());
    return text;
}

std::string name_of(const vesk_unit &unit)
{
    return unit.serial[0] ? shown_serial(unit) : shown(unit.path);
}

std::string personality_of(const vesk_unit &unit)
{
    return unit.pid == VESK_PID_BOOTLOADER ? "bootloader" : "application";
}

void device_listed(const vesk_unit &unit, const std::string &version)
{
    if (current == Style::Json) {
        std::string line = "{\"event\":\"device\"," + unit_fields(unit);
        if (!version.empty())
            line += ",\"version\":" + quoted(version);
        put_line(line + "}");
        return;
    }
    std::string serial = unit.serial[0] ? shown_serial(unit) : "-";
    char text[1024];
    snprintf(text, sizeof text, "%-11s  %-20s  %s%s%s", personality_of(unit).c_str(), serial.c_str(),
             shown(unit.path).c_str(), version.empty() ? "" : "  ", shown(version).c_str());
    put_line(text);
}

void device_found(const vesk_unit &unit)
{
    if (current == Style::Json)
        put_line("{\"event\":\"device\"," + unit_fields(unit) + "}");
}

void phase(const vesk_unit &unit, upgrade_phase phase)
{
    if (current == Style::Json)
        put_line("{\"event\":\"phase\"," + serial_field(unit) + ",\"phase\":" + quoted(upgrade_phase_name(phase)) +
                 "}");
}

void progress(const vesk_unit &unit, int percent)
{
    if (current == Style::Json) {
        put_line("{\"event\":\"progress\"," + serial_field(unit) + ",\"percent\":" + std::to_string(percent) + "}");
    } else if (current == Style::Plain && unit_lines) {
        put_line(name_of(unit) + ": " + std::to_string(percent) + " %");
    }
}

void error(const vesk_unit *unit, const std::string &reason)
{
    if (current == Style::Json) {
        std::string line = "{\"event\":\"error\"";
        if (unit)
            line += "," + serial_field(*unit);
        put_line(line + ",\"reason\":" + quoted(reason) + "}");
        return;
    }
    std::lock_guard<std::mutex> hold(lines);
    if (unit)
        fprintf(stderr, "%s: %s: %s\n", PROGRAM, name_of(*unit).c_str(), reason.c_str());
    else
        fprintf(stderr, "%s: %s\n", PROGRAM, reason.c_str());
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
        put_line("{\"event\":\"result\",\"status\":" + std::to_string(status) + ",\"message\":" + quoted(message) +
                 "}");
    else if (status == 0 && current == Style::Plain)
        put_line(std::string(PROGRAM) + ": " + message);
}

std::string last_reason()
{
    // "[E] doit(123): Firmware verification failed\n" gives the message alone.
    std::string line = log_last_error();
    size_t at = line.find("): ");
    if (line.rfind("[E] ", 0) == 0 && at != std::string::npos)
        line = line.substr(at + 3);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line.empty() ? "the device stopped answering" : line;
}

} // namespace report
