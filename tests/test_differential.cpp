// The project's codec against Debian's libcbor.  Items that libcbor's
// streaming encoders write must read back through our decoder, and every
// request our encoder builds must parse with libcbor's streaming decoder
// and match libcbor's own encoding of the same structure byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

// libcbor names a type `cbor_type` and an item getter `cbor_get_uint32`, the
// names of two of our codec's functions.  Its headers are read with those
// two moved aside; this file uses neither of libcbor's by name.
#define cbor_type       libcbor_type
// The macros rename only what the headers declare, not the symbols in the library, so a call
// through either moved name would not link. Both are undone before hid_cmd.h is read, which needs
// the plain names.
#define cbor_get_uint32 libcbor_get_uint32
#include <cbor/callbacks.h>
#include <cbor/common.h>
#include <cbor/encoding.h>
#include <cbor/ints.h>
#include <cbor/streaming.h>
#undef cbor_type
#undef cbor_get_uint32

#include "hid_cmd.h"
#include "log.h"

using Bytes = std::vector<uint8_t>;

namespace {

// A fixed seed makes a failure repeat on the next run. Generator reduces the engine's output with
// % and uses no library distribution, whose results may differ between standard libraries.
const uint32_t SEED = 20240521;
const int RANDOM_ITEMS = 3000;
// A soft limit: once it is used up Generator::item draws only leaves, but containers already begun
// still fill up to their chosen count.
const int NODES_PER_ITEM = 40;
// The low five bits of an initial byte when an 8-byte argument follows.
const uint8_t AI_8BYTE = 27;

// ---- the model: what an item is, where its encoding lies ----

struct Item {
    enum Kind { UINT, NINT, TSTR, BSTR, ARRAY, MAP, TAG, SIMPLE } kind = UINT;
    // For NINT this is the raw argument n of the value -1 - n, so arg 0 stands for -1.
    uint64_t arg = 0; // integer argument, tag number, simple selector
    // A forced width may be longer than needed: 5 at width 4 is written as 1A 00 00 00 05, which
    // the decoder must still read as 5.
    int width = 0;    // 0: shortest; 1, 2, 4, 8: that many argument bytes
    bool indefinite = false;
    std::string text;        // TSTR and BSTR contents
    std::vector<Item> items; // ARRAY items, MAP keys and values alternating, TAG its item
    // Half-open offsets into the encoded bytes, set by encode(); reads_back and model_find mean
    // nothing before it has run.
    size_t begin = 0, end = 0;

    // A leaf or an empty container has height 1, and a tag counts as a level: a tag around [1] has
    // height 3. This is the measure compared with CBOR_STEP_DEPTH.
    int height() const
    {
        int h = 0;
        for (const Item &i : items)
            h = std::max(h, i.height());
        return h + 1;
    }
};

// Byte strings come before texts here but after them in Item::Kind, so a Kind must not be used as
// an index; major_of maps it by a switch.
const int MAJOR[] = { CBOR_TYPE_UINT,  CBOR_TYPE_NINT, CBOR_TYPE_BSTR, CBOR_TYPE_TSTR,
                      CBOR_TYPE_ARRAY, CBOR_TYPE_MAP,  CBOR_TYPE_TAG,  CBOR_TYPE_SIMPLE };

int major_of(const Item &it)
{
    // There is no default case, so a compiler can warn when a new Kind is left out. SIMPLE breaks
    // out to the last return.
    switch (it.kind) {
    case Item::UINT:
        return MAJOR[0];
    case Item::NINT:
        return MAJOR[1];
    case Item::BSTR:
        return MAJOR[2];
    case Item::TSTR:
        return MAJOR[3];
    case Item::ARRAY:
        return MAJOR[4];
    case Item::MAP:
        return MAJOR[5];
    case Item::TAG:
        return MAJOR[6];
    case Item::SIMPLE:
        break;
    }
    return MAJOR[7];
}

// ---- libcbor writes the model ----

typedef size_t (*head_encoder)(uint64_t, unsigned char *, size_t);

// The wrappers from here to nint32_head give libcbor's narrow encoders the one signature
// head_encoder asks for. Their casts drop high bits, so arg must already fit the width;
// Generator::integer sees to that.
size_t uint8_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_uint8((uint8_t)v, b, n);
}
size_t uint16_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_uint16((uint16_t)v, b, n);
}
size_t uint32_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_uint32((uint32_t)v, b, n);
}
size_t nint8_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_negint8((uint8_t)v, b, n);
}
size_t nint16_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_negint16((uint16_t)v, b, n);
}
size_t nint32_head(uint64_t v, unsigned char *b, size_t n)
{
    return cbor_encode_negint32((uint32_t)v, b, n);
}

// Width 0 takes the default branch, where libcbor itself picks the shortest head.
head_encoder int_encoder(const Item &it)
{
    bool neg = it.kind == Item::NINT;
    switch (it.width) {
    case 1:
        return neg ? nint8_head : uint8_head;
    case 2:
        return neg ? nint16_head : uint16_head;
    case 4:
        return neg ? nint32_head : uint32_head;
    case 8:
        return neg ? cbor_encode_negint64 : cbor_encode_uint64;
    default:
        return neg ? cbor_encode_negint : cbor_encode_uint;
    }
}

// For heads that take no argument. The longest CBOR head is 9 bytes, so 16 are enough, and
// libcbor's encoders return 0 when the buffer is too small. The function must return void for
// ASSERT_GT to compile, and a failure leaves only this function, not the caller.
void append(Bytes &out, size_t (*write)(unsigned char *, size_t))
{
    unsigned char head[16];
    size_t n = write(head, sizeof head);
    ASSERT_GT(n, 0u);
    out.insert(out.end(), head, head + n);
}

void append(Bytes &out, head_encoder write, uint64_t arg)
{
    unsigned char head[16];
    size_t n = write(arg, head, sizeof head);
    ASSERT_GT(n, 0u);
    out.insert(out.end(), head, head + n);
}

size_t simple_head(uint64_t which, unsigned char *b, size_t n)
{
    // Floats share major type 7 with booleans and null, hence their place here. The six cases
    // cover encodings of 1, 3, 5 and 9 bytes; the reading side checks type and length, not the
    // value.
    switch (which % 6) {
    case 0:
        return cbor_encode_bool(false, b, n);
    case 1:
        return cbor_encode_bool(true, b, n);
    case 2:
        return cbor_encode_null(b, n);
    case 3:
        return cbor_encode_half(1.5f, b, n);
    case 4:
        return cbor_encode_single(-2.25f, b, n);
    default:
        return cbor_encode_double(3.141592653589793, b, n);
    }
}

// Writes the item depth first and notes where it lies. Offsets count from the start of out, so out
// must be empty when the root is encoded if they are to match the decoder's base pointer.
void encode(Item &it, Bytes &out)
{
    it.begin = out.size();
    switch (it.kind) {
    case Item::UINT:
    case Item::NINT:
        append(out, int_encoder(it), it.arg);
        break;
    case Item::TSTR:
    case Item::BSTR:
        // The start encoders take a size_t where head_encoder has uint64_t, so these pointers
        // convert only where both are the same type, as on 64-bit Linux.
        append(out, it.kind == Item::TSTR ? cbor_encode_string_start : cbor_encode_bytestring_start, it.text.size());
        out.insert(out.end(), it.text.begin(), it.text.end());
        break;
    case Item::ARRAY:
    case Item::MAP: {
        bool map = it.kind == Item::MAP;
        // An indefinite head carries no count and is closed by a break byte. A definite map
        // announces pairs, not items: 6 entries in items give a count of 3.
        if (it.indefinite)
            append(out, map ? cbor_encode_indef_map_start : cbor_encode_indef_array_start);
        else
            append(out, map ? cbor_encode_map_start : cbor_encode_array_start,
                   map ? it.items.size() / 2 : it.items.size());
        for (Item &child : it.items)
            encode(child, out);
        if (it.indefinite)
            append(out, cbor_encode_break);
        break;
    }
    case Item::TAG:
        // A tag has exactly one item, and items[0] must exist; Generator::tag puts it there.
        append(out, cbor_encode_tag, it.arg);
        encode(it.items[0], out);
        break;
    case Item::SIMPLE:
        append(out, simple_head, it.arg);
        break;
    }
    // Taken after the children and any break byte, so the range covers the whole item and not just
    // its head.
    it.end = out.size();
}

// ---- random items within what our decoder reads ----

class Generator {
public:
    explicit Generator(uint32_t seed)
        : rng(seed)
    {
    }

    // Picks 0 to 5 are leaves and 6 to 9 nest. At height 1, or with the budget spent, only the
    // first six can be drawn, which ends the recursion and keeps the result at most `height`
    // levels deep. The budget is shared through the pointer by the whole tree.
    Item item(int height, int *budget)
    {
        --*budget;
        int pick = below(height > 1 && *budget > 0 ? 10 : 6);
        switch (pick) {
        case 0:
        case 1:
            return integer(Item::UINT);
        case 2:
            return integer(Item::NINT);
        case 3:
        case 4:
            return string(Item::TSTR);
        case 5:
            return below(2) ? string(Item::BSTR) : simple();
        case 6:
        case 7:
            return container(Item::ARRAY, height, budget);
        case 8:
            return container(Item::MAP, height, budget);
        default:
            return tag(item(height - 1, budget));
        }
    }

    // An item exactly `height` levels deep, whatever kinds its levels are.
    Item spine(int height)
    {
        // The siblings added around the spine are drawn at height 1 and are leaves whatever the
        // budget says, so they never make the item taller than the spine itself.
        int budget = 4;
        if (height == 1)
            return item(1, &budget);
        Item inner = spine(height - 1);
        switch (below(4)) {
        case 0:
            return tag(inner);
        case 1: {
            // The map is filled with complete pairs first, then the key and the deep value go on
            // the end in that order, which keeps keys at even and values at odd positions.
            Item map = container(Item::MAP, 2, &budget);
            map.items.push_back(string(Item::TSTR));
            map.items.push_back(inner);
            return map;
        }
        // Two of the four draws land here. The deep item may go anywhere from the front to the
        // end; the count stays right because encode() takes it from items.size() later.
        default: {
            Item array = container(Item::ARRAY, 2, &budget);
            array.items.insert(array.items.begin() + below((int)array.items.size() + 1), inner);
            return array;
        }
        }
    }

    // n must be positive. The slight bias of % does not matter for picking test cases.
    int below(int n) { return (int)(rng() % (uint32_t)n); }

    uint64_t random64() { return ((uint64_t)rng() << 32) | rng(); }

private:
    Item integer(Item::Kind kind)
    {
        static const int widths[] = { 0, 1, 2, 4, 8 };
        // Both sides of each point where an argument outgrows its head size, and of INT32_MAX,
        // where cbor_get_int32 must start to refuse.
        static const uint64_t edges[] = { 0,     23,         24,         255,        256,         65535,
                                          65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, UINT64_MAX };
        Item it;
        it.kind = kind;
        it.width = widths[below(5)];
        // The random shift spreads values over all magnitudes: a shift of 60 leaves at most 15,
        // while unshifted draws would nearly all need an 8-byte head. The shift stays below 64, as
        // the language requires.
        it.arg = below(3) ? random64() >> below(64) : edges[below(12)];
        // Cuts the value to the forced width, so that the model holds what is really written:
        // 65536 at width 2 becomes 0. Without this the wrapper's cast would write 0 while the
        // model still expected 65536.
        uint64_t max = it.width == 1 ? 0xFF : it.width == 2 ? 0xFFFF : it.width == 4 ? 0xFFFFFFFF : UINT64_MAX;
        if (it.arg > max)
            it.arg &= max;
        return it;
    }

    Item string(Item::Kind kind)
    {
        static const size_t edges[] = { 0, 1, 23, 24, 255, 256, 300, 1000 };
        Item it;
        it.kind = kind;
        // Three in four lengths are 0 to 29, which already crosses the step from 23 to 24 where
        // the length leaves the initial byte.
        size_t len = below(4) ? (size_t)below(30) : edges[below(8)];
        // Texts are printable ASCII, so they are valid UTF-8 and hold no NUL; dict_find gets its
        // key through c_str(), which a NUL would cut short. Byte strings take any value.
        for (size_t i = 0; i < len; i++)
            it.text.push_back(kind == Item::TSTR ? (char)(' ' + below(95)) : (char)below(256));
        return it;
    }

    Item simple()
    {
        Item it;
        it.kind = Item::SIMPLE;
        it.arg = (uint64_t)below(6);
        return it;
    }

    Item tag(Item inner)
    {
        Item it;
        it.kind = Item::TAG;
        // Half the tag numbers are below 30, on both sides of the one-byte head limit; the rest
        // spread over all sizes.
        it.arg = below(2) ? (uint64_t)below(30) : random64() >> below(64);
        it.items.push_back(std::move(inner));
        return it;
    }

    Item container(Item::Kind kind, int height, int *budget)
    {
        Item it;
        it.kind = kind;
        it.indefinite = below(3) == 0;
        // Now and then a count that needs a head byte of its own.
        int n = height == 2 && below(8) == 0 ? 24 + below(3) : below(5);
        for (int i = 0; i < n; i++) {
            // About one key in five may be any kind of leaf, so that dict_find also meets keys
            // that are not texts.
            if (kind == Item::MAP)
                it.items.push_back(below(5) ? string(Item::TSTR) : item(1, budget));
            it.items.push_back(item(height - 1, budget));
        }
        return it;
    }

    std::mt19937 rng;
};

// ---- our decoder reads it back ----

// The bytes in a heap block of exactly their size: the sanitizer build
// catches a read at `end`.
struct Exact {
    explicit Exact(const Bytes &b)
        : data(new uint8_t[b.size()])
        , size(b.size())
    {
        if (!b.empty())
            memcpy(data.get(), b.data(), b.size());
    }
    // The decoder points into data, so this object must outlive it and every cursor copied from
    // it.
    cbor_dec dec() const
    {
        cbor_dec d;
        cbor_dec_init(&d, data.get(), (uint32_t)size);
        return d;
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

// Works only in a function that returns AssertionResult and has the current item in a variable
// named `it`. It returns from that function at the first mismatch; the do-while lets it stand as
// the single statement of an if or else.
#define EXPECT_OR_FAIL(cond, what)                                                                  \
    do {                                                                                            \
        if (!(cond))                                                                                \
            return ::testing::AssertionFailure() << what << " (item at offset " << it.begin << ")"; \
    } while (0)

// dict_find as the model sees it: the first pair with that text key, an
// error at a key that is not a text.  The value's offset, -1 or DICT_ERR_FORMAT.
long model_find(const Item &map, const std::string &key)
{
    // The kind is checked before the text, so order decides: with keys "a", 5, "b", looking up "a"
    // gives its value's offset, but "b" gives the error, since the walk meets 5 first. A found
    // offset is at least 1, so callers can tell it from the negative results.
    for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
        if (map.items[i].kind != Item::TSTR)
            return DICT_ERR_FORMAT;
        if (map.items[i].text == key)
            return (long)map.items[i + 1].begin;
    }
    return -1;
}

::testing::AssertionResult reads_back(cbor_dec *d, const Item &it, const uint8_t *base);

::testing::AssertionResult container_reads_back(const cbor_dec &at, const Item &it, const uint8_t *base)
{
    bool map = it.kind == Item::MAP;
    cbor_dec inner;
    // Entering leaves `at` on the container's head, so the dict_find calls below can start from it
    // again.
    int rc = map ? cbor_enter_map(&at, &inner) : cbor_enter_array(&at, &inner);
    EXPECT_OR_FAIL(rc == 0, "entering the container gave " << rc);
    EXPECT_OR_FAIL(!!(inner.flags & CBOR_INDEFINITE) == it.indefinite, "indefinite flag");
    // The decoder counts single items, so a map of 2 pairs has 4 remaining, the same as the
    // model's flat list.
    if (!it.indefinite)
        EXPECT_OR_FAIL(inner.remaining == it.items.size(), "count " << inner.remaining);
    // Each reads_back moves inner past one child. Testing for the end before every child and again
    // after the last catches a container that is too short or too long.
    for (const Item &child : it.items) {
        EXPECT_OR_FAIL(!cbor_at_end(&inner), "container ended early");
        ::testing::AssertionResult r = reads_back(&inner, child, base);
        if (!r)
            return r;
    }
    EXPECT_OR_FAIL(cbor_at_end(&inner), "container goes on past its items");
    if (map) {
        // The expected result comes from model_find and not from this index: a repeated key must
        // give its first value, and a key behind a non-text key must give the error.
        for (size_t i = 0; i < it.items.size(); i += 2) {
            if (it.items[i].kind != Item::TSTR)
                continue;
            cbor_dec found;
            long want = model_find(it, it.items[i].text);
            int got = dict_find(it.items[i].text.c_str(), &at, &found);
            if (want >= 0)
                EXPECT_OR_FAIL(got == 0 && found.cur == base + want, "dict_find of \"" << it.items[i].text << "\"");
            else
                EXPECT_OR_FAIL(got == want, "dict_find of \"" << it.items[i].text << "\" gave " << got);
        }
        cbor_dec found;
        // Expects -1, or the format error if some key is not a text, since an absent key makes the
        // search pass over every pair.
        long want = model_find(it, "no such key");
        EXPECT_OR_FAIL(dict_find("no such key", &at, &found) == want, "dict_find of an absent key");
    }
    return ::testing::AssertionSuccess();
}

// Checks the item at *d with every getter and moves *d past it.
::testing::AssertionResult reads_back(cbor_dec *d, const Item &it, const uint8_t *base)
{
    EXPECT_OR_FAIL(d->cur == base + it.begin, "cursor at offset " << (d->cur - base));
    EXPECT_OR_FAIL(cbor_type(d) == major_of(it), "type " << cbor_type(d));
    // Stepping is tried on a copy; its end position later serves to check the text getter and to
    // move *d on.
    cbor_dec stepped = *d;
    EXPECT_OR_FAIL(cbor_step_over(&stepped) == 0 && stepped.cur == base + it.end, "step over");

    // Used only for integers, whose whole encoding is the head: 1000 in shortest form is 19 03 E8,
    // so a getter that succeeds must return 3.
    int head = (int)(it.end - it.begin);
    // Read from the encoded byte and not from it.width, because width 0 also yields an 8-byte head
    // for large values. The integer getters refuse this head by its size alone: 5 written in 8
    // bytes must give the range error.
    bool wide = (base[it.begin] & 0x1F) == AI_8BYTE;
    bool integer = it.kind == Item::UINT || it.kind == Item::NINT;

    // Every getter starts from a fresh copy, so what one does to its cursor cannot affect the
    // next.
    cbor_dec c = *d;
    int32_t i = 0;
    // One limit serves both signs: the argument 2147483647 is INT32_MAX as UINT and -1 -
    // 2147483647, which is INT32_MIN, as NINT. The expected value is worked out in 64 bits, so it
    // cannot overflow.
    int rc = cbor_get_int32(&c, &i);
    if (!integer)
        EXPECT_OR_FAIL(rc == CBOR_ERR_TYPE, "int32 of another type gave " << rc);
    else if (wide || it.arg > (uint64_t)INT32_MAX)
        EXPECT_OR_FAIL(rc == CBOR_ERR_RANGE, "int32 out of range gave " << rc);
    else
        EXPECT_OR_FAIL(rc == head && i == (it.kind == Item::UINT ? (int64_t)it.arg : -1 - (int64_t)it.arg),
                       "int32 gave " << rc << ", " << i);

    c = *d;
    uint32_t u = 0;
    // A 4-byte argument always fits uint32_t, so only the 8-byte head can be out of range. A
    // negative integer is a type error here, not a range error.
    rc = cbor_get_uint32(&c, &u);
    if (it.kind != Item::UINT)
        EXPECT_OR_FAIL(rc == CBOR_ERR_TYPE, "uint32 of another type gave " << rc);
    else if (wide)
        EXPECT_OR_FAIL(rc == CBOR_ERR_RANGE, "uint32 of an 8-byte head gave " << rc);
    else
        EXPECT_OR_FAIL(rc == head && u == it.arg, "uint32 gave " << rc << ", " << u);

    c = *d;
    const char *text = nullptr;
    uint32_t len = 0;
    // Unlike the integer getters, this one returns 0 on success, and its cursor must end up behind
    // the text's contents.
    rc = cbor_get_tstr(&c, &text, &len);
    if (it.kind == Item::TSTR)
        EXPECT_OR_FAIL(rc == 0 && std::string(text, len) == it.text && c.cur == stepped.cur, "tstr gave " << rc);
    else
        EXPECT_OR_FAIL(rc == CBOR_ERR_TYPE, "tstr of another type gave " << rc);

    cbor_dec inner;
    if (it.kind != Item::ARRAY)
        EXPECT_OR_FAIL(cbor_enter_array(d, &inner) == CBOR_ERR_TYPE, "array entered");
    if (it.kind != Item::MAP)
        EXPECT_OR_FAIL(cbor_enter_map(d, &inner) == CBOR_ERR_TYPE, "map entered");
    if (it.kind == Item::ARRAY || it.kind == Item::MAP) {
        ::testing::AssertionResult r = container_reads_back(*d, it, base);
        if (!r)
            return r;
    }
    *d = stepped;
    return ::testing::AssertionSuccess();
}

std::string hex(const Bytes &b)
{
    // Only the first 256 bytes are shown, to keep failure messages readable.
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size() && i < 256; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
        s += ' ';
    }
    return b.size() > 256 ? s + "..." : s;
}

// ---- libcbor reads what our encoder wrote ----

// One streaming-decoder callback, as text: "map 2", "tstr mem", "uint 384", ...
using Events = std::vector<std::string>;

// All widths end in the same event, so events compare values only; a head longer than needed shows
// up in the byte comparison against libcbor's encoding.
void on_uint(void *e, uint64_t v)
{
    static_cast<Events *>(e)->push_back("uint " + std::to_string(v));
}
void on_uint8(void *e, uint8_t v)
{
    on_uint(e, v);
}
void on_uint16(void *e, uint16_t v)
{
    on_uint(e, v);
}
void on_uint32(void *e, uint32_t v)
{
    on_uint(e, v);
}
void on_nint(void *e, uint64_t v)
{
    static_cast<Events *>(e)->push_back("nint " + std::to_string(v));
}
void on_nint8(void *e, uint8_t v)
{
    on_nint(e, v);
}
void on_nint16(void *e, uint16_t v)
{
    on_nint(e, v);
}
void on_nint32(void *e, uint32_t v)
{
    on_nint(e, v);
}
void on_tstr(void *e, cbor_data s, size_t n)
{
    // The text has no terminating NUL, so its length must be passed on.
    static_cast<Events *>(e)->push_back("tstr " + std::string((const char *)s, n));
}
void on_bstr(void *e, cbor_data, size_t n)
{
    static_cast<Events *>(e)->push_back("bstr " + std::to_string(n));
}
void on_array(void *e, size_t n)
{
    static_cast<Events *>(e)->push_back("array " + std::to_string(n));
}
void on_map(void *e, size_t n)
{
    static_cast<Events *>(e)->push_back("map " + std::to_string(n));
}
void on_tag(void *e, uint64_t v)
{
    static_cast<Events *>(e)->push_back("tag " + std::to_string(v));
}
void on_bool(void *e, bool v)
{
    static_cast<Events *>(e)->push_back(v ? "true" : "false");
}
void on_indef_array(void *e)
{
    // The star takes the place of a count; stream_one_item reads it as open until a break.
    static_cast<Events *>(e)->push_back("array *");
}
void on_indef_map(void *e)
{
    static_cast<Events *>(e)->push_back("map *");
}
void on_break(void *e)
{
    static_cast<Events *>(e)->push_back("break");
}
void on_other(void *e)
{
    static_cast<Events *>(e)->push_back("other");
}

cbor_callbacks recorder()
{
    // Starts from libcbor's callbacks that do nothing. Those not replaced below, such as the float
    // ones, record no event, and stream_one_item stops at such an item.
    cbor_callbacks cb = cbor_empty_callbacks;
    cb.uint8 = on_uint8;
    cb.uint16 = on_uint16;
    cb.uint32 = on_uint32;
    cb.uint64 = on_uint;
    cb.negint8 = on_nint8;
    cb.negint16 = on_nint16;
    cb.negint32 = on_nint32;
    cb.negint64 = on_nint;
    cb.string = on_tstr;
    cb.byte_string = on_bstr;
    cb.string_start = on_other;
    cb.byte_string_start = on_other;
    cb.array_start = on_array;
    cb.indef_array_start = on_indef_array;
    cb.map_start = on_map;
    cb.indef_map_start = on_indef_map;
    cb.tag = on_tag;
    cb.boolean = on_bool;
    cb.null = on_other;
    cb.undefined = on_other;
    cb.indef_break = on_break;
    return cb;
}

// Decodes callbacks from msg[0..len) until one whole top-level item is done
// (*whole set) or the bytes run out or stop decoding.  The bytes consumed.
size_t stream_one_item(const Bytes &msg, size_t len, Events *events, bool *whole)
{
    const cbor_callbacks cb = recorder();
    std::vector<long> open; // items each open container still needs; -1: until its break
    size_t at = 0;
    *whole = false;
    while (at < len) {
        size_t before = events->size();
        cbor_decoder_result r = cbor_stream_decode(msg.data() + at, len - at, &cb, events);
        // One call decodes one head, or one whole string, and must add exactly one event. On
        // truncated, malformed or unrecorded input the offset before that element is returned and
        // *whole stays false.
        if (r.status != CBOR_DECODER_FINISHED || events->size() != before + 1)
            return at;
        at += r.read;
        // Testing prefixes is unambiguous because texts are recorded behind "tstr ", so a text
        // reading "map 2" is not taken for a map. The reference holds only until the next event is
        // pushed.
        const std::string &e = events->back();
        long needs = 0;
        if (e.rfind("array ", 0) == 0 || e.rfind("map ", 0) == 0) {
            bool map = e[0] == 'm';
            std::string count = e.substr(map ? 4 : 6);
            // A map needs a key and a value for each pair, so "map 2" needs 4 items.
            needs = count == "*" ? -1 : std::stol(count) * (map ? 2 : 1);
        } else if (e.rfind("tag ", 0) == 0) {
            needs = 1;
        } else if (e == "break") {
            // A break may close only an indefinite container, and that must be the innermost one.
            // After the pop, needs is still 0, so the closed container is counted below as one
            // finished item of its parent.
            if (open.empty() || open.back() != -1)
                return at;
            open.pop_back();
        }
        // An empty definite container needs nothing and counts as complete at once.
        if (needs != 0) {
            open.push_back(needs);
            continue;
        }
        // One item is complete: count it against the containers it closes.
        while (!open.empty() && open.back() > 0 && --open.back() == 0)
            open.pop_back();
        // For map 1, "flash", map 1, "verify", true, the stack goes 2; 1; 1 2; 1 1; then true
        // brings the inner map to 0, which finishes the outer one as well, and the stack is empty.
        // An indefinite container on top stops the counting until its break.
        if (open.empty()) {
            *whole = true;
            return at;
        }
    }
    return at;
}

// libcbor's own shortest encoding of a text key.
void append_text(Bytes &out, const std::string &s)
{
    append(out, cbor_encode_string_start, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

Bytes built(void (*build)(hid_cmd *, uint8_t *))
{
    // The message is copied out because buf ends with this function. cmd.buf is compared first to
    // make sure that the builder wrote into the buffer it was given.
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    build(&cmd, buf);
    EXPECT_EQ(cmd.buf, buf);
    return Bytes(buf, buf + cmd.len);
}

// These are globals because dev.cmd is a plain function pointer with no room for test state. The
// test resets the call count before each write_chunk.
Bytes captured;
uint32_t captured_cap;
int captured_calls;

int32_t capture(usb_dev *, hid_cmd *cmd, uint32_t cap)
{
    // Copied at once, since the test looks at the bytes after write_chunk has returned.
    captured.assign(cmd->buf, cmd->buf + cmd->len);
    captured_cap = cap;
    captured_calls++;
    return 0;
}

} // namespace

TEST(Differential, RandomItemsFromLibcborReadBack)
{
    Generator gen(SEED);
    for (int n = 0; n < RANDOM_ITEMS; n++) {
        // Renewed for each item. The deep items take their heights in turn: n = 0 gives 1, n = 25
        // gives 2, and so on up to CBOR_STEP_DEPTH, then from 1 again.
        int budget = NODES_PER_ITEM;
        // Every 25th item goes as deep as cbor_step_over allows.
        Item root =
            n % 25 == 0 ? gen.spine(1 + n / 25 % CBOR_STEP_DEPTH) : gen.item(1 + gen.below(CBOR_STEP_DEPTH), &budget);
        // Checks the generator first, so that an item built too deep is not mistaken for a decoder
        // error.
        ASSERT_LE(root.height(), CBOR_STEP_DEPTH);
        Bytes bytes;
        encode(root, bytes);
        Exact in(bytes);
        cbor_dec d = in.dec();
        ASSERT_TRUE(reads_back(&d, root, in.data.get())) << "item " << n << ": " << hex(bytes);
        ASSERT_TRUE(cbor_at_end(&d)) << "item " << n;
    }
}

TEST(Differential, LongTextsAtEveryLengthHead)
{
    // Covers length heads with no extra byte and with 1, 2 and 4 bytes. The random texts stop at
    // 1000 characters, so the 4-byte length is met only here.
    for (size_t len :
         { (size_t)23, (size_t)24, (size_t)255, (size_t)256, (size_t)65535, (size_t)65536, (size_t)70000 }) {
        SCOPED_TRACE(len);
        Item it;
        it.kind = Item::TSTR;
        for (size_t i = 0; i < len; i++)
            it.text.push_back((char)('a' + i % 26));
        Bytes bytes;
        encode(it, bytes);
        Exact in(bytes);
        cbor_dec d = in.dec();
        EXPECT_TRUE(reads_back(&d, it, in.data.get()));
    }
}

TEST(Differential, NestingBeyondTheStepBudgetIsRefused)
{
    Generator gen(SEED + 1);
    for (int height = 1; height <= CBOR_STEP_DEPTH + 4; height++) {
        for (int n = 0; n < 20; n++) {
            // The exact height matters: one level less would turn an expected refusal into a
            // success.
            Item root = gen.spine(height);
            Bytes bytes;
            encode(root, bytes);
            Exact in(bytes);
            cbor_dec d = in.dec();
            int rc = cbor_step_over(&d);
            if (height <= CBOR_STEP_DEPTH)
                EXPECT_TRUE(rc == 0 && d.cur == in.data.get() + in.size) << height << ": " << hex(bytes);
            else
                EXPECT_EQ(rc, CBOR_ERR_DEPTH) << height << ": " << hex(bytes);
        }
    }
}

// "mem" and "version": a head announcing two pairs, the key, and nothing more.
TEST(Differential, QueriesAnnounceTwoPairsAndCarryOnlyTheKey)
{
    const struct {
        void (*build)(hid_cmd *, uint8_t *);
        const char *key;
    } rows[] = { { cmd_build_mem, "mem" }, { cmd_build_version, "version" } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        Bytes msg = built(row.build);
        Events events;
        bool whole = false;
        // All bytes are consumed but the item is not whole: the map needs 4 items and the key is
        // only the first.
        EXPECT_EQ(stream_one_item(msg, msg.size(), &events, &whole), msg.size());
        EXPECT_FALSE(whole);
        EXPECT_EQ(events, (Events { "map 2", std::string("tstr ") + row.key }));

        // The events would look the same with longer heads, so the bytes are compared too. For
        // "mem" they are A2 63 6D 65 6D.
        Bytes expected;
        append(expected, cbor_encode_map_start, 2);
        append_text(expected, row.key);
        EXPECT_EQ(msg, expected);
    }
}

TEST(Differential, ActionsAreOneMapOfOneTrue)
{
    const struct {
        void (*build)(hid_cmd *, uint8_t *);
        const char *group;
        const char *action;
    } rows[] = {
        { cmd_build_flash_verify, "flash", "verify" },
        { cmd_build_upgrade_reset, "upgrade", "reset" },
        { cmd_build_upgrade_done, "upgrade", "done" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.action);
        Bytes msg = built(row.build);
        Events events;
        bool whole = false;
        EXPECT_EQ(stream_one_item(msg, msg.size(), &events, &whole), msg.size());
        EXPECT_TRUE(whole);
        EXPECT_EQ(events,
                  (Events { "map 1", std::string("tstr ") + row.group, "map 1", std::string("tstr ") + row.action,
                            "true" }));

        Bytes expected;
        append(expected, cbor_encode_map_start, 1);
        append_text(expected, row.group);
        append(expected, cbor_encode_map_start, 1);
        append_text(expected, row.action);
        // A lambda without captures converts to the plain function pointer that the two-argument
        // append takes.
        append(expected, [](unsigned char *b, size_t n) { return cbor_encode_bool(true, b, n); });
        EXPECT_EQ(msg, expected);
    }
}

TEST(Differential, FlashWriteIsAMapThenOneFFThenTheData)
{
    std::mt19937 rng(SEED);
    log_level = LOG_NONE; // the refusals are logged; the result says enough
    const uint32_t firsts[] = { 0, 1, 23, 24, 255, 256, 65535, 65536, 0xFFFFFFFFu };
    // With first 0, a length of 489 makes 22 head bytes, 1 separator and 489 data bytes, 512 in
    // all; 490 makes 513. Larger values of first lengthen the head by up to 4 bytes.
    const uint32_t lengths[] = { 1, 23, 24, 128, 255, 256, 384, 480, 489, 490, 512, 513 };
    for (uint32_t first : firsts) {
        for (uint32_t length : lengths) {
            SCOPED_TRACE(std::to_string(first) + " " + std::to_string(length));
            Bytes data(length);
            for (uint8_t &b : data)
                b = (uint8_t)rng();
            usb_dev dev;
            // Apart from cmd, every field of the device is zero during the call.
            memset(&dev, 0, sizeof dev);
            dev.cmd = capture;
            captured_calls = 0;
            uint32_t head = write_chunk_head_len(first, length);
            int32_t rc = write_chunk(first, data.data(), length, &dev);
            // A message that does not fit must be refused before anything is sent, so capture must
            // not have run.
            if (head + 1 + length > CMD_BUF_SIZE) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(captured_calls, 0);
                continue;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(captured_calls, 1);
            EXPECT_EQ(captured_cap, (uint32_t)CMD_BUF_SIZE);

            Events events;
            bool whole = false;
            // Decoding stops as soon as the map is whole, so the FF byte and the raw data behind
            // it never reach libcbor, which would take FF for a break.
            size_t map_len = stream_one_item(captured, captured.size(), &events, &whole);
            EXPECT_TRUE(whole);
            EXPECT_EQ(map_len, head);
            EXPECT_EQ(events,
                      (Events { "map 1", "tstr flash", "map 2", "tstr write", "uint " + std::to_string(first),
                                "tstr len", "uint " + std::to_string(length) }));
            // An ASSERT, because the lines below index the message by map_len and length.
            ASSERT_EQ(captured.size(), map_len + 1 + length);
            EXPECT_EQ(captured[map_len], 0xFF);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), captured.begin() + map_len + 1));

            Bytes expected;
            append(expected, cbor_encode_map_start, 1);
            append_text(expected, "flash");
            append(expected, cbor_encode_map_start, 2);
            append_text(expected, "write");
            append(expected, cbor_encode_uint, first);
            append_text(expected, "len");
            append(expected, cbor_encode_uint, length);
            EXPECT_EQ(Bytes(captured.begin(), captured.begin() + map_len), expected);
        }
    }
    // log_level is global, so tests that run later in this process would otherwise stay at
    // LOG_NONE.
    log_level = 2;
}

// libcbor's own getters call its cbor_get_uint32.  Our codec is built
// hidden, so a program that links both never sends that call to ours.
TEST(Differential, LibcborsOwnCallsStayInLibcbor)
{
    // 70000 does not fit in 16 bits, so a read of the wrong width would show as well.
    cbor_item_t *item = cbor_build_uint32(70000);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(cbor_get_int(item), 70000u);
    // Drops the only reference, which frees the item and sets the pointer to null.
    cbor_decref(&item);
}
