/* The device handle and identity shared by every layer of the device side.
 *
 * Operations on a device are reached only through the slots of its handle,
 * so the command layer and the upgrade never name the HID transport.
 */
#ifndef VESK_USB_DEV_H
#define VESK_USB_DEV_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_VID            0x20A0
#define VESK_PID_APP        0x0008
#define VESK_PID_BOOTLOADER 0x0007

#define MODE_APP        0 /* application firmware running */
#define MODE_BOOTLOADER 1 /* bootloader running */

/* What identifies a device to open.  `extra` is carried along, never read. */
typedef struct dev_id {
    uint16_t vid;
    uint16_t pid;
    int32_t extra;
} dev_id;

#define UNIT_SERIAL_MAX   128 /* wide characters, terminator included */
#define UNIT_PATH_MAX     512
#define UNIT_LOCATION_MAX 64 /* a USB port chain such as "3-1.4", terminator included */

/* Which unit a handle talks to, as the bus showed it at the open; it lets
 * an upgrade find the same unit again after a reboot. */
typedef struct vesk_unit {
    uint16_t pid;                     /* VESK_PID_APP or VESK_PID_BOOTLOADER */
    wchar_t serial[UNIT_SERIAL_MAX];  /* empty when the unit reports none */
    char path[UNIT_PATH_MAX];         /* the HID path it was opened through */
    char location[UNIT_LOCATION_MAX]; /* the USB port it hangs on; empty: unknown */
    int32_t interface;                /* HID interface number, -1 when not known */
} vesk_unit;

/* How the last exchange on a handle ended (usb_dev.fault), so that its
 * caller can say why without guessing from the buffer. */
#define EXCHANGE_OK      0 /* answered with a status >= 0 */
#define EXCHANGE_REFUSED 1 /* answered with a failing status (usb_dev.status) */
#define EXCHANGE_SILENT  2 /* no answer within the receive time */
#define EXCHANGE_LINK    3 /* a write or a read failed: the unit left, or the link broke */
#define EXCHANGE_GARBLED 4 /* an answer that could not be read */

struct hid_device_; /* the HID library's opened device */
struct hid_cmd;
typedef struct usb_dev usb_dev;

/* One open connection.  Allocated by dev_open(); its own `close` frees it,
 * after which the holder must forget the pointer. */
struct usb_dev {
    int32_t (*send)(usb_dev *dev, const uint8_t *data, uint32_t len);
    int32_t (*recv)(usb_dev *dev, uint8_t *buf, uint32_t cap);
    int32_t (*reserved1)(usb_dev *dev); /* unused by the HID transport */
    int32_t (*reserved2)(usb_dev *dev); /* unused by the HID transport */
    int32_t (*flush)(usb_dev *dev);
    int32_t (*close)(usb_dev *dev);
    int32_t (*cmd)(usb_dev *dev, struct hid_cmd *cmd, uint32_t cap);
    int32_t mode; /* MODE_APP or MODE_BOOTLOADER, set by the search that found it */
    struct hid_device_ *hid;
    dev_id *id; /* heap copy of the identity it was opened with */
    vesk_unit unit;
    int32_t node_lock; /* lock on the unit's device node (program_lock.h), or a negative code */
    int32_t fault;     /* EXCHANGE_*: how the last exchange ended */
    int32_t status;    /* the status of the last answer, 0 when none came */
    int32_t recv_ms;   /* how long a receive waits for each report; 0: HID_RECV_TIMEOUT_MS */
};

#ifdef __cplusplus
}
#endif

#endif
