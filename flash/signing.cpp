// The policy is preflight's, the same for every front end: with no key
// configured an image flashes, said to be unsigned; once a key is
// configured, usable or not, only an image signed by a usable one for this
// product flashes, unless --allow-unsigned lets a refused one through for
// this run, which every line that tells of the image then says.
#include "signing.h"

#include <stdlib.h>
#include <string.h>

#include "outcome.h"
#include "port.h"
#include "trust.h"

namespace signing {
namespace {

std::string ignored(const trust_note &note)
{
    return std::string("the key ") +
        (note.why == TRUST_IGNORED_BAD_KEY || note.why == TRUST_IGNORED_UNREADABLE ? "file " : "folder or file ") +
        report::shown(note.path) + " was ignored: " + trust_note_text(note.why);
}

std::string refusal(const sig_verdict &v)
{
    std::string why = sig_result_text(v.result);
    if (v.detail && v.detail[0])
        why += std::string(" (") + v.detail + ")";
    if (v.key_id[0] && v.result == SIG_UNKNOWN_KEY)
        why += std::string(" (key ") + v.key_id + ")";
    return why;
}

// The refusal in plain words, without repeating what it names already.
std::string plain(const upgrade_outcome &outcome)
{
    char text[OUTCOME_TEXT_MAX];
    size_t n = upgrade_outcome_text(&outcome, (std::string("run ") + report::PROGRAM + " again").c_str(), nullptr,
                                    nullptr, text, sizeof text);
    // The line goes on after it.
    return std::string(text, n > 0 && text[n - 1] == '.' ? n - 1 : n);
}

// Why the plan refuses: a signature's verdict as the keys gave it, else
// the plan's own words; with what was passed over among the keys.
std::string reason_of(const preflight_plan &plan)
{
    const upgrade_outcome &o = plan.outcome;
    bool signature = o.cause >= CAUSE_UNSIGNED && o.cause <= CAUSE_SIGNATURE_FILE;
    std::string why = signature ? refusal(plan.verdict) : plain(o);
    if (o.cause == CAUSE_NO_USABLE_KEY)
        why = refusal(plan.verdict) + " (" + report::shown(plan.ignored) + ")";
    else if (o.cause == CAUSE_DOWNGRADE || o.cause == CAUSE_VERSION_UNKNOWN)
        why += " (--allow-downgrade lets it through)";
    else if (signature && plan.ignored[0])
        why += " (also: " + report::shown(plan.ignored) + ")";
    return why;
}

// An empty file is no input at all (EX_NOINPUT); every other refusal is
// of what the file holds.  The exit status.
int refuse(const options::Options &o, const upgrade_outcome &outcome, const std::string &reason)
{
    int status = outcome.cause == CAUSE_EMPTY_IMAGE ? EX_NOINPUT : EXIT_REFUSED;
    std::string why = reason + "; nothing was sent to the Vesk";
    report::error(nullptr, std::string("the image ") + o.file + " is refused: " + why, outcome);
    report::result(status, "nothing flashed: " + why);
    return status;
}

} // namespace

int read_image(const options::Options &o, uint8_t **image, uint32_t *length)
{
    uint64_t size = 0;
    int rc = preflight_read_file(o.file, image, &size);
    if (rc == PREFLIGHT_READ_TOO_LARGE) {
        preflight_plan plan;
        preflight_refuse_size(size, &plan);
        return refuse(o, plan.outcome, plain(plan.outcome));
    }
    if (rc != PREFLIGHT_READ_OK) {
        report::error(nullptr, std::string("cannot read the image file ") + o.file);
        report::result(EX_NOINPUT, "nothing flashed");
        return EX_NOINPUT;
    }
    *length = (uint32_t)size;
    return EX_OK;
}

int check(const options::Options &o, const uint8_t *image, uint32_t length, Image *out)
{
    trust_set trust;
    trust_init(&trust);
    trust_load_system(&trust, nullptr);
    trust_load_user(&trust);
    uint32_t folder_notes = trust.note_count;
    for (const char *key : o.keys) {
        if (trust_add_key_file(&trust, key) != 0) {
            report::error(nullptr, ignored(trust.notes[trust.note_count > 0 ? trust.note_count - 1 : 0]));
            report::result(EXIT_REFUSED, "nothing flashed");
            return EXIT_REFUSED;
        }
    }
    for (uint32_t i = 0; i < folder_notes; i++)
        report::warning(ignored(trust.notes[i]));
    preflight_options opt = { o.allow_unsigned ? 1 : 0, o.allow_downgrade ? 1 : 0 };
    int refused = preflight_check(&trust, image, length, o.file, nullptr, &opt, &out->plan);
    out->verdict = out->plan.verdict;
    out->allowed_unsigned = out->plan.allowed_unsigned != 0;
    if (refused == 0)
        return EX_OK;
    return refuse(o, out->plan.outcome, reason_of(out->plan));
}

bool refused_for(const Image &image, const uint8_t *bytes, uint32_t length, const preflight_unit &unit,
                 bool allow_downgrade, preflight_plan *plan, std::string *reason)
{
    preflight_options opt = { image.allowed_unsigned ? 1 : 0, allow_downgrade ? 1 : 0 };
    if (preflight_check_unit(&image.plan, bytes, length, &unit, &opt, plan) == 0)
        return false;
    *reason = reason_of(*plan);
    return true;
}

bool is_signed(const Image &image)
{
    return image.verdict.result == SIG_ACCEPTED;
}

const char *signed_version(const Image *image)
{
    return image && is_signed(*image) && image->plan.confirm_version[0] ? image->plan.confirm_version : nullptr;
}

std::string describe(const Image &image)
{
    const sig_verdict &v = image.verdict;
    if (is_signed(image))
        return std::string("signed, version ") + (v.version[0] ? v.version : "unknown") + " (key " + v.key_id + ")";
    if (image.allowed_unsigned)
        return "not signed by a trusted key (" + refusal(v) + "), flashed as --allow-unsigned asks";
    return "unsigned";
}

void add_fields(const Image &image, report::Fields *f)
{
    const sig_verdict &v = image.verdict;
    bool has_key = is_signed(image) && v.key_id[0];
    f->json("signed", is_signed(image) ? "true" : "false");
    f->text_or_null("key_id", has_key, v.key_id);
    f->text_or_null("signed_version", is_signed(image) && v.version[0], v.version);
    f->json("allowed_unsigned", image.allowed_unsigned ? "true" : "false");
}

} // namespace signing
