/* The device's side of the message language: requests read item by item
 * with libcbor's streaming decoder, answers written with libcbor's
 * encoders.  Kept apart from the host's own codec on purpose, so that
 * each side checks the other. */
#ifndef VESK_PROTO_H
#define VESK_PROTO_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_STATUS_OK      0
#define VESK_STATUS_UNKNOWN (-1)  /* request not understood */
#define VESK_STATUS_INVALID (-22) /* understood, but its values are wrong */
#define VESK_STATUS_RANGE   (-34) /* outside the flash the image may use */
#define VESK_OVERSIZE_LEN   300   /* length of the oversized answer */

/* A request as the device understood it. */
typedef struct vesk_request {
    vesk_req_kind kind;
    int bad;             /* kind known, shape wrong: to be refused */
    uint64_t page;       /* flash write: first page */
    uint64_t len;        /* flash write: announced byte count */
    const uint8_t *data; /* flash write: raw bytes after the map and its separator */
    size_t data_len;     /* flash write: raw bytes actually present */
} vesk_request;

/* What the bootloader reports about its flash. */
typedef struct vesk_geometry {
    uint32_t pages;
    uint32_t total;
    uint32_t sectors;
    uint32_t app;
} vesk_geometry;

/* An answer being written into buf[0..cap). */
typedef struct vesk_out {
    uint8_t *buf;
    size_t cap;
    size_t len;
    int full; /* something did not fit: the answer is unusable */
} vesk_out;

/* Reads msg[0..len) the way the device does; a request is known by its
 * first key, so maps announcing more pairs than follow are fine. */
void vesk_parse_request(const uint8_t *msg, size_t len, vesk_request *rq);

/* Starts an empty answer in buf[0..cap). */
void vesk_out_init(vesk_out *out, uint8_t *buf, size_t cap);
/* [status, {}] */
void vesk_answer_status(vesk_out *out, int status);
/* [0, {"version": text}] */
void vesk_answer_version(vesk_out *out, const char *text, size_t len);
/* [0, {"Flash": {...}}] bent by `shape`. */
void vesk_answer_geometry(vesk_out *out, const vesk_geometry *geo, vesk_flash_shape shape);
/* [0, {"pad": text}] of exactly VESK_OVERSIZE_LEN bytes. */
void vesk_answer_oversize(vesk_out *out);
/* Status 0 followed by a map whose key is a reserved, undecodable item. */
void vesk_answer_malformed(vesk_out *out);

#ifdef __cplusplus
}
#endif

#endif
