// The history's lines: written from an entry, and read back a field at a
// time.  Its lines are flat objects of texts and nulls, which is all the
// reader needs to understand; anything else makes the line no record.
#include "history.h"

#include <stdio.h>
#include <string.h>

#include "utf8.h"

namespace {

// Three bytes long, a length that put_quoted and read_string both write out as a literal 3.
const char *const REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

// A line being written into a caller's buffer; `bad` once it overflowed.
struct line_out {
    char *out;
    size_t cap;
    // Bytes written so far, not counting the NUL; stays below `cap`, so `cap - len` cannot wrap.
    size_t len;
    bool bad;
};

// Appends n bytes and a NUL, or nothing at all. The test keeps one byte for the NUL: with cap 10
// and len 6, at most 3 bytes still fit. Once one piece is refused, so is every later one, even a
// shorter one that would fit; otherwise the line could lose its middle and still look whole.
void put(line_out *l, const char *text, size_t n)
{
    if (l->bad || n >= l->cap - l->len) {
        l->bad = true;
        return;
    }
    memcpy(l->out + l->len, text, n);
    l->len += n;
    l->out[l->len] = '\0';
}

// `text` as a JSON string: broken UTF-8 becomes U+FFFD, controls are escaped.
void put_quoted(line_out *l, const char *text)
{
    put(l, "\"", 1);
    size_t n = strlen(text);
    size_t at = 0;
    while (at < n) {
        size_t bad = 0;
        size_t good = utf8_valid(text + at, n - at, &bad);
        for (size_t i = at; i < at + good; i++) {
            // Unsigned, so that bytes of 0x80 and up do not turn negative where char is signed and
            // get escaped as controls.
            unsigned char c = (unsigned char)text[i];
            char esc[8];
            if (c == '"' || c == '\\') {
                esc[0] = '\\';
                esc[1] = (char)c;
                put(l, esc, 2);
            } else if (c < 0x20 || c == 0x7F) {
                snprintf(esc, sizeof esc, "\\u%04x", c);
                put(l, esc, 6);
            } else {
                put(l, text + i, 1);
            }
        }
        at += good;
        if (at < n) {
            put(l, REPLACEMENT, 3);
            at += bad;
        }
    }
    put(l, "\"", 1);
}

// A length above 1 means something already follows the opening brace, so a comma is due. A NULL
// value is written as a bare null, which keeps it distinct from an empty text.
void put_field(line_out *l, const char *key, const char *value)
{
    put(l, l->len > 1 ? "," : "", l->len > 1 ? 1 : 0);
    put_quoted(l, key);
    put(l, ":", 1);
    if (value)
        put_quoted(l, value);
    else
        put(l, "null", 4);
}

// A reader of one flat object, never past its end.
struct cursor {
    const char *at;
    const char *end;
};

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
        : c >= 'a' && c <= 'f'  ? c - 'a' + 10
        : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                : -1;
}

// Reads a JSON string at c->at into out[0..cap) (NULL: skipped).  Escapes
// of code points outside the basic plane are kept as U+FFFD.  false when
// it is no string or does not fit.
bool read_string(cursor *c, char *out, size_t cap)
{
    size_t len = 0;
    if (c->at >= c->end || *c->at != '"')
        return false;
    c->at++;
    while (c->at < c->end && *c->at != '"') {
        char one[4];
        size_t n = 1;
        one[0] = *c->at;
        if (*c->at == '\\') {
            if ((size_t)(c->end - c->at) < 2)
                return false;
            char e = c->at[1];
            c->at += 2;
            if (e == 'u') {
                // All four digits must lie before `end`, since the text need not be terminated
                // there.
                if ((size_t)(c->end - c->at) < 4)
                    return false;
                unsigned v = 0;
                for (int i = 0; i < 4; i++) {
                    int d = hex_digit(c->at[i]);
                    if (d < 0)
                        return false;
                    v = v * 16 + (unsigned)d;
                }
                c->at += 4;
                // Halves of a surrogate pair are replaced one by one, so an escaped pair comes out
                // as two U+FFFD.
                if (v >= 0xD800 && v <= 0xDFFF) {
                    for (n = 0; n < 3; n++)
                        one[n] = REPLACEMENT[n];
                } else if (v < 0x80) {
                    one[0] = (char)v;
                } else if (v < 0x800) {
                    one[0] = (char)(0xC0 | (v >> 6));
                    one[1] = (char)(0x80 | (v & 0x3F));
                    n = 2;
                } else {
                    one[0] = (char)(0xE0 | (v >> 12));
                    one[1] = (char)(0x80 | ((v >> 6) & 0x3F));
                    one[2] = (char)(0x80 | (v & 0x3F));
                    n = 3;
                }
            } else {
                const char *from = "\"\\/bfnrt";
                const char *to = "\"\\/\b\f\n\r\t";
                // strchr would also match a NUL against the terminator of `from`, hence the test
                // of `e` first.
                const char *p = e ? strchr(from, e) : nullptr;
                if (!p)
                    return false;
                one[0] = to[p - from];
            }
        } else {
            c->at++;
        }
        if (out) {
            // Strictly more room than n is required, which leaves a byte for the NUL.
            if (n >= cap - len)
                return false;
            memcpy(out + len, one, n);
            len += n;
            out[len] = '\0';
        }
    }
    if (c->at >= c->end)
        return false;
    c->at++;
    return true;
}

bool literal(cursor *c, const char *word)
{
    size_t n = strlen(word);
    if ((size_t)(c->end - c->at) < n || memcmp(c->at, word, n) != 0)
        return false;
    c->at += n;
    return true;
}

// Steps past `ch` only on a match, so after a false the caller can try another character at the
// same place. No blanks are skipped anywhere, so a space after a colon or comma makes the line no
// record.
bool next_is(cursor *c, char ch)
{
    if (c->at >= c->end || *c->at != ch)
        return false;
    c->at++;
    return true;
}

} // namespace

extern "C" {

// Returns the length without the NUL, or -1 when the line did not fit; `out` then holds only its
// beginning. No line break is added.
int history_line(const history_entry *e, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    char now[HISTORY_TIME_MAX];
    if (!e->time)
        history_now(now);
    line_out l = { out, cap, 0, false };
    out[0] = '\0';
    put(&l, "{", 1);
    put_field(&l, "time", e->time ? e->time : now);
    put_field(&l, "program", e->program);
    put_field(&l, "serial", e->serial);
    put_field(&l, "location", e->location);
    put_field(&l, "version_before", e->version_before);
    put_field(&l, "version_after", e->version_after);
    put_field(&l, "sha256", e->sha256);
    put_field(&l, "signer", e->signer);
    put_field(&l, "result", e->result);
    put_field(&l, "step", e->step);
    put(&l, "}", 1);
    return l.bad ? -1 : (int)l.len;
}

// Returns 1 when `key` has a text, 0 when it is absent or null, -1 when the line is no record. The
// scan goes on to the closing brace after a match, so damage further along still gives -1, with
// `out` perhaps already filled.
int history_field(const char *line, size_t len, const char *key, char *out, size_t cap)
{
    cursor c = { line, line + len };
    int found = 0;
    if (!out || cap == 0 || !next_is(&c, '{'))
        return -1;
    out[0] = '\0';
    // The brace must be the last byte of `len`: a line break counted in makes the result -1.
    if (next_is(&c, '}'))
        return c.at == c.end ? 0 : -1;
    for (;;) {
        // A key of more than 31 bytes does not fit and fails the whole line, even when another key
        // is wanted.
        char name[32];
        if (!read_string(&c, name, sizeof name) || !next_is(&c, ':'))
            return -1;
        bool wanted = strcmp(name, key) == 0;
        if (c.at < c.end && *c.at == '"') {
            // Unwanted values are parsed with no output, so their length does not matter but their
            // form is still checked.
            if (!read_string(&c, wanted ? out : nullptr, cap))
                return -1;
            found = wanted ? 1 : found;
        } else if (!literal(&c, "null")) {
            return -1;
        }
        if (next_is(&c, '}'))
            return c.at == c.end ? found : -1;
        if (!next_is(&c, ','))
            return -1;
    }
}

} // extern "C"
