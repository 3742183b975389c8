/* One command: request out, response in, status checked; and the lookups
 * that read named results out of a response. */
#ifndef VESK_HID_CMD_H
#define VESK_HID_CMD_H

#include <stdint.h>

#include "../cbor/cbor.h"
#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_BUF_SIZE    512
#define CMD_FILL        0xFF
#define DICT_ERR_FORMAT (-122)
#define DICT_TSTR_MAX   32 /* room the callers of dict_get_tstr give */

typedef struct hid_cmd {
    uint8_t *buf;  /* CMD_BUF_SIZE work buffer: request, then response */
    int32_t len;   /* request length; after the exchange the receive's result */
    cbor_dec resp; /* on success: inside the response array, on the result map */
} hid_cmd;

/* Sends cmd->buf[0..len), receives into cmd->buf, checks the status.
 * 0 when the device answered with a status >= 0, else -1 (logged); either
 * way dev->fault and dev->status say how the exchange ended. */
int32_t hid_send_cmd(usb_dev *dev, hid_cmd *cmd, uint32_t cap);

/* Points `out` (may be `src`) at the value of `key` in the map at `src`.
 * 0, -1 (absent, nothing to search) or DICT_ERR_FORMAT. */
int dict_find(const char *key, const cbor_dec *src, cbor_dec *out);
/* Reads an unsigned value of at most 32 bits.  0 or -1. */
int dict_get_uint(const char *key, const cbor_dec *src, uint32_t *out);
/* Copies a text value into out[0..DICT_TSTR_MAX) without a NUL.
 * Its length, -1 (absent) or DICT_ERR_FORMAT (not a text, or longer
 * than DICT_TSTR_MAX: refused rather than cut). */
int dict_get_tstr(const char *key, const cbor_dec *src, uint8_t *out);

/* Request builders: each fills `buf` (CMD_BUF_SIZE bytes) and `cmd`, ready for dev->cmd. */
void cmd_build_mem(hid_cmd *cmd, uint8_t *buf);
void cmd_build_version(hid_cmd *cmd, uint8_t *buf);
void cmd_build_flash_verify(hid_cmd *cmd, uint8_t *buf);
void cmd_build_upgrade_reset(hid_cmd *cmd, uint8_t *buf);
void cmd_build_upgrade_done(hid_cmd *cmd, uint8_t *buf);
/* Bytes of CBOR a flash-write request needs ahead of its 0xFF byte and data. */
uint32_t write_chunk_head_len(uint32_t first, uint32_t length);
/* Sends one flash-write request for pages from `first`: the exchange's
 * result, or -1 (logged, nothing sent) when it would not fit CMD_BUF_SIZE. */
int32_t write_chunk(uint32_t first, const uint8_t *data, uint32_t length, usb_dev *dev);

#ifdef __cplusplus
}
#endif

#endif
