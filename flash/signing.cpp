// The policy: with no key trusted an image flashes as before, said to be
// unsigned; once a key is trusted, only an image signed by one for this
// product flashes, unless --allow-unsigned lets a refused one through for
// this run, which every line that tells of the image then says.
#include "signing.h"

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

} // namespace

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
    trust_check_beside(&trust, image, length, o.file, &out->verdict);
    if (out->verdict.result >= 0)
        return EX_OK;
    if (o.allow_unsigned) {
        out->allowed_unsigned = true;
        return EX_OK;
    }
    upgrade_outcome refused;
    sig_refusal_outcome(&out->verdict, &refused);
    std::string reason = refusal(out->verdict) + "; nothing was sent to the Vesk";
    report::error(nullptr, std::string("the image ") + o.file + " is refused: " + reason, refused);
    report::result(EXIT_REFUSED, "nothing flashed: " + reason);
    return EXIT_REFUSED;
}

bool is_signed(const Image &image)
{
    return image.verdict.result == SIG_ACCEPTED;
}

const char *signed_version(const Image *image)
{
    return image && is_signed(*image) && image->verdict.version[0] ? image->verdict.version : nullptr;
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
