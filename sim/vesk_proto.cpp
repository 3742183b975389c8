/* The device reads a request one item at a time and never needs the
 * whole map: the first key says what is asked, and a flash write's raw
 * bytes begin one separator byte after its map ends.
 *
 * Only libcbor's streaming decoder and its cbor_encode_* writers are used
 * here.  The updater's own codec, linked into the same test programs,
 * exports cbor_get_uint32 and cbor_type under the names libcbor uses too,
 * and libcbor's item-tree calls (cbor_serialize_*, cbor_get_int, cbor_copy)
 * would end up in the updater's function and crash. */
#include "vesk_proto.h"

#include <cbor.h>
#include <stdio.h>
#include <string.h>

namespace {

enum item_type { IT_NONE, IT_UINT, IT_NEGINT, IT_TEXT, IT_BYTES, IT_ARRAY, IT_MAP, IT_BOOL, IT_OTHER };

/* The one item the streaming decoder reported last. */
struct item {
    item_type type;
    uint64_t value;      /* unsigned value, or entry count of an array or map */
    const uint8_t *text; /* points into the message */
    size_t len;
    bool flag;
};

struct reader {
    const uint8_t *buf;
    size_t len;
    size_t pos;
};

const size_t kFlashWriteSeparator = 1; /* the byte between a write's map and its data */
const char kPadChar = 'x';
const size_t kTextHeadLong = 3; /* text head carrying a 16-bit length */

item *as_item(void *context)
{
    return static_cast<item *>(context);
}

void set_uint(void *c, uint64_t v)
{
    as_item(c)->type = IT_UINT;
    as_item(c)->value = v;
}
void on_uint8(void *c, uint8_t v)
{
    set_uint(c, v);
}
void on_uint16(void *c, uint16_t v)
{
    set_uint(c, v);
}
void on_uint32(void *c, uint32_t v)
{
    set_uint(c, v);
}
void on_uint64(void *c, uint64_t v)
{
    set_uint(c, v);
}
void on_neg8(void *c, uint8_t)
{
    as_item(c)->type = IT_NEGINT;
}
void on_neg16(void *c, uint16_t)
{
    as_item(c)->type = IT_NEGINT;
}
void on_neg32(void *c, uint32_t)
{
    as_item(c)->type = IT_NEGINT;
}
void on_neg64(void *c, uint64_t)
{
    as_item(c)->type = IT_NEGINT;
}
void on_text(void *c, cbor_data s, size_t n)
{
    as_item(c)->type = IT_TEXT;
    as_item(c)->text = s;
    as_item(c)->len = n;
}
void on_bytes(void *c, cbor_data, size_t)
{
    as_item(c)->type = IT_BYTES;
}
void on_array(void *c, size_t n)
{
    as_item(c)->type = IT_ARRAY;
    as_item(c)->value = n;
}
void on_map(void *c, size_t n)
{
    as_item(c)->type = IT_MAP;
    as_item(c)->value = n;
}
void on_bool(void *c, bool b)
{
    as_item(c)->type = IT_BOOL;
    as_item(c)->flag = b;
}
void on_simple(void *c)
{
    as_item(c)->type = IT_OTHER;
}
void on_tag(void *c, uint64_t)
{
    as_item(c)->type = IT_OTHER;
}
void on_float(void *c, float)
{
    as_item(c)->type = IT_OTHER;
}
void on_double(void *c, double)
{
    as_item(c)->type = IT_OTHER;
}

/* Every slot filled, so nothing the host sends goes unclassified. */
const cbor_callbacks &callbacks(void)
{
    static const cbor_callbacks cb = [] {
        cbor_callbacks c = cbor_empty_callbacks;
        c.uint8 = on_uint8;
        c.uint16 = on_uint16;
        c.uint32 = on_uint32;
        c.uint64 = on_uint64;
        c.negint8 = on_neg8;
        c.negint16 = on_neg16;
        c.negint32 = on_neg32;
        c.negint64 = on_neg64;
        c.byte_string_start = on_simple;
        c.byte_string = on_bytes;
        c.string = on_text;
        c.string_start = on_simple;
        c.indef_array_start = on_simple;
        c.array_start = on_array;
        c.indef_map_start = on_simple;
        c.map_start = on_map;
        c.tag = on_tag;
        c.float2 = on_float;
        c.float4 = on_float;
        c.float8 = on_double;
        c.undefined = on_simple;
        c.null = on_simple;
        c.boolean = on_bool;
        c.indef_break = on_simple;
        return c;
    }();
    return cb;
}

/* 0 with the next item in *it and the reader past it, or -1 (nothing left, truncated, invalid). */
int next_item(reader *r, item *it)
{
    *it = item {};
    if (r->pos >= r->len)
        return -1;
    size_t left = r->len - r->pos;
    cbor_decoder_result res = cbor_stream_decode(r->buf + r->pos, left, &callbacks(), it);
    if (res.status != CBOR_DECODER_FINISHED || res.read == 0 || res.read > left || it->type == IT_NONE)
        return -1;
    r->pos += res.read;
    return 0;
}

bool text_is(const item *it, const char *want)
{
    size_t n = strlen(want);
    return it->type == IT_TEXT && it->len == n && memcmp(it->text, want, n) == 0;
}

/* A map head announcing at least one pair: 0 with the count, else -1. */
int read_map(reader *r, uint64_t *pairs)
{
    item it;
    if (next_item(r, &it) < 0 || it.type != IT_MAP || it.value == 0)
        return -1;
    *pairs = it.value;
    return 0;
}

int read_uint(reader *r, uint64_t *out)
{
    item it;
    if (next_item(r, &it) < 0 || it.type != IT_UINT)
        return -1;
    *out = it.value;
    return 0;
}

int read_true(reader *r)
{
    item it;
    if (next_item(r, &it) < 0 || it.type != IT_BOOL || !it.flag)
        return -1;
    return 0;
}

/* One "write"/"len" pair whose key is already read.  0 or -1. */
int write_pair(reader *r, const item *key, vesk_request *rq, int *seen)
{
    if (text_is(key, "write") && read_uint(r, &rq->page) == 0) {
        *seen |= 1;
        return 0;
    }
    if (text_is(key, "len") && read_uint(r, &rq->len) == 0) {
        *seen |= 2;
        return 0;
    }
    return -1;
}

/* The rest of {"write": page, "len": n} after its first key, then the raw bytes.  0 or -1. */
int parse_write(reader *r, uint64_t pairs, const item *first, vesk_request *rq)
{
    int seen = 0;
    if (write_pair(r, first, rq, &seen) < 0)
        return -1;
    for (uint64_t i = 1; i < pairs; i++) {
        item key;
        if (next_item(r, &key) < 0 || write_pair(r, &key, rq, &seen) < 0)
            return -1;
    }
    if (seen != 3)
        return -1;
    size_t start = r->pos + kFlashWriteSeparator;
    if (start <= r->len) {
        rq->data = r->buf + start;
        rq->data_len = r->len - start;
    }
    return 0;
}

void parse_flash(reader *r, vesk_request *rq)
{
    uint64_t pairs;
    item key;
    if (read_map(r, &pairs) < 0 || next_item(r, &key) < 0)
        return;
    if (text_is(&key, "verify")) {
        rq->kind = VESK_REQ_VERIFY;
        rq->bad = read_true(r) < 0;
    } else if (text_is(&key, "write")) {
        rq->kind = VESK_REQ_FLASH_WRITE;
        rq->bad = parse_write(r, pairs, &key, rq) < 0;
    }
}

void parse_upgrade(reader *r, vesk_request *rq)
{
    uint64_t pairs;
    item key;
    if (read_map(r, &pairs) < 0 || next_item(r, &key) < 0)
        return;
    if (text_is(&key, "reset"))
        rq->kind = VESK_REQ_RESET;
    else if (text_is(&key, "done"))
        rq->kind = VESK_REQ_DONE;
    else
        return;
    rq->bad = read_true(r) < 0;
}

/* Counts n encoded bytes; an encoder that wrote nothing ran out of room. */
void advance(vesk_out *out, size_t n)
{
    if (n == 0)
        out->full = 1;
    out->len += n;
}

uint8_t *room(vesk_out *out)
{
    return out->buf + out->len;
}
size_t room_left(const vesk_out *out)
{
    return out->cap - out->len;
}

void put_uint(vesk_out *out, uint64_t v)
{
    if (!out->full)
        advance(out, cbor_encode_uint(v, room(out), room_left(out)));
}

void put_int(vesk_out *out, int64_t v)
{
    if (out->full)
        return;
    if (v >= 0)
        advance(out, cbor_encode_uint(static_cast<uint64_t>(v), room(out), room_left(out)));
    else
        advance(out, cbor_encode_negint(static_cast<uint64_t>(-1 - v), room(out), room_left(out)));
}

void put_text(vesk_out *out, const char *s, size_t n)
{
    if (out->full)
        return;
    advance(out, cbor_encode_string_start(n, room(out), room_left(out)));
    if (out->full || n > room_left(out)) {
        out->full = 1;
        return;
    }
    memcpy(room(out), s, n);
    out->len += n;
}

void put_key(vesk_out *out, const char *s)
{
    put_text(out, s, strlen(s));
}

void put_map(vesk_out *out, size_t n)
{
    if (!out->full)
        advance(out, cbor_encode_map_start(n, room(out), room_left(out)));
}

void put_array(vesk_out *out, size_t n)
{
    if (!out->full)
        advance(out, cbor_encode_array_start(n, room(out), room_left(out)));
}

/* [status, {  -- the caller adds `entries` pairs. */
void begin_answer(vesk_out *out, int status, size_t entries)
{
    put_array(out, 2);
    put_int(out, status);
    put_map(out, entries);
}

void put_flash_entries(vesk_out *out, const vesk_geometry *geo, vesk_flash_shape shape)
{
    put_map(out, shape == VESK_SHAPE_NO_TOTAL ? 3 : 4);
    put_key(out, "Pages");
    if (shape == VESK_SHAPE_PAGES_TEXT) {
        char text[16];
        int n = snprintf(text, sizeof text, "%u", geo->pages);
        put_text(out, text, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        put_uint(out, shape == VESK_SHAPE_ZERO_PAGES ? 0 : geo->pages);
    }
    if (shape != VESK_SHAPE_NO_TOTAL) {
        put_key(out, "Total");
        put_uint(out, geo->total);
    }
    put_key(out, "Sectors");
    put_uint(out, geo->sectors);
    put_key(out, "App");
    put_uint(out, geo->app);
}

} // namespace

extern "C" {

void vesk_parse_request(const uint8_t *msg, size_t len, vesk_request *rq)
{
    *rq = vesk_request {};
    rq->kind = VESK_REQ_UNKNOWN;
    reader r = { msg, msg ? len : 0, 0 };
    uint64_t pairs;
    item key;
    if (read_map(&r, &pairs) < 0 || next_item(&r, &key) < 0)
        return;
    if (text_is(&key, "mem"))
        rq->kind = VESK_REQ_MEM;
    else if (text_is(&key, "version"))
        rq->kind = VESK_REQ_VERSION;
    else if (text_is(&key, "flash"))
        parse_flash(&r, rq);
    else if (text_is(&key, "upgrade"))
        parse_upgrade(&r, rq);
}

void vesk_out_init(vesk_out *out, uint8_t *buf, size_t cap)
{
    out->buf = buf;
    out->cap = buf ? cap : 0;
    out->len = 0;
    out->full = 0;
}

void vesk_answer_status(vesk_out *out, int status)
{
    begin_answer(out, status, 0);
}

void vesk_answer_version(vesk_out *out, const char *text, size_t len)
{
    begin_answer(out, VESK_STATUS_OK, 1);
    put_key(out, "version");
    put_text(out, text, len);
}

void vesk_answer_geometry(vesk_out *out, const vesk_geometry *geo, vesk_flash_shape shape)
{
    begin_answer(out, VESK_STATUS_OK, 1);
    put_key(out, "Flash");
    if (shape == VESK_SHAPE_FLASH_NOT_MAP)
        put_uint(out, geo->total);
    else
        put_flash_entries(out, geo, shape);
}

void vesk_answer_oversize(vesk_out *out)
{
    char pad[VESK_OVERSIZE_LEN];
    memset(pad, kPadChar, sizeof pad);
    begin_answer(out, VESK_STATUS_OK, 1);
    put_key(out, "pad");
    /* the pad is long enough to need a 16-bit length head */
    size_t used = out->len + kTextHeadLong;
    put_text(out, pad, used < VESK_OVERSIZE_LEN ? VESK_OVERSIZE_LEN - used : 0);
}

void vesk_answer_malformed(vesk_out *out)
{
    /* 0x1C: additional information 28 is reserved, no decoder accepts it */
    static const uint8_t bytes[] = { 0x82, 0x00, 0xA1, 0x1C };
    out->len = 0;
    out->full = sizeof bytes > out->cap;
    if (!out->full) {
        memcpy(out->buf, bytes, sizeof bytes);
        out->len = sizeof bytes;
    }
}

} // extern "C"
