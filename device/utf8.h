/* Wide text as UTF-8 and back, the same on every system: wchar_t holds
 * UTF-32 on Linux and UTF-16 on Windows, and the C library's conversions
 * follow a locale that may not be UTF-8 at all. */
#ifndef VESK_UTF8_H
#define VESK_UTF8_H

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UTF8_BAD_MARK 0xFFFD /* what stands in for a code point that is not valid */

/* Writes `in` (NULL reads as empty) as UTF-8 into out[0..cap), cut before
 * a character that does not fit and always terminated; a broken surrogate
 * becomes UTF8_BAD_MARK.  The bytes written. */
size_t utf8_from_wide(const wchar_t *in, char *out, size_t cap);
/* Writes the UTF-8 text `in` as wide text into out[0..cap), terminated.
 * Its length in wchar_t, or (size_t)-1 when `in` is not valid UTF-8 or
 * does not fit. */
size_t utf8_to_wide(const char *in, wchar_t *out, size_t cap);
/* How many bytes at the start of in[0..len) are valid UTF-8: no overlong
 * form, surrogate or code point past U+10FFFF.  When fewer than `len` and
 * `bad` is not NULL, *bad is the length (1 to 3) of the broken sequence
 * that follows, which one UTF8_BAD_MARK stands for. */
size_t utf8_valid(const char *in, size_t len, size_t *bad);

#ifdef __cplusplus
}
#endif

#endif
