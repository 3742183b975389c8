/* The one simulated device of this process, and the control over it.
 *
 * Each personality has a slot on the bus.  A slot that reboots first
 * "leaves": it vanishes from enumeration at once, yet the answer it had
 * already queued can still be read on the handle that asked, the way a
 * real device gets its last report out before dropping off USB.  Only
 * then is the connection dead.  Every public entry point takes one lock,
 * so a host with several threads sees a single device.
 */
#include "vesk_model.h"
#include "vesk_proto.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A message of exactly 8192 bytes still fits. append marks a longer one broken instead of cutting
// it short.
const size_t kMessageMax = 8192;                     /* longest request the device buffers */
const size_t kQueueReports = 64;                     /* input reports held for the host */
const size_t kAnswerMax = VESK_SIM_ANSWER_MAX + 128; /* room for any answer */
const uint64_t kUsecPerSec = 1000000;
const uint64_t kDefaultResetDelayUs = 500000;
const char kDefaultVersion[] = "1.2.3";
// In the order pages, total bytes, sectors, application bytes: 65536 / 512 gives 128-byte pages,
// and 49152 / 128 makes the first 384 of them writable.
const vesk_geometry kDefaultGeometry = { 512, 65536, 64, 49152 };
const uint32_t kTotalMax = 64u << 20; /* largest flash simulated */

const char *const kKindNames[VESK_REQ_KINDS] = {
    "mem", "version", "write", "verify", "reset", "done", "unknown", "bad-frame",
};
const char *const kPersonalityNames[VESK_SIM_PERSONALITIES] = { "app", "bootloader" };

enum slot_state { SLOT_ABSENT, SLOT_PRESENT, SLOT_LEAVING };
enum fault_type { FAULT_REFUSE, FAULT_SILENT, FAULT_OVERSIZE, FAULT_MALFORMED, FAULT_ANSWER };

/* One personality's end of the wire. */
struct link {
    // rx gathers one request across reports and is emptied by finish_message. tx is a ring:
    // tx_head is the oldest unread report, and the next free place is (tx_head + tx_count) %
    // kQueueReports.
    uint8_t rx[kMessageMax];
    size_t rx_len;
    uint32_t rx_index; /* continuation reports taken for this message */
    // Once set it stays set until the message's final report, so a damaged request is still read
    // to its end and answered once, as a bad frame.
    bool rx_broken;
    uint8_t tx[kQueueReports][VESK_REPORT_SIZE];
    size_t tx_head;
    size_t tx_count;
};

// gen names the current connection. A handle keeps the gen it was opened with, and slot_gone
// raises it, so old handles stop matching even after the personality comes back. appear_at means
// something only while appear_pending is set.
struct slot {
    slot_state state;
    uint32_t gen;
    bool appear_pending;
    uint64_t appear_at;
    link wire;
};

// A fault fires once: take_faults erases it as soon as it has matched.
struct fault {
    int kind;    /* a vesk_req_kind, or VESK_REQ_ANY */
    uint64_t at; /* fires when the count of matching requests reaches this */
    fault_type type;
    int status;
    std::vector<uint8_t> answer;
};

/* What the faults matching one request decided. */
struct verdict {
    // refuse, silent and replace are independent, since several faults can hit one request. A
    // request can be refused and also have its answer replaced or withheld.
    bool refuse;
    int status;
    bool silent;
    bool replace;
    fault_type replace_type;
    std::vector<uint8_t> answer;
};

struct model {
    slot slots[VESK_SIM_PERSONALITIES];
    // Kept out of set_defaults, so that vesk_sim_reset decides it separately.
    bool env_settled;
    vesk_geometry geo;
    std::vector<uint8_t> flash;
    // One past the highest byte written since the flash was last filled. The dump stops here, so a
    // gap below it comes out as VESK_FILL.
    size_t written_end;
    std::string version;
    uint64_t reset_delay_us;
    uint32_t wire_delay_us;
    int done_count;
    std::vector<vesk_sim_req> log;
    uint64_t counts[VESK_REQ_KINDS];
    uint64_t reports_written;
    uint64_t reports_read;
    std::vector<fault> faults;
    bool open_refuse;
    bool drop_armed;
    uint32_t drop_left;
    vesk_flash_shape shape;
    bool trace;
    std::string flash_out;
};

// Not recursive: an entry point that holds it must not call another one that takes it. The helpers
// in this namespace expect it to be held already.
std::mutex &big_lock(void)
{
    static std::mutex m;
    return m;
}

/* Everything but the slots, whose generations must only ever grow. */
void set_defaults(model *m)
{
    m->geo = kDefaultGeometry;
    m->flash.assign(m->geo.total, VESK_FILL);
    m->written_end = 0;
    m->version = kDefaultVersion;
    m->reset_delay_us = kDefaultResetDelayUs;
    m->wire_delay_us = 0;
    m->done_count = 0;
    m->log.clear();
    memset(m->counts, 0, sizeof m->counts);
    m->reports_written = 0;
    m->reports_read = 0;
    m->faults.clear();
    m->open_refuse = false;
    m->drop_armed = false;
    m->drop_left = 0;
    m->shape = VESK_SHAPE_NORMAL;
    m->trace = false;
    m->flash_out.clear();
}

/* Never destroyed: an exit handler or a late thread may still reach it. */
model &M(void)
{
    static model *m = [] {
        // The parentheses zero the members first, which starts the slots absent at generation 0
        // and env_settled false. set_defaults touches neither.
        model *fresh = new model();
        set_defaults(fresh);
        return fresh;
    }();
    return *m;
}

uint64_t now_us(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * kUsecPerSec + static_cast<uint64_t>(tv.tv_usec);
}

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...)
{
    if (!M().trace)
        return;
    va_list ap;
    va_start(ap, format);
    fputs("vesk-sim: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool valid_personality(int p)
{
    return p >= 0 && p < VESK_SIM_PERSONALITIES;
}

const char *kind_name(int kind)
{
    if (kind == VESK_REQ_ANY)
        return "any";
    return kind >= 0 && kind < VESK_REQ_KINDS ? kKindNames[kind] : "?";
}

void link_clear(link *w)
{
    w->rx_len = 0;
    w->rx_index = 0;
    w->rx_broken = false;
    w->tx_head = 0;
    w->tx_count = 0;
}

/* The slot is off the bus and every handle to it is dead. */
void slot_gone(slot *s)
{
    // Raising gen and clearing the wire go together: the next connection must not find a
    // half-received request or an unread answer of the last one.
    s->gen++;
    s->state = SLOT_ABSENT;
    link_clear(&s->wire);
}

// No timer runs: a due appearance takes effect only when vesk_model_present asks about the slot.
// Until then a slot whose time has come still counts as absent or leaving.
void slot_update(slot *s, uint64_t now)
{
    if (!s->appear_pending || now < s->appear_at)
        return;
    // The slot is coming back as itself after a reboot. Ending the old connection first gives the
    // new one its own generation, and drops any answer the host has not read by now.
    if (s->state == SLOT_LEAVING)
        slot_gone(s);
    s->state = SLOT_PRESENT;
    s->appear_pending = false;
}

/* Exactly the personalities `who` names end up on the bus now, or after `delay_us` when `later`. */
void set_bus(int who, bool later, uint64_t delay_us)
{
    // Taken once before the loop, so that two personalities attached together become due at the
    // same moment.
    uint64_t at = now_us() + delay_us;
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        slot *s = &M().slots[p];
        bool wanted = who == VESK_SIM_BOTH || who == p;
        // Each call replaces the earlier plan, so an appearance still pending from a reboot or a
        // delayed attach is cancelled here.
        s->appear_pending = false;
        // Attaching what is already present changes nothing: its handles, queue and generation
        // survive. A delayed attach does not get this shortcut, so the personality goes away now
        // and returns later.
        if (wanted && !later && s->state == SLOT_PRESENT)
            continue;
        if (s->state != SLOT_ABSENT)
            slot_gone(s);
        if (wanted && later) {
            s->appear_pending = true;
            s->appear_at = at;
        } else if (wanted) {
            s->state = SLOT_PRESENT;
        }
    }
}

/* After answering "upgrade reset": this personality leaves and the other
 * one comes up; when both are attached, this one comes back instead. */
void start_reboot(int p)
{
    model &m = M();
    slot *self = &m.slots[p];
    // 1 - p finds the partner only because there are exactly two personalities, 0 and 1.
    slot *other = &m.slots[1 - p];
    slot *next = other->state == SLOT_PRESENT ? self : other;
    self->state = SLOT_LEAVING;
    // Must come before next is scheduled: when next is self, clearing it afterwards would cancel
    // the return.
    self->appear_pending = false;
    next->appear_pending = true;
    next->appear_at = now_us() + m.reset_delay_us;
}

void queue_report(link *w, uint8_t header, const uint8_t *data, size_t n)
{
    // A full queue loses the newest report and keeps the older ones, so the host would see a
    // message that is cut off.
    if (w->tx_count == kQueueReports || n > VESK_REPORT_DATA) {
        trace("input queue full, report dropped");
        return;
    }
    uint8_t *r = w->tx[(w->tx_head + w->tx_count) % kQueueReports];
    r[0] = VESK_REPORT_ID_IN;
    r[1] = header;
    if (n)
        memcpy(r + 2, data, n);
    memset(r + 2 + n, VESK_FILL, VESK_REPORT_DATA - n);
    w->tx_count++;
}

/* Full continuation reports, then one final report that is never empty
 * unless the whole message is. */
void queue_message(link *w, const uint8_t *msg, size_t len)
{
    size_t at = 0;
    uint32_t index = 0;
    // The comparison is strict so that a message of exactly two full reports goes out as one
    // continuation and one full final report, not as two continuations and an empty one. A message
    // of length 0 skips the loop and sends a single final report with header 0.
    while (len - at > VESK_REPORT_DATA) {
        // Only the low bits of the index fit beside the continue flag, so it wraps on long
        // messages. take_continuation compares the other direction the same way.
        queue_report(w, static_cast<uint8_t>(VESK_HDR_CONTINUE | (index & VESK_HDR_VALUE)), msg + at, VESK_REPORT_DATA);
        at += VESK_REPORT_DATA;
        index++;
    }
    queue_report(w, static_cast<uint8_t>(len - at), msg + at, len - at);
}

int answer_status(vesk_out *out, int status)
{
    vesk_answer_status(out, status);
    return status;
}

// Writes whole pages inside the application area only. With the default geometry, page 383 with
// 128 bytes is the last write accepted; page 383 with 256 bytes, or page 384 with any whole page,
// gives VESK_STATUS_RANGE.
int flash_write(const vesk_request *rq)
{
    model &m = M();
    // Never zero: vesk_sim_set_geometry accepts only a non-zero total that is a multiple of pages.
    uint64_t page_size = m.geo.total / m.geo.pages;
    uint64_t app_pages = m.geo.app / page_size;
    if (rq->len == 0 || rq->len % page_size != 0 || rq->data_len != rq->len)
        return VESK_STATUS_INVALID;
    // The page is tested first so that the unsigned subtraction after it cannot wrap. The byte
    // limit then follows from the pages left.
    if (rq->page > app_pages || rq->len > (app_pages - rq->page) * page_size)
        return VESK_STATUS_RANGE;
    size_t at = static_cast<size_t>(rq->page * page_size);
    memcpy(m.flash.data() + at, rq->data, static_cast<size_t>(rq->len));
    if (at + rq->len > m.written_end)
        m.written_end = at + static_cast<size_t>(rq->len);
    return VESK_STATUS_OK;
}

/* Carries out a request in personality p and writes its answer.  The status. */
int perform(int p, const vesk_request *rq, vesk_out *out)
{
    model &m = M();
    bool boot = p == VESK_SIM_BOOTLOADER;
    // A request the parser marked bad is refused in either personality, before its kind is looked
    // at.
    if (rq->bad)
        return answer_status(out, VESK_STATUS_INVALID);
    switch (rq->kind) {
    case VESK_REQ_MEM:
        // The application answers with a bare status and no geometry, so the shape set by
        // vesk_sim_fault_flash_shape shows only in the bootloader.
        if (!boot)
            return answer_status(out, VESK_STATUS_OK);
        vesk_answer_geometry(out, &m.geo, m.shape);
        return VESK_STATUS_OK;
    case VESK_REQ_VERSION:
        if (boot)
            return answer_status(out, VESK_STATUS_UNKNOWN);
        vesk_answer_version(out, m.version.data(), m.version.size());
        return VESK_STATUS_OK;
    case VESK_REQ_FLASH_WRITE:
        return answer_status(out, boot ? flash_write(rq) : VESK_STATUS_UNKNOWN);
    case VESK_REQ_VERIFY:
        return answer_status(out, boot ? VESK_STATUS_OK : VESK_STATUS_UNKNOWN);
    case VESK_REQ_RESET:
        return answer_status(out, VESK_STATUS_OK);
    case VESK_REQ_DONE:
        m.done_count++;
        return answer_status(out, VESK_STATUS_OK);
    default:
        return answer_status(out, VESK_STATUS_UNKNOWN);
    }
}

// When two faults of the same sort hit one request, the one armed later wins, because its status
// or answer overwrites the earlier one.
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

/* Counts the request and fires (then forgets) the faults waiting for it. */
verdict take_faults(int kind)
{
    model &m = M();
    uint64_t nth_kind = ++m.counts[kind];
    // The request is not in the log yet, since record runs after this; hence the + 1. The count
    // for its kind above already includes it.
    uint64_t nth_any = m.log.size() + 1;
    verdict v = {};
    for (size_t i = 0; i < m.faults.size();) {
        const fault &f = m.faults[i];
        bool hit = (f.kind == kind && f.at == nth_kind) || (f.kind == VESK_REQ_ANY && f.at == nth_any);
        if (!hit) {
            i++;
            continue;
        }
        // Must run before the erase, which leaves f referring to another element or to none. i
        // stays put because the next fault moves into this place.
        apply_fault(f, &v);
        m.faults.erase(m.faults.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return v;
}

void replace_answer(const verdict &v, vesk_out *out)
{
    // Starts the answer over in the same buffer, so nothing of the real answer remains. An empty
    // canned answer therefore goes out as one empty final report.
    vesk_out_init(out, out->buf, out->cap);
    if (v.replace_type == FAULT_OVERSIZE) {
        vesk_answer_oversize(out);
    } else if (v.replace_type == FAULT_MALFORMED) {
        vesk_answer_malformed(out);
    } else if (v.answer.size() <= out->cap) {
        if (!v.answer.empty())
            memcpy(out->buf, v.answer.data(), v.answer.size());
        out->len = v.answer.size();
    }
}

// Logs the status the request itself got. Replaced or withheld answers do not show here, and
// refused requests are logged like the others.
void record(int p, const vesk_request *rq, int status)
{
    model &m = M();
    vesk_sim_req e = { rq->kind, p, rq->page, rq->len, status };
    m.log.push_back(e);
    if (rq->kind == VESK_REQ_FLASH_WRITE)
        trace("%s %s page=%llu len=%llu -> %d", kPersonalityNames[p], kind_name(rq->kind),
              static_cast<unsigned long long>(rq->page), static_cast<unsigned long long>(rq->len), status);
    else
        trace("%s %s -> %d", kPersonalityNames[p], kind_name(rq->kind), status);
}

// Returns 1 when no file is set, 0 when it was written, -1 on failure. The caller holds the lock.
// A flash never written to gives an empty file.
int write_flash_out_locked(void)
{
    model &m = M();
    if (m.flash_out.empty())
        return 1;
    FILE *f = fopen(m.flash_out.c_str(), "wb");
    if (!f) {
        trace("cannot write %s", m.flash_out.c_str());
        return -1;
    }
    size_t n = m.written_end;
    bool ok = fwrite(m.flash.data(), 1, n, f) == n;
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and so that an error flushing the last bytes counts as a failure.
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

// The one path of every request: fire faults, carry it out, log it, queue the answer, then act on
// its after-effects. Their order matters, as take_faults counts on the log not yet holding this
// request.
void handle_request(int p, const vesk_request *rq)
{
    verdict v = take_faults(rq->kind);
    uint8_t buf[kAnswerMax];
    vesk_out out;
    vesk_out_init(&out, buf, sizeof buf);
    // A refused request is not carried out at all, so the flash and the done count stay as they
    // were. A silent one is carried out in full and only its answer is missing.
    int status = v.refuse ? answer_status(&out, v.status) : perform(p, rq, &out);
    record(p, rq, status);
    if (v.replace)
        replace_answer(v, &out);
    // An answer that did not fit is replaced by a short status, so that no truncated message is
    // sent. The status used below is not changed by this.
    if (out.full) {
        vesk_out_init(&out, buf, sizeof buf);
        vesk_answer_status(&out, VESK_STATUS_UNKNOWN);
    }
    if (!v.silent)
        queue_message(&M().slots[p].wire, buf, out.len);
    // Decided by the status, not by what the host was told: a reset whose answer was replaced or
    // withheld still reboots, while a refused one does not.
    if (status < 0)
        return;
    if (rq->kind == VESK_REQ_RESET)
        start_reboot(p);
    if (rq->kind == VESK_REQ_VERIFY && p == VESK_SIM_BOOTLOADER)
        write_flash_out_locked();
}

void finish_message(int p)
{
    link *w = &M().slots[p].wire;
    vesk_request rq;
    if (w->rx_broken) {
        // A broken message is not parsed at all, yet it goes through the same path, so it is
        // counted, logged, answered and open to faults like any other kind.
        rq = vesk_request {};
        rq.kind = VESK_REQ_BAD_FRAME;
    } else {
        vesk_parse_request(w->rx, w->rx_len, &rq);
    }
    handle_request(p, &rq);
    w->rx_len = 0;
    w->rx_index = 0;
    w->rx_broken = false;
}

void append(link *w, const uint8_t *data, size_t n)
{
    // Written as a subtraction so that it cannot overflow; rx_len never exceeds kMessageMax,
    // because this test guards the only place where it grows.
    if (n > kMessageMax - w->rx_len) {
        w->rx_broken = true;
        return;
    }
    memcpy(w->rx + w->rx_len, data, n);
    w->rx_len += n;
}

void take_continuation(link *w, uint8_t header, const uint8_t *data)
{
    // The first continuation of a message must carry index 0, the next 1, and so on, modulo the
    // header's value bits. A lost or repeated report shows up as a mismatch.
    if ((header & VESK_HDR_VALUE) != (w->rx_index & VESK_HDR_VALUE))
        w->rx_broken = true;
    w->rx_index++;
    append(w, data, VESK_REPORT_DATA);
}

void take_final(link *w, uint8_t header, const uint8_t *data)
{
    // In a final report the value bits are the number of data bytes, from 0 to VESK_REPORT_DATA.
    // The bytes after them must be VESK_FILL, or the whole message is broken.
    size_t n = header & VESK_HDR_VALUE;
    if (n > VESK_REPORT_DATA) {
        w->rx_broken = true;
        return;
    }
    for (size_t i = n; i < VESK_REPORT_DATA; i++)
        if (data[i] != VESK_FILL)
            w->rx_broken = true;
    append(w, data, n);
}

/* `body` is the report without its id: header, then VESK_REPORT_DATA bytes. */
void take_report(int p, const uint8_t *body, bool bad_id)
{
    link *w = &M().slots[p].wire;
    uint8_t header = body[0];
    // A wrong report id does not fail the write. It spoils the message, and the host learns of it
    // from the answer.
    if (bad_id)
        w->rx_broken = true;
    if (header & VESK_HDR_CONTINUE) {
        take_continuation(w, header, body + 1);
        return;
    }
    take_final(w, header, body + 1);
    finish_message(p);
}

/* The slot p if the connection `gen` to it is still alive, else NULL. */
slot *live_slot(int p, uint32_t gen)
{
    if (!valid_personality(p))
        return nullptr;
    slot *s = &M().slots[p];
    // A leaving slot passes on purpose, because its last answer must still be readable. Callers
    // that need a present device check for SLOT_LEAVING themselves.
    if (s->gen != gen || s->state == SLOT_ABSENT)
        return nullptr;
    return s;
}

/* A drop fault that is due takes the whole device away.  1 when it fired. */
bool drop_fired(void)
{
    model &m = M();
    if (!m.drop_armed)
        return false;
    // With drop_left at 2, two reports get through and the third finds 0 and takes the device
    // away.
    if (m.drop_left > 0) {
        m.drop_left--;
        return false;
    }
    m.drop_armed = false;
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        // Also cancels a reboot in progress, so the device stays off the bus until something
        // attaches it again.
        m.slots[p].appear_pending = false;
        if (m.slots[p].state != SLOT_ABSENT)
            slot_gone(&m.slots[p]);
    }
    trace("connection dropped");
    return true;
}

void arm(int kind, int nth, fault_type type, int status, const uint8_t *bytes, size_t len)
{
    model &m = M();
    if (nth < 1 || kind < VESK_REQ_ANY || kind >= VESK_REQ_KINDS)
        return;
    fault f;
    f.kind = kind;
    // Turns "the nth from now" into an absolute count: with 3 version requests already seen, nth 2
    // is stored as 5. An nth below 1 or an unknown kind arms nothing.
    f.at = (kind == VESK_REQ_ANY ? m.log.size() : m.counts[kind]) + static_cast<uint64_t>(nth);
    f.type = type;
    f.status = status;
    if (len)
        f.answer.assign(bytes, bytes + len);
    m.faults.push_back(f);
}

} // namespace

// The guard is a named variable, so the lock lasts to the end of the enclosing function. Functions
// that only forward to another entry point leave it out.
#define LOCKED std::lock_guard<std::mutex> hold(big_lock())

extern "C" {

/* --- front interface --- */

int vesk_model_claim_env(void)
{
    LOCKED;
    if (M().env_settled)
        return 0;
    M().env_settled = true;
    return 1;
}

// While open_refuse is on, a second interface is reported, and number 0 is the one
// vesk_model_open_refused turns down.
int vesk_model_interfaces(void)
{
    LOCKED;
    return M().open_refuse ? 2 : 1;
}

int vesk_model_open_refused(int iface)
{
    LOCKED;
    return M().open_refuse && iface == 0;
}

int vesk_model_present(int personality)
{
    LOCKED;
    if (!valid_personality(personality))
        return 0;
    slot *s = &M().slots[personality];
    slot_update(s, now_us());
    return s->state == SLOT_PRESENT;
}

uint32_t vesk_model_generation(int personality)
{
    LOCKED;
    return valid_personality(personality) ? M().slots[personality].gen : 0;
}

int vesk_model_write(int personality, uint32_t gen, const uint8_t *report, size_t len)
{
    LOCKED;
    slot *s = live_slot(personality, gen);
    if (!s || !report)
        return -1;
    // A host that writes instead of reading ends the leaving connection at once, and an answer
    // still queued is lost.
    if (s->state == SLOT_LEAVING) {
        slot_gone(s);
        return -1;
    }
    // Tested before drop_fired, so a report of the wrong size does not use up the drop countdown.
    if (len != VESK_REPORT_SIZE && len != VESK_REPORT_SIZE - 1)
        return -1;
    if (drop_fired())
        return -1;
    M().reports_written++;
    // Both forms are accepted, with the leading report id or without it. Only the longer form has
    // an id to check.
    bool with_id = len == VESK_REPORT_SIZE;
    take_report(personality, with_id ? report + 1 : report, with_id && report[0] != VESK_REPORT_ID_OUT);
    return 0;
}

// Returns 1 with a report in out, 0 when there is nothing yet, -1 when the connection is dead. It
// does not wait.
int vesk_model_read(int personality, uint32_t gen, uint8_t *out)
{
    LOCKED;
    slot *s = live_slot(personality, gen);
    if (!s || !out)
        return -1;
    link *w = &s->wire;
    if (w->tx_count == 0) {
        // An empty queue ends a leaving connection: the read after the last report gets -1, and
        // later ones fail on the generation.
        if (s->state != SLOT_LEAVING)
            return 0;
        slot_gone(s);
        return -1;
    }
    memcpy(out, w->tx[w->tx_head], VESK_REPORT_SIZE);
    w->tx_head = (w->tx_head + 1) % kQueueReports;
    w->tx_count--;
    M().reports_read++;
    return 1;
}

// The model only stores this delay; it does not sleep on it.
uint32_t vesk_model_wire_delay_us(void)
{
    LOCKED;
    return M().wire_delay_us;
}

/* --- control --- */

void vesk_sim_reset(void)
{
    LOCKED;
    model &m = M();
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        m.slots[p].appear_pending = false;
        if (m.slots[p].state != SLOT_ABSENT)
            slot_gone(&m.slots[p]);
    }
    set_defaults(&m);
    // Settles the environment question too, so a front starting later does not lay VESK_SIM_*
    // settings over a state set up by calls.
    m.env_settled = true;
}

void vesk_sim_attach(int who)
{
    LOCKED;
    if (valid_personality(who) || who == VESK_SIM_BOTH)
        set_bus(who, false, 0);
}

void vesk_sim_attach_both(void)
{
    vesk_sim_attach(VESK_SIM_BOTH);
}

void vesk_sim_attach_after_us(int who, uint64_t delay_us)
{
    LOCKED;
    if (valid_personality(who) || who == VESK_SIM_BOTH)
        set_bus(who, true, delay_us);
}

void vesk_sim_detach(void)
{
    LOCKED;
    // -1 matches no slot, so both are taken off and pending appearances are cancelled.
    set_bus(-1, false, 0);
}

int vesk_sim_present(int personality)
{
    return vesk_model_present(personality);
}

int vesk_sim_set_version(const char *text)
{
    LOCKED;
    if (!text || strlen(text) > VESK_SIM_VERSION_MAX)
        return -1;
    M().version = text;
    return 0;
}

// The checks run in this order so that neither remainder divides by zero. Success refills the
// flash and forgets what was written; a refusal leaves everything as it was. The sector count is
// not checked.
int vesk_sim_set_geometry(uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app)
{
    LOCKED;
    if (pages == 0 || total == 0 || total > kTotalMax || total % pages != 0)
        return -1;
    if (app > total || app % (total / pages) != 0)
        return -1;
    model &m = M();
    m.geo = vesk_geometry { pages, total, sectors, app };
    m.flash.assign(total, VESK_FILL);
    m.written_end = 0;
    return 0;
}

void vesk_sim_set_reset_delay_us(uint64_t us)
{
    LOCKED;
    // Applies to reboots that start from now on; one already under way keeps the time it was
    // given.
    M().reset_delay_us = us;
}

void vesk_sim_set_wire_delay_us(uint32_t us)
{
    LOCKED;
    M().wire_delay_us = us;
}

void vesk_sim_set_trace(int on)
{
    LOCKED;
    M().trace = on != 0;
}

int vesk_sim_set_flash_out(const char *path)
{
    LOCKED;
    // An empty path is refused because an empty flash_out means "no file". NULL is the way to
    // switch the dump off.
    if (path && !*path)
        return -1;
    M().flash_out = path ? path : "";
    return 0;
}

// The pointer leads into the live flash, not a copy. Setting a new geometry or resetting may move
// the buffer, so fetch it again after either.
uint8_t *vesk_sim_flash(size_t *len)
{
    LOCKED;
    if (len)
        *len = M().flash.size();
    return M().flash.data();
}

size_t vesk_sim_flash_written_end(void)
{
    LOCKED;
    return M().written_end;
}

int vesk_sim_write_flash_out(void)
{
    LOCKED;
    return write_flash_out_locked();
}

int vesk_sim_done_count(void)
{
    LOCKED;
    return M().done_count;
}

// The entries belong to the model, and the pointer holds only until the next request is logged or
// the log is cleared.
const vesk_sim_req *vesk_sim_log(size_t *count)
{
    LOCKED;
    if (count)
        *count = M().log.size();
    return M().log.data();
}

size_t vesk_sim_count(vesk_req_kind kind)
{
    LOCKED;
    if (kind == VESK_REQ_ANY)
        return M().log.size();
    return kind >= 0 && kind < VESK_REQ_KINDS ? M().counts[kind] : 0;
}

uint64_t vesk_sim_reports_written(void)
{
    LOCKED;
    return M().reports_written;
}

uint64_t vesk_sim_reports_read(void)
{
    LOCKED;
    return M().reports_read;
}

const char *vesk_sim_kind_name(vesk_req_kind kind)
{
    return kind_name(kind);
}

void vesk_sim_fault_open_refuse(int on)
{
    LOCKED;
    M().open_refuse = on != 0;
}

void vesk_sim_fault_refuse(vesk_req_kind kind, int nth, int status)
{
    LOCKED;
    // Only a negative status counts as a refusal in handle_request, so 0 or more is turned into
    // VESK_STATUS_UNKNOWN.
    arm(kind, nth, FAULT_REFUSE, status < 0 ? status : VESK_STATUS_UNKNOWN, nullptr, 0);
}

void vesk_sim_fault_silent(vesk_req_kind kind, int nth)
{
    LOCKED;
    arm(kind, nth, FAULT_SILENT, 0, nullptr, 0);
}

void vesk_sim_fault_oversize(vesk_req_kind kind, int nth)
{
    LOCKED;
    arm(kind, nth, FAULT_OVERSIZE, 0, nullptr, 0);
}

void vesk_sim_fault_malformed(vesk_req_kind kind, int nth)
{
    LOCKED;
    arm(kind, nth, FAULT_MALFORMED, 0, nullptr, 0);
}

int vesk_sim_fault_answer(vesk_req_kind kind, int nth, const uint8_t *msg, size_t len)
{
    LOCKED;
    // This limit keeps a canned answer smaller than the kAnswerMax buffer that replace_answer
    // copies it into.
    if (len > VESK_SIM_ANSWER_MAX || (len && !msg))
        return -1;
    arm(kind, nth, FAULT_ANSWER, 0, msg, len);
    return 0;
}

void vesk_sim_fault_drop_after(uint32_t reports)
{
    LOCKED;
    M().drop_armed = true;
    M().drop_left = reports;
}

void vesk_sim_fault_flash_shape(vesk_flash_shape shape)
{
    LOCKED;
    // A value outside the range is ignored. Unlike the counted faults, a shape stays in force
    // until it is changed or reset.
    if (shape >= VESK_SHAPE_NORMAL && shape <= VESK_SHAPE_ZERO_PAGES)
        M().shape = shape;
}

} // extern "C"
