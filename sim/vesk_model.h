/* The simulated Vesk device as a front sees it: reports in, reports out.
 *
 * A front (the hidapi replacement, or a program behind /dev/uhid) moves
 * reports between the host and these functions; every behaviour of the
 * device lives behind them, so fronts carry no device logic.
 *
 * A connection to a personality is named by its generation: the number
 * changes whenever that personality leaves the bus, which is how a
 * handle opened before a reboot finds out that it is dead.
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
#define VESK_REPORT_ID_OUT 2    /* host to device */
#define VESK_REPORT_ID_IN  1    /* device to host */
#define VESK_HDR_CONTINUE  0x80 /* more reports of the message follow */
#define VESK_HDR_VALUE     0x7F /* index mod 128, or count of data bytes */
#define VESK_FILL          0xFF /* bytes after the data of a final report */

/* 1 the first time a front asks, unless a test already took control; then 0. */
int vesk_model_claim_env(void);
/* Number of HID interfaces the device lists (2 while the first refuses to open). */
int vesk_model_interfaces(void);
/* 1 when interface `iface` refuses to be opened, else 0. */
int vesk_model_open_refused(int iface);
/* 1 when `personality` is listed now; appearances that fell due take effect here. */
int vesk_model_present(int personality);
/* Generation of the current connection to `personality`. */
uint32_t vesk_model_generation(int personality);
/* Takes one output report of `len` bytes on connection (personality, gen);
 * a finished request is answered at once.  0, or -1 when the connection is dead,
 * the size is wrong, or a drop fault fired. */
int vesk_model_write(int personality, uint32_t gen, const uint8_t *report, size_t len);
/* Moves the next input report (VESK_REPORT_SIZE bytes, id first) to `out`.
 * 1 delivered, 0 nothing pending, -1 connection dead. */
int vesk_model_read(int personality, uint32_t gen, uint8_t *out);
/* Microseconds each report spends on the wire. */
uint32_t vesk_model_wire_delay_us(void);

#ifdef __cplusplus
}
#endif

#endif
