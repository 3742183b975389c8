// The history's lines are written by the device side's history module,
// which the window shares; here they are filled from a job and shown.
#include "flash_history.h"

#include <stdio.h>
#include <string.h>

#include "history.h"
#include "interrupt.h"
#include "port.h"
#include "report.h"

namespace flash_history {
namespace {

// The order is load-bearing: show_one() picks values by position (0 time, 4 and 5 the versions, 8
// result, 9 step). The same names serve as the keys of the JSON output, so a new field belongs at
// the end.
const char *const FIELDS[] = { "time",          "program", "serial", "location", "version_before",
                               "version_after", "sha256",  "signer", "result",   "step" };
// Both a column width and a cut: show_one() drops whatever follows the 23rd character of a time.
const size_t TIME_WIDTH = 23; // "2026-12-18T00:10:00.123"
const size_t SERIAL_WIDTH = 16;
const size_t LOCATION_WIDTH = 9;
const size_t VERSION_WIDTH = 17; // "1.2.3 -> 1.3.0"
const size_t RESULT_WIDTH = 18;  // "interrupted at write"

const char *result_of(const runner::Job &job)
{
    // Any status not named here, whatever its cause, counts as "failed".
    return job.status == EX_OK                      ? "flashed"
        : job.status == interrupt::EXIT_INTERRUPTED ? "interrupted"
        : job.status == signing::EXIT_REFUSED       ? "refused"
                                                    : "failed";
}

// Never shortens: "1.2.3 -> 1.3.0" (14 characters) gets 3 spaces to reach 17, while a text over
// its width is returned whole and pushes the later columns to the right.
std::string pad(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// A field of a record, "" when null.
std::string field(const std::string &line, const char *key, bool *ok)
{
    char value[HISTORY_LINE_MAX];
    // A negative answer clears *ok, and the "and" keeps it cleared, so one bad field spoils the
    // whole record even when later ones read well.
    int got = history_field(line.data(), line.size(), key, value, sizeof value);
    *ok = *ok && got >= 0;
    return got == 1 ? value : "";
}

// Reads all the fields before printing anything, so a line that fails halfway leaves no partial
// row.
void show_one(const std::string &line)
{
    bool ok = true;
    std::string values[sizeof FIELDS / sizeof FIELDS[0]];
    for (size_t i = 0; i < sizeof FIELDS / sizeof FIELDS[0]; i++)
        values[i] = field(line, FIELDS[i], &ok);
    // A torn or foreign line is skipped: it is no record.
    if (!ok || values[0].empty())
        return;
    if (report::style() == report::Style::Json) {
        report::Fields f("flash");
        // An empty value goes out as null, so a reader of the JSON cannot tell the two apart.
        for (size_t i = 0; i < sizeof FIELDS / sizeof FIELDS[0]; i++)
            f.text_or_null(FIELDS[i], !values[i].empty(), values[i]);
        report::put_line(f.line());
        return;
    }
    std::string time = values[0].substr(0, values[0].size() > TIME_WIDTH ? TIME_WIDTH : values[0].size());
    // An unknown side becomes a dash: "" and "1.3.0" give "- -> 1.3.0".
    std::string versions = (values[4].empty() ? "-" : values[4]) + " -> " + (values[5].empty() ? "-" : values[5]);
    // With a step, "failed" and "write" give "failed at write"; without one the result stands
    // alone.
    std::string result = values[8] + (values[9].empty() ? "" : " at " + values[9]);
    // The 12 characters kept, plus the two-space gap, match the 14 that "SHA-256" and its blanks
    // take in show()'s heading.
    std::string sha = values[6].substr(0, 12);
    // Each text passes through report::shown() before pad(), so the padding is measured on what is
    // really printed.
    report::put_line(pad(report::shown(time), TIME_WIDTH) + "  " +
                     pad(report::shown(values[2].empty() ? "-" : values[2]), SERIAL_WIDTH) + "  " +
                     pad(report::shown(values[3].empty() ? "-" : values[3]), LOCATION_WIDTH) + "  " +
                     pad(report::shown(versions), VERSION_WIDTH) + "  " + pad(report::shown(result), RESULT_WIDTH) +
                     "  " + report::shown(sha) + "  " + report::shown(values[1]));
}

} // namespace

void record(const runner::Job &job, const std::string &sha256, const signing::Image &checked, const std::string &before,
            const std::string &after)
{
    // Kept in a local because the entry holds only a pointer into it, which must stay valid until
    // history_append() returns.
    std::string serial = report::utf8_of(job.unit.serial);
    bool failed = job.status != EX_OK;
    history_entry e = {};
    e.program = report::PROGRAM;
    e.serial = serial.c_str();
    e.location = job.unit.location;
    // An empty version is passed as null, which marks it as not known.
    e.version_before = before.empty() ? nullptr : before.c_str();
    e.version_after = after.empty() ? nullptr : after.c_str();
    e.sha256 = sha256.c_str();
    // A signer is named only when the image is signed and its key id is not empty.
    e.signer = signing::is_signed(checked) && checked.verdict.key_id[0] ? checked.verdict.key_id : nullptr;
    e.result = result_of(job);
    // Set for refused and interrupted jobs too, since anything but EX_OK counts as failed here.
    e.step = failed ? upgrade_step_name(job.session.outcome.step) : nullptr;
    char why[HISTORY_WHY_MAX] = "";
    if (history_append(&e, nullptr, why, sizeof why) != 0)
        report::warning(std::string("the history of flashes cannot be written (") + why +
                        "); the flash itself is not affected");
}

int show()
{
    char path[HISTORY_PATH_MAX];
    if (history_path(path, sizeof path) != 0) {
        report::error(nullptr, "no folder for the history is known: set HOME or XDG_STATE_HOME");
        report::result(EX_UNAVAILABLE, "no history");
        return EX_UNAVAILABLE;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        report::note("no flash is recorded yet (%s)", report::shown(path).c_str());
        if (report::style() == report::Style::Json)
            report::result(EX_OK, "no flash recorded");
        return EX_OK;
    }
    if (report::style() == report::Style::Plain)
        report::put_line(pad("TIME (UTC)", TIME_WIDTH) + "  " + pad("SERIAL", SERIAL_WIDTH) + "  " +
                         pad("LOCATION", LOCATION_WIDTH) + "  " + pad("VERSIONS", VERSION_WIDTH) + "  " +
                         pad("RESULT", RESULT_WIDTH) + "  SHA-256       PROGRAM");
    std::string line;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c != '\n') {
            // Bytes beyond the limit are dropped, which bounds memory on a file without newlines;
            // reading goes on to the newline, so the next line starts afresh.
            if (line.size() < HISTORY_LINE_MAX)
                line += (char)c;
            continue;
        }
        show_one(line);
        line.clear();
    }
    // An unfinished last line is what a crash leaves: not shown.
    fclose(f);
    if (report::style() == report::Style::Json)
        report::result(EX_OK, "history shown");
    return EX_OK;
}

} // namespace flash_history
