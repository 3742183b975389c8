// One rule for every front end.  What can be known without asking the unit
// anything is checked here, on the very bytes that will be sent, so that a
// file that can never be flashed never reboots a unit on its way to being
// refused.  Once keys are configured, trust fails closed: an image that no
// usable key vouches for is refused, and so is a signed image whose
// version cannot be held against what the unit runs.
//
// IMAGE_FILE_MAX is 16 MiB.  The geometry's values are 32-bit, so a unit
// could claim up to 4 GiB, but no HID bootloader comes near: the pages go
// at most three per request, each waiting for its answer over full-speed
// HID, 64-byte reports a millisecond apart, so 16 MiB already takes more
// than four minutes of writing.  A larger file is refused by its size,
// before a byte of it is read or hashed.
#include "preflight.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log_p.h"
#include "port.h"
#include "usb_dev.h"

namespace {

const uint32_t UF2_MAGIC_START0 = 0x0A324655; // "UF2\n"
const uint32_t UF2_MAGIC_START1 = 0x9E5D5157;
const size_t UF2_HEAD = 8;
const char ELF_MAGIC[] = "\x7F"
                         "ELF";
const char DFUSE_MAGIC[] = "DfuSe";
// An Intel HEX record: ':' and at least its count, address, type and checksum.
const size_t HEX_DIGITS_MIN = 10;
// Bytes read at a time, so that reading costs no more than the file holds.
const size_t READ_CHUNK = 64 * 1024;
const char *const AGAIN = "try again";

// The sentences of a plan, each whole so that it can be translated alone.
const char *const SIGNED_FROM = "{running} \xE2\x86\x92 {signed}, signed by key {key_id}";
const char *const SIGNED_ONLY = "version {signed}, signed by key {key_id}";
const char *const SIGNED_NO_VERSION = "signed by key {key_id}, naming no version";
const char *const UNSIGNED_FROM = "{running} \xE2\x86\x92 an unsigned image";
const char *const UNSIGNED_ONLY = "an unsigned image";
const char *const LET_THROUGH_FROM = "{running} \xE2\x86\x92 an image no trusted key vouches for, let through";
const char *const LET_THROUGH_ONLY = "an image no trusted key vouches for, let through";
const char *const TEXTS[] = { SIGNED_FROM,   SIGNED_ONLY,      SIGNED_NO_VERSION, UNSIGNED_FROM,
                              UNSIGNED_ONLY, LET_THROUGH_FROM, LET_THROUGH_ONLY,  nullptr };

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool is_hex_digit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool begins_with(const uint8_t *image, size_t len, const char *magic, size_t n)
{
    return len >= n && memcmp(image, magic, n) == 0;
}

bool is_intel_hex(const uint8_t *image, size_t len)
{
    if (len < 1 + HEX_DIGITS_MIN || image[0] != ':')
        return false;
    for (size_t i = 1; i <= HEX_DIGITS_MIN; i++)
        if (!is_hex_digit(image[i]))
            return false;
    return true;
}

void refuse_size(uint64_t size, preflight_plan *plan);

void refuse(preflight_plan *plan, upgrade_cause cause, upgrade_step step, const char *detail)
{
    upgrade_refusal_outcome(&plan->outcome, cause, plan->verdict.key_id, plan->verdict.version,
                            plan->running_version[0] ? plan->running_version : nullptr, detail);
    plan->outcome.step = step;
    plan->refused = 1;
    plan->confirm_version[0] = '\0';
    LOG_E("nothing may be sent: %s%s%s\n", upgrade_cause_name(cause), detail && detail[0] ? ": " : "",
          detail ? detail : "");
}

// The file alone: its size, whether it holds anything, and its format.
bool file_refused(const uint8_t *image, size_t len, preflight_plan *plan)
{
    if ((uint64_t)len > IMAGE_FILE_MAX) {
        refuse_size(len, plan);
        return true;
    }
    if (len == 0) {
        refuse(plan, CAUSE_EMPTY_IMAGE, STEP_FILE, nullptr);
        return true;
    }
    plan->format = preflight_format(image, len);
    if (plan->format) {
        refuse(plan, CAUSE_NOT_RAW_IMAGE, STEP_FILE, plan->format);
        return true;
    }
    return false;
}

// The geometry, when the unit's answers already told it.
bool geometry_refused(size_t len, const preflight_unit *unit, preflight_plan *plan)
{
    if (!unit || !unit->known)
        return false;
    upgrade_cause cause = CAUSE_NONE;
    uint32_t limit = 0;
    if (unit->app_size != 0 && (uint64_t)len > unit->app_size) {
        cause = CAUSE_TOO_LARGE;
        limit = unit->app_size;
    } else if (unit->page_size != 0 && len % unit->page_size != 0) {
        cause = CAUSE_NOT_WHOLE_PAGES;
        limit = unit->page_size;
    }
    if (cause == CAUSE_NONE)
        return false;
    refuse(plan, cause, STEP_GEOMETRY, nullptr);
    plan->outcome.length = (uint32_t)len;
    plan->outcome.limit = limit;
    return true;
}

bool signature_refused(const trust_set *trust, const uint8_t *image, size_t len, const char *image_path,
                       const preflight_options *opt, preflight_plan *plan)
{
    plan->keys_configured = trust_configured(trust);
    trust_ignored_text(trust, plan->ignored, sizeof plan->ignored);
    trust_check_beside(trust, image, len, image_path, &plan->verdict);
    if (plan->verdict.result >= 0)
        return false;
    if (opt && opt->allow_unsigned) {
        plan->allowed_unsigned = 1;
        return false;
    }
    sig_refusal_outcome(&plan->verdict, &plan->outcome);
    plan->confirm_version[0] = '\0';
    if (plan->verdict.result == SIG_NO_USABLE_KEY)
        snprintf(plan->outcome.detail, sizeof plan->outcome.detail, "%s", plan->ignored);
    plan->refused = 1;
    return true;
}

// A signed version is what the restarted unit must report, so one longer
// than a unit can report could never be confirmed.
bool version_refused(preflight_plan *plan)
{
    if (plan->verdict.result != SIG_ACCEPTED)
        return false;
    if (strlen(plan->verdict.version) > VERSION_MAX - 1) {
        refuse(plan, CAUSE_VERSION_TOO_LONG, STEP_SIGNATURE, nullptr);
        return true;
    }
    snprintf(plan->confirm_version, sizeof plan->confirm_version, "%s", plan->verdict.version);
    return false;
}

// A signed image over an application: older is refused, and so is a
// version that could not be read or compared, since going back could then
// not be ruled out.  A bootloader runs no version to go back from.
bool downgrade_refused(const preflight_unit *unit, const preflight_options *opt, preflight_plan *plan)
{
    if (plan->verdict.result != SIG_ACCEPTED || !unit || !unit->known || unit->mode != MODE_APP ||
        (opt && opt->allow_downgrade))
        return false;
    int order =
        unit->version_known ? version_downgrade(unit->running_version, plan->verdict.version) : DOWNGRADE_UNKNOWN;
    if (order == DOWNGRADE_NO)
        return false;
    refuse(plan, order == DOWNGRADE_YES ? CAUSE_DOWNGRADE : CAUSE_VERSION_UNKNOWN, STEP_SIGNATURE, nullptr);
    return true;
}

const char *sentence_of(const preflight_plan *plan)
{
    bool from = plan->running_version[0] != '\0';
    if (plan->verdict.result == SIG_ACCEPTED)
        return !plan->verdict.version[0] ? SIGNED_NO_VERSION : from ? SIGNED_FROM : SIGNED_ONLY;
    if (plan->allowed_unsigned)
        return from ? LET_THROUGH_FROM : LET_THROUGH_ONLY;
    return from ? UNSIGNED_FROM : UNSIGNED_ONLY;
}

// Writes `text` into out[0..cap) with its names filled; the length.
size_t fill(const char *text, const preflight_plan *plan, char *out, size_t cap)
{
    size_t len = 0;
    bool cut = false;
    out[0] = '\0';
    for (const char *at = text; *at && !cut;) {
        const char *open = strchr(at, '{');
        const char *close = open ? strchr(open, '}') : nullptr;
        size_t plain = close ? (size_t)(open - at) : strlen(at);
        const char *value = nullptr;
        if (close) {
            size_t n = (size_t)(close - open - 1);
            value = n == 7 && !memcmp(open + 1, "running", n) ? plan->running_version
                : n == 6 && !memcmp(open + 1, "signed", n)    ? plan->verdict.version
                : n == 6 && !memcmp(open + 1, "key_id", n)    ? plan->verdict.key_id
                                                              : "";
        }
        int n = snprintf(out + len, cap - len, "%.*s%s", (int)plain, at, value ? value : "");
        cut = n < 0 || len + (size_t)n >= cap;
        len = n < 0 ? len : cut ? cap - 1 : len + (size_t)n;
        at = close ? close + 1 : at + plain;
    }
    // A cut text must not end inside a UTF-8 sequence.
    if (cut) {
        while (len > 0 && ((unsigned char)out[len - 1] & 0xC0) == 0x80)
            len--;
        if (len > 0 && (unsigned char)out[len - 1] >= 0xC0)
            len--;
        out[len] = '\0';
    }
    return len;
}

void begin(const preflight_unit *unit, preflight_plan *plan)
{
    memset(plan, 0, sizeof *plan);
    plan->verdict.detail = "";
    plan->verdict.result = SIG_NO_KEYS;
    if (unit && unit->known && unit->version_known)
        snprintf(plan->running_version, sizeof plan->running_version, "%s", unit->running_version);
}

void refuse_size(uint64_t size, preflight_plan *plan)
{
    char detail[OUTCOME_DETAIL_MAX];
    snprintf(detail, sizeof detail, "%llu bytes", (unsigned long long)size);
    refuse(plan, CAUSE_FILE_TOO_LARGE, STEP_FILE, detail);
    plan->outcome.length = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    plan->outcome.limit = IMAGE_FILE_MAX;
}

} // namespace

extern "C" {

const char *preflight_format(const uint8_t *image, size_t len)
{
    if (!image)
        return nullptr;
    if (is_intel_hex(image, len))
        return "Intel HEX";
    if (len >= UF2_HEAD && le32(image) == UF2_MAGIC_START0 && le32(image + 4) == UF2_MAGIC_START1)
        return "UF2";
    if (begins_with(image, len, ELF_MAGIC, sizeof ELF_MAGIC - 1))
        return "ELF";
    if (begins_with(image, len, DFUSE_MAGIC, sizeof DFUSE_MAGIC - 1))
        return "DfuSe";
    return nullptr;
}

void preflight_refuse_size(uint64_t size, preflight_plan *plan)
{
    begin(nullptr, plan);
    refuse_size(size, plan);
    preflight_sentence(plan, nullptr, nullptr, plan->sentence, sizeof plan->sentence);
}

int preflight_check(const trust_set *trust, const uint8_t *image, size_t len, const char *image_path,
                    const preflight_unit *unit, const preflight_options *opt, preflight_plan *plan)
{
    begin(unit, plan);
    bool refused = file_refused(image, len, plan) || geometry_refused(len, unit, plan) ||
        signature_refused(trust, image, len, image_path, opt, plan) || version_refused(plan) ||
        downgrade_refused(unit, opt, plan);
    preflight_sentence(plan, nullptr, nullptr, plan->sentence, sizeof plan->sentence);
    return refused ? -1 : 0;
}

int preflight_check_unit(const preflight_plan *image_plan, const uint8_t *image, size_t len, const preflight_unit *unit,
                         const preflight_options *opt, preflight_plan *plan)
{
    (void)image;
    if (plan != image_plan)
        *plan = *image_plan;
    if (plan->refused)
        return -1;
    plan->running_version[0] = '\0';
    if (unit && unit->known && unit->version_known)
        snprintf(plan->running_version, sizeof plan->running_version, "%s", unit->running_version);
    bool refused = geometry_refused(len, unit, plan) || downgrade_refused(unit, opt, plan);
    preflight_sentence(plan, nullptr, nullptr, plan->sentence, sizeof plan->sentence);
    return refused ? -1 : 0;
}

size_t preflight_sentence(const preflight_plan *plan, text_translator translate, void *ctx, char *out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    out[0] = '\0';
    if (!plan)
        return 0;
    if (plan->refused)
        return upgrade_outcome_text(&plan->outcome, AGAIN, translate, ctx, out, cap);
    const char *text = sentence_of(plan);
    const char *t = translate ? translate(text, ctx) : nullptr;
    return fill(t ? t : text, plan, out, cap);
}

const char *const *preflight_texts(void)
{
    return TEXTS;
}

int preflight_read_file(const char *path, uint8_t **out, uint64_t *len)
{
    FILE *file = nullptr;
    uint64_t size = 0;
    *out = nullptr;
    *len = 0;
    int rc = path ? port_open_regular(path, "rb", &file, &size) : PORT_OPEN_MISSING;
    uint8_t *buf = nullptr;
    uint64_t got = 0;
    if (rc != 0) {
        LOG_E("cannot open %s as a regular file\n", path ? path : "(none)");
        rc = PREFLIGHT_READ_FAILED;
    } else if (size > IMAGE_FILE_MAX) {
        LOG_E("%s is %llu bytes, more than an image file can be\n", path, (unsigned long long)size);
        *len = size;
        rc = PREFLIGHT_READ_TOO_LARGE;
    } else if (size > 0 && !(buf = (uint8_t *)malloc((size_t)size))) {
        LOG_E("could not allocate memory\n");
        rc = PREFLIGHT_READ_FAILED;
    }
    while (rc == 0 && got < size) {
        size_t want = size - got < READ_CHUNK ? (size_t)(size - got) : READ_CHUNK;
        size_t n = fread(buf + got, 1, want, file);
        got += n;
        if (n < want)
            break;
    }
    // A file that shrank or grew while read is not the one that was sized.
    if (rc == 0 && (got != size || fgetc(file) != EOF)) {
        LOG_E("%s changed while it was read\n", path);
        rc = PREFLIGHT_READ_FAILED;
    }
    if (file)
        fclose(file);
    if (rc == 0) {
        *out = buf;
        *len = size;
    } else {
        free(buf);
    }
    return rc;
}

} // extern "C"
