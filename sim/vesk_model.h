/* The simulated bus as a front sees it: units, their identity, reports in
 * and reports out.
 *
 * A front (the hidapi replacement, or a program behind /dev/uhid) moves
 * reports between the host and these functions; every behaviour of a
 * unit, its identity included, lives behind them, so fronts carry no
 * device logic and no device data.
 *
 * A connection to one personality of one unit is named by its
 * generation: the number changes whenever that personality leaves the
 * bus, which is how a handle opened before a reboot finds out that it is
 * dead.
 *
 * Output reports are taken as hidapi hands them: VESK_REPORT_SIZE bytes
 * with the report id first.  A report of VESK_REPORT_SIZE - 1 bytes is
 * taken as one without the id byte.
 */
#ifndef VESK_MODEL_H
#define VESK_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_REPORT_SIZE   65 /* report id, header, data */
#define VESK_REPORT_DATA   63
#define VESK_REPORT_ID_OUT 2      /* host to device */
#define VESK_REPORT_ID_IN  1      /* device to host */
#define VESK_HDR_CONTINUE  0x80   /* more reports of the message follow */
#define VESK_HDR_VALUE     0x7F   /* index mod 128, or count of data bytes */
#define VESK_FILL          0xFF   /* bytes after the data of a final report */
#define VESK_USAGE_PAGE    0xFF00 /* the vendor page of the one collection */
#define VESK_USAGE         0x0001
#define VESK_TEXT_CAP      160 /* room for any identity text, hostile characters and NUL */
#define VESK_LOCATION_CAP  32  /* room for a USB port chain and NUL */

/* What a personality of a unit tells the host about itself. */
typedef struct vesk_identity {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release;
    int has_serial; /* 0: the personality reports no serial number */
    char serial[VESK_TEXT_CAP];
    char manufacturer[VESK_TEXT_CAP];
    char product[VESK_TEXT_CAP];
    char location[VESK_LOCATION_CAP]; /* USB port chain; empty: off USB */
} vesk_identity;

/* 1 the first time a front asks, unless a test already took control; then 0. */
int vesk_model_claim_env(void);
/* Number of units; they are numbered from 0. */
int vesk_model_units(void);
/* Fills *id for `personality` of `unit`.  0, or -1 when there is no such unit or personality. */
int vesk_model_identity(int unit, int personality, vesk_identity *id);
/* The report descriptor of every personality of every unit (the vendor page's one collection:
 * input report id 1, output report id 2, each VESK_REPORT_SIZE - 1 bytes); its length in *len. */
const uint8_t *vesk_model_report_descriptor(size_t *len);
/* Number of HID interfaces the unit lists (2 while its first refuses to open). */
int vesk_model_interfaces(int unit);
/* 1 when interface `iface` of the unit's `personality` refuses to be opened, else 0. */
int vesk_model_open_refused(int unit, int personality, int iface);
/* 1 when `personality` of `unit` is listed now; appearances that fell due take effect here. */
int vesk_model_present(int unit, int personality);
/* Generation of the current connection to `personality` of `unit`. */
uint32_t vesk_model_generation(int unit, int personality);
/* Takes one output report of `len` bytes on connection (unit, personality, gen);
 * a finished request is answered at once.  0, or -1 when the connection is dead,
 * the size is wrong, or a drop fault fired. */
int vesk_model_write(int unit, int personality, uint32_t gen, const uint8_t *report, size_t len);
/* Moves the next input report (id first) to out[0..VESK_REPORT_SIZE), waiting up to `timeout_ms`
 * for one (-1: until one comes or the connection dies).  The bytes the host receives of it
 * (VESK_REPORT_SIZE, or fewer from a unit with short reads), 0 when none came, -1 connection dead. */
int vesk_model_read(int unit, int personality, uint32_t gen, uint8_t *out, int timeout_ms);
/* "app" or "bootloader", as paths and traces name a personality; "?" for neither. */
const char *vesk_model_personality_name(int personality);
/* Microseconds each report spends on the wire. */
uint32_t vesk_model_wire_delay_us(void);
/* Calls `watcher` (NULL: nobody) whenever what the bus lists changes or a change is planned,
 * with the bus locked: it must not call back into the model. */
void vesk_model_watch(void (*watcher)(void));
/* Acts on every change that fell due.  The number of changes of what the bus lists so far; the
 * bus's time in *now and that of the next planned change in *next_at (0: none planned). */
uint64_t vesk_model_settle(uint64_t *now, uint64_t *next_at);

#ifdef __cplusplus
}
#endif

#endif
