/* Finding, opening and closing the device in either personality. */
#ifndef VESK_USB_DEVICE_H
#define VESK_USB_DEVICE_H

#include <stdint.h>
#include <sys/time.h>

#include "usb_dev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USEC_PER_SEC 1000000

/* Looks once, bootloader first.  A handle with `mode` set, or NULL. */
usb_dev *usb_init(void);
/* Looks for one personality (kind != 0: bootloader) until `seconds` pass.
 * A handle with `mode` set, or NULL. */
usb_dev *wait_for_device(int32_t kind, int32_t seconds);
/* Open the application or the bootloader; `mode` is left unset.  Or NULL. */
usb_dev *open_app_device(void);
usb_dev *open_bootloader_device(void);
/* Allocates a handle and opens the device `id` names.  Or NULL. */
usb_dev *dev_open(const dev_id *id);
/* Opens the first matching interface into `dev`.  0 or -1. */
int32_t hid_dev_open(usb_dev *dev, const dev_id *id);
/* Drains, closes and frees the handle.  Always 0. */
int32_t hid_dev_close(usb_dev *dev);
/* 1 when at least `usec` microseconds have passed since `start`, else 0. */
int time_elapsed(const struct timeval *start, uint64_t usec);

#ifdef __cplusplus
}
#endif

#endif
