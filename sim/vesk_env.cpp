/* VESK_SIM_* settings, for a simulated bus preloaded in front of a
 * program (or behind /dev/uhid) that cannot be told about it any other
 * way.  Everything here goes through the public control functions, so the
 * environment can do nothing a test could not.
 *
 * The single-unit variables describe unit 0; VESK_SIM_UNITS then lists
 * units as items MODE[:SERIAL][;OPTION...], the first being unit 0 and
 * each further one a unit added to the bus.  An item's after-ms= and
 * unplug-after-ms= options, in the order of their times, are when its
 * cable goes in and out. */
#include "vesk_model.h"
#include "vesk_sim.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const uint64_t kUsecPerMsec = 1000;
const size_t kGeometryFields = 4;
const size_t kFaultFields = 4; /* name and up to three arguments */
const int kHexBase = 16;
const char kUnitsVar[] = "VESK_SIM_UNITS";
const char kItemSep = ',';   /* between units, and between the faults of VESK_SIM_FAULT */
const char kOptionSep = ';'; /* between a unit's options */
const char kFieldSep = ':';  /* inside a fault, a mode:serial pair, a unit's geometry */

void complain(const char *name, const char *value)
{
    fprintf(stderr, "vesk-sim: %s: cannot use \"%s\"\n", name, value);
}

/* A plain decimal number, nothing before or after it.  0 or -1. */
int parse_u64(const char *s, uint64_t *out)
{
    if (!s || !isdigit(static_cast<unsigned char>(*s)))
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return -1;
    *out = v;
    return 0;
}

int parse_u32(const char *s, uint32_t *out)
{
    uint64_t v;
    if (parse_u64(s, &v) < 0 || v > UINT32_MAX)
        return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}

/* Splits s at `sep` into at most `max` fields, in place. */
std::vector<char *> split(char *s, char sep, size_t max)
{
    std::vector<char *> fields;
    char *at = s;
    while (at && fields.size() < max) {
        fields.push_back(at);
        at = strchr(at, sep);
        if (at)
            *at++ = '\0';
    }
    return fields;
}

int parse_kind(const char *s, vesk_req_kind *out)
{
    for (int k = VESK_REQ_ANY; k < VESK_REQ_KINDS; k++) {
        if (s && strcmp(s, vesk_sim_kind_name(static_cast<vesk_req_kind>(k))) == 0) {
            *out = static_cast<vesk_req_kind>(k);
            return 0;
        }
    }
    return -1;
}

/* An optional count that defaults to 1.  0 or -1. */
int parse_nth(const std::vector<char *> &f, size_t i, int *out)
{
    uint64_t v = 1;
    if (i < f.size() && parse_u64(f[i], &v) < 0)
        return -1;
    if (v < 1 || v > INT_MAX)
        return -1;
    *out = static_cast<int>(v);
    return 0;
}

int hex_digit(char c)
{
    if (!isxdigit(static_cast<unsigned char>(c)))
        return -1;
    char s[2] = { c, '\0' };
    return static_cast<int>(strtol(s, nullptr, kHexBase));
}

int parse_hex(const char *s, std::vector<uint8_t> *out)
{
    size_t n = s ? strlen(s) : 0;
    if (n % 2 != 0 || n / 2 > VESK_SIM_ANSWER_MAX)
        return -1;
    for (size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(s[i]);
        int lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return 0;
}

int parse_shape(const char *s)
{
    static const char *const names[] = { "normal", "pages-text", "not-map", "no-total", "zero-pages" };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (s && strcmp(s, names[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

/* Faults that name a kind and a count: refuse, timeout, oversize, malformed, answer. */
int apply_counted_fault(int unit, const std::vector<char *> &f)
{
    vesk_req_kind kind;
    int nth;
    if (f.size() < 2 || parse_kind(f[1], &kind) < 0 || parse_nth(f, 2, &nth) < 0)
        return -1;
    const char *name = f[0];
    if (strcmp(name, "refuse") == 0 && f.size() <= 3)
        vesk_sim_unit_fault_refuse(unit, kind, nth, -1);
    else if (strcmp(name, "timeout") == 0 && f.size() <= 3)
        vesk_sim_unit_fault_silent(unit, kind, nth);
    else if (strcmp(name, "oversize") == 0 && f.size() <= 3)
        vesk_sim_unit_fault_oversize(unit, kind, nth);
    else if (strcmp(name, "malformed") == 0 && f.size() <= 3)
        vesk_sim_unit_fault_malformed(unit, kind, nth);
    else if (strcmp(name, "answer") == 0 && f.size() == 4) {
        std::vector<uint8_t> bytes;
        if (parse_hex(f[3], &bytes) < 0)
            return -1;
        return vesk_sim_unit_fault_answer(unit, kind, nth, bytes.data(), bytes.size());
    } else
        return -1;
    return 0;
}

/* One fault, already cut at its colons.  0 or -1. */
int apply_fault(int unit, const std::vector<char *> &f)
{
    const char *name = f[0];
    int nth;
    uint32_t n;
    if (strcmp(name, "open-refuse") == 0 && f.size() == 1) {
        vesk_sim_unit_fault_open_refuse(unit, 1);
    } else if (strcmp(name, "verify-fail") == 0 && f.size() == 1) {
        vesk_sim_unit_fault_refuse(unit, VESK_REQ_VERIFY, 1, -1);
    } else if (strcmp(name, "write-fail") == 0 && f.size() <= 2 && parse_nth(f, 1, &nth) == 0) {
        vesk_sim_unit_fault_refuse(unit, VESK_REQ_FLASH_WRITE, nth, -1);
    } else if (strcmp(name, "drop") == 0 && f.size() == 2 && parse_u32(f[1], &n) == 0) {
        vesk_sim_unit_fault_drop_after(unit, n);
    } else if (strcmp(name, "flash-shape") == 0 && f.size() == 2 && parse_shape(f[1]) >= 0) {
        vesk_sim_unit_fault_flash_shape(unit, static_cast<vesk_flash_shape>(parse_shape(f[1])));
    } else {
        return apply_counted_fault(unit, f);
    }
    return 0;
}

/* One fault as written, "name:arg:arg".  0 or -1. */
int apply_fault_text(int unit, const char *text)
{
    std::string copy = text;
    return apply_fault(unit, split(&copy[0], kFieldSep, kFaultFields));
}

int apply_faults(const char *value)
{
    std::string copy = value;
    int rc = 0;
    for (char *item : split(&copy[0], kItemSep, copy.size() + 1)) {
        if (item[0] && apply_fault_text(0, item) < 0) {
            complain("VESK_SIM_FAULT", item);
            rc = -1;
        }
    }
    return rc;
}

/* "pages,total,sectors,app", its fields cut at `sep`.  0 or -1. */
int apply_geometry(int unit, const char *value, char sep)
{
    std::string copy = value;
    std::vector<char *> f = split(&copy[0], sep, kGeometryFields + 1);
    uint32_t g[kGeometryFields];
    if (f.size() != kGeometryFields)
        return -1;
    for (size_t i = 0; i < kGeometryFields; i++)
        if (parse_u32(f[i], &g[i]) < 0)
            return -1;
    return vesk_sim_unit_set_geometry(unit, g[0], g[1], g[2], g[3]);
}

int parse_mode(const char *value, int *who)
{
    if (!value || strcmp(value, "app") == 0)
        *who = VESK_SIM_APP;
    else if (strcmp(value, "bootloader") == 0)
        *who = VESK_SIM_BOOTLOADER;
    else if (strcmp(value, "both") == 0)
        *who = VESK_SIM_BOTH;
    else if (strcmp(value, "none") == 0)
        *who = VESK_SIM_NONE;
    else
        return -1;
    return 0;
}

/* Milliseconds as microseconds.  0 or -1. */
int parse_ms(const char *s, uint64_t *us)
{
    uint64_t ms;
    if (parse_u64(s, &ms) < 0 || ms > UINT64_MAX / kUsecPerMsec)
        return -1;
    *us = ms * kUsecPerMsec;
    return 0;
}

void attach(int unit, int who, bool later, uint64_t us)
{
    if (who == VESK_SIM_NONE)
        vesk_sim_unit_detach(unit);
    else if (later)
        vesk_sim_unit_attach_after_us(unit, who, us);
    else
        vesk_sim_unit_attach(unit, who);
}

int apply_attach(const char *mode, const char *after_ms)
{
    int who;
    uint64_t us = 0;
    if (parse_mode(mode, &who) < 0) {
        complain("VESK_SIM_MODE", mode);
        return -1;
    }
    if (after_ms && parse_ms(after_ms, &us) < 0) {
        complain("VESK_SIM_ATTACH_AFTER_MS", after_ms);
        return -1;
    }
    attach(0, who, after_ms != nullptr, us);
    return 0;
}

void write_flash_at_exit(void)
{
    vesk_sim_write_all_flash_out();
}

int apply_flash_out(int unit, const char *path)
{
    static bool registered = false;
    if (vesk_sim_unit_set_flash_out(unit, path) < 0)
        return -1;
    if (!registered)
        registered = atexit(write_flash_at_exit) == 0;
    return 0;
}

/* A release as up to four hex digits.  0 or -1. */
int parse_release(const char *s, uint16_t *out)
{
    size_t n = s ? strlen(s) : 0;
    if (n == 0 || n > 4)
        return -1;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        int d = hex_digit(s[i]);
        if (d < 0)
            return -1;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

/* Parses v with `parse` and hands the value to `set`.  0 or -1. */
template <typename T, typename P, typename S> int parsed(const char *v, P parse, S set)
{
    T value;
    if (parse(v, &value) < 0)
        return -1;
    set(value);
    return 0;
}

/* The unit an item of VESK_SIM_UNITS describes, what it put on the bus, and
 * the plugging it was given so far. */
struct unit_item {
    int unit;
    int who;
    bool pulled;      /* an unplug-after-ms came last: the next after-ms plugs it back in */
    uint64_t last_us; /* the time of the last after-ms or unplug-after-ms; each must come later */
};

int opt_version(unit_item *it, const char *v)
{
    return vesk_sim_unit_set_version(it->unit, v);
}

int opt_geometry(unit_item *it, const char *v)
{
    return apply_geometry(it->unit, v, kFieldSep);
}

int opt_reset_delay(unit_item *it, const char *v)
{
    return parsed<uint64_t>(v, parse_ms, [=](uint64_t us) { vesk_sim_unit_set_reset_delay_us(it->unit, us); });
}

/* The unit appears then; after an unplug-after-ms, it is plugged back in then. */
int opt_after(unit_item *it, const char *v)
{
    uint64_t us;
    if (it->who == VESK_SIM_NONE || parse_ms(v, &us) < 0 || (it->last_us > 0 && us <= it->last_us))
        return -1;
    if (it->pulled)
        vesk_sim_unit_plug_in_after_us(it->unit, us);
    else
        attach(it->unit, it->who, true, us);
    it->pulled = false;
    it->last_us = us;
    return 0;
}

int opt_unplug_after(unit_item *it, const char *v)
{
    uint64_t us;
    if (parse_ms(v, &us) < 0 || us <= it->last_us || it->pulled)
        return -1;
    vesk_sim_unit_unplug_after_us(it->unit, us);
    it->pulled = true;
    it->last_us = us;
    return 0;
}

/* KIND[:N]: pulled out once the host has read the answer to the unit's Nth request of KIND. */
int opt_unplug_after_answer(unit_item *it, const char *v)
{
    std::string copy = v;
    std::vector<char *> f = split(&copy[0], kFieldSep, 3);
    vesk_req_kind kind;
    int nth;
    if (f.size() > 2 || parse_kind(f[0], &kind) < 0 || parse_nth(f, 1, &nth) < 0)
        return -1;
    vesk_sim_unit_power_cut_after_answer(it->unit, kind, nth);
    return 0;
}

int opt_back_after(unit_item *it, const char *v)
{
    return parsed<uint64_t>(v, parse_ms, [=](uint64_t us) { vesk_sim_unit_plug_back_after_us(it->unit, us); });
}

int opt_flash_out(unit_item *it, const char *v)
{
    return apply_flash_out(it->unit, v);
}

int opt_fault(unit_item *it, const char *v)
{
    return apply_fault_text(it->unit, v);
}

int opt_chatty(unit_item *it, const char *)
{
    vesk_sim_unit_set_chatty(it->unit, 1);
    return 0;
}

int opt_hostile(unit_item *it, const char *)
{
    vesk_sim_unit_set_hostile_strings(it->unit, 1);
    return 0;
}

int opt_short_reads(unit_item *it, const char *v)
{
    uint64_t n;
    if (parse_u64(v, &n) < 0 || n < 1 || n >= VESK_REPORT_SIZE)
        return -1;
    vesk_sim_unit_set_short_reads(it->unit, static_cast<int>(n));
    return 0;
}

int opt_refuse_open(unit_item *it, const char *v)
{
    int who;
    if (parse_mode(v, &who) < 0 || (who != VESK_SIM_APP && who != VESK_SIM_BOOTLOADER))
        return -1;
    vesk_sim_unit_refuse_open(it->unit, who);
    return 0;
}

/* same, none, other, or other:SERIAL. */
int opt_boot_serial(unit_item *it, const char *v)
{
    static const char kOther[] = "other";
    size_t n = sizeof kOther - 1;
    if (strcmp(v, "same") == 0)
        return vesk_sim_unit_set_boot_serial(it->unit, VESK_SIM_SERIAL_SAME, nullptr);
    if (strcmp(v, "none") == 0)
        return vesk_sim_unit_set_boot_serial(it->unit, VESK_SIM_SERIAL_NONE, nullptr);
    if (strncmp(v, kOther, n) != 0 || (v[n] != '\0' && v[n] != kFieldSep))
        return -1;
    return vesk_sim_unit_set_boot_serial(it->unit, VESK_SIM_SERIAL_OTHER, v[n] ? v + n + 1 : nullptr);
}

int opt_location(unit_item *it, const char *v)
{
    return vesk_sim_unit_set_location(it->unit, strcmp(v, "none") == 0 ? nullptr : v);
}

int opt_release(unit_item *it, const char *v)
{
    return parsed<uint16_t>(v, parse_release, [=](uint16_t r) { vesk_sim_unit_set_release(it->unit, r); });
}

struct unit_option {
    const char *name;
    bool takes_value;
    int (*apply)(unit_item *it, const char *value);
};

const unit_option kUnitOptions[] = {
    { "version", true, opt_version },
    { "geometry", true, opt_geometry },
    { "reset-delay-ms", true, opt_reset_delay },
    { "after-ms", true, opt_after },
    { "unplug-after-ms", true, opt_unplug_after },
    { "unplug-after-answer", true, opt_unplug_after_answer },
    { "back-after-ms", true, opt_back_after },
    { "flash-out", true, opt_flash_out },
    { "fault", true, opt_fault },
    { "boot-serial", true, opt_boot_serial },
    { "release", true, opt_release },
    { "location", true, opt_location },
    { "short-reads", true, opt_short_reads },
    { "refuse-open", true, opt_refuse_open },
    { "chatty", false, opt_chatty },
    { "hostile-strings", false, opt_hostile },
};

/* One "name" or "name=value" of a unit.  0 or -1. */
int apply_option(unit_item *it, char *text)
{
    char *eq = strchr(text, '=');
    if (eq)
        *eq = '\0';
    for (const unit_option &o : kUnitOptions) {
        if (strcmp(text, o.name) != 0)
            continue;
        if (o.takes_value != (eq != nullptr))
            return -1;
        return o.apply(it, eq ? eq + 1 : "");
    }
    return -1;
}

/* "MODE[:SERIAL]": puts the unit on the bus, unit 0 for the first item, a new one after.  0 or -1. */
int start_item(char *head, bool first, unit_item *it)
{
    std::vector<char *> f = split(head, kFieldSep, 3);
    const char *serial = f.size() > 1 ? f[1] : nullptr;
    if (f.size() > 2 || parse_mode(f[0], &it->who) < 0)
        return -1;
    if (!first) {
        it->unit = vesk_sim_unit_add(it->who, serial);
        return it->unit < 0 ? -1 : 0;
    }
    it->unit = 0;
    if (serial && vesk_sim_unit_set_serial(0, serial) < 0)
        return -1;
    attach(0, it->who, false, 0);
    return 0;
}

/* One item of VESK_SIM_UNITS; each option that cannot be used is said, the rest still apply.  0 or -1. */
int apply_item(char *item, bool first)
{
    std::string whole = item;
    std::vector<char *> parts = split(item, kOptionSep, whole.size() + 1);
    unit_item it = {};
    if (start_item(parts[0], first, &it) < 0) {
        complain(kUnitsVar, whole.c_str());
        return -1;
    }
    int rc = 0;
    for (size_t i = 1; i < parts.size(); i++) {
        std::string option = parts[i];
        if (apply_option(&it, parts[i]) < 0) {
            complain(kUnitsVar, option.c_str());
            rc = -1;
        }
    }
    return rc;
}

int apply_units(const char *value)
{
    std::string copy = value;
    int rc = 0;
    bool first = true;
    for (char *item : split(&copy[0], kItemSep, copy.size() + 1)) {
        if (!item[0])
            continue;
        rc |= apply_item(item, first);
        first = false;
    }
    return rc;
}

/* Runs `apply` on the variable's value when it is set; complains when that fails.  0 or -1. */
template <typename F> int with_var(const char *name, F apply)
{
    const char *value = getenv(name);
    if (!value || apply(value) == 0)
        return 0;
    complain(name, value);
    return -1;
}

} // namespace

extern "C" int vesk_sim_apply_env(void)
{
    unit_item unit0 = { 0, VESK_SIM_NONE, false, 0 };
    int rc = 0;
    rc |= with_var("VESK_SIM_LOG", [](const char *v) {
        vesk_sim_set_trace(strcmp(v, "0") != 0 && *v);
        return 0;
    });
    rc |= with_var("VESK_SIM_VERSION", [&](const char *v) { return opt_version(&unit0, v); });
    rc |= with_var("VESK_SIM_GEOMETRY", [](const char *v) { return apply_geometry(0, v, kItemSep); });
    rc |= with_var("VESK_SIM_RESET_DELAY_MS", [&](const char *v) { return opt_reset_delay(&unit0, v); });
    rc |= with_var("VESK_SIM_WIRE_DELAY_US",
                   [](const char *v) { return parsed<uint32_t>(v, parse_u32, vesk_sim_set_wire_delay_us); });
    rc |= with_var("VESK_SIM_FLASH_OUT", [&](const char *v) { return opt_flash_out(&unit0, v); });
    const char *faults = getenv("VESK_SIM_FAULT");
    if (faults)
        rc |= apply_faults(faults);
    rc |= apply_attach(getenv("VESK_SIM_MODE"), getenv("VESK_SIM_ATTACH_AFTER_MS"));
    const char *units = getenv(kUnitsVar);
    if (units)
        rc |= apply_units(units);
    return rc < 0 ? -1 : 0;
}
