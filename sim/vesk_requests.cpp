/* What a unit does with a request: each personality's answer, the
 * faults that bend it, the reboot an "upgrade reset" starts, and the log
 * and counts of what the unit received. */
#include "vesk_model_p.h"

#include <string.h>

namespace vsim {
namespace {

const size_t kAnswerMax = VESK_SIM_ANSWER_MAX + 128; /* room for any answer */
const char kDefaultVersion[] = "1.2.3";

// Indexed by request kind, so the strings must stand in the order of the enum's values; a kind
// added without a name here would leave a NULL for the traces to print.
const char *const kKindNames[VESK_REQ_KINDS] = {
    "mem", "version", "write", "verify", "reset", "done", "unknown", "bad-frame",
};

const char *kind_name(int kind)
{
    if (kind == VESK_REQ_ANY)
        return "any";
    return kind >= 0 && kind < VESK_REQ_KINDS ? kKindNames[kind] : "?";
}

// Hands the status back so that the caller can write the answer and return its status in one
// expression.
int answer_status(vesk_out *out, int status)
{
    vesk_answer_status(out, status);
    return status;
}

/* Carries out a request in personality p and writes its answer.  The status. */
int perform(unit *u, int p, const vesk_request *rq, vesk_out *out)
{
    bool boot = p == VESK_SIM_BOOTLOADER;
    // Tested before the kind, so a misshapen flash write gets -22 even from the application, which
    // answers a well-formed one with -1.
    if (rq->bad)
        return answer_status(out, VESK_STATUS_INVALID);
    switch (rq->kind) {
    case VESK_REQ_MEM:
        if (!boot)
            return answer_status(out, VESK_STATUS_OK);
        vesk_answer_geometry(out, &u->flash.geo, u->fx.shape);
        return VESK_STATUS_OK;
    case VESK_REQ_VERSION: {
        if (boot)
            return answer_status(out, VESK_STATUS_UNKNOWN);
        std::string text = version_text(u);
        vesk_answer_version(out, text.data(), text.size());
        return VESK_STATUS_OK;
    }
    case VESK_REQ_FLASH_WRITE:
        // The status flash_write() returns is also what handle_message() tests: a negative one
        // keeps follow_up() from marking the image as not whole.
        return answer_status(out, boot ? flash_write(&u->flash, rq) : VESK_STATUS_UNKNOWN);
    case VESK_REQ_VERIFY:
        return answer_status(out, boot ? VESK_STATUS_OK : VESK_STATUS_UNKNOWN);
    case VESK_REQ_RESET:
        return answer_status(out, VESK_STATUS_OK);
    case VESK_REQ_DONE:
        // Counted only when carried out: a "done" that is misshapen or refused by a fault raises
        // seen.kinds but not this.
        u->seen.done++;
        return answer_status(out, VESK_STATUS_OK);
    default:
        return answer_status(out, VESK_STATUS_UNKNOWN);
    }
}

// Logs the status the unit acted on, before a replacing fault or a full buffer changes the bytes
// sent. Page and len stay 0 for kinds other than a flash write.
void record(unit *u, int p, const vesk_request *rq, int status)
{
    vesk_sim_req e = { u->index, rq->kind, p, rq->page, rq->len, status };
    the_bus().log.push_back(e);
    if (rq->kind == VESK_REQ_FLASH_WRITE)
        trace("unit %d %s %s page=%llu len=%llu -> %d", u->index, vesk_model_personality_name(p), kind_name(rq->kind),
              static_cast<unsigned long long>(rq->page), static_cast<unsigned long long>(rq->len), status);
    else
        trace("unit %d %s %s -> %d", u->index, vesk_model_personality_name(p), kind_name(rq->kind), status);
}

void read_request(const link *w, vesk_request *rq)
{
    if (!w->rx_broken) {
        // The parsed request's data points into w->rx, so it is usable only while the message
        // stays there.
        vesk_parse_request(w->rx, w->rx_len, rq);
        return;
    }
    *rq = vesk_request {};
    rq->kind = VESK_REQ_BAD_FRAME;
}

/* The effects that follow an answer that was not refused. */
void follow_up(unit *u, int p, const vesk_request *rq)
{
    power_image_after(u, p, rq->kind);
    if (rq->kind == VESK_REQ_RESET)
        start_reboot(u, p);
    // The answer is already queued by now, so a failed file write shows up in the trace alone; a
    // result of 1 (no file set) is not an error.
    if (rq->kind == VESK_REQ_VERIFY && p == VESK_SIM_BOOTLOADER && flash_out_write(&u->flash) < 0)
        trace("cannot write %s", u->flash.out_path.c_str());
}

} // namespace

// Expects the lock held and a complete message in the wire. Counting comes first because faults
// match on the counts; effects come last, after the answer is queued, and depend on the status
// alone.
void handle_message(unit *u, int p)
{
    link *w = &u->slots[p].wire;
    vesk_request rq;
    read_request(w, &rq);
    // Incremented before use, so the first request of a kind is number 1; power_after_answer()
    // relies on this, as 0 there means no cut is armed.
    uint64_t nth_kind = ++u->seen.kinds[rq.kind];
    uint64_t nth_any = ++u->seen.requests;
    verdict v = take_faults(&u->fx, rq.kind, nth_kind, nth_any);
    uint8_t buf[kAnswerMax];
    vesk_out out;
    vesk_out_init(&out, buf, sizeof buf);
    // A refusal skips perform() altogether: no flash is stored and no "done" is counted.
    int status = v.refuse ? answer_status(&out, v.status) : perform(u, p, &rq, &out);
    record(u, p, &rq, status);
    if (v.replace)
        replace_answer(v, &out);
    // An answer that did not fit is dropped for a bare [-1, {}], while status keeps its value, so
    // the log and the follow-up are unaffected.
    if (out.full) {
        vesk_out_init(&out, buf, sizeof buf);
        vesk_answer_status(&out, VESK_STATUS_UNKNOWN);
    }
    // Silence withholds only the answer: a silent flash write is still stored and a silent reset
    // still reboots.
    if (!v.silent) {
        link_queue_message(w, buf, out.len);
        power_after_answer(u, rq.kind, nth_kind);
    }
    if (status >= 0)
        follow_up(u, p, &rq);
}

const char *default_version(void)
{
    return kDefaultVersion;
}

} // namespace vsim

using namespace vsim;

extern "C" {

int vesk_sim_unit_set_version(int index, const char *text)
{
    // A text of exactly VESK_SIM_VERSION_MAX characters is accepted.
    if (!text || strlen(text) > VESK_SIM_VERSION_MAX)
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->version = text;
        return 0;
    });
}

int vesk_sim_unit_done_count(int index)
{
    return ask_unit(index, 0, [](unit *u) { return u->seen.done; });
}

size_t vesk_sim_unit_count(int index, vesk_req_kind kind)
{
    return ask_unit(index, static_cast<size_t>(0), [=](unit *u) -> size_t {
        // The total includes unknown requests and broken frames, since handle_message() counts
        // each message whatever its kind.
        if (kind == VESK_REQ_ANY)
            return u->seen.requests;
        return kind >= 0 && kind < VESK_REQ_KINDS ? u->seen.kinds[kind] : 0;
    });
}

uint64_t vesk_sim_unit_reports_written(int index)
{
    return ask_unit(index, static_cast<uint64_t>(0), [](unit *u) { return u->seen.reports_written; });
}

uint64_t vesk_sim_unit_reports_read(int index)
{
    return ask_unit(index, static_cast<uint64_t>(0), [](unit *u) { return u->seen.reports_read; });
}

// The pointer leads into the log's own vector and outlives the lock taken here; the next logged
// request may move the entries, so read them while no requests arrive.
const vesk_sim_req *vesk_sim_log(size_t *count)
{
    LOCKED;
    if (count)
        *count = the_bus().log.size();
    return the_bus().log.data();
}

const char *vesk_sim_kind_name(vesk_req_kind kind)
{
    return kind_name(kind);
}

} // extern "C"
