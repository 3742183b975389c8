/* Control of the simulated Vesk device, for tests and for the
 * environment settings of the preloaded library.
 *
 * There is one simulated bus per process and these functions steer it.
 * The device outlives hid_init()/hid_exit(): only vesk_sim_reset() puts
 * it back to its defaults.  Time comes from gettimeofday(), so a test
 * that supplies its own gettimeofday() moves the device's clock too.
 *
 * Fault counting: `nth` counts requests of `kind` from the moment the
 * fault is armed, 1 being the next one.  A fault fires once.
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

/* --- bus and device state --- */

/* Defaults everywhere, nothing attached, faults and logs cleared, flash 0xFF.
 * From then on the environment is no longer read. */
void vesk_sim_reset(void);
/* Puts exactly `who` (APP, BOOTLOADER or BOTH) on the bus now; open handles to a personality that goes stay dead. */
void vesk_sim_attach(int who);
/* Same as vesk_sim_attach(VESK_SIM_BOTH). */
void vesk_sim_attach_both(void);
/* Empties the bus now, then lets `who` appear once `delay_us` have passed. */
void vesk_sim_attach_after_us(int who, uint64_t delay_us);
/* Takes every personality off the bus; open handles fail from then on. */
void vesk_sim_detach(void);
/* 1 when `personality` is listed on the bus at this moment, else 0. */
int vesk_sim_present(int personality);

/* --- configuration --- */

/* Text the application answers "version" with (default "1.2.3").  0, or -1 when NULL or too long. */
int vesk_sim_set_version(const char *text);
/* Flash geometry the bootloader reports and checks; flash is refilled with 0xFF.
 * 0, or -1 (unchanged) unless pages divides total and app is a whole number of pages within total. */
int vesk_sim_set_geometry(uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app);
/* Time between an "upgrade reset" and the other personality appearing (default 500000). */
void vesk_sim_set_reset_delay_us(uint64_t us);
/* Microseconds each report spends on the wire, slept by the host side (default 0). */
void vesk_sim_set_wire_delay_us(uint32_t us);
/* 1: one "vesk-sim:" line per request on standard error; 0: quiet. */
void vesk_sim_set_trace(int on);
/* File that receives the written flash (see vesk_sim_write_flash_out), or NULL for none.  0 or -1. */
int vesk_sim_set_flash_out(const char *path);

/* --- what the device saw --- */

/* The simulated flash (Total bytes; the image goes from offset 0); its size in *len when len is not NULL.
 * Valid until the geometry changes or vesk_sim_reset(). */
uint8_t *vesk_sim_flash(size_t *len);
/* Offset just past the last byte any accepted flash write covered (0 before any). */
size_t vesk_sim_flash_written_end(void);
/* Writes flash[0 .. written_end) to the flash-out file, replacing it.  0, 1 (no file set) or -1. */
int vesk_sim_write_flash_out(void);
/* How many "upgrade done" requests were accepted. */
int vesk_sim_done_count(void);
/* The requests received so far, oldest first; their number in *count.
 * Valid until the next request or vesk_sim_reset(). */
const vesk_sim_req *vesk_sim_log(size_t *count);
/* How many requests of `kind` were received (VESK_REQ_ANY: all). */
size_t vesk_sim_count(vesk_req_kind kind);
/* Reports the host wrote that the device took. */
uint64_t vesk_sim_reports_written(void);
/* Reports the host read. */
uint64_t vesk_sim_reports_read(void);
/* hidapi handles opened and not yet closed (vesk_sim_reset() does not change it). */
int vesk_sim_open_handles(void);
/* Short name of `kind` as the trace and VESK_SIM_FAULT write it ("mem", "write", "any", ...). */
const char *vesk_sim_kind_name(vesk_req_kind kind);

/* --- faults --- */

/* 1: the device shows two interfaces and the first one refuses to open; 0: one interface. */
void vesk_sim_fault_open_refuse(int on);
/* The nth request of `kind` is not carried out and is answered [status, {}]; a status >= 0 means -1. */
void vesk_sim_fault_refuse(vesk_req_kind kind, int nth, int status);
/* The nth request of `kind` is carried out but never answered. */
void vesk_sim_fault_silent(vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with a valid message over 256 bytes. */
void vesk_sim_fault_oversize(vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with bytes that are not valid CBOR. */
void vesk_sim_fault_malformed(vesk_req_kind kind, int nth);
/* The nth request of `kind` is carried out and answered with exactly msg[0..len).  0, or -1 when too long. */
int vesk_sim_fault_answer(vesk_req_kind kind, int nth, const uint8_t *msg, size_t len);
/* After `reports` more written reports, the next write fails and the device leaves the bus for good. */
void vesk_sim_fault_drop_after(uint32_t reports);
/* Shape of the bootloader's "Flash" answer from now on. */
void vesk_sim_fault_flash_shape(vesk_flash_shape shape);

/* --- environment --- */

/* Applies the VESK_SIM_* variables on top of the current state (see README.md).
 * 0, or -1 when a value was not understood (said on standard error; the rest still applies). */
int vesk_sim_apply_env(void);

#ifdef __cplusplus
}
#endif

#endif
