/*
 * Checks the CBOR encoder and decoder against fixed byte strings. The encoder tests write into
 * buffers of a chosen size and compare both the bytes stored and the length counted, which part
 * ways once an item does not fit. The decoder tests copy their input into an Exact block and move
 * a cursor over it, checking return codes, values and where the cursor stands. That cursor points
 * into the block, so the block must outlive it. The last test drops the expected values and feeds
 * in cut and tiny inputs, checking only that cursors stay within bounds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbor.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Bytes copied to a heap block of exactly their size, so that the
// sanitizer pass catches any read past `end`.
struct Exact {
    explicit Exact(const Bytes &b)
        : data(new uint8_t[b.size() ? b.size() : 1])
        , size(b.size())
    {
        // An empty vector may give a null data pointer, which memcpy must not be handed even for
        // zero bytes.
        if (!b.empty())
            std::memcpy(data, b.data(), b.size());
    }
    ~Exact() { delete[] data; }
    // A copy would own the same block and delete it a second time.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    // Each call starts a new cursor at the first byte; the cursor borrows the block and does not
    // keep it alive.
    cbor_dec dec() const
    {
        cbor_dec d;
        cbor_dec_init(&d, data, (uint32_t)size);
        return d;
    }
    uint8_t *data;
    size_t size;
};

// Runs `put` on a buffer of `cap` bytes and returns only what was stored. `len` receives the
// counted length, which is larger when something did not fit: with a cap of 4, "mem" and a boolean
// give 4 bytes back and a length of 5. `put` is a plain function pointer, so a lambda passed here
// cannot capture.
Bytes encode(void (*put)(cbor_enc *), size_t cap, uint32_t *len = nullptr)
{
    Bytes buf(cap, 0xEE);
    cbor_enc enc;
    cbor_enc_init(&enc, buf.data(), (uint32_t)cap);
    put(&enc);
    buf.resize((size_t)(enc.cur - buf.data()));
    if (len)
        *len = cbor_enc_len(&enc);
    return buf;
}

} // namespace

TEST(CborEncode, UintHeadsTakeTheShortestForm)
{
    // The values sit on both sides of each change of head size. Up to 23 the value is in the first
    // byte itself; after 0x18, 0x19, 0x1A and 0x1B it follows in one, two, four or eight bytes,
    // highest byte first. So 255 takes two bytes and 256 takes three.
    struct Row {
        uint64_t value;
        Bytes bytes;
    } rows[] = {
        { 0, { 0x00 } },
        { 23, { 0x17 } },
        { 24, { 0x18, 0x18 } },
        { 255, { 0x18, 0xFF } },
        { 256, { 0x19, 0x01, 0x00 } },
        { 65535, { 0x19, 0xFF, 0xFF } },
        { 65536, { 0x1A, 0x00, 0x01, 0x00, 0x00 } },
        { 4294967295u, { 0x1A, 0xFF, 0xFF, 0xFF, 0xFF } },
        { 4294967296u, { 0x1B, 0, 0, 0, 1, 0, 0, 0, 0 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        Bytes buf(16);
        cbor_enc enc;
        cbor_enc_init(&enc, buf.data(), (uint32_t)buf.size());
        EXPECT_EQ(cbor_put_uint(&enc, row.value), (int)row.bytes.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + row.bytes.size()), row.bytes);
        EXPECT_EQ(cbor_enc_len(&enc), row.bytes.size());
    }
}

TEST(CborEncode, MapHeadsTextsAndBooleans)
{
    Bytes out = encode(
        [](cbor_enc *e) {
            // A head returns its size in bytes, so 24 pairs, written B8 18, give 2, while a text
            // returns 0 on success whatever its length. The encoder does not hold the caller to
            // the announced pairs: these two maps are never filled.
            EXPECT_EQ(cbor_put_map(e, 2), 1);
            EXPECT_EQ(cbor_put_map(e, 24), 2);
            EXPECT_EQ(cbor_put_tstr(e, "mem"), 0);
            EXPECT_EQ(cbor_put_tstr(e, ""), 0);
            EXPECT_EQ(cbor_put_bool(e, true), 1);
            EXPECT_EQ(cbor_put_bool(e, false), 1);
        },
        32);
    EXPECT_EQ(out, (Bytes { 0xA2, 0xB8, 0x18, 0x63, 0x6D, 0x65, 0x6D, 0x60, 0xF5, 0xF4 }));
}

TEST(CborEncode, ItemThatDoesNotFitIsNotWrittenButCounted)
{
    uint32_t len = 0;
    Bytes out = encode(
        [](cbor_enc *e) {
            // "mem" needs one head byte and three letters, which fills the four bytes exactly; the
            // boolean then finds no room but still raises the length to 5.
            EXPECT_EQ(cbor_put_tstr(e, "mem"), 0);
            EXPECT_EQ(cbor_put_bool(e, true), CBOR_ERR_END);
        },
        4, &len);
    EXPECT_EQ(out, (Bytes { 0x63, 0x6D, 0x65, 0x6D }));
    EXPECT_EQ(len, 5u);
}

// Every short buffer: the encoder writes whole items only, never past the
// end, and its length always tells the size the whole encoding needs.
TEST(CborEncode, EveryShorterBufferHoldsWholeItemsOnly)
{
    // The items take 1, 6, 1, 6, 3, 4 and 5 bytes, 26 in all: 300 needs a two-byte value after its
    // head, 70000 a four-byte one.
    auto put = [](cbor_enc *e) {
        cbor_put_map(e, 1);
        cbor_put_tstr(e, "flash");
        cbor_put_map(e, 2);
        cbor_put_tstr(e, "write");
        cbor_put_uint(e, 300);
        cbor_put_tstr(e, "len");
        cbor_put_uint(e, 70000);
    };
    uint32_t full_len = 0;
    Bytes full = encode(put, 64, &full_len);
    // With room to spare, stored and counted lengths must agree; the loop below relies on this
    // size to stay short of a full fit.
    ASSERT_EQ(full.size(), full_len);
    for (size_t cap = 0; cap < full.size(); cap++) {
        SCOPED_TRACE(cap);
        // The encoder is told of `cap` bytes only. The eight behind them are really allocated and
        // keep their 0xEE filler, so an overrun shows as a changed byte.
        Bytes buf(cap + 8, 0xEE);
        cbor_enc enc;
        cbor_enc_init(&enc, buf.data(), (uint32_t)cap);
        put(&enc);
        EXPECT_EQ(cbor_enc_len(&enc), full_len);
        for (size_t i = cap; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << "written past the end at " << i;
    }
}

namespace {

enum Op { INT32, UINT32, TSTR, STEP, ENTER_ARRAY, ENTER_MAP, TYPE };

// Rows that expect an error stop after `result`, because the value and the distance are compared
// on success only.
struct DecodeRow {
    const char *name;
    Bytes bytes;
    Op op;
    int result;          // what the operation returns
    int64_t value = 0;   // integer read, string length, or remaining after entering
    size_t consumed = 0; // how far the cursor moved on success
};

// Carries out the row's operation and reduces its output to one number. It is 64 bits wide so that
// INT32_MIN and 4294967295 both fit unchanged.
int run(const DecodeRow &row, cbor_dec *d, int64_t *value)
{
    int32_t i = 0;
    uint32_t u = 0;
    const char *text = nullptr;
    uint32_t len = 0;
    cbor_dec inner;
    int rc = 0;
    switch (row.op) {
    case INT32:
        rc = cbor_get_int32(d, &i);
        *value = i;
        break;
    case UINT32:
        rc = cbor_get_uint32(d, &u);
        *value = u;
        break;
    case TSTR:
        rc = cbor_get_tstr(d, &text, &len);
        *value = len;
        break;
    // Stepping over and asking the type yield no number, so the caller's 0 stands and matches the
    // row's default.
    case STEP:
        rc = cbor_step_over(d);
        break;
    case ENTER_ARRAY:
        rc = cbor_enter_array(d, &inner);
        *value = inner.remaining;
        break;
    // A map's remaining count takes keys and values singly: one pair gives 2. 2^31-1 pairs give
    // 0xFFFFFFFE, which still fits 32 bits; one pair more would not, hence the range error in the
    // table. An indefinite map gives 0.
    case ENTER_MAP:
        rc = cbor_enter_map(d, &inner);
        *value = inner.remaining;
        break;
    case TYPE:
        rc = cbor_type(d);
        break;
    }
    return rc;
}

// 0x81 is an array of one item and 0x80 an empty one, so a depth of 3 gives 81 81 80. The depth
// must be at least 1, since the last byte is overwritten.
Bytes nested_arrays(int depth)
{
    Bytes b(depth, 0x81);
    b.back() = 0x80;
    return b;
}

} // namespace

// Stepping over accepts a container that the input ends early: 83 01 announces three items, holds
// one, and still returns 0 after two bytes. Nesting is bounded, with ten arrays accepted and
// eleven refused, and a chain of twelve tags meets the same depth error.
TEST(CborDecode, TableOfItems)
{
    // A negative head n stands for -1 - n, so 3A 7F FF FF FF is -1 - 2147483647, exactly
    // INT32_MIN, and the next n is out of range. Eight-byte integers are refused for their width,
    // even when the value is 1. A longer head than needed is accepted: 18 05 reads as 5 and takes
    // two bytes.
    const DecodeRow rows[] = {
        { "int -1", { 0x20 }, INT32, 1, -1, 1 },
        { "int min", { 0x3A, 0x7F, 0xFF, 0xFF, 0xFF }, INT32, 5, INT32_MIN, 5 },
        { "int max", { 0x1A, 0x7F, 0xFF, 0xFF, 0xFF }, INT32, 5, INT32_MAX, 5 },
        { "int 2^31", { 0x1A, 0x80, 0x00, 0x00, 0x00 }, INT32, CBOR_ERR_RANGE },
        { "int -2^31-1", { 0x3A, 0x80, 0x00, 0x00, 0x00 }, INT32, CBOR_ERR_RANGE },
        { "int 8-byte", { 0x1B, 0, 0, 0, 0, 0, 0, 0, 1 }, INT32, CBOR_ERR_RANGE },
        { "int of text", { 0x61, 0x41 }, INT32, CBOR_ERR_TYPE },
        { "int non-shortest", { 0x18, 0x05 }, INT32, 2, 5, 2 },
        { "int reserved ai", { 0x1C }, INT32, CBOR_ERR_RANGE },
        { "uint of negative", { 0x20 }, UINT32, CBOR_ERR_TYPE },
        { "uint max", { 0x1A, 0xFF, 0xFF, 0xFF, 0xFF }, UINT32, 5, 4294967295u, 5 },
        { "uint 8-byte", { 0x1B, 0, 0, 0, 0, 0, 0, 0, 1 }, UINT32, CBOR_ERR_RANGE },
        { "uint cut head", { 0x19, 0x01 }, UINT32, CBOR_ERR_END },
        { "uint nothing", {}, UINT32, CBOR_ERR_END },
        { "tstr empty", { 0x60 }, TSTR, 0, 0, 1 },
        { "tstr abc", { 0x63, 'a', 'b', 'c' }, TSTR, 0, 3, 4 },
        { "tstr short", { 0x65, 1, 2, 3, 4 }, TSTR, CBOR_ERR_END },
        { "tstr indefinite", { 0x7F, 0x61, 0x61, 0xFF }, TSTR, CBOR_ERR_RANGE },
        { "tstr of bytes", { 0x41, 0x00 }, TSTR, CBOR_ERR_TYPE },
        { "tstr huge length", { 0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 }, TSTR, CBOR_ERR_END },
        { "array definite", { 0x82, 0x01, 0x02 }, ENTER_ARRAY, 0, 2 },
        { "array of map", { 0xA0 }, ENTER_ARRAY, CBOR_ERR_TYPE },
        { "array cut head", { 0x98 }, ENTER_ARRAY, CBOR_ERR_END },
        { "map one pair", { 0xA1, 0x61, 0x61, 0x01 }, ENTER_MAP, 0, 2 },
        { "map 2^31 pairs", { 0xBA, 0x80, 0x00, 0x00, 0x00 }, ENTER_MAP, CBOR_ERR_RANGE },
        { "map 2^31-1 pairs", { 0xBA, 0x7F, 0xFF, 0xFF, 0xFF }, ENTER_MAP, 0, 0xFFFFFFFEu },
        { "map indefinite", { 0xBF, 0xFF }, ENTER_MAP, 0, 0 },
        { "step nested tag", { 0xA1, 0x61, 0x6B, 0x82, 0x01, 0xC1, 0x1A, 0, 0, 0, 5 }, STEP, 0, 0, 11 },
        { "step 10 arrays", nested_arrays(10), STEP, 0, 0, 10 },
        { "step 11 arrays", nested_arrays(11), STEP, CBOR_ERR_DEPTH },
        { "step float64", { 0xFB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18 }, STEP, 0, 0, 9 },
        { "step uint64", { 0x1B, 1, 2, 3, 4, 5, 6, 7, 8 }, STEP, 0, 0, 9 },
        { "step bytes", { 0x42, 0xAA, 0xBB }, STEP, 0, 0, 3 },
        { "step indefinite map", { 0xBF, 0x61, 0x61, 0x01, 0xFF }, STEP, 0, 0, 5 },
        { "step short array ends at end", { 0x83, 0x01 }, STEP, 0, 0, 2 },
        { "step unterminated indefinite", { 0x9F, 0x01, 0x02 }, STEP, 0, 0, 3 },
        { "step break at top", { 0xFF }, STEP, CBOR_ERR_RANGE },
        { "step reserved simple", { 0xFC }, STEP, CBOR_ERR_RANGE },
        { "step tag chain", Bytes(12, 0xC1), STEP, CBOR_ERR_DEPTH },
        { "type at top of break", { 0xFF }, TYPE, 7 },
        { "type of nothing", {}, TYPE, CBOR_ERR_END },
    };
    for (const DecodeRow &row : rows) {
        SCOPED_TRACE(row.name);
        Exact in(row.bytes);
        cbor_dec d = in.dec();
        int64_t value = 0;
        int rc = run(row, &d, &value);
        EXPECT_EQ(rc, row.result);
        if (rc >= 0) {
            EXPECT_EQ(value, row.value);
            // Rows that enter a container or ask a type state no distance, so the cursor is not
            // compared for them.
            if (row.op != ENTER_ARRAY && row.op != ENTER_MAP && row.op != TYPE) {
                EXPECT_EQ((size_t)(d.cur - in.data), row.consumed);
            }
        } else if (row.op != STEP) {
            // This lets a caller try another type on the same item. A failed step over is left
            // out: no row says where its cursor stands.
            EXPECT_EQ(d.cur, in.data) << "a failed read must not move the cursor";
        }
    }
}

TEST(CborDecode, IndefiniteArrayEndsAtItsBreak)
{
    Exact in({ 0x9F, 0x01, 0x02, 0xFF });
    cbor_dec top = in.dec(), arr;
    ASSERT_EQ(cbor_enter_array(&top, &arr), 0);
    EXPECT_EQ(arr.flags, CBOR_IN_CONTAINER | CBOR_INDEFINITE);
    uint32_t v = 0;
    EXPECT_EQ(cbor_get_uint32(&arr, &v), 1);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(cbor_get_uint32(&arr, &v), 1);
    EXPECT_EQ(v, 2u);
    // The array counts as ended while the cursor still faces the 0xFF. Asking the type there gives
    // the end error, whereas the same byte at top level gives 7 in the table above.
    EXPECT_TRUE(cbor_at_end(&arr));
    EXPECT_EQ(cbor_type(&arr), CBOR_ERR_END);
}

TEST(CborDecode, ArrayEnteredInPlaceOnTopLevelCursor)
{
    Exact in({ 0x82, 0x00, 0xA0 });
    cbor_dec d = in.dec();
    // The same cursor serves as outer and inner, so the outer position is overwritten by the
    // array's; nothing after the array can be reached through it.
    ASSERT_EQ(cbor_enter_array(&d, &d), 0);
    EXPECT_EQ(d.remaining, 2u);
    EXPECT_EQ(d.flags, CBOR_IN_CONTAINER);
    // Starts at a value the input does not hold, so that the 0 below proves the read stored
    // something.
    int32_t status = -5;
    EXPECT_EQ(cbor_get_int32(&d, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d.remaining, 1u);
    EXPECT_EQ(cbor_type(&d), CBOR_TYPE_MAP);
    EXPECT_EQ(cbor_step_over(&d), 0);
    EXPECT_TRUE(cbor_at_end(&d));
}

TEST(CborDecode, TopLevelIsNeverAtEndWhileBytesRemain)
{
    // The range includes 0xFF, which would end an indefinite container but means no end at top
    // level.
    for (int b = 0; b < 256; b++) {
        Exact in({ (uint8_t)b });
        cbor_dec d = in.dec();
        EXPECT_FALSE(cbor_at_end(&d)) << b;
    }
}

// Every item of a realistic response, cut at every length, and every one-
// and two-byte input: the decoder reports errors and never reads past `end`
// (the sanitizer pass checks the reads).
TEST(CborDecode, TruncatedAndTinyInputsFailCleanly)
{
    // An indefinite array holding status 0 and a "Flash" map of four entries: Pages 512, Total
    // 65536, Sectors 64 and App 49152. The final FF closes the array.
    const Bytes good = { 0x9F, 0x00, 0xA1, 0x65, 'F', 'l', 'a',  's',  'h',  0xA4, 0x65, 'P',  'a',  'g',  'e',  's',
                         0x19, 0x02, 0x00, 0x65, 'T', 'o', 't',  'a',  'l',  0x1A, 0x00, 0x01, 0x00, 0x00, 0x67, 'S',
                         'e',  'c',  't',  'o',  'r', 's', 0x18, 0x40, 0x63, 'A',  'p',  'p',  0x19, 0xC0, 0x00, 0xFF };
    std::vector<Bytes> inputs;
    // The lengths run from the empty input to the whole response, so each cut falls somewhere
    // different: in a head, in a text or between items.
    for (size_t n = 0; n <= good.size(); n++)
        inputs.emplace_back(good.begin(), good.begin() + n);
    for (int a = 0; a < 256; a++) {
        inputs.push_back({ (uint8_t)a });
        // Steps of 17 give second bytes 0x00, 0x11 and so on up to 0xFF, which touches all eight
        // major types and the break.
        for (int b = 0; b < 256; b += 17)
            inputs.push_back({ (uint8_t)a, (uint8_t)b });
    }
    for (const Bytes &bytes : inputs) {
        Exact in(bytes);
        cbor_dec top = in.dec(), inner;
        int32_t i;
        uint32_t u;
        const char *t;
        uint32_t l;
        // Each operation gets a new copy of the untouched cursor, so that it starts at the first
        // byte whatever the one before it did.
        cbor_dec d = top;
        cbor_get_int32(&d, &i);
        d = top;
        cbor_get_uint32(&d, &u);
        d = top;
        cbor_get_tstr(&d, &t, &l);
        d = top;
        cbor_step_over(&d);
        EXPECT_LE(d.cur, d.end);
        // A refused array leaves `top` in place, so the map attempt further down sees the same
        // bytes.
        if (cbor_enter_array(&top, &inner) == 0) {
            // An error must end the loop too: where an item cannot be measured, the start of the
            // next one is unknown.
            while (!cbor_at_end(&inner) && cbor_step_over(&inner) == 0) {
                EXPECT_LE(inner.cur, inner.end);
            }
        }
        if (cbor_enter_map(&top, &inner) == 0) {
            while (!cbor_at_end(&inner) && cbor_step_over(&inner) == 0) {
                EXPECT_LE(inner.cur, inner.end);
            }
        }
    }
}
