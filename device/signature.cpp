// A signature file is four lines: an untrusted comment, the base64 of the
// algorithm, key id and signature, "trusted comment: " and its text, and
// the base64 of a global signature over the signature and that text.  The
// trusted comment says what was signed ("product=vesk version=1.3.0"), so
// it is believed only once the global signature holds, and the image only
// once its own signature holds.
//
// minisign writes "\n" line ends.  A "\r" in a signature's line means the
// file went through a text conversion on its way, and the trusted comment
// would then not be the bytes that were signed: such a file is refused as
// malformed rather than quietly repaired.  A public key signs nothing of
// its own, and minisign reads one with "\r\n" ends: so is it read here.
#include "signature.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "log_p.h"
#include "outcome.h"
#include "port.h"
#include "safe_text.h"
#include "utf8.h"

namespace {

const char UNTRUSTED_PREFIX[] = "untrusted comment: ";
const char TRUSTED_PREFIX[] = "trusted comment: ";
const size_t ALG_LEN = 2;
const size_t SIG_LINE_BYTES = ALG_LEN + SIG_KEY_ID_LEN + SIG_BYTES;
const size_t KEY_LINE_BYTES = ALG_LEN + SIG_KEY_ID_LEN + SIG_PUBLIC_KEY_LEN;
const size_t HASH_BYTES = crypto_generichash_BYTES_MAX; // BLAKE2b-512
const char PRODUCT_KEY[] = "product";
const char VERSION_KEY[] = "version";
const char OUR_PRODUCT[] = "vesk";
const char *const HEX_DIGITS = "0123456789ABCDEF";
const uint8_t UTF8_CONT_MASK = 0xC0;
const uint8_t UTF8_CONT = 0x80;
const uint8_t ASCII_END = 0x80;

// What sig_parse finds wrong, for the verdict's detail.
const char *const EMPTY = "the file is empty";
const char *const TRUNCATED = "the file ends early";
const char *const CRLF = "its lines end in CR LF";
const char *const OVERSIZE = "a line is too long";
const char *const NO_UNTRUSTED = "the first line is no untrusted comment";
const char *const BAD_SIG_LINE = "the signature line is not base64 of a signature";
const char *const UNKNOWN_ALG = "the signature's algorithm is unknown";
const char *const NO_TRUSTED = "the third line is no trusted comment";
const char *const BAD_GLOBAL = "the global signature is not base64 of a signature";
const char *const TRAILING = "there is more after the global signature";
const char *const LONG_VERSION = "the signed version is too long";
const char *const TWICE = "the trusted comment names the product or version twice";

struct text_span {
    const char *p;
    size_t n;
};

// The line at *cur, without its "\n", moving *cur past it; the last line
// may end without one.  NULL when all is well, else what is wrong.
const char *next_line(const char **cur, const char *end, text_span *line, bool crlf_ok = false)
{
    if (*cur == end)
        return TRUNCATED;
    const char *nl = (const char *)memchr(*cur, '\n', (size_t)(end - *cur));
    const char *stop = nl ? nl : end;
    line->p = *cur;
    line->n = (size_t)(stop - *cur);
    *cur = nl ? nl + 1 : end;
    if (crlf_ok && nl && line->n > 0 && line->p[line->n - 1] == '\r')
        line->n--;
    if (line->n > SIG_LINE_MAX)
        return OVERSIZE;
    if (memchr(line->p, '\r', line->n))
        return CRLF;
    return nullptr;
}

bool starts_with(const text_span &s, const char *prefix, size_t prefix_len)
{
    return s.n >= prefix_len && memcmp(s.p, prefix, prefix_len) == 0;
}

// Standard base64 with padding, decoding to exactly `want` bytes.
bool base64_exact(const text_span &s, uint8_t *out, size_t want)
{
    size_t got = 0;
    return sodium_base642bin(out, want, s.p, s.n, nullptr, &got, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        got == want;
}

// Both files begin alike: an untrusted comment, then a line of base64 of
// exactly `n` bytes.  NULL when all is well, else what is wrong.
const char *read_head(const char **cur, const char *end, uint8_t *bytes, size_t n, const char *bad_base64, bool crlf_ok)
{
    text_span comment, line;
    const char *wrong = *cur == end ? EMPTY : next_line(cur, end, &comment, crlf_ok);
    if (!wrong && !starts_with(comment, UNTRUSTED_PREFIX, sizeof UNTRUSTED_PREFIX - 1))
        wrong = NO_UNTRUSTED;
    if (!wrong)
        wrong = next_line(cur, end, &line, crlf_ok);
    if (!wrong && !base64_exact(line, bytes, n))
        wrong = bad_base64;
    return wrong;
}

uint16_t algorithm_of(const uint8_t *bytes)
{
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

// Copies in[0..n) into out[SIG_TEXT_MAX], cut at a character that does not
// fit, as printable UTF-8: when the bytes are not valid UTF-8 every
// non-ASCII byte becomes a mark, and control characters always do.
void clean_text(const char *in, size_t n, char *out)
{
    if (n > SIG_TEXT_MAX - 1) {
        n = SIG_TEXT_MAX - 1;
        while (n > 0 && ((uint8_t)in[n] & UTF8_CONT_MASK) == UTF8_CONT)
            n--;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = in[i] ? in[i] : SAFE_TEXT_MARK;
    out[n] = '\0';
    wchar_t wide[SIG_TEXT_MAX];
    if (utf8_to_wide(out, wide, SIG_TEXT_MAX) == (size_t)-1)
        for (size_t i = 0; i < n; i++)
            if ((uint8_t)out[i] >= ASCII_END)
                out[i] = SAFE_TEXT_MARK;
    safe_utf8((uint8_t *)out, n);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

bool key_is(const char *word, size_t key_len, const char *key)
{
    return key_len == strlen(key) && memcmp(word, key, key_len) == 0;
}

// The values of `product` and `version` among the key=value words of the
// trusted comment; a word without "=" is not ours and is passed over.
// SIG_ACCEPTED, SIG_WRONG_PRODUCT, or SIG_MALFORMED with out->detail set.
int read_comment(const sig_file *sig, sig_verdict *out)
{
    const char *cur = sig->comment, *end = sig->comment + sig->comment_len;
    bool have_product = false, have_version = false, product_ok = false;
    int rc = SIG_ACCEPTED;
    while (cur < end && rc == SIG_ACCEPTED) {
        while (cur < end && is_space(*cur))
            cur++;
        const char *word = cur;
        while (cur < end && !is_space(*cur))
            cur++;
        const char *eq = (const char *)memchr(word, '=', (size_t)(cur - word));
        if (!eq)
            continue;
        size_t key_len = (size_t)(eq - word), value_len = (size_t)(cur - eq - 1);
        bool is_product = key_is(word, key_len, PRODUCT_KEY), is_version = key_is(word, key_len, VERSION_KEY);
        if ((is_product && have_product) || (is_version && have_version)) {
            out->detail = TWICE;
            rc = SIG_MALFORMED;
        } else if (is_product) {
            have_product = true;
            product_ok = key_is(eq + 1, value_len, OUR_PRODUCT);
            clean_text(eq + 1, value_len, out->product);
        } else if (is_version && value_len > SIG_TEXT_MAX - 1) {
            out->detail = LONG_VERSION;
            rc = SIG_MALFORMED;
        } else if (is_version) {
            have_version = true;
            clean_text(eq + 1, value_len, out->version);
        }
    }
    if (rc == SIG_ACCEPTED && !product_ok)
        rc = SIG_WRONG_PRODUCT;
    return rc;
}

// The image's own signature: over its BLAKE2b-512 hash, or over it whole.
bool image_signature_holds(const sig_file *sig, const sig_key *key, const uint8_t *image, size_t len)
{
    if (sig->algorithm == SIG_ALG_LEGACY)
        return crypto_sign_verify_detached(sig->signature, image, len, key->public_key) == 0;
    uint8_t hash[HASH_BYTES];
    crypto_generichash_state state;
    return crypto_generichash_init(&state, nullptr, 0, sizeof hash) == 0 &&
        crypto_generichash_update(&state, image, len) == 0 &&
        crypto_generichash_final(&state, hash, sizeof hash) == 0 &&
        crypto_sign_verify_detached(sig->signature, hash, sizeof hash, key->public_key) == 0;
}

// The global signature binds the trusted comment to this signature.
bool global_signature_holds(const sig_file *sig, const sig_key *key)
{
    uint8_t signed_bytes[SIG_BYTES + SIG_COMMENT_MAX];
    memcpy(signed_bytes, sig->signature, SIG_BYTES);
    memcpy(signed_bytes + SIG_BYTES, sig->comment, sig->comment_len);
    return crypto_sign_verify_detached(sig->global_signature, signed_bytes, SIG_BYTES + sig->comment_len,
                                       key->public_key) == 0;
}

// Every trusted key with the signature's key id is tried: two files may
// carry the same id, and only one of them may be the signer's.
int verify(const sig_file *sig, const sig_key *keys, size_t n_keys, const uint8_t *image, size_t len)
{
    int rc = SIG_UNKNOWN_KEY;
    for (size_t i = 0; i < n_keys && rc != SIG_ACCEPTED; i++) {
        if (memcmp(keys[i].id, sig->key_id, SIG_KEY_ID_LEN) != 0)
            continue;
        rc = image_signature_holds(sig, &keys[i], image, len) && global_signature_holds(sig, &keys[i])
            ? SIG_ACCEPTED
            : SIG_BAD_SIGNATURE;
    }
    return rc;
}

void clear_verdict(sig_verdict *out)
{
    memset(out, 0, sizeof *out);
    out->detail = "";
}

// Numbers separated by single dots, neither first nor last: "1", "1.10.0".
bool is_dotted(const char *v)
{
    bool digit_before = false;
    for (; v && *v; v++) {
        if (*v == '.' && !digit_before)
            return false;
        if (*v != '.' && (*v < '0' || *v > '9'))
            return false;
        digit_before = *v != '.';
    }
    return digit_before;
}

// One part of a dotted version without its leading zeros, so that parts of
// any length compare by length first, then digit by digit.  A version that
// has run out gives 0.
struct number_span {
    const char *p;
    size_t n;
};

number_span next_number(const char **v)
{
    while (**v == '0' && (*v)[1] >= '0' && (*v)[1] <= '9')
        (*v)++;
    number_span s = { *v, 0 };
    while ((*v)[s.n] && (*v)[s.n] != '.')
        s.n++;
    *v += s.n;
    if (**v == '.')
        (*v)++;
    if (s.n == 1 && *s.p == '0')
        s.n = 0;
    return s;
}

} // namespace

extern "C" {

int sig_parse_public_key(const char *text, size_t len, sig_key *key)
{
    const char *cur = text, *end = text + len;
    uint8_t bytes[KEY_LINE_BYTES];
    const char *wrong = read_head(&cur, end, bytes, sizeof bytes, "the key line is not base64 of a key", true);
    if (!wrong && algorithm_of(bytes) != SIG_ALG_LEGACY)
        wrong = "the key's algorithm is unknown";
    if (!wrong && cur != end)
        wrong = "there is more after the key";
    if (wrong) {
        LOG_E("not a minisign public key: %s\n", wrong);
        return SIG_MALFORMED;
    }
    memcpy(key->id, bytes + ALG_LEN, SIG_KEY_ID_LEN);
    memcpy(key->public_key, bytes + ALG_LEN + SIG_KEY_ID_LEN, SIG_PUBLIC_KEY_LEN);
    return 0;
}

int sig_parse(const char *text, size_t len, sig_file *sig, const char **detail)
{
    const char *cur = text, *end = text + len;
    text_span trusted, global;
    uint8_t bytes[SIG_LINE_BYTES];
    const char *wrong = read_head(&cur, end, bytes, sizeof bytes, BAD_SIG_LINE, false);
    if (!wrong && algorithm_of(bytes) != SIG_ALG_HASHED && algorithm_of(bytes) != SIG_ALG_LEGACY)
        wrong = UNKNOWN_ALG;
    if (!wrong)
        wrong = next_line(&cur, end, &trusted);
    if (!wrong &&
        (!starts_with(trusted, TRUSTED_PREFIX, sizeof TRUSTED_PREFIX - 1) ||
         trusted.n - (sizeof TRUSTED_PREFIX - 1) > SIG_COMMENT_MAX))
        wrong = NO_TRUSTED;
    if (!wrong)
        wrong = next_line(&cur, end, &global);
    if (!wrong && !base64_exact(global, sig->global_signature, SIG_BYTES))
        wrong = BAD_GLOBAL;
    if (!wrong && cur != end)
        wrong = TRAILING;
    if (wrong) {
        *detail = wrong;
        return SIG_MALFORMED;
    }
    sig->algorithm = algorithm_of(bytes);
    memcpy(sig->key_id, bytes + ALG_LEN, SIG_KEY_ID_LEN);
    memcpy(sig->signature, bytes + ALG_LEN + SIG_KEY_ID_LEN, SIG_BYTES);
    sig->comment_len = (uint32_t)(trusted.n - (sizeof TRUSTED_PREFIX - 1));
    memcpy(sig->comment, trusted.p + sizeof TRUSTED_PREFIX - 1, sig->comment_len);
    return 0;
}

int sig_check(const sig_key *keys, size_t n_keys, const uint8_t *image, size_t image_len, const char *sig_text,
              size_t sig_len, sig_verdict *out)
{
    sig_file sig;
    clear_verdict(out);
    int rc = n_keys == 0 ? SIG_NO_KEYS : !sig_text ? SIG_UNSIGNED : sig_parse(sig_text, sig_len, &sig, &out->detail);
    if (rc == 0) {
        out->algorithm = sig.algorithm;
        sig_key_id_hex(sig.key_id, out->key_id);
        if (sodium_init() < 0) {
            LOG_E("the signature library cannot start\n");
            rc = SIG_BAD_SIGNATURE;
        } else {
            rc = verify(&sig, keys, n_keys, image, image_len);
        }
    }
    if (rc == SIG_ACCEPTED)
        rc = read_comment(&sig, out);
    if (rc < 0)
        LOG_E("image refused: %s%s%s\n", sig_result_text(rc), out->detail[0] ? ": " : "", out->detail);
    out->result = rc;
    return rc;
}

void sig_key_id_hex(const uint8_t id[SIG_KEY_ID_LEN], char out[SIG_KEY_ID_HEX])
{
    // minisign prints the id as a little-endian number: the last byte first.
    for (size_t i = 0; i < SIG_KEY_ID_LEN; i++) {
        uint8_t b = id[SIG_KEY_ID_LEN - 1 - i];
        out[2 * i] = HEX_DIGITS[b >> 4];
        out[2 * i + 1] = HEX_DIGITS[b & 0x0F];
    }
    out[2 * SIG_KEY_ID_LEN] = '\0';
}

const char *sig_result_text(int result)
{
    switch (result) {
    case SIG_ACCEPTED:
        return "signed";
    case SIG_NO_KEYS:
        return "unsigned";
    case SIG_UNSIGNED:
        return "the image is not signed, and a signing key is trusted";
    case SIG_BAD_SIGNATURE:
        return "the image or its signature was altered";
    case SIG_UNKNOWN_KEY:
        return "the image is signed by a key that is not trusted";
    case SIG_WRONG_PRODUCT:
        return "the image is signed for another product";
    case SIG_MALFORMED:
        return "the signature file is not a minisign signature";
    case SIG_NO_USABLE_KEY:
        return "keys are configured, but none that can be used checks the image";
    default:
        return "unknown signature result";
    }
}

int sig_path_for(const char *image_path, char *out, size_t cap)
{
    int n = image_path ? snprintf(out, cap, "%s%s", image_path, SIG_SUFFIX) : -1;
    if (n >= 0 && (size_t)n < cap)
        return 0;
    // A cut path could name another file: none at all is safer.
    if (cap > 0)
        out[0] = '\0';
    return -1;
}

int sig_read_text(const char *path, char *buf, size_t cap, size_t *len)
{
    FILE *file = nullptr;
    uint64_t length = 0;
    int rc = port_open_regular(path, "rb", &file, &length);
    if (rc == PORT_OPEN_MISSING)
        return SIG_READ_MISSING;
    if (rc == 0 && length <= cap) {
        // One byte more than the length said, so that a file that grew is seen.
        size_t got = fread(buf, 1, cap, file);
        rc = ferror(file) || got != length ? SIG_READ_FAILED : 0;
        *len = got;
    } else {
        rc = SIG_READ_FAILED;
    }
    if (file)
        fclose(file);
    if (rc != 0)
        LOG_E("cannot read %s whole (at most %lu bytes)\n", path, (unsigned long)cap);
    return rc;
}

int version_compare(const char *a, const char *b)
{
    if (!is_dotted(a) || !is_dotted(b))
        return VERSION_UNCOMPARABLE;
    int order = VERSION_SAME;
    while (order == VERSION_SAME && (*a || *b)) {
        number_span x = next_number(&a), y = next_number(&b);
        order = x.n != y.n ? (x.n < y.n ? VERSION_OLDER : VERSION_NEWER) : memcmp(x.p, y.p, x.n);
        order = order < 0 ? VERSION_OLDER : order > 0 ? VERSION_NEWER : VERSION_SAME;
    }
    return order;
}

int version_downgrade(const char *running, const char *signed_version)
{
    int order = version_compare(signed_version, running);
    return order == VERSION_UNCOMPARABLE ? DOWNGRADE_UNKNOWN : order == VERSION_OLDER ? DOWNGRADE_YES : DOWNGRADE_NO;
}

void sig_refusal_outcome(const sig_verdict *v, struct upgrade_outcome *out)
{
    upgrade_cause cause = v->result == SIG_UNSIGNED ? CAUSE_UNSIGNED
        : v->result == SIG_UNKNOWN_KEY              ? CAUSE_UNKNOWN_KEY
        : v->result == SIG_WRONG_PRODUCT            ? CAUSE_WRONG_PRODUCT
        : v->result == SIG_MALFORMED                ? CAUSE_SIGNATURE_FILE
        : v->result == SIG_NO_USABLE_KEY            ? CAUSE_NO_USABLE_KEY
                                                    : CAUSE_BAD_SIGNATURE;
    upgrade_refusal_outcome(out, cause, v->key_id, v->version, nullptr,
                            v->detail ? v->detail : sig_result_text(v->result));
}

} // extern "C"
