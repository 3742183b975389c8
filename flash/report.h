// What vesk-flash tells its user: plain lines for a person, or one JSON
// object per line for a program.  Every call writes whole lines under one
// lock, so units flashed side by side never garble each other's lines.
#ifndef VESK_FLASH_REPORT_H
#define VESK_FLASH_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "upgrade.h"
#include "usb_dev.h"

namespace report {

enum class Style { Plain, Quiet, Json };

// Where our own lines go, and how.  `out` stays standard output even when
// the device side's console lines are turned away from it.  With
// `per_unit_lines`, plain progress is one line per unit and tenth of the way.
void start(Style style, FILE *out, bool per_unit_lines);
Style style();

// A unit as the user knows it: its serial, or its path when it has none.
std::string name_of(const vesk_unit &unit);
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
// already be made safe); `unit` may be null when none is concerned.
void error(const vesk_unit *unit, const std::string &reason);
// A line for the person at the terminal (not in JSON).
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// How the whole run ended: in JSON always; in plain text only a success,
// since a failure was told by error() already.
void result(int status, const std::string &message);

// The reason this thread's last upgrade failed, from its last error line.
std::string last_reason();

} // namespace report

#endif
