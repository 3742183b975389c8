// C0 controls, DEL and the C1 controls are what a terminal acts on; the
// rest of a device's text is shown as it came.
#include "safe_text.h"

#include "utf8.h"

namespace {

const uint32_t C0_END = 0x20;
const uint32_t DEL = 0x7F;
const uint32_t C1_END = 0xA0;
const uint8_t UTF8_C1_LEAD = 0xC2; // U+0080 to U+00BF start with this byte
const uint8_t UTF8_C1_FIRST = 0x80;

bool is_control(uint32_t c)
{
    return c < C0_END || (c >= DEL && c < C1_END);
}

// Replaces the control characters of the valid UTF-8 text[0..len).
void mark_controls(uint8_t *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (text[i] < C0_END || text[i] == DEL) {
            text[i] = SAFE_TEXT_MARK;
        } else if (text[i] == UTF8_C1_LEAD && i + 1 < len && text[i + 1] >= UTF8_C1_FIRST && text[i + 1] < C1_END) {
            // U+0080 to U+009F: both bytes become marks, so the length stays.
            text[i] = SAFE_TEXT_MARK;
            text[i + 1] = SAFE_TEXT_MARK;
            i++;
        }
    }
}

} // namespace

extern "C" {

size_t safe_wide(const wchar_t *in, wchar_t *out, size_t cap)
{
    size_t n = 0;
    if (cap == 0)
        return 0;
    for (; in && in[n] && n + 1 < cap; n++)
        out[n] = is_control((uint32_t)in[n]) ? (wchar_t)SAFE_TEXT_MARK : in[n];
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

} // extern "C"
