/* The one decision taken before the first request to a unit: whether an
 * image may be flashed, and what the unit must run afterwards.  Every front
 * end (the window, vesk-flash, --all, the station) asks here and renders the
 * plan; none decides on its own.  Nothing here sends a request. */
#ifndef VESK_PREFLIGHT_H
#define VESK_PREFLIGHT_H

#include <stddef.h>
#include <stdint.h>

#include "discovery.h"
#include "outcome.h"
#include "signature.h"
#include "trust.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest image file read: 16 MiB (see preflight.cpp for why). */
#define IMAGE_FILE_MAX         (16u * 1024u * 1024u)
#define PREFLIGHT_SENTENCE_MAX 320

/* preflight_read_file's results. */
#define PREFLIGHT_READ_OK        0
#define PREFLIGHT_READ_FAILED    (-1) /* missing, not a regular file, or not read whole */
#define PREFLIGHT_READ_TOO_LARGE (-2) /* more than IMAGE_FILE_MAX bytes: not a byte was read */

/* What is known of the unit before any change is sent to it. */
typedef struct preflight_unit {
    int32_t known;                     /* 0: no unit yet; only the image is checked */
    int32_t mode;                      /* MODE_APP or MODE_BOOTLOADER */
    int32_t version_known;             /* 1: running_version is what the application reported */
    char running_version[VERSION_MAX]; /* "" when not known */
    uint32_t page_size, app_size;      /* the flash geometry; 0: not known */
} preflight_unit;

typedef struct preflight_options {
    int32_t allow_unsigned;  /* an image the keys refuse is flashed, and said to be */
    int32_t allow_downgrade; /* an older version, or one that cannot be compared, is flashed */
} preflight_options;

/* The plan: what will be flashed, or why nothing may be sent. */
typedef struct preflight_plan {
    int32_t refused;                       /* 1: nothing may be sent; outcome says why */
    upgrade_outcome outcome;               /* the refusal, as outcome.h renders it */
    sig_verdict verdict;                   /* the signature's verdict */
    int32_t keys_configured;               /* 1: a key file or --key exists, usable or not */
    int32_t allowed_unsigned;              /* 1: the keys refused it, allow_unsigned lets it through */
    const char *format;                    /* the named format of a file that is no raw image, or NULL */
    char confirm_version[VERSION_MAX];     /* the restarted unit must report this; "" none */
    char running_version[VERSION_MAX];     /* what the unit runs, when known; "" otherwise */
    char ignored[OUTCOME_DETAIL_MAX];      /* English: the keys passed over and why; "" none */
    char sentence[PREFLIGHT_SENTENCE_MAX]; /* English: "1.2.3 → 1.3.0, signed by key 3E14D50D1B984340" */
} preflight_plan;

/* Every check that needs no request, in order: the file's size, an empty
 * file, a file in another format, the geometry when known, the signature
 * beside `image_path` (NULL: none) against `trust`, the signed version and,
 * for a known unit, the downgrade rule.  Fills *plan; 0, or -1 when refused. */
int preflight_check(const trust_set *trust, const uint8_t *image, size_t len, const char *image_path,
                    const preflight_unit *unit, const preflight_options *opt, preflight_plan *plan);
/* Takes a plan made without a unit (`image_plan`) and adds what `unit`
 * knows: geometry and version.  Fills *plan; 0, or -1 when refused. */
int preflight_check_unit(const preflight_plan *image_plan, const uint8_t *image, size_t len, const preflight_unit *unit,
                         const preflight_options *opt, preflight_plan *plan);
/* The named format ("Intel HEX", "UF2", "ELF", "DfuSe") that image[0..len)
 * begins as, or NULL for what may be a raw image.  Static text. */
const char *preflight_format(const uint8_t *image, size_t len);
/* The plan's sentence in the user's language (`translate`, NULL: English)
 * into out[0..cap); a refused plan gives the refusal's outcome text.  The length. */
size_t preflight_sentence(const preflight_plan *plan, text_translator translate, void *ctx, char *out, size_t cap);
/* Every fixed text preflight_sentence may use, ending with NULL, for catalogues. */
const char *const *preflight_texts(void);

/* Reads the regular file at the UTF-8 `path` into a new buffer (*out,
 * caller frees; NULL when empty) and its length into *len, having looked
 * at its size first: one over IMAGE_FILE_MAX is refused unread, its size
 * in *len.  PREFLIGHT_READ_OK, _FAILED or _TOO_LARGE. */
int preflight_read_file(const char *path, uint8_t **out, uint64_t *len);
/* Fills plan as the refusal of a file of `size` bytes over IMAGE_FILE_MAX. */
void preflight_refuse_size(uint64_t size, preflight_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
