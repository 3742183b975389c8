/* Whole messages over 65-byte HID reports: report id, header, 63 data bytes. */
#ifndef VESK_HID_PACKET_H
#define VESK_HID_PACKET_H

#include <stdint.h>

#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HID_REPORT_SIZE       65
#define HID_REPORT_DATA       63
#define HID_REPORT_ID_OUT     2
#define HID_REPORT_ID_IN      1
#define HID_HDR_CONTINUE      0x80
#define HID_MSG_MAX           256
#define HID_RECV_TIMEOUT_MS   10000
#define HID_FLUSH_TIMEOUT_MS  100
#define HID_REPORT_HEAD       2       /* report id and header ahead of the data */
#define HID_FLUSH_MAX_REPORTS 64      /* reports one drain loop throws away at most */
#define HID_FLUSH_MAX_USEC    1000000 /* time both drain loops take at most */

/* Cuts data[0..len) into reports and writes them.  0, or -1 when a write
 * failed (dev->fault: EXCHANGE_LINK). */
int32_t hid_send_packet(usb_dev *dev, const uint8_t *data, uint32_t len);
/* Reads reports into buf until the final one.  The message length
 * (at most min(cap, 256)), or -1 with dev->fault saying why (silent, link,
 * garbled); nothing is written at or past buf[cap]. */
int32_t hid_recv_packet(usb_dev *dev, uint8_t *buf, uint32_t cap);
/* Throws away the input reports waiting, within bounds of count and time.
 * Always 0. */
int32_t hid_dev_flush(usb_dev *dev);

#ifdef __cplusplus
}
#endif

#endif
