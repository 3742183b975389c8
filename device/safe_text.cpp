// C0 controls, DEL and the C1 controls are what a terminal acts on; the
// format characters (bidirectional overrides and isolates, zero-width
// marks and joiners, the byte-order mark) are invisible, and reorder or
// hide the text around them, so that a serial can pass for another or a
// line for one of ours.  The rest of a device's text is shown as it came.
#include "safe_text.h"

#include <type_traits>

#include "utf8.h"

namespace {

const uint32_t C0_END = 0x20;
const uint32_t DEL = 0x7F;
const uint32_t C1_END = 0xA0;
const uint8_t UTF8_CONTINUATION_MASK = 0xC0;
const uint8_t UTF8_CONTINUATION = 0x80;
const uint32_t SURROGATE_HIGH = 0xD800;
const uint32_t SURROGATE_LOW = 0xDC00;
const uint32_t SURROGATE_END = 0xE000;
const uint32_t SURROGATE_BITS = 10;
const uint32_t SUPPLEMENTARY = 0x10000;

// Every format character (general category Cf) of Unicode 15, first and last.
const struct {
    uint32_t first, last;
} FORMAT_CHARACTERS[] = {
    { 0x00AD, 0x00AD },   { 0x0600, 0x0605 },   { 0x061C, 0x061C },   { 0x06DD, 0x06DD },   { 0x070F, 0x070F },
    { 0x0890, 0x0891 },   { 0x08E2, 0x08E2 },   { 0x180E, 0x180E },   { 0x200B, 0x200F },   { 0x202A, 0x202E },
    { 0x2060, 0x2064 },   { 0x2066, 0x206F },   { 0xFEFF, 0xFEFF },   { 0xFFF9, 0xFFFB },   { 0x110BD, 0x110BD },
    { 0x110CD, 0x110CD }, { 0x13430, 0x1343F }, { 0x1BCA0, 0x1BCA3 }, { 0x1D173, 0x1D17A }, { 0xE0001, 0xE0001 },
    { 0xE0020, 0xE007F },
};

bool is_control(uint32_t c)
{
    if (c < C0_END || (c >= DEL && c < C1_END))
        return true;
    for (const auto &range : FORMAT_CHARACTERS)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

// The code point of the valid UTF-8 sequence at text[0..len), and its
// length in *n.
uint32_t utf8_at(const uint8_t *text, size_t len, size_t *n)
{
    static const uint8_t LEAD_BITS[] = { 0x7F, 0x1F, 0x0F, 0x07 };
    size_t k = 1;
    while (k < len && k < sizeof LEAD_BITS && (text[k] & UTF8_CONTINUATION_MASK) == UTF8_CONTINUATION)
        k++;
    uint32_t c = text[0] & LEAD_BITS[k - 1];
    for (size_t i = 1; i < k; i++)
        c = (c << 6) | (text[i] & (uint8_t)~UTF8_CONTINUATION_MASK);
    *n = k;
    return c;
}

// Replaces the control characters of the valid UTF-8 text[0..len), every
// byte of each, so the length stays.
void mark_controls(uint8_t *text, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i += n) {
        if (!is_control(utf8_at(text + i, len - i, &n)))
            continue;
        for (size_t k = 0; k < n; k++)
            text[i + k] = SAFE_TEXT_MARK;
    }
}

// A wchar_t as a number, never sign-extended.
uint32_t unit_value(wchar_t unit)
{
    return (uint32_t)(std::make_unsigned_t<wchar_t>)unit;
}

// The code point at in[0] (a surrogate pair where wchar_t holds UTF-16),
// and how many wchar_t it takes in *n.
uint32_t wide_at(const wchar_t *in, size_t *n)
{
    uint32_t c = unit_value(in[0]);
    *n = 1;
    if (sizeof(wchar_t) == 2 && c >= SURROGATE_HIGH && c < SURROGATE_LOW) {
        uint32_t low = unit_value(in[1]);
        if (low >= SURROGATE_LOW && low < SURROGATE_END) {
            *n = 2;
            return SUPPLEMENTARY + ((c - SURROGATE_HIGH) << SURROGATE_BITS) + (low - SURROGATE_LOW);
        }
    }
    return c;
}

} // namespace

extern "C" {

size_t safe_wide(const wchar_t *in, wchar_t *out, size_t cap)
{
    size_t n = 0;
    if (cap == 0)
        return 0;
    size_t width = 1;
    // A pair that does not fit whole is cut before it.
    for (; in && in[n] && n + 1 < cap; n += width) {
        bool control = is_control(wide_at(in + n, &width));
        if (n + width >= cap)
            break;
        for (size_t k = 0; k < width; k++)
            out[n + k] = control ? (wchar_t)SAFE_TEXT_MARK : in[n + k];
    }
    out[n] = 0;
    return n;
}

size_t safe_wide_utf8(const wchar_t *in, char *out, size_t cap)
{
    // A wide character takes at least one byte of UTF-8: `cap` of them is room enough.
    wchar_t clean[SAFE_UTF8_MAX];
    safe_wide(in, clean, cap < SAFE_UTF8_MAX ? cap : SAFE_UTF8_MAX);
    return utf8_from_wide(clean, out, cap);
}

size_t safe_narrow(const char *in, char *out, size_t cap)
{
    size_t n = 0;
    if (cap == 0)
        return 0;
    // Bytes from 0x80 up belong to multi-byte characters of the locale;
    // only the ASCII controls are unambiguous here.
    for (; in && in[n] && n + 1 < cap; n++) {
        uint8_t c = (uint8_t)in[n];
        out[n] = (c < C0_END || c == DEL) ? SAFE_TEXT_MARK : in[n];
    }
    out[n] = 0;
    return n;
}

void safe_utf8(uint8_t *text, size_t len)
{
    size_t at = 0;
    while (at < len) {
        size_t bad = 0;
        size_t good = utf8_valid((const char *)text + at, len - at, &bad);
        mark_controls(text + at, good);
        at += good;
        // A byte of a broken sequence stands alone, and one from 0x80 to
        // 0x9F is a C1 control to a terminal that reads 8 bits (0x9B: CSI).
        for (size_t end = at + bad; at < end; at++)
            if (text[at] < C1_END)
                text[at] = SAFE_TEXT_MARK;
    }
}

int32_t safe_utf8_control(const char *text, size_t len, size_t *n)
{
    uint32_t c = utf8_at((const uint8_t *)text, len, n);
    return is_control(c) ? (int32_t)c : -1;
}

} // extern "C"
