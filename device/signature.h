/* Signed images in minisign's format: the public key files, the detached
 * `.minisig` beside an image, and the verdict on an image held in memory.
 * The Vesk checks nothing itself, so this check is the last one before
 * its flash is touched.  Nothing here allocates, but for the C library's
 * FILE that sig_read_text reads through. */
#ifndef VESK_SIGNATURE_H
#define VESK_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIG_KEY_ID_LEN     8    /* bytes of a key id */
#define SIG_PUBLIC_KEY_LEN 32   /* bytes of an Ed25519 public key */
#define SIG_BYTES          64   /* bytes of an Ed25519 signature */
#define SIG_KEY_ID_HEX     17   /* a key id as 16 upper-case hex digits, and its NUL */
#define SIG_COMMENT_MAX    1024 /* longest trusted comment, as minisign allows */
#define SIG_LINE_MAX       1100 /* longest line of a key or signature file, without its "\n" */
#define SIG_FILE_MAX       4608 /* largest key or signature file read */
#define SIG_TEXT_MAX       64   /* room for a signed version or product, NUL included */
#define SIG_SUFFIX         ".minisig"

/* What a check found.  SIG_ACCEPTED and SIG_NO_KEYS let the image through;
 * every negative value refuses it. */
#define SIG_ACCEPTED      0    /* signed by a trusted key, for this product */
#define SIG_NO_KEYS       1    /* no key is trusted: flashed unchecked, as "unsigned" */
#define SIG_UNSIGNED      (-1) /* keys are trusted but the image has no signature */
#define SIG_BAD_SIGNATURE (-2) /* the image or the trusted comment is not what was signed */
#define SIG_UNKNOWN_KEY   (-3) /* signed by a key that is not trusted */
#define SIG_WRONG_PRODUCT (-4) /* the signed comment names no product, or another one */
#define SIG_MALFORMED     (-5) /* the signature file is not minisign's format */
#define SIG_NO_USABLE_KEY (-6) /* keys are configured, but none of them could be used */

#define SIG_READ_MISSING (-1) /* sig_read_text: no such file */
#define SIG_READ_FAILED  (-2) /* sig_read_text: not a readable regular file, or over the room */

/* Algorithm bytes of a signature: over BLAKE2b-512 of the file, or over the file. */
#define SIG_ALG_HASHED 0x4445 /* "ED" */
#define SIG_ALG_LEGACY 0x6445 /* "Ed" */

/* One trusted key. */
typedef struct sig_key {
    uint8_t id[SIG_KEY_ID_LEN];
    uint8_t public_key[SIG_PUBLIC_KEY_LEN];
} sig_key;

/* A signature file taken apart; the comment is not NUL-terminated. */
typedef struct sig_file {
    uint16_t algorithm; /* SIG_ALG_HASHED or SIG_ALG_LEGACY */
    uint8_t key_id[SIG_KEY_ID_LEN];
    uint8_t signature[SIG_BYTES];
    uint8_t global_signature[SIG_BYTES];
    uint32_t comment_len;
    char comment[SIG_COMMENT_MAX];
} sig_file;

/* The verdict on one image, for a front end to render.  The texts are
 * cleaned to printable UTF-8 and empty when unknown; `detail` is static
 * English text saying what was wrong with a malformed file, else "". */
typedef struct sig_verdict {
    int32_t result;              /* SIG_ACCEPTED, SIG_NO_KEYS or a refusal */
    uint16_t algorithm;          /* as the file said, 0 when unread */
    char key_id[SIG_KEY_ID_HEX]; /* the signer, as minisign prints it */
    char version[SIG_TEXT_MAX];  /* the signed "version" */
    char product[SIG_TEXT_MAX];  /* the signed "product" */
    const char *detail;
} sig_verdict;

/* Reads a minisign public key file text[0..len), whose lines may end in
 * "\r\n" as minisign allows, into *key.  0, or
 * SIG_MALFORMED (logged) with *key untouched. */
int sig_parse_public_key(const char *text, size_t len, sig_key *key);
/* Takes a signature file text[0..len) apart into *sig; checks the shape
 * only, never a signature.  0, or SIG_MALFORMED with *detail set. */
int sig_parse(const char *text, size_t len, sig_file *sig, const char **detail);
/* The verdict on image[0..image_len) against keys[0..n_keys): SIG_NO_KEYS
 * when n_keys is 0, SIG_UNSIGNED when sig_text is NULL, else the checks in
 * order (shape, key, signature, global signature, product).  Also in *out. */
int sig_check(const sig_key *keys, size_t n_keys, const uint8_t *image, size_t image_len, const char *sig_text,
              size_t sig_len, sig_verdict *out);
/* Writes a key id as minisign prints it (16 upper-case hex digits) into out[SIG_KEY_ID_HEX]. */
void sig_key_id_hex(const uint8_t id[SIG_KEY_ID_LEN], char out[SIG_KEY_ID_HEX]);
/* English text of a SIG_ result, for logs and the command line; static, never freed. */
const char *sig_result_text(int result);
/* Fills *out as the refusal of an image that `v` turned down (result < 0),
 * before anything was sent to the unit (outcome.h). */
struct upgrade_outcome;
void sig_refusal_outcome(const sig_verdict *v, struct upgrade_outcome *out);

/* Writes "`image_path`.minisig" into out[0..cap).  0, or -1 with "" written
 * when it does not fit. */
int sig_path_for(const char *image_path, char *out, size_t cap);
/* Reads the small regular file at the UTF-8 `path` whole into buf[0..cap)
 * and sets *len.  0, SIG_READ_MISSING or SIG_READ_FAILED. */
int sig_read_text(const char *path, char *buf, size_t cap, size_t *len);

/* Orders two dotted numeric versions ("1.10.0" > "1.9.3"; missing parts
 * count as 0).  VERSION_OLDER when a is older, VERSION_SAME, VERSION_NEWER,
 * or VERSION_UNCOMPARABLE when either is not dotted numbers. */
#define VERSION_OLDER        (-1)
#define VERSION_SAME         0
#define VERSION_NEWER        1
#define VERSION_UNCOMPARABLE 2
int version_compare(const char *a, const char *b);
/* Whether flashing `signed_version` over `running` goes back: DOWNGRADE_NO,
 * DOWNGRADE_YES, or DOWNGRADE_UNKNOWN (preflight.h refuses that too). */
#define DOWNGRADE_NO      0
#define DOWNGRADE_YES     1
#define DOWNGRADE_UNKNOWN 2
int version_downgrade(const char *running, const char *signed_version);

#ifdef __cplusplus
}
#endif

#endif
