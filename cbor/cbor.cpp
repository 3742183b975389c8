// The codec behind the Vesk requests and responses.  Every read checks the
// distance to `end` before touching a byte, with the length on the left of
// the comparison so that no pointer arithmetic can run past the buffer.
#include "cbor.h"

#include <string.h>

namespace {

const uint8_t AI_MASK = 0x1F;
const uint8_t AI_DIRECT_MAX = 23;
const uint8_t AI_1BYTE = 24;
const uint8_t AI_4BYTE = 26;
const uint8_t AI_8BYTE = 27;
const uint8_t AI_INDEFINITE = 31;
const uint32_t MAP_PAIRS_MAX = 0x7FFFFFFFu; // pairs must double into 32 bits

// Picks the shortest head that holds `arg`: 23 fits in the first byte, 24 takes 2 bytes and 500
// takes 3, the first byte and two of argument.
uint32_t head_size(uint64_t arg)
{
    if (arg <= AI_DIRECT_MAX)
        return 1;
    if (arg <= 0xFF)
        return 2;
    if (arg <= 0xFFFF)
        return 3;
    if (arg <= 0xFFFFFFFFu)
        return 5;
    return 9;
}

size_t room(const cbor_enc *enc)
{
    return (size_t)(enc->end - enc->cur);
}

size_t left(const cbor_dec *dec)
{
    return dec->cur < dec->end ? (size_t)(dec->end - dec->cur) : 0;
}

int cbor_put_head(cbor_enc *enc, uint8_t major, uint64_t arg)
{
    uint32_t n = head_size(arg);
    // Counted before the room check, so that `len` still adds up to the size the whole message
    // needs when the buffer is too small.
    enc->len += n;
    if (room(enc) < n)
        return CBOR_ERR_END;
    if (n == 1) {
        enc->cur[0] = (uint8_t)(major | arg);
    } else {
        // Indexed by head size; only 2, 3, 5 and 9 reach here. For 500 with major bits 0 the head
        // is 0x19 0x01 0xF4, high byte first.
        static const uint8_t ai_for_size[] = { 0, 0, 24, 25, 0, 26, 0, 0, 0, 27 };
        enc->cur[0] = (uint8_t)(major | ai_for_size[n]);
        for (uint32_t i = 1; i < n; i++)
            enc->cur[i] = (uint8_t)(arg >> (8 * (n - 1 - i)));
    }
    enc->cur += n;
    return (int)n;
}

int cbor_put_raw(cbor_enc *enc, const void *bytes, uint32_t count)
{
    enc->len += count;
    if (count > room(enc))
        return CBOR_ERR_END;
    if (count)
        memcpy(enc->cur, bytes, count);
    enc->cur += count;
    return 0;
}

// Reads the head under the cursor without moving it.  `*arg` must be
// cleared by the caller; the result is the head size or an error.
template <typename T> int cbor_get_arg(const cbor_dec *dec, T *arg, uint8_t max_ai, int major)
{
    int t = cbor_type(dec);
    if (t < 0)
        return t;
    if (t != major)
        return CBOR_ERR_TYPE;
    uint8_t ai = dec->cur[0] & AI_MASK;
    if (ai <= AI_DIRECT_MAX) {
        *arg = ai;
        return 1;
    }
    // `max_ai` keeps the argument within T: callers with a 32-bit T pass AI_4BYTE, which turns
    // away 8-byte arguments. The codes 28 to 30 and the indefinite mark 31 are refused under
    // either limit.
    if (ai > max_ai)
        return CBOR_ERR_RANGE;
    size_t n = (size_t)1 << (ai - AI_1BYTE);
    // The first byte is part of what is left, so equality is already one byte short: n = 2 needs 3
    // bytes.
    if (n >= left(dec))
        return CBOR_ERR_END;
    uint64_t v = 0;
    for (size_t i = 1; i <= n; i++)
        v = (v << 8) | dec->cur[i];
    *arg = (T)v;
    return (int)n + 1;
}

void consume(cbor_dec *dec, size_t n)
{
    dec->cur += n;
    // Zero also stands for "no count", at top level or in an indefinite container, and must not
    // wrap round.
    if (dec->remaining)
        dec->remaining--;
}

int cbor_enter(const cbor_dec *outer, cbor_dec *inner, int major)
{
    // Work from a copy: `inner` may be the outer cursor itself.
    cbor_dec src = *outer;
    // Cleared before anything can fail, because cbor_enter_map reads and doubles it even after an
    // error.
    inner->remaining = 0;
    inner->end = src.end;
    if (src.cur < src.end && src.cur[0] == ((major << 5) | AI_INDEFINITE)) {
        inner->flags = CBOR_IN_CONTAINER | CBOR_INDEFINITE;
        inner->cur = src.cur + 1;
        return 0;
    }
    uint32_t count = 0;
    int n = cbor_get_arg(&src, &count, AI_4BYTE, major);
    if (n < 0)
        return n;
    inner->remaining = count;
    inner->flags = CBOR_IN_CONTAINER;
    inner->cur = src.cur + n;
    return 0;
}

int cbor_get_str(cbor_dec *dec, int major, const char **text, uint32_t *len)
{
    uint32_t n = 0;
    *len = 0;
    int h = cbor_get_arg(dec, &n, AI_4BYTE, major);
    if (h < 0)
        return h;
    // Added in 64 bits: a 5-byte head with length 0xFFFFFFFF would wrap to 4 in 32 bits and pass
    // the check.
    if ((uint64_t)h + n > left(dec))
        return CBOR_ERR_END;
    *text = (const char *)dec->cur + h;
    *len = n;
    consume(dec, (size_t)h + n);
    return 0;
}

// `bound` limits the raw argument, which for a negative value v is -1 - v. With 0x7FFFFFFF the
// range is exactly that of int32_t, down to -1 - 2147483647 = -2147483648. On failure neither
// `out` nor the cursor changes.
int cbor_get_int(cbor_dec *dec, int32_t *out, uint32_t bound)
{
    int t = cbor_type(dec);
    if (t < 0)
        return t;
    if (t > CBOR_TYPE_NINT)
        return CBOR_ERR_TYPE;
    uint32_t a = 0;
    int n = cbor_get_arg(dec, &a, AI_4BYTE, t);
    if (n < 0)
        return n;
    if (a > bound)
        return CBOR_ERR_RANGE;
    *out = t == CBOR_TYPE_UINT ? (int32_t)a : (int32_t)(-1 - (int64_t)a);
    consume(dec, (size_t)n);
    return n;
}

// For integers, simple values and floats the head is the whole item, a float's bits being read as
// its argument, so stepping over the head is enough.
int cbor_step_over_simple(cbor_dec *dec, int major)
{
    uint64_t arg = 0;
    int n = cbor_get_arg(dec, &arg, AI_8BYTE, major);
    if (n < 0)
        return n;
    consume(dec, (size_t)n);
    return 0;
}

int cbor_step_over_depth(cbor_dec *dec, int depth);

int cbor_step_over_container(cbor_dec *dec, int major, int depth)
{
    cbor_dec inner;
    int rc = major == CBOR_TYPE_ARRAY ? cbor_enter_array(dec, &inner) : cbor_enter_map(dec, &inner);
    if (rc < 0)
        return rc;
    while (!cbor_at_end(&inner)) {
        rc = cbor_step_over_depth(&inner, depth - 1);
        if (rc < 0)
            break;
    }
    // The whole container counts as one item of its parent, however many items it held.
    if (dec->remaining)
        dec->remaining--;
    dec->cur = inner.cur;
    // The loop stops on the break byte without consuming it; the byte belongs to this container,
    // so the parent resumes after it.
    if ((inner.flags & CBOR_INDEFINITE) && dec->cur < dec->end)
        dec->cur++;
    return rc;
}

// A tag and its item are one item; the tag takes one level of the budget,
// so a chain of tags cannot recurse without bound.
int cbor_step_over_tag(cbor_dec *dec, int depth)
{
    uint64_t tag = 0;
    int n = cbor_get_arg(dec, &tag, AI_8BYTE, CBOR_TYPE_TAG);
    if (n < 0)
        return n;
    // Stepping on a copy leaves `dec` in place if the tagged item fails. The tag itself does not
    // lower `remaining`; the item does, so the two count once.
    cbor_dec item = *dec;
    item.cur += n;
    int rc = cbor_step_over_depth(&item, depth - 1);
    if (rc < 0)
        return rc;
    dec->cur = item.cur;
    dec->remaining = item.remaining;
    return 0;
}

int cbor_step_over_depth(cbor_dec *dec, int depth)
{
    // Each container or tag passes on one level less, so a plain item needs 1 and [[1]] needs 3;
    // at 2 the innermost 1 is refused.
    if (depth <= 0)
        return CBOR_ERR_DEPTH;
    int t = cbor_type(dec);
    const char *text;
    uint32_t len;
    switch (t) {
    case CBOR_TYPE_BSTR:
    case CBOR_TYPE_TSTR:
        return cbor_get_str(dec, t, &text, &len);
    case CBOR_TYPE_ARRAY:
    case CBOR_TYPE_MAP:
        return cbor_step_over_container(dec, t, depth);
    case CBOR_TYPE_TAG:
        return cbor_step_over_tag(dec, depth);
    case CBOR_TYPE_UINT:
    case CBOR_TYPE_NINT:
    case CBOR_TYPE_SIMPLE:
        return cbor_step_over_simple(dec, t);
    default:
        return t;
    }
}

} // namespace

extern "C" {

void cbor_enc_init(cbor_enc *enc, uint8_t *buf, uint32_t size)
{
    enc->cur = buf;
    enc->end = buf + size;
    enc->len = 0;
}

uint32_t cbor_enc_len(const cbor_enc *enc)
{
    return enc->len;
}

int cbor_put_map(cbor_enc *enc, uint32_t pairs)
{
    return cbor_put_head(enc, CBOR_MAJOR_MAP, pairs);
}

int cbor_put_uint(cbor_enc *enc, uint64_t value)
{
    return cbor_put_head(enc, CBOR_MAJOR_UINT, value);
}

int cbor_put_tstr(cbor_enc *enc, const char *text)
{
    uint32_t n = (uint32_t)strlen(text);
    cbor_put_head(enc, CBOR_MAJOR_TSTR, n);
    return cbor_put_raw(enc, text, n);
}

int cbor_put_bool(cbor_enc *enc, bool value)
{
    enc->len += 1;
    if (enc->cur == enc->end)
        return CBOR_ERR_END;
    *enc->cur++ = value ? CBOR_TRUE : CBOR_FALSE;
    return 1;
}

void cbor_dec_init(cbor_dec *dec, const uint8_t *msg, uint32_t len)
{
    dec->cur = msg;
    dec->end = msg + len;
    dec->remaining = 0;
    // With no flag set, only the end of the buffer ends the top level; `remaining` is not
    // consulted.
    dec->flags = 0;
}

bool cbor_at_end(const cbor_dec *dec)
{
    // Tested first, since the break check below reads the byte under the cursor.
    if (dec->cur >= dec->end)
        return true;
    if (dec->flags & CBOR_INDEFINITE)
        return dec->cur[0] == CBOR_BREAK;
    if (dec->flags & CBOR_IN_CONTAINER)
        return dec->remaining == 0;
    return false;
}

int cbor_type(const cbor_dec *dec)
{
    if (cbor_at_end(dec))
        return CBOR_ERR_END;
    return dec->cur[0] >> 5;
}

int cbor_enter_array(const cbor_dec *outer, cbor_dec *inner)
{
    return cbor_enter(outer, inner, CBOR_TYPE_ARRAY);
}

int cbor_enter_map(const cbor_dec *outer, cbor_dec *inner)
{
    int rc = cbor_enter(outer, inner, CBOR_TYPE_MAP);
    // A map's head counts pairs, but the cursor counts items: 3 pairs become 6 keys and values.
    // 0x80000000 pairs would double to 0 in 32 bits.
    if (inner->remaining > MAP_PAIRS_MAX)
        return CBOR_ERR_RANGE;
    inner->remaining *= 2;
    return rc;
}

int cbor_get_int32(cbor_dec *dec, int32_t *out)
{
    return cbor_get_int(dec, out, 0x7FFFFFFFu);
}

int cbor_get_uint32(cbor_dec *dec, uint32_t *out)
{
    // Stays 0 on failure, so `out` is set either way.
    uint32_t v = 0;
    int n = cbor_get_arg(dec, &v, AI_4BYTE, CBOR_TYPE_UINT);
    *out = v;
    if (n > 0)
        consume(dec, (size_t)n);
    return n;
}

int cbor_get_tstr(cbor_dec *dec, const char **text, uint32_t *len)
{
    return cbor_get_str(dec, CBOR_TYPE_TSTR, text, len);
}

int cbor_step_over(cbor_dec *dec)
{
    return cbor_step_over_depth(dec, CBOR_STEP_DEPTH);
}

} // extern "C"
