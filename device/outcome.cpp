// The names and the plain words of an upgrade's outcome.  Each text is whole
// in itself, so that it can be translated on its own; the names in braces
// are filled in (fill below).  A reason says what went wrong at which step,
// a place says where the unit stays, a remedy what to do about it.
#include "outcome.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

// Indexed by upgrade_state, so the order must follow that enum. These short texts reach callers
// through upgrade_state_text as they stand: they are not in the catalogue and do not pass through
// the translator.
const char *const STATE_TEXTS[STATE_COUNT] = {
    "untouched",
    "perhaps in its bootloader, nothing written",
    "in its bootloader, nothing written",
    "in its bootloader, its image partly written",
    "written and verified, not yet restarted",
    "restarted into the new image, not told it is done",
    "runs the new image",
    "restarted, running another version than the one signed",
};
// The {place} part of a failure message, indexed by upgrade_state like STATE_TEXTS. A row may hold
// names in braces itself, as the last one does, because fill_name passes it through fill again.
const char *const PLACES[STATE_COUNT] = {
    "Nothing on the Vesk was changed",
    "The Vesk may be in its bootloader, nothing written",
    "The Vesk waits in its bootloader, nothing written",
    "The Vesk stays in its bootloader, its image partly written",
    "The new image is written and verified, not yet started",
    "The Vesk was restarted into the new image but not told that the upgrade is done",
    "The Vesk runs the new image",
    "The Vesk was restarted and told that the upgrade is done, but it runs {running_version}",
};

struct step_row {
    // A fixed identifier returned by upgrade_step_name, which the history stores for a failed
    // flash; changing one changes what new history lines say.
    const char *name;
    // The wording put in place of {step}. It has to read well in the middle of a reason, as in
    // "The Vesk did not answer {step} in time", and it is translated on its own.
    const char *phrase;
};
// Indexed by upgrade_step without a check at build time, so a new step needs its row at the
// matching position.
const step_row STEPS[STEP_COUNT] = {
    { "none", "the upgrade" },
    { "open", "opening the Vesk" },
    { "start", "the start of the upgrade" },
    { "reboot", "the reboot into its bootloader" },
    { "file", "reading the image file" },
    { "geometry", "the request for its flash geometry" },
    { "write", "the write of pages {first} to {last}" },
    { "verify", "the check of the written image" },
    { "restart", "the reboot into the new image" },
    { "done", "the message that the upgrade is done" },
    { "signature", "the check of the image's signature" },
    { "confirm", "the question which version it runs" },
};

// A bit per outcome_field.
constexpr unsigned HAS_STATUS = 1u << OUTCOME_STATUS;
constexpr unsigned HAS_SIZES = 1u << OUTCOME_SIZES;
constexpr unsigned HAS_KEY = 1u << OUTCOME_KEY;
constexpr unsigned HAS_SIGNER = 1u << OUTCOME_SIGNER;
constexpr unsigned HAS_RUNNING = 1u << OUTCOME_RUNNING;

constexpr const char *IMAGE_FOR_THIS_VESK = "choose an image made for this Vesk";
constexpr const char *READABLE_FILE = "choose a readable image file";
constexpr const char *SIGNED_IMAGE = "choose an image its maker signed for the Vesk";
// Why a Vesk that is there could not be opened: Linux's device nodes have
// permissions a udev rule sets; Windows opens a HID device for any user.
#ifdef _WIN32
constexpr const char *NO_OPEN = "Windows did not let this program open the Vesk";
constexpr const char *NO_OPEN_ADVICE = "close other programs that use the Vesk, or unplug it and plug it back in";
#else
// The platform is chosen when the program is built, so the catalogue of texts holds only the
// wording of the system it was built for.
constexpr const char *NO_OPEN = "This user may not open the Vesk's /dev/hidraw node";
constexpr const char *NO_OPEN_ADVICE = "install the udev rule 70-vesk.rules, or run as root";
#endif
// Who may change a key store that counts: its owner alone where the owner
// is checked, administrators alone on Windows.
#ifdef _WIN32
constexpr const char *KEY_STORE_ADVICE =
    "make each key folder and key file one that only administrators can change, or {again} with a usable key";
#else
constexpr const char *KEY_STORE_ADVICE =
    "make each key folder and key file a plain one that only its owner can write, or {again} with a usable key";
#endif

// One row per cause, in the enum's order.  The remedy is NULL when it
// follows from where the unit stays: try again, or finish.
struct cause_row {
    upgrade_cause cause;
    const char *name;
    const char *reason;
    const char *remedy;
    // The HAS_ bits of the values that belong to this cause, read by upgrade_outcome_has. Filling
    // the text does not look at them, so a row whose reason gains a name in braces needs its bit
    // set here by hand.
    unsigned fields;
};
// row_of and upgrade_cause_name index this table directly by cause. A null remedy leaves the
// choice to remedy_of, which decides by the unit's state.
constexpr cause_row CAUSES[CAUSE_COUNT] = {
    { CAUSE_NONE, "none", "", nullptr, 0 },
    { CAUSE_REFUSED, "refused", "The Vesk refused {step} (it answered {status})", nullptr, HAS_STATUS },
    { CAUSE_SILENT, "silent", "The Vesk did not answer {step} in time", nullptr, 0 },
    { CAUSE_LINK, "link", "The connection to the Vesk was lost during {step}", nullptr, 0 },
    { CAUSE_GARBLED, "garbled", "The Vesk's answer to {step} could not be read", nullptr, 0 },
    { CAUSE_NO_GEOMETRY, "no-geometry", "The bootloader did not report its flash geometry", nullptr, 0 },
    { CAUSE_GEOMETRY_VALUE, "geometry-value", "The bootloader's flash geometry has no usable \"{key}\"", nullptr,
      HAS_KEY },
    { CAUSE_GEOMETRY_UNUSABLE, "geometry-unusable",
      "The bootloader reports a flash geometry that nothing can be written in", nullptr, 0 },
    { CAUSE_TOO_LARGE, "too-large", "The image is {length} bytes, but the Vesk has room for {limit}",
      IMAGE_FOR_THIS_VESK, HAS_SIZES },
    { CAUSE_NOT_WHOLE_PAGES, "not-whole-pages",
      "The image is {length} bytes, not a whole number of the Vesk's {limit}-byte pages", IMAGE_FOR_THIS_VESK,
      HAS_SIZES },
    { CAUSE_EMPTY_IMAGE, "empty-image", "The image is empty", IMAGE_FOR_THIS_VESK, 0 },
    { CAUSE_PAGE_TOO_LARGE, "page-too-large", "The Vesk's pages of {length} bytes do not fit a {limit}-byte request",
      nullptr, HAS_SIZES },
    { CAUSE_NOT_FOUND, "not-found", "The Vesk did not come back after {step}", "plug it in again and {again} to finish",
      0 },
    { CAUSE_AMBIGUOUS, "ambiguous", "Another attached Vesk cannot be told apart from this one",
      "leave only the one to upgrade attached and {again}", 0 },
    { CAUSE_NO_FILE, "no-file", "No image file was given", READABLE_FILE, 0 },
    { CAUSE_FILE, "file", "The image file could not be read", READABLE_FILE, 0 },
    { CAUSE_INTERRUPTED, "interrupted", "The upgrade was stopped before {step}", nullptr, 0 },
    { CAUSE_BUSY, "busy", "Another program is using the Vesk", "close the other program, or wait for it to finish", 0 },
    { CAUSE_PERMISSION, "permission", NO_OPEN, NO_OPEN_ADVICE, 0 },
    { CAUSE_OTHER_UNIT, "other-unit",
      "After {step} a Vesk that may be another unit came to its USB port, and it was left alone",
      "plug in the Vesk being upgraded and {again} to finish", 0 },
    { CAUSE_GONE, "gone", "The Vesk left before it could be opened", "plug it in again and {again}", 0 },
    { CAUSE_UNSIGNED, "unsigned", "The image is not signed, and a signing key is trusted", SIGNED_IMAGE, 0 },
    { CAUSE_BAD_SIGNATURE, "bad-signature", "The image or its signature was altered since it was signed", SIGNED_IMAGE,
      HAS_SIGNER },
    { CAUSE_UNKNOWN_KEY, "unknown-key", "The image is signed by key {key_id}, which is not trusted", SIGNED_IMAGE,
      HAS_SIGNER },
    { CAUSE_WRONG_PRODUCT, "wrong-product", "The image is signed for another product than the Vesk", SIGNED_IMAGE,
      HAS_SIGNER },
    { CAUSE_SIGNATURE_FILE, "signature-file", "The image's signature file is not a minisign signature", SIGNED_IMAGE,
      0 },
    { CAUSE_DOWNGRADE, "downgrade", "The Vesk runs {running_version}, newer than the signed {signed_version}",
      "choose an image at least as new as the one it runs", HAS_SIGNER | HAS_RUNNING },
    { CAUSE_VERSION_MISMATCH, "version-mismatch",
      "The Vesk came back running {running_version}, not the signed {signed_version}",
      "check that the image and its signature belong together, and {again}", HAS_SIGNER | HAS_RUNNING },
    { CAUSE_NOT_RAW_IMAGE, "not-raw-image", "The file is in {detail} format, not a raw image",
      "choose the raw .bin image, or convert this file to raw binary", 0 },
    { CAUSE_FILE_TOO_LARGE, "file-too-large", "The file is larger than the {limit} bytes any Vesk image can be",
      IMAGE_FOR_THIS_VESK, HAS_SIZES },
    { CAUSE_NO_USABLE_KEY, "no-usable-key",
      "Signing keys are configured, but no usable one can check the image: {detail}", KEY_STORE_ADVICE, HAS_SIGNER },
    { CAUSE_VERSION_TOO_LONG, "version-too-long",
      "The signed version {signed_version} is longer than the 32 bytes a Vesk can report, so it could never be "
      "confirmed",
      "choose an image signed with a shorter version", HAS_SIGNER },
    { CAUSE_VERSION_UNKNOWN, "version-unknown",
      "The version the Vesk runs could not be read or compared with the signed {signed_version}, so going back to an "
      "older one cannot be ruled out",
      "{again} once the Vesk reports its version, or allow a downgrade", HAS_SIGNER | HAS_RUNNING },
};

// Runs at compile time for the assertion below. Swapped rows fail it, and so does a forgotten one:
// the rows after the gap move up by one, and the zero-filled row left at the end carries cause 0
// instead of its own index.
constexpr bool causes_in_order()
{
    for (int i = 0; i < CAUSE_COUNT; i++)
        if (CAUSES[i].cause != i)
            return false;
    return true;
}
static_assert(causes_in_order(), "a cause's row sits at its value");

// The two fallback remedies of remedy_of, for causes whose row names none.
const char *const REMEDY_TRY_AGAIN = "{again} to try again";
const char *const REMEDY_FINISH = "{again} to finish";
// The frame of a message is filled like any other text, so a translation can reorder its parts.
// OPEN_TEXT leaves out {place} and is used when the failing step is STEP_OPEN.
const char *const WHOLE_TEXT = "{reason}. {place}; {remedy}.";
const char *const OPEN_TEXT = "{reason}; {remedy}.";
// A translation may name a text inside itself; filling stops this deep.
const int FILL_DEPTH_MAX = 3;

// Every fixed text once, gathered from the tables, for catalogues.
struct catalogue {
    // Room for the worst case, in which no text repeats: one phrase per step, a reason and a
    // remedy per cause, one place per state, and 5 more for the four texts listed in the
    // constructor and the closing NULL.
    const char *texts[STEP_COUNT + 2 * CAUSE_COUNT + STATE_COUNT + 5];
    size_t n;

    // Skips null remedies and the empty reason of CAUSE_NONE, and keeps the first of equal texts.
    // SIGNED_IMAGE, for example, is the remedy of five causes but is listed once. Only the pointer
    // is kept, so the text must outlive the catalogue.
    void add(const char *text)
    {
        if (!text || !text[0])
            return;
        for (size_t i = 0; i < n; i++)
            if (strcmp(texts[i], text) == 0)
                return;
        texts[n++] = text;
    }

    catalogue()
        : texts()
        , n(0)
    {
        for (const step_row &s : STEPS)
            add(s.phrase);
        for (const cause_row &c : CAUSES)
            add(c.reason);
        for (const char *place : PLACES)
            add(place);
        for (const cause_row &c : CAUSES)
            add(c.remedy);
        for (const char *t : { REMEDY_TRY_AGAIN, REMEDY_FINISH, WHOLE_TEXT, OPEN_TEXT })
            add(t);
        texts[n] = nullptr;
    }
};

const cause_row &row_of(upgrade_cause cause)
{
    // The enum may arrive from C callers with any integer in it, so a value outside the table
    // falls back to the CAUSE_NONE row instead of indexing past the end.
    return CAUSES[cause >= 0 && cause < CAUSE_COUNT ? cause : CAUSE_NONE];
}

// A text being written into a caller's buffer, cut at its end.
struct text_out {
    // The buffer belongs to the caller and cap counts the NUL. The functions below rely on cap
    // being at least 1 and len at most cap - 1; upgrade_outcome_text sets that up.
    char *out;
    size_t cap;
    size_t len;
    bool cut;
};

// Copies as much as fits and keeps the text terminated after every call. With cap 10 and len 7,
// room is 2, so of 5 bytes 2 are copied and cut is set. The buffer is then full, so no later piece
// can land behind a gap.
void put(text_out *t, const char *text, size_t n)
{
    size_t room = t->cap - 1 - t->len;
    if (n > room) {
        n = room;
        t->cut = true;
    }
    memcpy(t->out + t->len, text, n);
    t->len += n;
    t->out[t->len] = '\0';
}

void put_number(text_out *t, long long value)
{
    // The longest value has 20 characters with its sign, so 24 bytes hold it and the NUL.
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%lld", value);
    put(t, digits, (size_t)n);
}

// What stays the same through one upgrade_outcome_text call, handed down the recursion. Its
// pointers are borrowed from the caller, not owned.
struct filler {
    const upgrade_outcome *o;
    const char *again;
    text_translator translate;
    void *context;
};

// A translator may return NULL for a text it does not know; the English text is then used. The
// lookup is by the raw text, before its braces are filled, so one entry serves for all values.
const char *translated(const filler *f, const char *text)
{
    const char *t = f->translate ? f->translate(text, f->context) : nullptr;
    return t ? t : text;
}

// For example, CAUSE_SILENT names no remedy: with STATE_UNTOUCHED the advice is "{again} to try
// again", in any other state "{again} to finish". A cause with its own remedy gets that one
// whatever the state is.
const char *remedy_of(const upgrade_outcome *o)
{
    const char *remedy = row_of(o->cause).remedy;
    if (remedy)
        return remedy;
    return o->state == STATE_UNTOUCHED ? REMEDY_TRY_AGAIN : REMEDY_FINISH;
}

void fill(text_out *t, const char *text, const filler *f, int depth);

// The value of the name between braces, or false for a name it does not know.
bool fill_name(text_out *t, const char *name, size_t n, const filler *f, int depth)
{
    const upgrade_outcome *o = f->o;
    // The name is a slice of the text without a NUL, so its length is compared first. This also
    // keeps "key" from matching the start of "key_id".
    auto is = [&](const char *want) { return strlen(want) == n && memcmp(name, want, n) == 0; };
    if (is("step"))
        fill(t, translated(f, STEPS[o->step >= 0 && o->step < STEP_COUNT ? o->step : STEP_NONE].phrase), f, depth + 1);
    else if (is("reason"))
        fill(t, translated(f, row_of(o->cause).reason), f, depth + 1);
    else if (is("place"))
        fill(t, translated(f, PLACES[o->state >= 0 && o->state < STATE_COUNT ? o->state : STATE_UNTOUCHED]), f,
             depth + 1);
    else if (is("remedy"))
        fill(t, translated(f, remedy_of(o)), f, depth + 1);
    else if (is("again"))
        put(t, f->again, strlen(f->again));
    else if (is("key"))
        put(t, o->key, strnlen(o->key, sizeof o->key));
    else if (is("first"))
        put_number(t, o->first_page);
    else if (is("last"))
        put_number(t, o->last_page);
    else if (is("status"))
        put_number(t, o->status);
    else if (is("length"))
        put_number(t, o->length);
    else if (is("limit"))
        put_number(t, o->limit);
    else if (is("key_id"))
        put(t, o->key_id, strnlen(o->key_id, sizeof o->key_id));
    else if (is("signed_version"))
        put(t, o->signed_version, strnlen(o->signed_version, sizeof o->signed_version));
    else if (is("running_version"))
        put(t, o->running_version, strnlen(o->running_version, sizeof o->running_version));
    else if (is("detail"))
        put(t, o->detail, strnlen(o->detail, sizeof o->detail));
    else
        return false;
    return true;
}

void fill(text_out *t, const char *text, const filler *f, int depth)
{
    // The plain texts nest two deep: the frame at depth 0, {reason} at 1 and the {step} inside it
    // at 2. Depth 3 is spare for translations. Deeper text is left out, which ends a translation
    // that names itself, while its name still counts as known.
    if (depth > FILL_DEPTH_MAX)
        return;
    // Plain stretches are copied and each pair of braces is handed to fill_name. In "pages {first}
    // to {last}" with first_page 3 and last_page 9, "pages " is copied, then 3, then " to ", then
    // 9.
    const char *at = text;
    while (*at) {
        const char *open = strchr(at, '{');
        const char *close = open ? strchr(open, '}') : nullptr;
        // An opening brace without a closing one is ordinary text, so the rest is copied as it
        // stands.
        if (!close) {
            put(t, at, strlen(at));
            return;
        }
        put(t, at, (size_t)(open - at));
        // An unknown name stays visible with its braces. For "{first}" the name is 5 bytes long
        // and the piece with braces 7.
        if (!fill_name(t, open + 1, (size_t)(close - open - 1), f, depth))
            put(t, open, (size_t)(close - open + 1));
        at = close + 1;
    }
}

// A text cut at the buffer's end must not end inside a UTF-8 sequence.
void end_whole(text_out *t)
{
    if (!t->cut)
        return;
    // Continuation bytes (10xxxxxx) at the end are dropped, then the lead byte before them. A text
    // cut after "a", C3, A9 becomes "a": the last sequence goes even if it was complete, so its
    // length need not be worked out. An ASCII byte at the end stays.
    size_t n = t->len;
    while (n > 0 && ((unsigned char)t->out[n - 1] & 0xC0) == 0x80)
        n--;
    if (n > 0 && (unsigned char)t->out[n - 1] >= 0xC0)
        n--;
    t->len = n;
    t->out[n] = '\0';
}

} // namespace

extern "C" {

int upgrade_outcome_has(const upgrade_outcome *o, outcome_field field)
{
    if (!o || !o->failed)
        return 0;
    // Pages have no bit in the cause table because they depend on the step: any cause can strike
    // during the write of pages.
    if (field == OUTCOME_PAGES)
        return o->step == STEP_WRITE ? 1 : 0;
    return (row_of(o->cause).fields & (1u << field)) ? 1 : 0;
}

// Builds the outcome of an image turned down by the signature check, before the unit is touched.
// The text arguments may be NULL, which leaves that field empty, and longer ones are cut to the
// field's size. They must not point into *out, which is cleared first.
void upgrade_refusal_outcome(upgrade_outcome *out, upgrade_cause cause, const char *key_id, const char *signed_version,
                             const char *running_version, const char *detail)
{
    memset(out, 0, sizeof *out);
    out->failed = 1;
    out->step = STEP_SIGNATURE;
    out->cause = cause;
    out->state = STATE_UNTOUCHED;
    snprintf(out->key_id, sizeof out->key_id, "%s", key_id ? key_id : "");
    snprintf(out->signed_version, sizeof out->signed_version, "%s", signed_version ? signed_version : "");
    snprintf(out->running_version, sizeof out->running_version, "%s", running_version ? running_version : "");
    snprintf(out->detail, sizeof out->detail, "%s", detail ? detail : "");
}

// Writes the message for a failed upgrade and returns the length really written, not the length it
// would have needed as snprintf does. A null or successful outcome gives an empty string. `again`
// is put in unchanged, without translation, wherever a text says {again}.
size_t upgrade_outcome_text(const upgrade_outcome *o, const char *again, text_translator translate, void *context,
                            char *out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    text_out t = { out, cap, 0, false };
    out[0] = '\0';
    if (!o || !o->failed)
        return 0;
    filler f = { o, again ? again : "", translate, context };
    fill(&t, translated(&f, o->step == STEP_OPEN ? OPEN_TEXT : WHOLE_TEXT), &f, 0);
    end_whole(&t);
    return t.len;
}

const char *const *upgrade_outcome_texts(void)
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // NULL-terminated list and must not free it. C++ makes this first construction happen once
    // even if several threads call together.
    static const catalogue all;
    return all.texts;
}

const char *upgrade_step_name(upgrade_step step)
{
    // The range check comes before the lookup, so a value outside the enum gives "?" instead of a
    // read past the table.
    return step >= 0 && step < STEP_COUNT ? STEPS[step].name : "?";
}

const char *upgrade_cause_name(upgrade_cause cause)
{
    return cause >= 0 && cause < CAUSE_COUNT ? CAUSES[cause].name : "?";
}

const char *upgrade_state_text(upgrade_state state)
{
    return state >= 0 && state < STATE_COUNT ? STATE_TEXTS[state] : "?";
}

} // extern "C"
