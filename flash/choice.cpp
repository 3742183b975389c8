// Choosing units.  --path names one HID path and nothing else; --location
// the unit on one USB port; --serial every unit that reports the serial,
// which must then be one.  Each look lists the bus afresh.
#include "choice.h"

#include <string.h>
#include <wchar.h>

#include <chrono>
#include <string>

#include "bus_watch.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "interrupt.h"
#include "port.h"
#include "report.h"
#include "utf8.h"

namespace choice {
namespace {

const size_t UNITS_FIRST_LOOK = 64; // room for a full desk; more is made when the bus has more
// The longest a wait for a unit sleeps between two looks at Ctrl-C and the
// deadline; the bus itself is looked at only when the watch hears a change.
const uint32_t WAIT_PAUSE_MS = 100;

struct Look {
    bool listed = true; // false: the bus could not be listed
    std::vector<vesk_unit> units;
};

// Whether a unit on the bus is one the command line named.
bool named(const options::Options &o, const vesk_unit &u, const std::vector<wchar_t> &serial)
{
    if (o.serial)
        return wcscmp(u.serial, serial.data()) == 0;
    if (o.location)
        return strcmp(u.location, o.location) == 0;
    return true;
}

// The units on the bus now that the command line names.
Look look(const options::Options &o, const std::vector<wchar_t> &serial)
{
    Look found;
    if (o.path) {
        vesk_unit u;
        if (bus_unit_at(o.path, &u) == 0)
            found.units.push_back(u);
        return found;
    }
    std::vector<vesk_unit> units;
    found.listed = bus_now(&units);
    for (const vesk_unit &u : units)
        if (named(o, u, serial))
            found.units.push_back(u);
    return found;
}

std::string listing(const std::vector<vesk_unit> &units)
{
    std::string text;
    for (const vesk_unit &u : units) {
        std::string path = report::shown(u.path);
        std::string where = u.location[0] ? "USB port " + report::shown(u.location) + " (" + path + ")" : path;
        text += "\n  " + report::personality_of(u) + " " + report::name_of(u) + " at " + where;
    }
    return text;
}

std::string wanted(const options::Options &o)
{
    return o.serial  ? o.serial
        : o.location ? std::string("the Vesk at USB port ") + o.location
        : o.path     ? o.path
                     : "a Vesk";
}

std::string nothing_found(const options::Options &o, bool listed)
{
    if (!listed)
        return "the HID devices cannot be enumerated";
    if (o.serial)
        return std::string("no Vesk with serial number ") + o.serial + " is attached";
    if (o.location)
        return std::string("no Vesk at USB port ") + o.location;
    if (o.path)
        return std::string("no Vesk at ") + o.path;
    return "no Vesk is attached";
}

// With a choice that matched nothing, what there is to choose from.
std::string what_is_attached(const options::Options &o, bool listed)
{
    std::vector<vesk_unit> units;
    if (!listed || (!o.serial && !o.location && !o.path) || !bus_now(&units))
        return "";
    if (units.empty())
        return "; no Vesk is attached at all";
    return "; attached:" + listing(units);
}

std::string too_many(const options::Options &o, const std::vector<vesk_unit> &units)
{
    if (o.serial)
        return std::string("several Vesk devices report serial number ") + o.serial +
            "; choose one with --location or --path:" + listing(units);
    return "several Vesk devices are attached; choose one with --serial, --location or --path, or flash them all "
           "with --all:" +
        listing(units);
}

} // namespace

bool bus_now(std::vector<vesk_unit> *units)
{
    units->resize(UNITS_FIRST_LOOK);
    int n;
    // The bus may grow between two looks: list again until all fit.
    while ((n = bus_units(units->data(), (int)units->size())) > (int)units->size())
        units->resize((size_t)n);
    units->resize(n > 0 ? (size_t)n : 0);
    return n >= 0;
}

int choose(const options::Options &o, std::vector<vesk_unit> *chosen)
{
    std::vector<wchar_t> serial(1, 0);
    if (o.serial) {
        // As many wide units as bytes is room enough, whatever wchar_t holds.
        serial.assign(strlen(o.serial) + 1, 0);
        if (utf8_to_wide(o.serial, serial.data(), serial.size()) == (size_t)-1) {
            report::error(nullptr, "the serial number is not valid UTF-8");
            return EX_USAGE;
        }
    }
    // A clock of its own, which no change of the time of day moves.
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(o.wait_seconds);
    if (o.wait)
        report::note("waiting for %s ...", wanted(o).c_str());
    Look found;
    bus_watch *watch = o.wait ? bus_watch_open() : nullptr;
    // The first look is this one, below.
    bus_watch_changed(watch);
    bool changed = true;
    for (;;) {
        if (changed)
            found = look(o, serial);
        if (!found.units.empty() || !o.wait || interrupt::asked() ||
            (o.wait_seconds != options::WAIT_FOREVER && clock::now() >= deadline))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        uint32_t pause = o.wait_seconds == options::WAIT_FOREVER || left > (long long)WAIT_PAUSE_MS
            ? WAIT_PAUSE_MS
            : (uint32_t)(left > 0 ? left : 0);
        changed = bus_watch_wait(watch, pause) != 0;
    }
    bus_watch_close(watch);
    *chosen = found.units;
    if (interrupt::asked()) {
        report::error(nullptr, o.wait ? "interrupted while waiting for a Vesk" : "interrupted");
        return interrupt::EXIT_INTERRUPTED;
    }
    if (chosen->empty()) {
        report::error(nullptr, nothing_found(o, found.listed) + what_is_attached(o, found.listed));
        return EX_UNAVAILABLE;
    }
    if (chosen->size() > 1 && !o.all) {
        report::error(nullptr, too_many(o, *chosen));
        return EX_USAGE;
    }
    return EX_OK;
}

int list_units(bool may_open)
{
    std::vector<vesk_unit> units;
    if (!bus_now(&units)) {
        report::error(nullptr, "the HID devices cannot be enumerated");
        report::result(EX_UNAVAILABLE, "nothing listed");
        return EX_UNAVAILABLE;
    }
    if (units.empty())
        report::note("no Vesk is attached");
    if (!may_open)
        report::note("(versions left out: another program is using the Vesk)");
    if (!units.empty())
        report::list_heading();
    for (const vesk_unit &u : units) {
        if (interrupt::asked()) {
            report::error(nullptr, "interrupted while listing");
            report::result(interrupt::EXIT_INTERRUPTED, "listing interrupted");
            return interrupt::EXIT_INTERRUPTED;
        }
        std::string version;
        if (u.pid == VESK_PID_APP && may_open)
            version_of(u, &version);
        report::device_listed(u, version);
    }
    if (report::style() == report::Style::Json)
        report::result(EX_OK, report::count_of(units.size(), "Vesk") + " attached");
    return EX_OK;
}

bool version_of(const vesk_unit &unit, std::string *version)
{
    char text[VERSION_MAX];
    usb_dev *dev = open_unit(&unit);
    if (!dev)
        return false;
    int n = unit_version(dev, text, sizeof text);
    dev->close(dev);
    if (n < 0)
        return false;
    version->assign(text, (size_t)n);
    return true;
}

} // namespace choice
