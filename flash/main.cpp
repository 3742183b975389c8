// vesk-flash: flashes a firmware image into a Vesk from the command line,
// lists the attached Vesks, and flashes several at once.
//
// Exit codes follow <sysexits.h> (port.h has them where it is missing).
// A plain run says one line per step and what the unit runs at the end;
// the device side's console lines join them with -v in a run with one
// unit, and otherwise are turned away, so that standard output holds only
// what this program writes itself.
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
#include "dry_run.h"
#include "flash_history.h"
#include "interrupt.h"
#include "log.h"
#include "options.h"
#include "port.h"
#include "program_lock.h"
#include "report.h"
#include "runner.h"
#include "ship.h"
#include "signature.h"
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
    report::Run run = o.station ? report::Run::Station
        : o.list                ? report::Run::List
        : o.all                 ? report::Run::All
                                : report::Run::Single;
    report::configure(style, run, o.file, style != report::Style::Plain || several || o.station || o.verbose == 0,
                      o.verbose);
}

// The key that signed an image no key can check, read from the signature
// beside it ("" when there is none, or it cannot be read).
std::string unchecked_signer(const char *file)
{
    char path[4096];
    char text[SIG_FILE_MAX];
    size_t len = 0;
    sig_file sig;
    const char *detail = nullptr;
    if (sig_path_for(file, path, sizeof path) != 0 || sig_read_text(path, text, sizeof text, &len) != 0 ||
        sig_parse(text, len, &sig, &detail) != 0)
        return "";
    char id[SIG_KEY_ID_HEX];
    sig_key_id_hex(sig.key_id, id);
    return id;
}

// The image for a person.  A signature that nothing checks is named as
// such: "unsigned" would hide that its maker signed it.
std::string image_words(const options::Options &o, const signing::Image &checked)
{
    if (checked.verdict.result == SIG_NO_KEYS) {
        std::string signer = unchecked_signer(o.file);
        if (!signer.empty())
            return "signed by key " + signer + ", not checked: no key is trusted";
    }
    return signing::describe(checked);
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
        report::note("%s: %s", o.file, image_words(o, checked).c_str());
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
    if (o.dry_run)
        return dry_run::run(o, units, image, length, checked);
    return runner::flash(o, units, image, length, checked);
}

// The run once the command line is good: under the lock, with the image
// read once and its plan made, before the device is touched, so that a
// file that can never be flashed never reboots it and the bytes flashed
// are the bytes checked.
int run(const options::Options &o)
{
    // Shipping touches no Vesk, so it takes no lock and reads no image.
    if (o.ship)
        return ship::ship_journal(o);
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
    report::set_image_size((uint32_t)length);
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
    if (o.history)
        return flash_history::show();
    interrupt::catch_it();
    return run(o);
}
