/* Control of the simulated Vesk bus, for tests and for the environment
 * settings of the preloaded library.
 *
 * There is one simulated bus per process, holding up to VESK_SIM_MAX_UNITS
 * units; each unit is one Vesk with its two personalities.  Unit 0 always
 * exists, and the functions without "unit" in their name act on it.  The
 * bus outlives hid_init()/hid_exit(): only vesk_sim_reset() puts it back
 * to its defaults.  Time comes from gettimeofday() and waits use usleep(),
 * so a test that supplies both moves the bus's clock too.
 *
 * Fault counting: `nth` counts requests of `kind` the unit received from
 * the moment the fault is armed, 1 being the next one.  A fault fires once.
 * A function given a unit that is not on the bus does nothing (or fails).
 */
#ifndef VESK_SIM_H
#define VESK_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_SIM_VID      0x20A0
#define VESK_SIM_PID_APP  0x0008
#define VESK_SIM_PID_BOOT 0x0007

#define VESK_SIM_APP           0 /* application firmware */
#define VESK_SIM_BOOTLOADER    1 /* bootloader */
#define VESK_SIM_BOTH          2 /* both at once (attach only) */
#define VESK_SIM_PERSONALITIES 2

#define VESK_SIM_NONE (-1) /* no personality: detached (unit_add, refuse_open) */

#define VESK_SIM_MAX_UNITS 64  /* units one bus holds, unit 0 included */
#define VESK_SIM_TEXT_MAX  126 /* longest serial, manufacturer or product text accepted */

/* What the bootloader reports as its serial number. */
#define VESK_SIM_SERIAL_SAME  0 /* the application's (the default) */
#define VESK_SIM_SERIAL_NONE  1 /* none: listed as NULL, and asking for it fails */
#define VESK_SIM_SERIAL_OTHER 2 /* a different one */

#define VESK_SIM_VERSION_MAX 1024 /* longest version text accepted */
#define VESK_SIM_ANSWER_MAX  1024 /* longest scripted answer accepted */

/* What a request was taken for; the order is the request log's. */
typedef enum vesk_req_kind {
    VESK_REQ_ANY = -1, /* fault selector only: every request counts */
    VESK_REQ_MEM = 0,
    VESK_REQ_VERSION,
    VESK_REQ_FLASH_WRITE,
    VESK_REQ_VERIFY,
    VESK_REQ_RESET,
    VESK_REQ_DONE,
    VESK_REQ_UNKNOWN,   /* well framed, not understood */
    VESK_REQ_BAD_FRAME, /* report framing broken (id, index, count, padding, size) */
    VESK_REQ_KINDS
} vesk_req_kind;

/* One entry of the request log. */
typedef struct vesk_sim_req {
    int unit; /* the unit that received it */
    vesk_req_kind kind;
    int personality; /* VESK_SIM_APP or VESK_SIM_BOOTLOADER */
    uint64_t page;   /* flash writes: page index asked for */
    uint64_t len;    /* flash writes: byte count announced */
    int status;      /* status decided, even when the answer was withheld */
} vesk_sim_req;

/* How the bootloader shapes the "Flash" entry of its "mem" answer. */
typedef enum vesk_flash_shape {
    VESK_SHAPE_NORMAL = 0,
    VESK_SHAPE_PAGES_TEXT,    /* "Pages" is a text */
    VESK_SHAPE_FLASH_NOT_MAP, /* "Flash" is an unsigned int */
    VESK_SHAPE_NO_TOTAL,      /* "Total" left out */
    VESK_SHAPE_ZERO_PAGES     /* "Pages" is 0 */
} vesk_flash_shape;

/* --- the bus --- */

/* One unit 0 with defaults, detached; every other unit gone; faults and logs
 * cleared, flash 0xFF.  From then on the environment is no longer read. */
void vesk_sim_reset(void);
/* Adds a unit with defaults, on the bus now as `who` (APP, BOOTLOADER, BOTH, or NONE: detached).
 * `serial` NULL picks one no other unit has.  The unit's index (never 0), or -1 when the bus is full or serial too
 * long. */
int vesk_sim_unit_add(int who, const char *serial);
/* Number of units on the bus, unit 0 included; they are numbered from 0. */
int vesk_sim_unit_total(void);
/* Microseconds each report spends on the wire, slept by the host side (default 0). */
void vesk_sim_set_wire_delay_us(uint32_t us);
/* 1: one "vesk-sim:" line per request on standard error; 0: quiet. */
void vesk_sim_set_trace(int on);
/* Every request any unit received, oldest first; their number in *count.
 * Valid until the next request or vesk_sim_reset(). */
const vesk_sim_req *vesk_sim_log(size_t *count);
/* hidapi handles opened and not yet closed (vesk_sim_reset() does not change it). */
int vesk_sim_open_handles(void);
/* Short name of `kind` as the trace and VESK_SIM_FAULT write it ("mem", "write", "any", ...). */
const char *vesk_sim_kind_name(vesk_req_kind kind);
/* Writes every unit's flash-out file (see vesk_sim_unit_write_flash_out).  0, or -1 when one failed. */
int vesk_sim_write_all_flash_out(void);
/* 1: opening a plug-event monitor fails, as on a system without one (also VESK_SIM_WATCH=0 in the
 * environment); 0: monitors hear every unit come and go.  Linux only. */
void vesk_sim_watch_refuse(int on);

/* --- a unit's presence --- */

/* Puts exactly `who` (APP, BOOTLOADER or BOTH) of the unit on the bus now; open handles to a personality that goes stay
 * dead. */
void vesk_sim_unit_attach(int unit, int who);
/* Empties the unit's place on the bus now, then lets `who` appear once `us` have passed. */
void vesk_sim_unit_attach_after_us(int unit, int who, uint64_t us);
/* Takes every personality of the unit off the bus; open handles fail from then on. */
void vesk_sim_unit_detach(int unit);
/* Pulls the unit out `us` from now, as a cable pulled: it leaves the bus, its open handles die and a reboot it had
 * started is forgotten, until it is plugged in again. */
void vesk_sim_unit_unplug_after_us(int unit, uint64_t us);
/* Plugs the unit in `us` from now, unless it is on the bus then; it starts as vesk_sim_unit_plug_in says. */
void vesk_sim_unit_plug_in_after_us(int unit, uint64_t us);
/* From now on, each time the unit leaves the bus without being asked to (pulled out, a power cut, a dropped
 * connection), it is plugged in again `us` later. */
void vesk_sim_unit_plug_back_after_us(int unit, uint64_t us);
/* 1 when the unit's `personality` is listed on the bus at this moment, else 0. */
int vesk_sim_unit_present(int unit, int personality);

/* --- a unit's identity --- */

/* The application's serial number (unit 0: "VSIM00000001").  0, or -1 when NULL, empty or too long. */
int vesk_sim_unit_set_serial(int unit, const char *serial);
/* What the bootloader reports as serial: VESK_SIM_SERIAL_SAME, _NONE or _OTHER (`other`, or when NULL
 * the application's serial with "-BOOT" after it).  0, or -1 when the choice or text is not usable. */
int vesk_sim_unit_set_boot_serial(int unit, int choice, const char *other);
/* Manufacturer (default "Vesk") and the product of each personality ("Vesk", "Vesk Bootloader");
 * a NULL text is left as it is.  0, or -1 when a text is empty or too long. */
int vesk_sim_unit_set_strings(int unit, const char *manufacturer, const char *product_app, const char *product_boot);
/* USB release number both personalities list (default 0x0100). */
void vesk_sim_unit_set_release(int unit, uint16_t release);
/* The USB port the unit hangs on, kept across its reboots (default "1-N" for unit N-1); NULL or "" puts it
 * off USB, where it has none.  Changing it while the unit is away moves it to another port.  0, or -1 when
 * the text is not a port chain such as "3-1.4" of at most 31 characters. */
int vesk_sim_unit_set_location(int unit, const char *location);

/* --- a unit's firmware and flash --- */

/* Text the application answers "version" with (default "1.2.3").  0, or -1 when NULL or too long. */
int vesk_sim_unit_set_version(int unit, const char *text);
/* Flash geometry the bootloader reports and checks; flash is refilled with 0xFF.
 * 0, or -1 (unchanged) unless pages divides total and app is a whole number of pages within total. */
int vesk_sim_unit_set_geometry(int unit, uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app);
/* Time between an "upgrade reset" and the unit's other personality appearing (default 500000). */
void vesk_sim_unit_set_reset_delay_us(int unit, uint64_t us);
/* File that receives the unit's written flash (see vesk_sim_unit_write_flash_out), or NULL for none.  0 or -1. */
int vesk_sim_unit_set_flash_out(int unit, const char *path);
/* The unit's flash (Total bytes; the image goes from offset 0); its size in *len when len is not NULL.
 * Valid until the unit's geometry changes or vesk_sim_reset(); NULL for no such unit. */
uint8_t *vesk_sim_unit_flash(int unit, size_t *len);
/* Offset just past the last byte any accepted flash write to the unit covered (0 before any). */
size_t vesk_sim_unit_flash_written_end(int unit);
/* Writes the unit's flash[0 .. written_end) to its flash-out file, replacing it.  0, 1 (no file set) or -1. */
int vesk_sim_unit_write_flash_out(int unit);

/* --- what a unit saw --- */

/* How many "upgrade done" requests the unit accepted. */
int vesk_sim_unit_done_count(int unit);
/* How many requests of `kind` the unit received (VESK_REQ_ANY: all). */
size_t vesk_sim_unit_count(int unit, vesk_req_kind kind);
/* Reports the host wrote that the unit took. */
uint64_t vesk_sim_unit_reports_written(int unit);
/* Reports the host read from the unit. */
uint64_t vesk_sim_unit_reports_read(int unit);

/* --- a unit's faults --- */

/* 1: the unit shows two interfaces and the first one refuses to open; 0: one interface. */
void vesk_sim_unit_fault_open_refuse(int unit, int on);
/* The nth request of `kind` is not carried out and is answered [status, {}]; a status >= 0 means -1. */
void vesk_sim_unit_fault_refuse(int unit, vesk_req_kind kind, int nth, int status);
/* The nth request of `kind` is carried out but never answered. */
void vesk_sim_unit_fault_silent(int unit, vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with a valid message over 256 bytes. */
void vesk_sim_unit_fault_oversize(int unit, vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with bytes that are not valid CBOR. */
void vesk_sim_unit_fault_malformed(int unit, vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with exactly msg[0..len).  0, or -1 when too long. */
int vesk_sim_unit_fault_answer(int unit, vesk_req_kind kind, int nth, const uint8_t *msg, size_t len);
/* After `reports` more written reports, the next write fails and the unit leaves the bus for good. */
void vesk_sim_unit_fault_drop_after(int unit, uint32_t reports);
/* Shape of the unit's bootloader "Flash" answer from now on. */
void vesk_sim_unit_fault_flash_shape(int unit, vesk_flash_shape shape);

/* --- hostile units --- */

/* 1: whenever a read finds no answer queued, an unrequested report is delivered at once: id 1, header 0
 * (a final report with no data), 63 bytes 0xFF, i.e. an empty message.  Queued answers still come first. */
void vesk_sim_unit_set_chatty(int unit, int on);
/* 0: whole reports; 1 to VESK_REPORT_SIZE - 1: each read delivers only the first `bytes` bytes of a report. */
void vesk_sim_unit_set_short_reads(int unit, int bytes);
/* 1: ESC, BEL and CR ("\x1b[2J\a\r") inside the manufacturer, the products, the serials and the version text.
 * Each serial is still the same text in every place it is given, so pairing by serial still works. */
void vesk_sim_unit_set_hostile_strings(int unit, int on);
/* Every interface of `personality` refuses to be opened; VESK_SIM_NONE: both open as usual. */
void vesk_sim_unit_refuse_open(int unit, int personality);

/* --- power ---
 * A unit that loses power leaves the bus (open handles die) until it is
 * plugged in again; it then starts its application only when its image is
 * whole: every accepted flash write makes the image not whole, a verify
 * that passes makes it whole.  A bootloader's own reset follows the same
 * rule. */

/* Marks the unit's count of reports that crossed the wire, both ways. */
void vesk_sim_unit_mark(int unit);
/* Reports (written and read) since the mark. */
uint64_t vesk_sim_unit_reports_since_mark(int unit);
/* The unit loses power once `reports` reports, counted from the mark, have crossed; 0 at once. */
void vesk_sim_unit_power_cut_at(int unit, uint64_t reports);
/* The unit loses power once the host has read its whole answer to the nth request of `kind`. */
void vesk_sim_unit_power_cut_after_answer(int unit, vesk_req_kind kind, int nth);
/* Power comes back: the unit starts its application when its image is whole, else its bootloader. */
void vesk_sim_unit_plug_in(int unit);
/* 1 while the unit has power, else 0. */
int vesk_sim_unit_powered(int unit);
/* 1 when the unit would start its application, else 0. */
int vesk_sim_unit_image_whole(int unit);

/* --- unit 0, under the names of a bus with one device ---
 * Kept for callers written before there were several; each acts on unit 0,
 * which always exists. */

static inline void vesk_sim_attach(int who)
{
    vesk_sim_unit_attach(0, who);
}

static inline void vesk_sim_attach_both(void)
{
    vesk_sim_unit_attach(0, VESK_SIM_BOTH);
}

static inline void vesk_sim_attach_after_us(int who, uint64_t delay_us)
{
    vesk_sim_unit_attach_after_us(0, who, delay_us);
}

static inline void vesk_sim_detach(void)
{
    vesk_sim_unit_detach(0);
}

static inline int vesk_sim_present(int personality)
{
    return vesk_sim_unit_present(0, personality);
}

static inline int vesk_sim_set_version(const char *text)
{
    return vesk_sim_unit_set_version(0, text);
}

static inline int vesk_sim_set_geometry(uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app)
{
    return vesk_sim_unit_set_geometry(0, pages, total, sectors, app);
}

static inline void vesk_sim_set_reset_delay_us(uint64_t us)
{
    vesk_sim_unit_set_reset_delay_us(0, us);
}

static inline int vesk_sim_set_flash_out(const char *path)
{
    return vesk_sim_unit_set_flash_out(0, path);
}

static inline uint8_t *vesk_sim_flash(size_t *len)
{
    return vesk_sim_unit_flash(0, len);
}

static inline size_t vesk_sim_flash_written_end(void)
{
    return vesk_sim_unit_flash_written_end(0);
}

static inline int vesk_sim_done_count(void)
{
    return vesk_sim_unit_done_count(0);
}

static inline size_t vesk_sim_count(vesk_req_kind kind)
{
    return vesk_sim_unit_count(0, kind);
}

static inline uint64_t vesk_sim_reports_written(void)
{
    return vesk_sim_unit_reports_written(0);
}

static inline uint64_t vesk_sim_reports_read(void)
{
    return vesk_sim_unit_reports_read(0);
}

static inline void vesk_sim_fault_open_refuse(int on)
{
    vesk_sim_unit_fault_open_refuse(0, on);
}

static inline void vesk_sim_fault_refuse(vesk_req_kind kind, int nth, int status)
{
    vesk_sim_unit_fault_refuse(0, kind, nth, status);
}

static inline void vesk_sim_fault_silent(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_silent(0, kind, nth);
}

static inline void vesk_sim_fault_oversize(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_oversize(0, kind, nth);
}

static inline void vesk_sim_fault_malformed(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_malformed(0, kind, nth);
}

static inline int vesk_sim_fault_answer(vesk_req_kind kind, int nth, const uint8_t *msg, size_t len)
{
    return vesk_sim_unit_fault_answer(0, kind, nth, msg, len);
}

static inline void vesk_sim_fault_drop_after(uint32_t reports)
{
    vesk_sim_unit_fault_drop_after(0, reports);
}

static inline void vesk_sim_fault_flash_shape(vesk_flash_shape shape)
{
    vesk_sim_unit_fault_flash_shape(0, shape);
}

/* --- environment --- */

/* Applies the VESK_SIM_* variables on top of the current state, adding the units VESK_SIM_UNITS lists (see README.md).
 * 0, or -1 when a value was not understood (said on standard error; the rest still applies). */
int vesk_sim_apply_env(void);

#ifdef __cplusplus
}
#endif

#endif
