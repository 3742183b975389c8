// What vesk-flash tells its user: plain lines for a person, or one JSON
// object per line for a program.  Standard output is written in one place,
// put_line, a whole line at a time under one lock, so units flashed side by
// side never garble each other's lines, and a reader that goes away ends
// our output but never an upgrade.
#ifndef VESK_FLASH_REPORT_H
#define VESK_FLASH_REPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "upgrade.h"
#include "usb_dev.h"

namespace report {

const char *const PROGRAM = "vesk-flash";

enum class Style { Plain, Quiet, Json };

// Takes standard output for our lines, before anything is written there;
// a reader that goes away makes writes fail instead of ending the program.
void start();
// How lines are written from now on.  With `own_stdout`, standard output is
// ours alone: the device side's console text goes nowhere (its sink).  With
// `per_unit_lines`, plain progress is one line per unit and tenth of the way.
void configure(Style style, bool per_unit_lines, bool own_stdout);
// Our lines go to the file descriptor `fd` from now on (tests).
void write_to(int fd);
Style style();

// Writes `line` and a newline in one piece.  false when it was not written:
// the reader went away or the write failed, and nothing more is written.
bool put_line(const std::string &line);
// `text` as a JSON string: every sequence that is not valid UTF-8 becomes
// U+FFFD, and quotes, backslashes and control characters are escaped.
std::string quoted(const std::string &text);
// Wide text from a device as UTF-8, which it may not be: a code point
// that is not valid becomes U+FFFD.
std::string utf8_of(const wchar_t *text);

// One JSON object, built a field at a time in the order given; every text
// goes through quoted().
class Fields {
public:
    // An object that starts with "event": `event`, or with nothing (nullptr).
    explicit Fields(const char *event = nullptr);
    Fields &text(const char *key, const std::string &value);
    // The text when `has`, else null.
    Fields &text_or_null(const char *key, bool has, const std::string &value);
    Fields &number(const char *key, long long value);
    // `value` written as it is: JSON already (a figure with decimals, null).
    Fields &json(const char *key, const std::string &value);
    // The unit's serial and location.
    Fields &unit(const vesk_unit &unit);
    // The object, closed.
    std::string line() const;

private:
    std::string text_;
};

// A unit as the user knows it: its serial, or its path when it has none;
// "SERIAL at PORT" (its location, else its path) when a unit that
// name_units was told of shares its serial.
std::string name_of(const vesk_unit &unit);
// Tells name_of which units are run together, before their threads start.
void name_units(const std::vector<vesk_unit> &units);
// Where a unit hangs ("3-1.4"), or "-" when not known.
std::string location_of(const vesk_unit &unit);
std::string personality_of(const vesk_unit &unit);
// Text from a device, with its control characters made harmless.
std::string shown(std::string text);

// One line of --list; `version` may be empty.
void device_listed(const vesk_unit &unit, const std::string &version);
// The unit an upgrade starts on.
void device_found(const vesk_unit &unit);
void phase(const vesk_unit &unit, upgrade_phase phase);
void progress(const vesk_unit &unit, int percent);
// A failure, with its reason (our own text: device strings in it must
// already be made safe); `unit` may be null when none is concerned, and
// `state` (upgrade_state_text) says where an upgrade that began left it.
void error(const vesk_unit *unit, const std::string &reason, const char *state = nullptr);
// A failed upgrade or open: its reason, and in JSON every field of its record.
void error(const vesk_unit *unit, const std::string &reason, const upgrade_outcome &outcome);
// A command line that cannot be run: told on standard error, and as a
// result line too when the user asked for JSON.
void usage_error(const std::string &what, bool json);
// A warning, on standard error whatever the output mode: what it warns of
// holds for every run, scripted or not.
void warning(const std::string &what);
// A line for the person at the terminal (not in JSON).
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// How the whole run ended: in JSON always; in plain text only a success,
// since a failure was told by error() already.
void result(int status, const std::string &message);

// Why the upgrade or open that `outcome` tells of failed: the device
// side's message, then what it means and what to do, in plain words.
std::string reason_of(const upgrade_outcome &outcome);

} // namespace report

#endif
