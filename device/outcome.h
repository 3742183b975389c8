/* How an upgrade ended: one flat record, filled where the failure happens,
 * with the names and the plain words every front end shows for it. */
#ifndef VESK_OUTCOME_H
#define VESK_OUTCOME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where an upgrade left its unit, from the least touched to the finished. */
typedef enum upgrade_state {
    STATE_UNTOUCHED = 0,  /* nothing was sent that changes it */
    STATE_MAYBE_REBOOTED, /* asked to reboot, its answer lost: perhaps in its bootloader, nothing written */
    STATE_BOOTLOADER,     /* in its bootloader, nothing written */
    STATE_PARTLY_WRITTEN, /* in its bootloader, its image partly written */
    STATE_VERIFIED,       /* written and verified, not yet restarted */
    STATE_RESTARTED,      /* restarted into the new image, not yet told it is done */
    STATE_DONE,           /* runs the new image and was told so */
    STATE_OTHER_IMAGE,    /* restarted and told so, but it runs another version than the one signed */
    STATE_COUNT
} upgrade_state;

/* What an upgrade was doing when it stopped. */
typedef enum upgrade_step {
    STEP_NONE = 0,  /* no upgrade ran */
    STEP_OPEN,      /* opening the unit, before the upgrade */
    STEP_START,     /* telling the unit apart from the others on the bus */
    STEP_REBOOT,    /* rebooting the application into its bootloader */
    STEP_FILE,      /* reading the image file */
    STEP_GEOMETRY,  /* the flash geometry, and the image checked against it */
    STEP_WRITE,     /* writing pages first_page to last_page */
    STEP_VERIFY,    /* the device checking what was written */
    STEP_RESTART,   /* rebooting into the new image and finding it again */
    STEP_DONE,      /* telling the application the upgrade is done */
    STEP_SIGNATURE, /* checking who signed the image, before anything is sent */
    STEP_CONFIRM,   /* asking the restarted application which version it runs */
    STEP_COUNT
} upgrade_step;

/* Why it stopped there. */
typedef enum upgrade_cause {
    CAUSE_NONE = 0,          /* it did not: the upgrade succeeded */
    CAUSE_REFUSED,           /* the device answered with a failing status (`status`) */
    CAUSE_SILENT,            /* the device gave no answer in time */
    CAUSE_LINK,              /* the connection failed: the unit left, or a write to it failed */
    CAUSE_GARBLED,           /* an answer that could not be read */
    CAUSE_NO_GEOMETRY,       /* the bootloader's answer has no flash geometry */
    CAUSE_GEOMETRY_VALUE,    /* the geometry lacks `key`, or it is no 32-bit unsigned value */
    CAUSE_GEOMETRY_UNUSABLE, /* pages or sectors of size 0 */
    CAUSE_TOO_LARGE,         /* an image of `length` bytes, room for `limit` */
    CAUSE_NOT_WHOLE_PAGES,   /* an image of `length` bytes, pages of `limit` */
    CAUSE_EMPTY_IMAGE,       /* no page to write */
    CAUSE_PAGE_TOO_LARGE,    /* pages of `length` bytes, requests of `limit` */
    CAUSE_NOT_FOUND,         /* the unit did not come back after the reboot */
    CAUSE_AMBIGUOUS,         /* the unit cannot be told apart from another attached one */
    CAUSE_NO_FILE,           /* no image file was given */
    CAUSE_FILE,              /* the image file could not be read */
    CAUSE_INTERRUPTED,       /* a stop was asked for */
    CAUSE_BUSY,              /* another program holds the unit */
    CAUSE_PERMISSION,        /* this user may not open the unit */
    CAUSE_OTHER_UNIT,        /* after the reboot, a unit that may be another was at its port, left alone */
    CAUSE_GONE,              /* the unit left the bus before it could be opened */
    CAUSE_UNSIGNED,          /* keys are trusted, and the image has no signature */
    CAUSE_BAD_SIGNATURE,     /* the image or its signed comment is not what was signed */
    CAUSE_UNKNOWN_KEY,       /* signed by `key_id`, which is not trusted */
    CAUSE_WRONG_PRODUCT,     /* signed for another product, or for none */
    CAUSE_SIGNATURE_FILE,    /* the signature file is not a minisign signature */
    CAUSE_DOWNGRADE,         /* the unit runs `running_version`, newer than `signed_version` */
    CAUSE_VERSION_MISMATCH,  /* it came back running `running_version`, not `signed_version` */
    CAUSE_NOT_RAW_IMAGE,     /* the file is in the format `detail` names, not a raw image */
    CAUSE_FILE_TOO_LARGE,    /* the file is larger than the `limit` bytes any image can be */
    CAUSE_NO_USABLE_KEY,     /* keys are configured, but none that can be used checks the image; `detail` says why */
    CAUSE_VERSION_TOO_LONG,  /* `signed_version` is longer than a unit can report */
    CAUSE_VERSION_UNKNOWN,   /* what the unit runs could not be read or compared with `signed_version` */
    CAUSE_COUNT
} upgrade_cause;

#define OUTCOME_KEY_MAX     16  /* longest geometry key, terminator included */
#define OUTCOME_DETAIL_MAX  160 /* longest log message kept, terminator included */
#define OUTCOME_TEXT_MAX    640 /* room for upgrade_outcome_text in any language */
#define OUTCOME_KEY_ID_MAX  17  /* a signer's key id, 16 hex digits, and its NUL */
#define OUTCOME_VERSION_MAX 64  /* a version text and its NUL */

/* How an upgrade ended, filled where it ends, next to the line it logs. */
typedef struct upgrade_outcome {
    int32_t failed;      /* 1 when it failed, else 0 */
    upgrade_step step;   /* what it was doing */
    upgrade_cause cause; /* why it stopped */
    int32_t status;      /* OUTCOME_STATUS: the status the device answered */
    uint32_t first_page; /* OUTCOME_PAGES: the pages of the request that failed */
    uint32_t last_page;
    uint32_t length; /* OUTCOME_SIZES: the sizes the cause names */
    uint32_t limit;
    char key[OUTCOME_KEY_MAX];                 /* OUTCOME_KEY: the geometry key */
    upgrade_state state;                       /* where the unit is left */
    char detail[OUTCOME_DETAIL_MAX];           /* the log's message at the failure, without its tag; "" when none */
    char key_id[OUTCOME_KEY_ID_MAX];           /* OUTCOME_SIGNER: who signed the image; "" when unsigned */
    char signed_version[OUTCOME_VERSION_MAX];  /* OUTCOME_SIGNER: the version the signature names */
    char running_version[OUTCOME_VERSION_MAX]; /* OUTCOME_RUNNING: the version the unit runs */
} upgrade_outcome;

/* The fields of the record that only some failures carry. */
typedef enum outcome_field {
    OUTCOME_STATUS = 0, /* status */
    OUTCOME_PAGES,      /* first_page and last_page */
    OUTCOME_SIZES,      /* length and limit */
    OUTCOME_KEY,        /* key */
    OUTCOME_SIGNER,     /* key_id and signed_version */
    OUTCOME_RUNNING     /* running_version */
} outcome_field;

/* 1 when `o` carries `field`, else 0. */
int upgrade_outcome_has(const upgrade_outcome *o, outcome_field field);

/* Fills *out as a refusal of the image before anything was sent to the
 * unit: `cause` (CAUSE_UNSIGNED to CAUSE_DOWNGRADE, or one of the file's
 * and version's refusals from CAUSE_NOT_RAW_IMAGE on), with what is known of
 * the signer (NULL: nothing) and the running version (NULL: unknown), and
 * `detail` (NULL: none) as its message. */
void upgrade_refusal_outcome(upgrade_outcome *out, upgrade_cause cause, const char *key_id, const char *signed_version,
                             const char *running_version, const char *detail);

/* Gives a fixed text in the user's language (NULL: the text itself). */
typedef const char *(*text_translator)(const char *text, void *context);
/* Writes in out[0..cap) how `o` ended in plain words: what went wrong,
 * where the unit stays and what to do, "" when it did not fail.  `again`
 * is how the user runs the upgrade again ("press Upgrade"); `translate`
 * (NULL: none) gives each fixed text in the user's language.  The length. */
size_t upgrade_outcome_text(const upgrade_outcome *o, const char *again, text_translator translate, void *context,
                            char *out, size_t cap);
/* Every fixed text upgrade_outcome_text may use, once each, ending with
 * NULL, for translation catalogues and their tests. */
const char *const *upgrade_outcome_texts(void);
/* Short lower-case names for machines ("write", "refused"), or "?". */
const char *upgrade_step_name(upgrade_step step);
const char *upgrade_cause_name(upgrade_cause cause);
/* How `state` is said to a user ("in its bootloader, nothing written"), or "?". */
const char *upgrade_state_text(upgrade_state state);

#ifdef __cplusplus
}
#endif

#endif
