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
// How the run was started, which decides the advice a failure gives.
enum class Run { Single, All, Station, List };
// The version of the JSON lines: a script checks it before it reads them.
const int JSON_SCHEMA = 1;

// Takes standard output for our lines, before anything is written there;
// a reader that goes away makes writes fail instead of ending the program.
void start();
// How lines are written from now on.  With `own_stdout`, standard output is
// ours alone: the device side's console text goes nowhere (its sink);
// else it is shown, and a failure still starts on a line of its own.
// `run` and `file` (the image as the user named it; nullptr: none) make
// the advice of a failure; `verbose` adds the device log's words to it.
void configure(Style style, Run run, const char *file, bool own_stdout, int verbose);
// The image's size, for the progress shown in bytes.
void set_image_size(uint32_t bytes);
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

// "1 Vesk", "2 Vesks": `count` and `noun`, plural when it is not one.
std::string count_of(size_t count, const char *noun);
// "SERIAL at PORT" for a line that says what became of a unit: its
// serial (else "a Vesk without serial") and its location (else its path).
std::string unit_at(const vesk_unit &unit);
// What a person runs to try `unit` again, in the words of the run:
// unplug and plug in at a station, else the command naming the unit.
std::string again_for(const vesk_unit *unit);
// "flashed" or "failed" (any text), coloured when standard output is a
// terminal and NO_COLOR is not set.
std::string coloured(const std::string &word, bool good);
// The fixed name of `state` for scripts ("bootloader-partial"), and
// "unknown" for a value out of range.
const char *state_name(upgrade_state state);

// The heading of --list, in its columns.
void list_heading();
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
// A single unit's run ended: as result(), with the unit and its versions
// before and after ("" when not known) in JSON.
void unit_result(int status, const std::string &message, const vesk_unit &unit, const std::string &before,
                 const std::string &after);

// Why the upgrade or open that `outcome` of `unit` (nullptr: none) tells
// of failed, what it means and what to do, in plain words; the device
// side's own message is the outcome's detail, for -v and JSON.
std::string reason_of(const upgrade_outcome &outcome, const vesk_unit *unit = nullptr);

} // namespace report

#endif
