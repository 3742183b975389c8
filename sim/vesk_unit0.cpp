/* The names of a bus with one device, kept for callers written before
 * there were several: each acts on unit 0, which always exists. */
#include "vesk_sim.h"

extern "C" {

void vesk_sim_attach(int who)
{
    vesk_sim_unit_attach(0, who);
}

void vesk_sim_attach_both(void)
{
    vesk_sim_unit_attach(0, VESK_SIM_BOTH);
}

void vesk_sim_attach_after_us(int who, uint64_t delay_us)
{
    vesk_sim_unit_attach_after_us(0, who, delay_us);
}

void vesk_sim_detach(void)
{
    vesk_sim_unit_detach(0);
}

int vesk_sim_present(int personality)
{
    return vesk_sim_unit_present(0, personality);
}

int vesk_sim_set_version(const char *text)
{
    return vesk_sim_unit_set_version(0, text);
}

// Pages of 128 in a total of 65536 are 512 bytes each, so an app of 32768 passes as 64 pages,
// while 33000 gives -1 and changes nothing. Success refills the flash with 0xFF, so fetch the
// vesk_sim_flash() pointer again afterwards.
int vesk_sim_set_geometry(uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app)
{
    return vesk_sim_unit_set_geometry(0, pages, total, sectors, app);
}

void vesk_sim_set_reset_delay_us(uint64_t us)
{
    vesk_sim_unit_set_reset_delay_us(0, us);
}

int vesk_sim_set_flash_out(const char *path)
{
    return vesk_sim_unit_set_flash_out(0, path);
}

uint8_t *vesk_sim_flash(size_t *len)
{
    return vesk_sim_unit_flash(0, len);
}

size_t vesk_sim_flash_written_end(void)
{
    return vesk_sim_unit_flash_written_end(0);
}

// A result of 1 means no file was set, so a caller looking for failure must compare with -1, not
// with nonzero.
int vesk_sim_write_flash_out(void)
{
    return vesk_sim_unit_write_flash_out(0);
}

int vesk_sim_done_count(void)
{
    return vesk_sim_unit_done_count(0);
}

size_t vesk_sim_count(vesk_req_kind kind)
{
    return vesk_sim_unit_count(0, kind);
}

uint64_t vesk_sim_reports_written(void)
{
    return vesk_sim_unit_reports_written(0);
}

uint64_t vesk_sim_reports_read(void)
{
    return vesk_sim_unit_reports_read(0);
}

void vesk_sim_fault_open_refuse(int on)
{
    vesk_sim_unit_fault_open_refuse(0, on);
}

// Counting starts when the fault is armed: with nth 2, the next request of this kind passes and
// the one after it is refused.
void vesk_sim_fault_refuse(vesk_req_kind kind, int nth, int status)
{
    vesk_sim_unit_fault_refuse(0, kind, nth, status);
}

// Unlike a refused request, this one still takes effect: a silenced flash write changes the flash
// although the host gets no answer.
void vesk_sim_fault_silent(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_silent(0, kind, nth);
}

void vesk_sim_fault_oversize(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_oversize(0, kind, nth);
}

void vesk_sim_fault_malformed(vesk_req_kind kind, int nth)
{
    vesk_sim_unit_fault_malformed(0, kind, nth);
}

int vesk_sim_fault_answer(vesk_req_kind kind, int nth, const uint8_t *msg, size_t len)
{
    return vesk_sim_unit_fault_answer(0, kind, nth, msg, len);
}

// Counts reports, not requests, so a request that spans several reports can be cut off in the
// middle.
void vesk_sim_fault_drop_after(uint32_t reports)
{
    vesk_sim_unit_fault_drop_after(0, reports);
}

void vesk_sim_fault_flash_shape(vesk_flash_shape shape)
{
    vesk_sim_unit_fault_flash_shape(0, shape);
}

} // extern "C"
