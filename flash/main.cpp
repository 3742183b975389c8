// vesk-flash: flashes a firmware image into a Vesk from the command line,
// lists the attached Vesks, and flashes several at once.
//
// Exit codes follow <sysexits.h> (port.h has them where it is missing).
// The device side's console lines go to standard output in a plain run
// with one unit; with --json, --list, --all or -q they are turned away, so
// that standard output holds only what this program writes itself.
//
// The parts: options (the command line), choice (which units), runner
// (flashing them), station (--station, with its journal), interrupt
// (Ctrl-C) and report (every line written).
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "choice.h"
#include "interrupt.h"
#include "log.h"
#include "options.h"
#include "port.h"
#include "program_lock.h"
#include "report.h"
#include "runner.h"
#include "signing.h"
#include "station.h"
#include "upgrade.h"

namespace {

const int32_t LOG_DEFAULT = LOG_NONE; // the reason is given at the end instead
const int32_t LOG_VERBOSE_ONCE = 2;   // "[E]" lines
const int32_t LOG_VERBOSE_TWICE = LOG_VERBOSE;

void set_up_output(const options::Options &o)
{
    log_level = o.verbose == 0 ? LOG_DEFAULT : o.verbose == 1 ? LOG_VERBOSE_ONCE : LOG_VERBOSE_TWICE;
    report::Style style = o.json ? report::Style::Json : o.quiet ? report::Style::Quiet : report::Style::Plain;
    bool several = o.all || o.list;
    if (o.station)
        station::look_at_terminal(fileno(stdout));
    report::configure(style, several, style != report::Style::Plain || several || o.station);
}

// The first line of a flash: whose image it is.
void tell_image(const options::Options &o, const signing::Image &checked)
{
    if (report::style() == report::Style::Json) {
        report::Fields f("image");
        f.text("file", o.file);
        signing::add_fields(checked, &f);
        report::put_line(f.line());
    } else {
        report::note("%s: %s", o.file, signing::describe(checked).c_str());
    }
}

int flash(const options::Options &o, const uint8_t *image, uint32_t length, const signing::Image &checked)
{
    std::vector<vesk_unit> units;
    int status = choice::choose(o, &units);
    if (status != EX_OK) {
        report::result(status, "nothing flashed");
        return status;
    }
    return runner::flash(o, units, image, length, checked);
}

// The run once the command line is good: under the lock, with the image
// read once and its plan made, before the device is touched, so that a
// file that can never be flashed never reboots it and the bytes flashed
// are the bytes checked.
int run(const options::Options &o)
{
    uint8_t *image = nullptr;
    uint32_t length = 0;
    int unreadable = o.list ? EX_OK : signing::read_image(o, &image, &length);
    if (unreadable != EX_OK)
        return unreadable;
    signing::Image checked;
    int refused = o.list ? EX_OK : signing::check(o, image, length, &checked);
    if (refused != EX_OK) {
        free(image);
        return refused;
    }
    int lock = program_lock_take();
    int status = EX_TEMPFAIL;
    if (lock == LOCK_BUSY && !o.list) {
        report::error(nullptr, "another program is using the Vesk; close it, or wait for it to finish, and try again");
        report::result(status, "nothing flashed");
    } else {
        if (lock == LOCK_NO_PLACE)
            report::warning(std::string("no lock file could be made in ") + program_lock_places() +
                            "; nothing keeps other programs off the Vesk");
        if (!o.list && !o.station)
            tell_image(o, checked);
        status = o.list ? choice::list_units(lock != LOCK_BUSY)
            : o.station ? station::run(o, image, length, checked)
                        : flash(o, image, length, checked);
    }
    program_lock_release(lock);
    free(image);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_CTYPE, "");
    port_utf8_args(&argc, &argv);
    port_console_utf8();
    report::start();
    options::Options o;
    std::string what;
    switch (options::parse(argc, argv, &o, &what)) {
    case options::Parsed::Answered:
        return EX_OK;
    case options::Parsed::Wrong:
        report::usage_error(what, options::asks_json(argc, argv));
        return EX_USAGE;
    case options::Parsed::Run:
        break;
    }
    set_up_output(o);
    interrupt::catch_it();
    return run(o);
}
