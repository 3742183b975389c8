/* Who a unit says it is: ids, release, manufacturer, products and
 * serials, as each personality reports them, and the report descriptor
 * its reports follow.  This is the only place that knows them; fronts ask
 * vesk_model_identity() and vesk_model_report_descriptor().
 *
 * Hostile strings put the same control characters into every text, the
 * same way wherever a text is given, so a serial stays one text across
 * personalities and the host can still pair them.
 */
#include "vesk_model_p.h"

#include <stdio.h>
#include <string.h>

namespace vsim {
namespace {

const char kManufacturer[] = "Vesk";
const char *const kProducts[VESK_SIM_PERSONALITIES] = { "Vesk", "Vesk Bootloader" };
const uint16_t kPids[VESK_SIM_PERSONALITIES] = { VESK_SIM_PID_APP, VESK_SIM_PID_BOOT };
const uint16_t kRelease = 0x0100;
const char kSerialFormat[] = "VSIM%08d"; /* unit 0 is VSIM00000001 */
const char kBootSuffix[] = "-BOOT";      /* makes the bootloader's derived serial */
const char kHostile[] = "\x1b[2J\a\r";   /* clear screen, bell, carriage return */
const char kLocationFormat[] = "1-%d";   /* unit 0 hangs on port 1 of bus 1 */

/* Vendor page 0xFF00, usage 1: a 64-byte input report with id 1 and a
 * 64-byte output report with id 2, plain bytes. */
// clang-format off
const uint8_t kReportDescriptor[] = {
    0x06, VESK_USAGE_PAGE & 0xFF, VESK_USAGE_PAGE >> 8, /* Usage Page (0xFF00) */
    0x09, VESK_USAGE,                 /* Usage (1) */
    0xA1, 0x01,                       /* Collection (Application) */
    0x15, 0x00,                       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00,                 /*   Logical Maximum (255) */
    0x75, 0x08,                       /*   Report Size (8) */
    0x85, VESK_REPORT_ID_IN,          /*   Report ID (1) */
    0x95, VESK_REPORT_SIZE - 1,       /*   Report Count (64) */
    0x09, 0x02,                       /*   Usage (2) */
    0x81, 0x02,                       /*   Input (Data, Variable, Absolute) */
    0x85, VESK_REPORT_ID_OUT,         /*   Report ID (2) */
    0x95, VESK_REPORT_SIZE - 1,       /*   Report Count (64) */
    0x09, 0x03,                       /*   Usage (3) */
    0x91, 0x02,                       /*   Output (Data, Variable, Absolute) */
    0xC0,                             /* End Collection */
};
// clang-format on

/* 1 when a unit other than `self` has the serial. */
bool serial_taken(const bus *b, const unit *self, const std::string &serial)
{
    for (int i = 0; i < b->count; i++)
        if (&b->units[i] != self && b->units[i].used && b->units[i].id.serial == serial)
            return true;
    return false;
}

/* "VSIM" and a number: the unit's own number when free, else the next free one. */
std::string fresh_serial(const bus *b, const unit *self)
{
    char text[VESK_TEXT_CAP];
    for (int n = self->index + 1;; n++) {
        snprintf(text, sizeof text, kSerialFormat, n);
        if (!serial_taken(b, self, text))
            return text;
    }
}

/* The text as the unit gives it: with the control characters after its first character when hostile. */
std::string shown(const unit *u, const std::string &text)
{
    if (!u->id.hostile || text.empty())
        return text;
    return text.substr(0, 1) + kHostile + text.substr(1);
}

/* The serial `p` reports, before hostile characters; false when it reports none. */
bool serial_of(const unit *u, int p, std::string *out)
{
    const identity &id = u->id;
    if (p == VESK_SIM_APP || id.boot_choice == VESK_SIM_SERIAL_SAME) {
        *out = id.serial;
        return true;
    }
    if (id.boot_choice == VESK_SIM_SERIAL_NONE)
        return false;
    *out = id.boot_serial.empty() ? id.serial + kBootSuffix : id.boot_serial;
    return true;
}

void copy_text(char *dst, const std::string &src)
{
    snprintf(dst, VESK_TEXT_CAP, "%s", src.c_str());
}

/* Non-empty and short enough; NULL passes only when `may_be_null`. */
bool usable_text(const char *text, bool may_be_null)
{
    if (!text)
        return may_be_null;
    return *text && strlen(text) <= VESK_SIM_TEXT_MAX;
}

} // namespace

void identity_defaults(const bus *b, unit *u, const char *serial)
{
    identity *id = &u->id;
    id->serial = serial ? serial : fresh_serial(b, u);
    id->boot_serial.clear();
    id->boot_choice = VESK_SIM_SERIAL_SAME;
    id->manufacturer = kManufacturer;
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++)
        id->product[p] = kProducts[p];
    id->release = kRelease;
    id->hostile = false;
    char location[VESK_LOCATION_CAP];
    snprintf(location, sizeof location, kLocationFormat, u->index + 1);
    id->location = location;
}

/* "3-1.4": a bus number, a dash, port numbers joined by dots; short enough to keep. */
bool port_chain(const char *text)
{
    size_t n = strlen(text);
    size_t i = strspn(text, "0123456789");
    if (n + 1 > VESK_LOCATION_CAP || i == 0 || text[i] != '-' || n == i + 1 || text[n - 1] == '.')
        return false;
    for (const char *c = text + i + 1; *c; c++)
        if (!(*c >= '0' && *c <= '9') && !(*c == '.' && c[1] != '.' && c[-1] != '-'))
            return false;
    return true;
}

std::string version_text(const unit *u)
{
    return shown(u, u->version);
}

} // namespace vsim

using namespace vsim;

extern "C" {

int vesk_model_identity(int index, int personality, vesk_identity *out)
{
    if (!out || !valid_personality(personality))
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        *out = vesk_identity {};
        out->vendor_id = VESK_SIM_VID;
        out->product_id = kPids[personality];
        out->release = u->id.release;
        std::string serial;
        out->has_serial = serial_of(u, personality, &serial);
        copy_text(out->serial, shown(u, serial));
        copy_text(out->manufacturer, shown(u, u->id.manufacturer));
        copy_text(out->product, shown(u, u->id.product[personality]));
        snprintf(out->location, sizeof out->location, "%s", u->id.location.c_str());
        return 0;
    });
}

const uint8_t *vesk_model_report_descriptor(size_t *len)
{
    *len = sizeof kReportDescriptor;
    return kReportDescriptor;
}

int vesk_sim_unit_set_serial(int index, const char *serial)
{
    if (!usable_text(serial, false))
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->id.serial = serial;
        return 0;
    });
}

int vesk_sim_unit_set_boot_serial(int index, int choice, const char *other)
{
    bool known = choice == VESK_SIM_SERIAL_SAME || choice == VESK_SIM_SERIAL_NONE || choice == VESK_SIM_SERIAL_OTHER;
    if (!known || !usable_text(other, true))
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->id.boot_choice = choice;
        u->id.boot_serial = other ? other : "";
        return 0;
    });
}

int vesk_sim_unit_set_strings(int index, const char *manufacturer, const char *product_app, const char *product_boot)
{
    const char *texts[] = { manufacturer, product_app, product_boot };
    for (const char *t : texts)
        if (!usable_text(t, true))
            return -1;
    return ask_unit(index, -1, [&](unit *u) {
        std::string *fields[] = { &u->id.manufacturer, &u->id.product[VESK_SIM_APP],
                                  &u->id.product[VESK_SIM_BOOTLOADER] };
        for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++)
            if (texts[i])
                *fields[i] = texts[i];
        return 0;
    });
}

void vesk_sim_unit_set_release(int index, uint16_t release)
{
    on_unit(index, [=](unit *u) { u->id.release = release; });
}

int vesk_sim_unit_set_location(int index, const char *location)
{
    if (location && *location && !port_chain(location))
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->id.location = location ? location : "";
        return 0;
    });
}

void vesk_sim_unit_set_hostile_strings(int index, int on)
{
    on_unit(index, [=](unit *u) { u->id.hostile = on != 0; });
}

} // extern "C"
