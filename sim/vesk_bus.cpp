/* The bus: its units, each unit's personalities coming and going over
 * time, and the connection calls a front makes.
 *
 * A slot that reboots first "leaves": it vanishes from enumeration at
 * once, yet the answer it had already queued can still be read on the
 * handle that asked, the way a real device gets its last report out
 * before dropping off USB.  Only then is the connection dead.
 *
 * A read with nothing pending waits out its time-out in slices, with the
 * lock released, as a host thread waits on hardware; another thread may
 * use the bus meanwhile.
 *
 * A unit may also be pulled out and plugged in at set times (its plug
 * plan), and come back a while after it left the bus without being asked
 * to.  The plan is acted on whenever the bus looks at the unit, as
 * appearances after a reboot are.
 */
#include "vesk_model_p.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "port.h"

namespace vsim {
namespace {

const uint64_t kUsecPerSec = 1000000;
const uint64_t kUsecPerMsec = 1000;
const uint64_t kReadSliceUs = 1000;    /* how long a waiting read first sleeps between looks */
const uint64_t kReadSliceMaxUs = 8000; /* the longest it sleeps, doubling from the first while nothing comes */
const uint64_t kDefaultResetDelayUs = 500000;
const char *const kPersonalityNames[VESK_SIM_PERSONALITIES] = { "app", "bootloader" };

/* One moment of a plug plan: the unit is pulled out, or plugged in. */
struct plug_event {
    uint64_t at;
    bool in;
};

/* When a unit is pulled out and plugged in, and how long it stays away
 * after leaving the bus by itself (a power cut, a dropped connection). */
struct plug_plan {
    std::vector<plug_event> events; /* oldest first */
    bool back_armed;
    uint64_t back_us;
};

/* Beside the units, under the same lock. */
plug_plan g_plans[VESK_SIM_MAX_UNITS];

void plan_add(unit *u, uint64_t at, bool in)
{
    std::vector<plug_event> &events = g_plans[u->index].events;
    plug_event e = { at, in };
    events.insert(std::upper_bound(events.begin(), events.end(), e,
                                   [](const plug_event &a, const plug_event &b) { return a.at < b.at; }),
                  e);
    bus_planned();
}

bool on_bus(const unit *u)
{
    for (const slot &s : u->slots)
        if (s.state != SLOT_ABSENT || s.appear_pending)
            return true;
    return false;
}

/* The cable is pulled: as a power cut, the unit leaves and forgets a reboot it had started. */
void pull_out(unit *u)
{
    trace("unit %d pulled out", u->index);
    take_off_bus(u);
    u->pw.off = true;
}

/* The cable is plugged in: the unit starts its application when its image is whole, else its bootloader. */
void plug_back(unit *u)
{
    if (on_bus(u))
        return;
    u->pw.off = false;
    int p = boot_target(u, VESK_SIM_BOOTLOADER);
    trace("unit %d plugged in, starts its %s", u->index, vesk_model_personality_name(p));
    u->slots[p].state = SLOT_PRESENT;
    bus_changed();
}

/* Carries out what the unit's plan holds up to now. */
void plan_due(unit *u)
{
    std::vector<plug_event> &events = g_plans[u->index].events;
    if (events.empty())
        return;
    uint64_t now = now_us();
    while (!events.empty() && events.front().at <= now) {
        bool in = events.front().in;
        events.erase(events.begin());
        if (in)
            plug_back(u);
        else
            pull_out(u);
    }
}

/* Everything but the slots, whose generations must only ever grow. */
void unit_setup(bus *b, unit *u, int index, const char *serial)
{
    u->index = index;
    u->used = true;
    u->version = default_version();
    u->reset_delay_us = kDefaultResetDelayUs;
    u->seen = counters {};
    flash_defaults(&u->flash);
    faults_defaults(&u->fx);
    power_defaults(&u->pw);
    identity_defaults(b, u, serial);
    g_plans[index] = plug_plan {};
}

/* The slot is off the bus and every handle to it is dead. */
void slot_gone(slot *s)
{
    s->gen++;
    s->state = SLOT_ABSENT;
    link_clear(&s->wire);
    bus_changed();
}

void slot_update(slot *s, uint64_t now)
{
    if (!s->appear_pending || now < s->appear_at)
        return;
    if (s->state == SLOT_LEAVING)
        slot_gone(s);
    s->state = SLOT_PRESENT;
    s->appear_pending = false;
    bus_changed();
}

bool valid_who(int who)
{
    return valid_personality(who) || who == VESK_SIM_BOTH;
}

/* Exactly the personalities `who` names end up on the bus now, or after `delay_us` when `later`. */
void set_bus(unit *u, int who, bool later, uint64_t delay_us)
{
    /* Only a later appearance needs the clock, so a detach from another thread leaves it alone. */
    uint64_t at = later ? now_us() + delay_us : 0;
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        slot *s = &u->slots[p];
        bool wanted = who == VESK_SIM_BOTH || who == p;
        s->appear_pending = false;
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
    if (later)
        bus_planned();
    else
        bus_changed();
}

/* The slot p of the unit if the connection `gen` to it is still alive, else NULL. */
slot *live_slot(unit *u, int p, uint32_t gen)
{
    if (!u || !valid_personality(p))
        return nullptr;
    slot *s = &u->slots[p];
    if (s->gen != gen || s->state == SLOT_ABSENT)
        return nullptr;
    return s;
}

/* One look for an input report: bytes delivered, 0 none pending, -1 connection dead. */
int read_now(int index, int p, uint32_t gen, uint8_t *out)
{
    unit *u = find_unit(index);
    if (u)
        plan_due(u);
    slot *s = live_slot(u, p, gen);
    if (!s)
        return -1;
    if (!link_next_report(&s->wire, out)) {
        if (s->state == SLOT_LEAVING) {
            slot_gone(s);
            return -1;
        }
        if (!u->fx.chatty)
            return 0;
        empty_message_report(out);
    }
    u->seen.reports_read++;
    int got = delivered_bytes(u);
    if (s->wire.tx_count == 0)
        power_answer_read(u);
    power_after_report(u);
    return got;
}

/* When a read that starts now and waits `timeout_ms` gives up, in microseconds since 1970. */
uint64_t deadline_after(int timeout_ms)
{
    uint64_t wait_us = static_cast<uint64_t>(timeout_ms) * kUsecPerMsec;
    return now_us() + wait_us;
}

/* The earlier of two moments, 0 being none. */
uint64_t earliest(uint64_t a, uint64_t b)
{
    return a == 0 || b < a ? b : a;
}

int read_locked(int index, int p, uint32_t gen, uint8_t *out)
{
    LOCKED;
    return read_now(index, p, gen, out);
}

} // namespace

std::mutex &big_lock(void)
{
    static std::mutex m;
    return m;
}

bus &the_bus(void)
{
    static bus *b = [] {
        bus *fresh = new bus();
        unit_setup(fresh, &fresh->units[0], 0, nullptr);
        fresh->count = 1;
        return fresh;
    }();
    return *b;
}

unit *find_unit(int index)
{
    bus &b = the_bus();
    if (index < 0 || index >= b.count || !b.units[index].used)
        return nullptr;
    return &b.units[index];
}

uint64_t now_us(void)
{
    struct timeval tv;
    port_clock(&tv);
    return static_cast<uint64_t>(tv.tv_sec) * kUsecPerSec + static_cast<uint64_t>(tv.tv_usec);
}

void trace(const char *format, ...)
{
    if (!the_bus().trace)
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

void bus_changed(void)
{
    the_bus().changes++;
    bus_planned();
}

void bus_planned(void)
{
    bus &b = the_bus();
    if (b.watcher)
        b.watcher();
}

void start_reboot(unit *u, int p)
{
    slot *self = &u->slots[p];
    slot *other = &u->slots[1 - p];
    slot *next = other->state == SLOT_PRESENT ? self : &u->slots[boot_target(u, p)];
    self->state = SLOT_LEAVING;
    self->appear_pending = false;
    next->appear_pending = true;
    next->appear_at = now_us() + u->reset_delay_us;
    bus_changed();
}

void take_off_bus(unit *u)
{
    for (int p = 0; p < VESK_SIM_PERSONALITIES; p++) {
        u->slots[p].appear_pending = false;
        if (u->slots[p].state != SLOT_ABSENT)
            slot_gone(&u->slots[p]);
    }
    const plug_plan &plan = g_plans[u->index];
    if (plan.back_armed)
        plan_add(u, now_us() + plan.back_us, true);
}

} // namespace vsim

using namespace vsim;

extern "C" {

/* --- front interface --- */

int vesk_model_claim_env(void)
{
    LOCKED;
    if (the_bus().env_settled)
        return 0;
    the_bus().env_settled = true;
    return 1;
}

int vesk_model_units(void)
{
    LOCKED;
    return the_bus().count;
}

int vesk_model_interfaces(int index)
{
    return ask_unit(index, 0, [](unit *u) { return u->fx.open_refuse ? 2 : 1; });
}

int vesk_model_open_refused(int index, int personality, int iface)
{
    return ask_unit(index, 1, [=](unit *u) {
        return (u->fx.open_refuse && iface == 0) || u->fx.refuse_personality == personality;
    });
}

int vesk_model_present(int index, int personality)
{
    return ask_unit(index, 0, [=](unit *u) {
        if (!valid_personality(personality))
            return 0;
        plan_due(u);
        slot *s = &u->slots[personality];
        slot_update(s, now_us());
        return s->state == SLOT_PRESENT ? 1 : 0;
    });
}

uint32_t vesk_model_generation(int index, int personality)
{
    return ask_unit(index, 0u,
                    [=](unit *u) { return valid_personality(personality) ? u->slots[personality].gen : 0u; });
}

int vesk_model_write(int index, int personality, uint32_t gen, const uint8_t *report, size_t len)
{
    LOCKED;
    unit *u = find_unit(index);
    if (u)
        plan_due(u);
    slot *s = live_slot(u, personality, gen);
    if (!s || !report)
        return -1;
    if (s->state == SLOT_LEAVING) {
        slot_gone(s);
        return -1;
    }
    if (len != VESK_REPORT_SIZE && len != VESK_REPORT_SIZE - 1)
        return -1;
    if (drop_fired(u))
        return -1;
    u->seen.reports_written++;
    bool with_id = len == VESK_REPORT_SIZE;
    if (link_take_report(&s->wire, with_id ? report + 1 : report, with_id && report[0] != VESK_REPORT_ID_OUT)) {
        handle_message(u, personality);
        link_message_done(&s->wire);
    }
    power_after_report(u);
    return 0;
}

int vesk_model_read(int index, int personality, uint32_t gen, uint8_t *out, int timeout_ms)
{
    if (!out)
        return -1;
    int got = read_locked(index, personality, gen, out);
    if (got != 0 || timeout_ms == 0)
        return got;
    bool blocking = timeout_ms < 0;
    /* A blocking read never looks at the clock: it only sleeps between looks. */
    uint64_t deadline = blocking ? 0 : deadline_after(timeout_ms);
    for (uint64_t slice = kReadSliceUs;; slice = slice * 2 < kReadSliceMaxUs ? slice * 2 : kReadSliceMaxUs) {
        uint64_t left = slice;
        if (!blocking) {
            uint64_t now = now_us();
            if (now >= deadline)
                return 0;
            left = deadline - now < slice ? deadline - now : slice;
        }
        port_sleep_us(left);
        got = read_locked(index, personality, gen, out);
        if (got != 0)
            return got;
    }
}

const char *vesk_model_personality_name(int personality)
{
    return valid_personality(personality) ? kPersonalityNames[personality] : "?";
}

void vesk_model_watch(void (*watcher)(void))
{
    LOCKED;
    the_bus().watcher = watcher;
}

uint64_t vesk_model_settle(uint64_t *now, uint64_t *next_at)
{
    LOCKED;
    bus &b = the_bus();
    uint64_t t = now_us();
    uint64_t next = 0;
    for (int i = 0; i < b.count; i++) {
        unit *u = &b.units[i];
        if (!u->used)
            continue;
        plan_due(u);
        const std::vector<plug_event> &events = g_plans[i].events;
        if (!events.empty())
            next = earliest(next, events.front().at);
        for (slot &s : u->slots) {
            slot_update(&s, t);
            if (s.appear_pending)
                next = earliest(next, s.appear_at);
        }
    }
    *now = t;
    *next_at = next;
    return b.changes;
}

uint32_t vesk_model_wire_delay_us(void)
{
    LOCKED;
    return the_bus().wire_delay_us;
}

/* --- control --- */

void vesk_sim_reset(void)
{
    LOCKED;
    bus &b = the_bus();
    for (plug_plan &plan : g_plans)
        plan = plug_plan {};
    for (int i = 0; i < b.count; i++) {
        take_off_bus(&b.units[i]);
        b.units[i].used = false;
    }
    unit_setup(&b, &b.units[0], 0, nullptr);
    b.count = 1;
    b.wire_delay_us = 0;
    b.trace = false;
    b.log.clear();
    b.env_settled = true;
}

int vesk_sim_unit_add(int who, const char *serial)
{
    LOCKED;
    bus &b = the_bus();
    if (b.count == VESK_SIM_MAX_UNITS || (serial && (!*serial || strlen(serial) > VESK_SIM_TEXT_MAX)))
        return -1;
    unit *u = &b.units[b.count];
    unit_setup(&b, u, b.count, serial);
    b.count++;
    if (valid_who(who))
        set_bus(u, who, false, 0);
    return u->index;
}

int vesk_sim_unit_total(void)
{
    return vesk_model_units();
}

void vesk_sim_unit_attach(int index, int who)
{
    on_unit(index, [=](unit *u) {
        if (valid_who(who))
            set_bus(u, who, false, 0);
    });
}

void vesk_sim_unit_attach_after_us(int index, int who, uint64_t us)
{
    on_unit(index, [=](unit *u) {
        if (valid_who(who))
            set_bus(u, who, true, us);
    });
}

void vesk_sim_unit_detach(int index)
{
    on_unit(index, [](unit *u) { set_bus(u, VESK_SIM_NONE, false, 0); });
}

void vesk_sim_unit_unplug_after_us(int index, uint64_t us)
{
    on_unit(index, [=](unit *u) { plan_add(u, now_us() + us, false); });
}

void vesk_sim_unit_plug_in_after_us(int index, uint64_t us)
{
    on_unit(index, [=](unit *u) { plan_add(u, now_us() + us, true); });
}

void vesk_sim_unit_plug_back_after_us(int index, uint64_t us)
{
    on_unit(index, [=](unit *u) {
        g_plans[u->index].back_armed = true;
        g_plans[u->index].back_us = us;
    });
}

int vesk_sim_unit_present(int index, int personality)
{
    return vesk_model_present(index, personality);
}

void vesk_sim_unit_set_reset_delay_us(int index, uint64_t us)
{
    on_unit(index, [=](unit *u) { u->reset_delay_us = us; });
}

void vesk_sim_set_wire_delay_us(uint32_t us)
{
    LOCKED;
    the_bus().wire_delay_us = us;
}

void vesk_sim_set_trace(int on)
{
    LOCKED;
    the_bus().trace = on != 0;
}

} // extern "C"
