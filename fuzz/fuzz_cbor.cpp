// The codec's decoder against arbitrary bytes: every item at every level
// meets every getter, the containers are entered, and the lookups run on
// every map.  The input lives in a heap block of exactly its size, so a read
// at `end` is an AddressSanitizer report.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"

using fuzz::require;

namespace {

const int WALK_DEPTH = 16; // the walker's own bound: the input length bounds it anyway

void walk(cbor_dec level, int depth);

bool within(const cbor_dec &d, const cbor_dec &from)
{
    return d.end == from.end && d.cur >= from.cur && d.cur <= d.end;
}

// Runs every getter on copies of `at`.  A getter that succeeds must move the
// cursor exactly as far as cbor_step_over does; one that fails must not move it.
void probe(const cbor_dec &at, int depth)
{
    int type = cbor_type(&at);
    require(type >= 0 && type <= CBOR_TYPE_SIMPLE, "cbor_type inside a level");

    cbor_dec stepped = at;
    int step_rc = cbor_step_over(&stepped);
    require(within(stepped, at), "cbor_step_over cursor");
    if (step_rc == 0)
        require(stepped.cur > at.cur, "cbor_step_over made no progress");

    cbor_dec c = at;
    int32_t i = 0;
    int rc = cbor_get_int32(&c, &i);
    if (rc > 0) {
        require(type == CBOR_TYPE_UINT || type == CBOR_TYPE_NINT, "int32 of another type");
        require(c.cur == at.cur + rc && step_rc == 0 && c.cur == stepped.cur, "int32 consumed");
        require((type == CBOR_TYPE_UINT) == (i >= 0), "int32 sign");
    } else {
        require(c.cur == at.cur, "failed int32 moved");
    }

    c = at;
    uint32_t u = 0;
    int urc = cbor_get_uint32(&c, &u);
    if (urc > 0) {
        require(type == CBOR_TYPE_UINT, "uint32 of another type");
        require(c.cur == at.cur + urc && c.cur == stepped.cur, "uint32 consumed");
        if (u <= INT32_MAX)
            require(rc == urc && i == (int32_t)u, "int32 and uint32 disagree");
    } else {
        require(c.cur == at.cur, "failed uint32 moved");
    }

    c = at;
    const char *text = nullptr;
    uint32_t len = 0;
    if (cbor_get_tstr(&c, &text, &len) == 0) {
        require(type == CBOR_TYPE_TSTR, "tstr of another type");
        const uint8_t *t = (const uint8_t *)text;
        require(t > at.cur && t <= at.end && len <= (size_t)(at.end - t), "tstr outside the message");
        require(c.cur == t + len && c.cur == stepped.cur, "tstr consumed");
    } else {
        require(c.cur == at.cur, "failed tstr moved");
    }

    cbor_dec inner;
    if (cbor_enter_array(&at, &inner) == 0) {
        require(type == CBOR_TYPE_ARRAY && within(inner, at), "array entered");
        walk(inner, depth + 1);
    }
    if (cbor_enter_map(&at, &inner) == 0) {
        require(type == CBOR_TYPE_MAP && within(inner, at), "map entered");
        walk(inner, depth + 1);
        fuzz::lookups(&at);
    }
}

// Every item of one level, until its end or the first item that cannot be stepped over.
void walk(cbor_dec level, int depth)
{
    if (depth > WALK_DEPTH)
        return;
    while (!cbor_at_end(&level)) {
        probe(level, depth);
        if (cbor_step_over(&level) < 0)
            return;
    }
}

// What hid_send_cmd and the upgrade do with a response.
void as_response(const cbor_dec &top)
{
    cbor_dec resp = top;
    if (cbor_enter_array(&resp, &resp) < 0)
        return;
    int32_t status = 0;
    if (cbor_get_int32(&resp, &status) < 0 || status < 0)
        return;
    fuzz::lookups(&resp);
    fuzz::geometry_lookups(&resp);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    uint8_t *exact = new uint8_t[size];
    if (size)
        memcpy(exact, data, size);
    cbor_dec top;
    cbor_dec_init(&top, exact, (uint32_t)size);
    walk(top, 0);
    as_response(top);
    delete[] exact;
    return 0;
}
