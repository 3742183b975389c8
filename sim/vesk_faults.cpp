/* Faults a unit can be told to show: requests refused, left unanswered
 * or answered wrongly, a connection that drops, a bent flash answer,
 * interfaces that refuse to open, and the hostile wire behaviour of
 * chatty units and units with short reads.  Counted faults fire once. */
#include "vesk_model_p.h"

#include <string.h>

#include <cstddef>

namespace vsim {
namespace {

// Keeps each unit's armed faults and standing switches in u->fx. The counted setters go through
// arm(), which turns "the nth from now" into an absolute request number. take_faults() compares
// those numbers with the counts it is given, folds the hits into one verdict through apply_fault()
// and removes them; replace_answer() builds the substitute answer from such a verdict. Drops have
// their own countdown in drop_fired().
void apply_fault(const fault &f, verdict *v)
{
    if (f.type == FAULT_REFUSE) {
        v->refuse = true;
        v->status = f.status;
    } else if (f.type == FAULT_SILENT) {
        v->silent = true;
    } else {
        v->replace = true;
        v->replace_type = f.type;
        v->answer = f.answer;
    }
}

// With 4 requests of this kind already seen, nth 2 gives at = 6; VESK_REQ_ANY counts from the
// total of all requests instead. An nth below 1 or a kind out of range arms nothing, and the
// caller is not told.
void arm(unit *u, int kind, int nth, fault_type type, int status, const uint8_t *bytes, size_t len)
{
    if (nth < 1 || kind < VESK_REQ_ANY || kind >= VESK_REQ_KINDS)
        return;
    fault f;
    f.kind = kind;
    f.at = (kind == VESK_REQ_ANY ? u->seen.requests : u->seen.kinds[kind]) + static_cast<uint64_t>(nth);
    f.type = type;
    f.status = status;
    if (len)
        f.answer.assign(bytes, bytes + len);
    u->fx.armed.push_back(f);
}

void arm_on(int index, int kind, int nth, fault_type type, int status, const uint8_t *bytes, size_t len)
{
    // The lambda captures the pointer, not the bytes; arm() makes the copy the fault keeps.
    on_unit(index, [=](unit *u) { arm(u, kind, nth, type, status, bytes, len); });
}

} // namespace

void faults_defaults(faults *fx)
{
    fx->armed.clear();
    fx->open_refuse = false;
    fx->refuse_personality = VESK_SIM_NONE;
    fx->drop_armed = false;
    fx->drop_left = 0;
    fx->shape = VESK_SHAPE_NORMAL;
    fx->chatty = false;
    fx->short_reads = 0;
}

// Several faults can hit one request. They apply in the order they were armed, so refuse and
// silent may both end up set, and of two replacements the later wins.
verdict take_faults(faults *fx, int kind, uint64_t nth_kind, uint64_t nth_any)
{
    verdict v = {};
    for (size_t i = 0; i < fx->armed.size();) {
        const fault &f = fx->armed[i];
        bool hit = (f.kind == kind && f.at == nth_kind) || (f.kind == VESK_REQ_ANY && f.at == nth_any);
        if (!hit) {
            i++;
            continue;
        }
        apply_fault(f, &v);
        // The next fault slides into slot i, so i must not advance; f is no longer valid after
        // this.
        fx->armed.erase(fx->armed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return v;
}

void replace_answer(const verdict &v, vesk_out *out)
{
    vesk_out_init(out, out->buf, out->cap);
    if (v.replace_type == FAULT_OVERSIZE) {
        vesk_answer_oversize(out);
    } else if (v.replace_type == FAULT_MALFORMED) {
        // An answer larger than the buffer is not cut to fit: nothing is copied, and out stays as
        // vesk_out_init() left it.
        vesk_answer_malformed(out);
    } else if (v.answer.size() <= out->cap) {
        if (!v.answer.empty())
            memcpy(out->buf, v.answer.data(), v.answer.size());
        out->len = v.answer.size();
    }
}

// With drop_left 2, two calls return false and the third takes the unit off the bus; with 0 the
// first call does. Firing disarms it, so each arming drops once.
bool drop_fired(unit *u)
{
    faults *fx = &u->fx;
    if (!fx->drop_armed)
        return false;
    if (fx->drop_left > 0) {
        fx->drop_left--;
        return false;
    }
    fx->drop_armed = false;
    take_off_bus(u);
    trace("unit %d connection dropped", u->index);
    return true;
}

int delivered_bytes(const unit *u)
{
    return u->fx.short_reads > 0 ? u->fx.short_reads : VESK_REPORT_SIZE;
}

} // namespace vsim

using namespace vsim;

extern "C" {

void vesk_sim_unit_fault_open_refuse(int index, int on)
{
    on_unit(index, [=](unit *u) { u->fx.open_refuse = on != 0; });
}

void vesk_sim_unit_fault_refuse(int index, vesk_req_kind kind, int nth, int status)
{
    // Only a negative status is kept; 0 or above becomes VESK_STATUS_UNKNOWN.
    arm_on(index, kind, nth, FAULT_REFUSE, status < 0 ? status : VESK_STATUS_UNKNOWN, nullptr, 0);
}

void vesk_sim_unit_fault_silent(int index, vesk_req_kind kind, int nth)
{
    arm_on(index, kind, nth, FAULT_SILENT, 0, nullptr, 0);
}

void vesk_sim_unit_fault_oversize(int index, vesk_req_kind kind, int nth)
{
    arm_on(index, kind, nth, FAULT_OVERSIZE, 0, nullptr, 0);
}

void vesk_sim_unit_fault_malformed(int index, vesk_req_kind kind, int nth)
{
    arm_on(index, kind, nth, FAULT_MALFORMED, 0, nullptr, 0);
}

int vesk_sim_unit_fault_answer(int index, vesk_req_kind kind, int nth, const uint8_t *msg, size_t len)
{
    if (len > VESK_SIM_ANSWER_MAX || (len && !msg))
        return -1;
    arm_on(index, kind, nth, FAULT_ANSWER, 0, msg, len);
    return 0;
}

void vesk_sim_unit_fault_drop_after(int index, uint32_t reports)
{
    on_unit(index, [=](unit *u) {
        u->fx.drop_armed = true;
        u->fx.drop_left = reports;
    });
}

void vesk_sim_unit_fault_flash_shape(int index, vesk_flash_shape shape)
{
    if (shape >= VESK_SHAPE_NORMAL && shape <= VESK_SHAPE_ZERO_PAGES)
        on_unit(index, [=](unit *u) { u->fx.shape = shape; });
}

void vesk_sim_unit_set_chatty(int index, int on)
{
    on_unit(index, [=](unit *u) { u->fx.chatty = on != 0; });
}

void vesk_sim_unit_set_short_reads(int index, int bytes)
{
    // 0 brings back whole reports; VESK_REPORT_SIZE itself is out of range and ignored.
    if (bytes >= 0 && bytes < VESK_REPORT_SIZE)
        on_unit(index, [=](unit *u) { u->fx.short_reads = bytes; });
}

void vesk_sim_unit_refuse_open(int index, int personality)
{
    if (valid_personality(personality) || personality == VESK_SIM_NONE)
        on_unit(index, [=](unit *u) { u->fx.refuse_personality = personality; });
}

} // extern "C"
