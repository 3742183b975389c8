/* The keys whose signatures are believed: the system's folder, which only
 * root may have filled, the user's own folder, and key files named for one
 * run.  A folder or file that someone else could have written is passed
 * over, and a note says so, for the front end to show as ignored. */
#ifndef VESK_TRUST_H
#define VESK_TRUST_H

#include <stddef.h>
#include <stdint.h>

#include "signature.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRUST_SYSTEM_DIR "/etc/vesk-updater/keys.d"
#define TRUST_USER_DIR   "vesk-updater/keys.d" /* under $XDG_CONFIG_HOME, else ~/.config */
#define TRUST_KEY_SUFFIX ".pub"
#define TRUST_KEYS_MAX   32
#define TRUST_NOTES_MAX  16
#define TRUST_PATH_MAX   1024

/* Why a folder or key file was passed over. */
#define TRUST_IGNORED_OWNER      1 /* owned by someone it must not be (the system's: not root, or the administrators) */
#define TRUST_IGNORED_WRITABLE   2 /* writable by its group or by anyone */
#define TRUST_IGNORED_NOT_FILE   3 /* a link, or not a folder or regular file */
#define TRUST_IGNORED_BAD_KEY    4 /* not a minisign public key */
#define TRUST_IGNORED_FULL       5 /* more keys than TRUST_KEYS_MAX */
#define TRUST_IGNORED_UNREADABLE 6 /* could not be opened or read */

typedef struct trust_note {
    int32_t why;               /* a TRUST_IGNORED_ value */
    char path[TRUST_PATH_MAX]; /* the folder or file, cut to fit */
} trust_note;

/* The trusted keys, and what was passed over while gathering them. */
typedef struct trust_set {
    sig_key keys[TRUST_KEYS_MAX];
    uint32_t count;
    trust_note notes[TRUST_NOTES_MAX];
    uint32_t note_count;
    uint32_t notes_lost; /* notes beyond TRUST_NOTES_MAX, counted only */
} trust_set;

/* Empties *trust. */
void trust_init(trust_set *trust);
/* Adds the key in the file at the UTF-8 `path`, which the user named and so
 * answers for.  0, or -1 with a note. */
int trust_add_key_file(trust_set *trust, const char *path);
/* Adds every "*.pub" key in `dir` (NULL: TRUST_SYSTEM_DIR, on Windows
 * keys.d in ProgramData's vesk-updater; tests give their own), when it and
 * each file are root's (Windows: the administrators') and writable by
 * nobody else.  The keys added; a missing folder adds none and no note. */
int trust_load_system(trust_set *trust, const char *dir);
/* As trust_load_system for the user's folder under $XDG_CONFIG_HOME (else
 * ~/.config), which must be the user's or root's.  Windows has no such
 * folder: nothing is added, and a user's keys come from key files. */
int trust_load_user(trust_set *trust);
/* 1 when keys are configured: a key was added, or a key file, or a folder
 * holding one, was passed over; else 0.  An empty folder configures none. */
int trust_configured(const trust_set *trust);
/* What was passed over, in English ("the key folder /x was ignored:
 * writable by others"), joined by "; " into out[0..cap).  The length. */
size_t trust_ignored_text(const trust_set *trust, char *out, size_t cap);
/* English text of a TRUST_IGNORED_ reason; static, never freed. */
const char *trust_note_text(int32_t why);
/* The verdict on image[0..image_len) with the signature file text (NULL:
 * none) against the trusted keys; as sig_check, but configured keys of
 * which none is usable refuse everything (SIG_NO_USABLE_KEY). */
int trust_check(const trust_set *trust, const uint8_t *image, size_t image_len, const char *sig_text, size_t sig_len,
                sig_verdict *out);

/* As trust_check, with the signature file beside the image at the UTF-8
 * `image_path` (sig_path_for): none there is no signature, and one that
 * cannot be read whole is malformed.  The image itself is never read. */
int trust_check_beside(const trust_set *trust, const uint8_t *image, size_t image_len, const char *image_path,
                       sig_verdict *out);

#ifdef __cplusplus
}
#endif

#endif
