/* What differs between the systems the device side runs on, one helper for
 * each difference: port_posix.cpp and port_win.cpp give them, and the clock
 * and the sleep come from port_clock_posix.cpp or port_clock_win.cpp, alone
 * in their files so that a test's fake clock can stand in for them. */
#ifndef VESK_PORT_H
#define VESK_PORT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit statuses with the values of <sysexits.h>, which Windows lacks. */
#define EX_OK          0
#define EX_USAGE       64
#define EX_NOINPUT     66
#define EX_UNAVAILABLE 69
#define EX_IOERR       74
#define EX_TEMPFAIL    75

#define PORT_OPEN_MISSING     (-1) /* the file could not be opened */
#define PORT_OPEN_NO_LENGTH   (-2) /* its length could not be had */
#define PORT_OPEN_NOT_REGULAR (-3) /* a directory, a pipe or a device */

/* The wall clock, as gettimeofday() gives it. */
void port_clock(struct timeval *now);
/* Sleeps at least `usec` microseconds. */
void port_sleep_us(uint64_t usec);
/* 1 when at least `usec` microseconds have passed since `start` on
 * port_clock(), else 0. */
int time_elapsed(const struct timeval *start, uint64_t usec);
/* Microseconds left of `usec` since `start` on port_clock(); 0 once they
 * have passed, as time_elapsed says. */
uint64_t time_left_us(const struct timeval *start, uint64_t usec);

/* Writes into out[0..cap) the name of the USB port chain ("3-1.4" on Linux,
 * "14.0-3.2" on Windows) that the HID device at `hid_path` hangs on.  0, or -1 with "" written when
 * none can be had (a device off USB, or a system that does not say). */
int port_location(const char *hid_path, char *out, size_t cap);
/* As port_location, reading the device tree under `sysfs` ("/sys"). */
int port_location_in(const char *sysfs, const char *hid_path, char *out, size_t cap);
/* 1 when s[0..n) is a port chain ("3-1.4"), else 0. */
int port_chain_is(const char *s, size_t n);
/* Copies s[0..n) into out[0..cap) with its NUL.  0, or -1 when it does not fit. */
int port_chain_copy(const char *s, size_t n, char *out, size_t cap);
/* Writes the port chain a hidapi-libusb path ("3-1.4:1.0") begins with.  0, or -1 (nothing written). */
int port_location_of_path(const char *path, char *out, size_t cap);

/* What Windows tells of where a USB device hangs, turned into the name of
 * its port ("14.0-3.2", or "hub3.port2" from the location information).
 * Longest instance id read, terminator included (MAX_DEVICE_ID_LEN). */
#define PORT_INSTANCE_ID_MAX    200
/* What a device node is to a HID device (port_usb_node_kind). */
#define PORT_NODE_OTHER         0 /* not the HID device's USB device: stop */
#define PORT_NODE_USB_DEVICE    1 /* its USB device, which has the location */
#define PORT_NODE_USB_INTERFACE 2 /* an interface of its composite USB device */
/* Writes into out[0..cap) the port name of the first of the location paths
 * paths[0..paths_len) (each ended by a NUL, the list by an empty one) that
 * names a USB port, else of the location information info[0..info_len).
 * Either may be NULL.  0, or -1 with "" written. */
int port_name_of_locations(const wchar_t *paths, size_t paths_len, const wchar_t *info, size_t info_len, char *out,
                           size_t cap);
/* Writes into out[0..cap) the instance id of the device behind the interface
 * path `path` ("\\?\HID#VID_20A0&PID_0008#7&1&0#{...}").  0, or -1 with "" written. */
int port_instance_of_interface(const wchar_t *path, wchar_t *out, size_t cap);
/* What the device node with instance id `node_id` is to the HID device with
 * instance id `hid_id`: a PORT_NODE_ value. */
int port_usb_node_kind(const wchar_t *hid_id, const wchar_t *node_id);

/* Opens the file at the UTF-8 `path` for reading with stdio `mode`, never
 * waiting for a writer, and only when it is a regular file.  0 with *file
 * and *length set, or a PORT_OPEN_ error. */
int port_open_regular(const char *path, const char *mode, FILE **file, uint64_t *length);

/* Where output goes to be thrown away ("/dev/null", "NUL"). */
const char *port_null_device(void);
/* Makes the console show UTF-8 text as such, where it has a code page. */
void port_console_utf8(void);
/* Replaces argv with the command line as UTF-8, where it comes in another
 * encoding; the new array lives as long as the program. */
void port_utf8_args(int *argc, char ***argv);
/* Calls `handler` on Ctrl-C; NULL restores the default. */
void port_catch_interrupt(void (*handler)(int));

#ifdef __cplusplus
}
#endif

#endif
