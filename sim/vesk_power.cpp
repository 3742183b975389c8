/* Power: a unit can lose it at any report boundary, counted from a mark in
 * both directions, or once the host has read its answer to a chosen
 * request; it then leaves the bus until it is plugged in again.
 *
 * What it boots into is the device's own rule, as this model assumes it:
 * the application starts only when its image is whole.  Every accepted
 * flash write makes the image not whole; a verify that passes makes it
 * whole again.  Otherwise the bootloader starts.
 */
#include "vesk_model_p.h"

namespace vsim {
namespace {

uint64_t reports_crossed(const unit *u)
{
    return u->seen.reports_written + u->seen.reports_read;
}

void power_cut(unit *u)
{
    trace("unit %d loses power after %llu reports from the mark", u->index,
          static_cast<unsigned long long>(reports_crossed(u) - u->pw.mark));
    take_off_bus(u);
    u->pw.off = true;
    u->pw.cut_armed = false;
    u->pw.answer_nth = 0;
    u->pw.answer_draining = false;
}

} // namespace

void power_defaults(power *pw)
{
    *pw = power {};
    pw->image_whole = true;
}

void power_after_report(unit *u)
{
    if (u->pw.cut_armed && reports_crossed(u) >= u->pw.cut_at)
        power_cut(u);
}

void power_after_answer(unit *u, int kind, uint64_t nth)
{
    if (u->pw.answer_nth != 0 && kind == u->pw.answer_kind && nth == u->pw.answer_nth)
        u->pw.answer_draining = true;
}

void power_answer_read(unit *u)
{
    if (u->pw.answer_draining)
        power_cut(u);
}

void power_image_after(unit *u, int p, int kind)
{
    if (p != VESK_SIM_BOOTLOADER)
        return;
    if (kind == VESK_REQ_FLASH_WRITE)
        u->pw.image_whole = false;
    else if (kind == VESK_REQ_VERIFY)
        u->pw.image_whole = true;
}

int boot_target(const unit *u, int p)
{
    if (p == VESK_SIM_APP)
        return VESK_SIM_BOOTLOADER; /* the application reboots on purpose, into its bootloader */
    return u->pw.image_whole ? VESK_SIM_APP : VESK_SIM_BOOTLOADER;
}

} // namespace vsim

using namespace vsim;

extern "C" {

void vesk_sim_unit_mark(int index)
{
    on_unit(index, [](unit *u) { u->pw.mark = reports_crossed(u); });
}

uint64_t vesk_sim_unit_reports_since_mark(int index)
{
    return ask_unit(index, static_cast<uint64_t>(0), [](unit *u) { return reports_crossed(u) - u->pw.mark; });
}

void vesk_sim_unit_power_cut_at(int index, uint64_t reports)
{
    on_unit(index, [=](unit *u) {
        u->pw.cut_armed = true;
        u->pw.cut_at = u->pw.mark + reports;
        power_after_report(u);
    });
}

void vesk_sim_unit_power_cut_after_answer(int index, vesk_req_kind kind, int nth)
{
    on_unit(index, [=](unit *u) {
        u->pw.answer_kind = kind;
        u->pw.answer_nth = nth > 0 ? static_cast<uint64_t>(nth) : 1;
        u->pw.answer_draining = false;
    });
}

void vesk_sim_unit_plug_in(int index)
{
    on_unit(index, [](unit *u) {
        u->pw.off = false;
        int p = boot_target(u, VESK_SIM_BOOTLOADER);
        trace("unit %d plugged in, starts its %s", u->index, vesk_model_personality_name(p));
        u->slots[p].state = SLOT_PRESENT;
        bus_changed();
    });
}

int vesk_sim_unit_powered(int index)
{
    return ask_unit(index, 0, [](unit *u) { return u->pw.off ? 0 : 1; });
}

int vesk_sim_unit_image_whole(int index)
{
    return ask_unit(index, 0, [](unit *u) { return u->pw.image_whole ? 1 : 0; });
}

} // extern "C"
