/* VESK_SIM_* settings, for a simulated device preloaded in front of a
 * program that cannot be told about it any other way.  Everything here
 * goes through the public control functions, so the environment can do
 * nothing a test could not. */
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
int apply_counted_fault(const std::vector<char *> &f)
{
    vesk_req_kind kind;
    int nth;
    if (f.size() < 2 || parse_kind(f[1], &kind) < 0 || parse_nth(f, 2, &nth) < 0)
        return -1;
    const char *name = f[0];
    if (strcmp(name, "refuse") == 0 && f.size() <= 3)
        vesk_sim_fault_refuse(kind, nth, -1);
    else if (strcmp(name, "timeout") == 0 && f.size() <= 3)
        vesk_sim_fault_silent(kind, nth);
    else if (strcmp(name, "oversize") == 0 && f.size() <= 3)
        vesk_sim_fault_oversize(kind, nth);
    else if (strcmp(name, "malformed") == 0 && f.size() <= 3)
        vesk_sim_fault_malformed(kind, nth);
    else if (strcmp(name, "answer") == 0 && f.size() == 4) {
        std::vector<uint8_t> bytes;
        if (parse_hex(f[3], &bytes) < 0)
            return -1;
        return vesk_sim_fault_answer(kind, nth, bytes.data(), bytes.size());
    } else
        return -1;
    return 0;
}

/* One fault of VESK_SIM_FAULT, already cut at its colons.  0 or -1. */
int apply_fault(const std::vector<char *> &f)
{
    const char *name = f[0];
    int nth;
    uint32_t n;
    if (strcmp(name, "open-refuse") == 0 && f.size() == 1) {
        vesk_sim_fault_open_refuse(1);
    } else if (strcmp(name, "verify-fail") == 0 && f.size() == 1) {
        vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1);
    } else if (strcmp(name, "write-fail") == 0 && f.size() <= 2 && parse_nth(f, 1, &nth) == 0) {
        vesk_sim_fault_refuse(VESK_REQ_FLASH_WRITE, nth, -1);
    } else if (strcmp(name, "drop") == 0 && f.size() == 2 && parse_u32(f[1], &n) == 0) {
        vesk_sim_fault_drop_after(n);
    } else if (strcmp(name, "flash-shape") == 0 && f.size() == 2 && parse_shape(f[1]) >= 0) {
        vesk_sim_fault_flash_shape(static_cast<vesk_flash_shape>(parse_shape(f[1])));
    } else {
        return apply_counted_fault(f);
    }
    return 0;
}

int apply_faults(const char *value)
{
    std::string copy = value;
    int rc = 0;
    for (char *item : split(&copy[0], ',', copy.size() + 1)) {
        std::string whole = item;
        if (item[0] && apply_fault(split(item, ':', kFaultFields)) < 0) {
            complain("VESK_SIM_FAULT", whole.c_str());
            rc = -1;
        }
    }
    return rc;
}

int apply_geometry(const char *value)
{
    std::string copy = value;
    std::vector<char *> f = split(&copy[0], ',', kGeometryFields + 1);
    uint32_t g[kGeometryFields];
    if (f.size() != kGeometryFields)
        return -1;
    for (size_t i = 0; i < kGeometryFields; i++)
        if (parse_u32(f[i], &g[i]) < 0)
            return -1;
    return vesk_sim_set_geometry(g[0], g[1], g[2], g[3]);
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
        *who = -1;
    else
        return -1;
    return 0;
}

int apply_attach(const char *mode, const char *after_ms)
{
    int who;
    uint64_t ms = 0;
    if (parse_mode(mode, &who) < 0) {
        complain("VESK_SIM_MODE", mode);
        return -1;
    }
    if (after_ms && (parse_u64(after_ms, &ms) < 0 || ms > UINT64_MAX / kUsecPerMsec)) {
        complain("VESK_SIM_ATTACH_AFTER_MS", after_ms);
        return -1;
    }
    if (who < 0)
        vesk_sim_detach();
    else if (after_ms)
        vesk_sim_attach_after_us(who, ms * kUsecPerMsec);
    else
        vesk_sim_attach(who);
    return 0;
}

void write_flash_at_exit(void)
{
    vesk_sim_write_flash_out();
}

int apply_flash_out(const char *path)
{
    static bool registered = false;
    if (vesk_sim_set_flash_out(path) < 0)
        return -1;
    if (!registered)
        registered = atexit(write_flash_at_exit) == 0;
    return 0;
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
    int rc = 0;
    rc |= with_var("VESK_SIM_LOG", [](const char *v) {
        vesk_sim_set_trace(strcmp(v, "0") != 0 && *v);
        return 0;
    });
    rc |= with_var("VESK_SIM_VERSION", vesk_sim_set_version);
    rc |= with_var("VESK_SIM_GEOMETRY", apply_geometry);
    rc |= with_var("VESK_SIM_RESET_DELAY_MS", [](const char *v) {
        uint64_t ms;
        if (parse_u64(v, &ms) < 0 || ms > UINT64_MAX / kUsecPerMsec)
            return -1;
        vesk_sim_set_reset_delay_us(ms * kUsecPerMsec);
        return 0;
    });
    rc |= with_var("VESK_SIM_WIRE_DELAY_US", [](const char *v) {
        uint32_t us;
        if (parse_u32(v, &us) < 0)
            return -1;
        vesk_sim_set_wire_delay_us(us);
        return 0;
    });
    rc |= with_var("VESK_SIM_FLASH_OUT", apply_flash_out);
    const char *faults = getenv("VESK_SIM_FAULT");
    if (faults)
        rc |= apply_faults(faults);
    rc |= apply_attach(getenv("VESK_SIM_MODE"), getenv("VESK_SIM_ATTACH_AFTER_MS"));
    return rc < 0 ? -1 : 0;
}
