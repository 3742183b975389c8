// UTF-16 when wchar_t has 16 bits, UTF-32 otherwise: the width is a
// constant of the compiler, so one source serves both.
#include "utf8.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace {

const bool WIDE_IS_UTF16 = sizeof(wchar_t) == 2;
const uint32_t SURROGATE_FIRST = 0xD800;
const uint32_t LOW_SURROGATE_FIRST = 0xDC00;
const uint32_t SURROGATE_END = 0xE000;
const uint32_t PLANE_ONE = 0x10000;
const uint32_t CODE_POINT_END = 0x110000;
const uint32_t SURROGATE_BITS = 10;
const uint32_t SURROGATE_MASK = 0x3FF;
const uint32_t CONT_BITS = 6;
const uint32_t CONT_MASK = 0x3F;
const uint8_t CONT_LEAD = 0x80;
const uint8_t CONT_LAST = 0xBF;
const uint32_t ONE_BYTE_END = 0x80;
const uint32_t TWO_BYTES_END = 0x800;

bool is_high(uint32_t c)
{
    return c >= SURROGATE_FIRST && c < LOW_SURROGATE_FIRST;
}

bool is_low(uint32_t c)
{
    return c >= LOW_SURROGATE_FIRST && c < SURROGATE_END;
}

// The unit at in[i] as a number, never sign-extended.
uint32_t unit_at(const wchar_t *in, size_t i)
{
    return (uint32_t)(std::make_unsigned_t<wchar_t>)in[i];
}

// The next code point of `in` at *i, moving *i past it.
uint32_t next_code_point(const wchar_t *in, size_t *i)
{
    uint32_t c = unit_at(in, (*i)++);
    if (WIDE_IS_UTF16 && is_high(c) && is_low(unit_at(in, *i)))
        return PLANE_ONE + ((c - SURROGATE_FIRST) << SURROGATE_BITS) + (unit_at(in, (*i)++) & SURROGATE_MASK);
    return (c >= CODE_POINT_END || (c >= SURROGATE_FIRST && c < SURROGATE_END)) ? UTF8_BAD_MARK : c;
}

// Encodes `c` into out[0..4).  The bytes used.
size_t encode(uint32_t c, char *out)
{
    static const uint8_t leads[] = { 0x00, 0xC0, 0xE0, 0xF0 };
    size_t n = c < ONE_BYTE_END ? 1 : c < TWO_BYTES_END ? 2 : c < PLANE_ONE ? 3 : 4;
    for (size_t k = n - 1; k > 0; k--, c >>= CONT_BITS)
        out[k] = (char)(CONT_LEAD | (c & CONT_MASK));
    out[0] = (char)(leads[n - 1] | c);
    return n;
}

// How many bytes a UTF-8 sequence that starts with `lead` has, and the
// range its second byte must fall in (which rules out overlong forms,
// surrogates and code points past U+10FFFF); 0 for a byte that starts none.
size_t sequence_length(uint8_t lead, uint8_t *low, uint8_t *high)
{
    *low = CONT_LEAD;
    *high = CONT_LAST;
    if (lead < ONE_BYTE_END)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        *low = lead == 0xE0 ? 0xA0 : CONT_LEAD;
        *high = lead == 0xED ? 0x9F : CONT_LAST;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        *low = lead == 0xF0 ? 0x90 : CONT_LEAD;
        *high = lead == 0xF4 ? 0x8F : CONT_LAST;
        return 4;
    }
    return 0;
}

// The length of the valid sequence at s[0..left), or 0 with *broken set to
// how many bytes its broken start takes: a sequence cut short stands for
// one mark, every other stray byte for one each, as Unicode recommends, so
// that the text after a bad byte comes through unchanged.
size_t sequence_at(const uint8_t *s, size_t left, size_t *broken)
{
    uint8_t low, high;
    size_t length = sequence_length(s[0], &low, &high);
    size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && good < left && s[good] >= low && s[good] <= high) {
        low = CONT_LEAD;
        high = CONT_LAST;
        good++;
    }
    if (length > 0 && good == length)
        return length;
    *broken = good > 0 ? good : 1;
    return 0;
}

// The code point of the UTF-8 sequence at *p, one of `left` bytes, moving
// *p past it; UTF8_BAD_MARK with *ok cleared when it is not valid UTF-8.
uint32_t decode(const unsigned char **p, size_t left, bool *ok)
{
    size_t broken = 0;
    const unsigned char *s = *p;
    size_t n = sequence_at(s, left, &broken);
    if (n == 0) {
        *ok = false;
        return UTF8_BAD_MARK;
    }
    uint32_t c = n == 1 ? s[0] : s[0] & (0x7Fu >> n);
    for (size_t k = 1; k < n; k++)
        c = c << CONT_BITS | (s[k] & CONT_MASK);
    *p = s + n;
    return c;
}

} // namespace

extern "C" {

size_t utf8_from_wide(const wchar_t *in, char *out, size_t cap)
{
    size_t n = 0;
    if (cap == 0)
        return 0;
    for (size_t i = 0; in && in[i];) {
        char bytes[4];
        size_t len = encode(next_code_point(in, &i), bytes);
        if (n + len + 1 > cap)
            break;
        for (size_t k = 0; k < len; k++)
            out[n++] = bytes[k];
    }
    out[n] = '\0';
    return n;
}

size_t utf8_to_wide(const char *in, wchar_t *out, size_t cap)
{
    size_t n = 0;
    bool ok = true;
    const unsigned char *p = (const unsigned char *)in;
    const unsigned char *end = p + strlen(in);
    while (ok && p < end) {
        uint32_t c = decode(&p, (size_t)(end - p), &ok);
        size_t units = WIDE_IS_UTF16 && c >= PLANE_ONE ? 2 : 1;
        if (!ok || n + units + 1 > cap)
            return (size_t)-1;
        if (units == 2) {
            out[n++] = (wchar_t)(SURROGATE_FIRST + ((c - PLANE_ONE) >> SURROGATE_BITS));
            out[n++] = (wchar_t)(LOW_SURROGATE_FIRST + ((c - PLANE_ONE) & SURROGATE_MASK));
        } else {
            out[n++] = (wchar_t)c;
        }
    }
    if (!ok || cap == 0)
        return (size_t)-1;
    out[n] = 0;
    return n;
}

size_t utf8_valid(const char *in, size_t len, size_t *bad)
{
    const uint8_t *s = (const uint8_t *)in;
    size_t at = 0;
    size_t broken = 0;
    while (at < len) {
        size_t n = sequence_at(s + at, len - at, &broken);
        if (n == 0)
            break;
        at += n;
    }
    if (at < len && bad)
        *bad = broken;
    return at;
}

} // extern "C"
