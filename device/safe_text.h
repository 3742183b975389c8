/* Device strings made safe to print: a serial number, product name or
 * version comes from the device, and control characters in it could
 * retitle or clear a terminal, or forge a line of our own output; format
 * characters (bidirectional overrides, zero-width marks) could make it
 * read as another text.  Both are "control characters" below. */
#ifndef VESK_SAFE_TEXT_H
#define VESK_SAFE_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SAFE_TEXT_MARK '?' /* what stands in for a control character */
#define SAFE_UTF8_MAX  512 /* room for a device string as UTF-8 */

/* Copies `in` (NULL reads as empty) into out[0..cap), cut to fit and always
 * terminated, with every control character replaced.  The length written. */
size_t safe_wide(const wchar_t *in, wchar_t *out, size_t cap);
/* As safe_wide, written as UTF-8 into out[0..cap) (utf8_from_wide), so that
 * it prints the same whatever the locale and the width of wchar_t.  The
 * bytes written. */
size_t safe_wide_utf8(const wchar_t *in, char *out, size_t cap);
/* The same for a narrow text.  The length written. */
size_t safe_narrow(const char *in, char *out, size_t cap);
/* Replaces, in place, every byte of every control character of the UTF-8
 * bytes text[0..len), so the length stays: C1 controls in their two-byte
 * form, and a lone byte from 0x80 to 0x9F that is no part of a valid
 * sequence, included. */
void safe_utf8(uint8_t *text, size_t len);

/* Whether the valid UTF-8 text[0..len) (len > 0) starts with a control
 * character, for a writer that escapes rather than replaces: its code
 * point, else -1.  The length in bytes of the character in *n either way. */
int32_t safe_utf8_control(const char *text, size_t len, size_t *n);

#ifdef __cplusplus
}
#endif

#endif
