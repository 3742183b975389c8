// The keys gathered here are plain records, checked against as they are:
// nothing is looked up again between the check and the flash.
#include "trust.h"

#include <stdio.h>
#include <string.h>

#include "log_p.h"
#include "trust_p.h"

// Fills a caller-owned trust_set with keys and with notes of what was passed over, then turns that
// set into a verdict on an image. trust_init has to run first, because the adders index the arrays
// by the set's counters. A key's text, from a named file or a folder loader, goes through
// trust_add_key_text and ends as a stored key or as a note. The checks read the same counters, so
// gathering must be finished before them: notes without a key lead to refusal, an untouched set to
// sig_check with no keys.
void trust_note_add(trust_set *trust, int32_t why, const char *path)
{
    LOG_E("key %s ignored: %s\n", path, trust_note_text(why));
    // The log line above is written even when the array is full; a 17th note leaves note_count at
    // 16 and makes notes_lost 1.
    if (trust->note_count == TRUST_NOTES_MAX) {
        trust->notes_lost++;
        return;
    }
    trust_note *note = &trust->notes[trust->note_count++];
    note->why = why;
    snprintf(note->path, sizeof note->path, "%s", path);
}

int trust_add_key_text(trust_set *trust, const char *text, size_t len, const char *path)
{
    sig_key key;
    // Room is tested first, so with 32 keys held the text is not parsed and even a malformed one
    // is noted as full. Duplicates are not looked for and take a slot each.
    int32_t why = trust->count == TRUST_KEYS_MAX     ? TRUST_IGNORED_FULL
        : sig_parse_public_key(text, len, &key) != 0 ? TRUST_IGNORED_BAD_KEY
                                                     : 0;
    if (why) {
        trust_note_add(trust, why, path);
        return -1;
    }
    trust->keys[trust->count++] = key;
    return 0;
}

extern "C" {

void trust_init(trust_set *trust)
{
    memset(trust, 0, sizeof *trust);
}

int trust_add_key_file(trust_set *trust, const char *path)
{
    char text[SIG_FILE_MAX];
    size_t len = 0;
    if (sig_read_text(path, text, sizeof text, &len) != 0) {
        trust_note_add(trust, TRUST_IGNORED_UNREADABLE, path ? path : "");
        return -1;
    }
    return trust_add_key_text(trust, text, len, path);
}

const char *trust_note_text(int32_t why)
{
    switch (why) {
    case TRUST_IGNORED_OWNER:
        return "owned by the wrong user";
    case TRUST_IGNORED_WRITABLE:
        return "writable by others";
    case TRUST_IGNORED_NOT_FILE:
        return "a link, or not a plain file or folder";
    case TRUST_IGNORED_BAD_KEY:
        return "not a minisign public key";
    case TRUST_IGNORED_FULL:
        return "too many trusted keys";
    case TRUST_IGNORED_UNREADABLE:
        return "cannot be read";
    default:
        return "ignored";
    }
}

int trust_configured(const trust_set *trust)
{
    return trust->count > 0 || trust->note_count > 0 || trust->notes_lost > 0 ? 1 : 0;
}

size_t trust_ignored_text(const trust_set *trust, char *out, size_t cap)
{
    size_t len = 0;
    if (cap == 0)
        return 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < trust->note_count && len < cap - 1; i++) {
        const trust_note *note = &trust->notes[i];
        const char *what = note->why == TRUST_IGNORED_BAD_KEY || note->why == TRUST_IGNORED_UNREADABLE
            ? "key file"
            : "key folder or file";
        int n = snprintf(out + len, cap - len, "%sthe %s %s was ignored: %s", i ? "; " : "", what, note->path,
                         trust_note_text(note->why));
        // snprintf returns the length it wanted, not what it wrote. With cap 100, len 90 and n 30,
        // 120 does not fit, so len becomes 99, the text's true length, and the loop stops.
        len = n < 0 ? len : len + (size_t)n < cap ? len + (size_t)n : cap - 1;
    }
    // Notes are lost only once the array is full, so this "; " has an entry before it.
    if (trust->notes_lost > 0 && len < cap - 1) {
        int n = snprintf(out + len, cap - len, "; and %lu more", (unsigned long)trust->notes_lost);
        len = n < 0 ? len : len + (size_t)n < cap ? len + (size_t)n : cap - 1;
    }
    return len;
}

// Keys were meant to be trusted, so an image is never let through as if
// none were: whatever its signature, nothing usable can vouch for it.
int trust_check(const trust_set *trust, const uint8_t *image, size_t image_len, const char *sig_text, size_t sig_len,
                sig_verdict *out)
{
    if (trust->count > 0 || !trust_configured(trust))
        return sig_check(trust->keys, trust->count, image, image_len, sig_text, sig_len, out);
    sig_file sig;
    const char *detail = "";
    memset(out, 0, sizeof *out);
    out->detail = "";
    // Parsed only to name the signer in the verdict; the refusal below stands either way.
    if (sig_text && sig_parse(sig_text, sig_len, &sig, &detail) == 0) {
        out->algorithm = sig.algorithm;
        sig_key_id_hex(sig.key_id, out->key_id);
    }
    out->result = SIG_NO_USABLE_KEY;
    LOG_E("image refused: %s\n", sig_result_text(SIG_NO_USABLE_KEY));
    return SIG_NO_USABLE_KEY;
}

int trust_check_beside(const trust_set *trust, const uint8_t *image, size_t image_len, const char *image_path,
                       sig_verdict *out)
{
    char path[TRUST_PATH_MAX];
    char text[SIG_FILE_MAX];
    size_t len = 0;
    int read = SIG_READ_MISSING;
    if (trust_configured(trust))
        read = sig_path_for(image_path, path, sizeof path) == 0 ? sig_read_text(path, text, sizeof text, &len)
                                                                : SIG_READ_FAILED;
    // Stopped here because trust_check would get a null text and take the image for unsigned.
    if (read == SIG_READ_FAILED) {
        memset(out, 0, sizeof *out);
        out->result = SIG_MALFORMED;
        out->detail = "the signature file cannot be read whole";
        LOG_E("image refused: %s: %s\n", sig_result_text(SIG_MALFORMED), out->detail);
        return SIG_MALFORMED;
    }
    return trust_check(trust, image, image_len, read == 0 ? text : nullptr, len, out);
}

} // extern "C"
