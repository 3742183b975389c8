/* Small CBOR codec for the Vesk command protocol.
 *
 * The encoder writes map heads, unsigned integers, text strings and
 * booleans; the decoder reads arrays, maps, 32-bit integers and text
 * strings in place and can step over any other item.  Nothing allocates,
 * nothing is global, and the decoder never reads at or past `end`.
 */
#ifndef VESK_CBOR_H
#define VESK_CBOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder state: `len` counts what the encoding needs, also for items
 * that did not fit, so `len` > buffer size tells the caller it overflowed. */
typedef struct cbor_enc {
    uint8_t *cur;
    uint8_t *end;
    uint32_t len;
} cbor_enc;

/* Decoder cursor.  Plain data: copying it gives an independent cursor. */
typedef struct cbor_dec {
    const uint8_t *cur;
    const uint8_t *end;
    uint32_t remaining; /* items left in a definite container (keys and values count separately) */
    uint8_t flags;      /* CBOR_IN_CONTAINER, CBOR_INDEFINITE */
} cbor_dec;

#define CBOR_IN_CONTAINER 0x01
#define CBOR_INDEFINITE   0x02

#define CBOR_ERR_RANGE (-1) /* argument too wide, value out of range */
#define CBOR_ERR_TYPE  (-2) /* item of another major type */
#define CBOR_ERR_END   (-3) /* no room (encoder), no item or truncated item (decoder) */
#define CBOR_ERR_DEPTH (-4) /* nesting budget of cbor_step_over used up */

#define CBOR_STEP_DEPTH 10

#define CBOR_MAJOR_UINT 0x00
#define CBOR_MAJOR_TSTR 0x60
#define CBOR_MAJOR_MAP  0xA0
#define CBOR_BREAK      0xFF
#define CBOR_TRUE       0xF5
#define CBOR_FALSE      0xF4

/* Major types as cbor_type() reports them. */
#define CBOR_TYPE_UINT   0
#define CBOR_TYPE_NINT   1
#define CBOR_TYPE_BSTR   2
#define CBOR_TYPE_TSTR   3
#define CBOR_TYPE_ARRAY  4
#define CBOR_TYPE_MAP    5
#define CBOR_TYPE_TAG    6
#define CBOR_TYPE_SIMPLE 7

/* ---- encoder ---- */

/* Starts an encoding over buf[0..size). */
void cbor_enc_init(cbor_enc *enc, uint8_t *buf, uint32_t size);
/* Bytes the encoding needs so far (may exceed the buffer). */
uint32_t cbor_enc_len(const cbor_enc *enc);
/* Map head for `pairs` pairs; keys and values are the caller's.
 * Returns the head size (1, 2, 3 or 5) or CBOR_ERR_END. */
int cbor_put_map(cbor_enc *enc, uint32_t pairs);
/* Unsigned integer, shortest form.  Returns the head size or CBOR_ERR_END. */
int cbor_put_uint(cbor_enc *enc, uint64_t value);
/* Text string from a NUL-terminated text (NUL not encoded).  0 or CBOR_ERR_END. */
int cbor_put_tstr(cbor_enc *enc, const char *text);
/* true (F5) or false (F4).  1 or CBOR_ERR_END. */
int cbor_put_bool(cbor_enc *enc, bool value);

/* ---- decoder ---- */

/* Starts a top-level cursor over msg[0..len). */
void cbor_dec_init(cbor_dec *dec, const uint8_t *msg, uint32_t len);
/* True when no item is left at this level. */
bool cbor_at_end(const cbor_dec *dec);
/* Major type 0..7 of the current item, or CBOR_ERR_END. */
int cbor_type(const cbor_dec *dec);
/* Inner cursor over the array or map at `outer`; `outer` does not move.
 * `inner` may be `outer` itself.  0 or an error. */
int cbor_enter_array(const cbor_dec *outer, cbor_dec *inner);
int cbor_enter_map(const cbor_dec *outer, cbor_dec *inner);
/* Integer getters: head size consumed (1, 2, 3 or 5) or an error.
 * The output may be written also on failure. */
int cbor_get_int32(cbor_dec *dec, int32_t *out);
int cbor_get_uint32(cbor_dec *dec, uint32_t *out);
/* Text string in place: *text points into the message, no NUL.  0 or an error. */
int cbor_get_tstr(cbor_dec *dec, const char **text, uint32_t *len);
/* Moves past one whole item, nested at most CBOR_STEP_DEPTH deep.  0 or an error. */
int cbor_step_over(cbor_dec *dec);

#ifdef __cplusplus
}
#endif

#endif
