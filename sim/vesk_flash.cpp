/* A unit's flash store: the geometry its bootloader reports and checks,
 * the bytes flash writes put there, and the flash-out file that shows
 * them to a program outside. */
#include "vesk_model_p.h"

#include <stdio.h>
#include <string.h>

namespace vsim {
namespace {

// Holds a unit's flash as one array of geo.total bytes plus written_end, the end of the highest
// write so far. flash_write() checks a request against the geometry, copies it in and raises that
// mark; flash_out_write() saves the bytes below it. Setting the geometry wipes the contents, so it
// has to come before any write that should last.
const vesk_geometry kDefaultGeometry = { 512, 65536, 64, 49152 };
const uint32_t kTotalMax = 64u << 20; /* largest flash simulated */

} // namespace

void flash_defaults(flash_store *f)
{
    f->geo = kDefaultGeometry;
    f->bytes.assign(f->geo.total, VESK_FILL);
    f->written_end = 0;
    f->out_path.clear();
}

int flash_write(flash_store *f, const vesk_request *rq)
{
    // The default geometry gives 65536 / 512 = 128 bytes a page and 49152 / 128 = 384 app pages.
    uint64_t page_size = f->geo.total / f->geo.pages;
    uint64_t app_pages = f->geo.app / page_size;
    if (rq->len == 0 || rq->len % page_size != 0 || rq->data_len != rq->len)
        return VESK_STATUS_INVALID;
    // Testing the page first keeps the subtraction from wrapping. By default, page 383 has room
    // for 128 bytes, so a len of 256 is refused.
    if (rq->page > app_pages || rq->len > (app_pages - rq->page) * page_size)
        return VESK_STATUS_RANGE;
    size_t at = static_cast<size_t>(rq->page * page_size);
    memcpy(f->bytes.data() + at, rq->data, static_cast<size_t>(rq->len));
    if (at + rq->len > f->written_end)
        f->written_end = at + static_cast<size_t>(rq->len);
    return VESK_STATUS_OK;
}

// 0 when written, 1 when no path is set, -1 on failure.
int flash_out_write(const flash_store *f)
{
    if (f->out_path.empty())
        return 1;
    FILE *out = fopen(f->out_path.c_str(), "wb");
    if (!out)
        return -1;
    size_t n = f->written_end;
    bool ok = fwrite(f->bytes.data(), 1, n, out) == n;
    // fclose() comes first so it runs even after a short write; its own failure counts too.
    ok = fclose(out) == 0 && ok;
    return ok ? 0 : -1;
}

} // namespace vsim

using namespace vsim;

extern "C" {

int vesk_sim_unit_set_geometry(int index, uint32_t pages, uint32_t total, uint32_t sectors, uint32_t app)
{
    if (pages == 0 || total == 0 || total > kTotalMax || total % pages != 0)
        return -1;
    if (app > total || app % (total / pages) != 0)
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->flash.geo = vesk_geometry { pages, total, sectors, app };
        u->flash.bytes.assign(total, VESK_FILL);
        u->flash.written_end = 0;
        return 0;
    });
}

int vesk_sim_unit_set_flash_out(int index, const char *path)
{
    if (path && !*path)
        return -1;
    return ask_unit(index, -1, [=](unit *u) {
        u->flash.out_path = path ? path : "";
        return 0;
    });
}

// The pointer is into the live store, so a later vesk_sim_unit_set_geometry() can invalidate it.
uint8_t *vesk_sim_unit_flash(int index, size_t *len)
{
    if (len)
        *len = 0;
    return ask_unit(index, static_cast<uint8_t *>(nullptr), [=](unit *u) {
        if (len)
            *len = u->flash.bytes.size();
        return u->flash.bytes.data();
    });
}

size_t vesk_sim_unit_flash_written_end(int index)
{
    return ask_unit(index, static_cast<size_t>(0), [](unit *u) { return u->flash.written_end; });
}

int vesk_sim_unit_write_flash_out(int index)
{
    return ask_unit(index, -1, [](unit *u) { return flash_out_write(&u->flash); });
}

int vesk_sim_write_all_flash_out(void)
{
    int rc = 0;
    for (int i = 0; i < vesk_sim_unit_total(); i++)
        if (vesk_sim_unit_write_flash_out(i) < 0)
            rc = -1;
    return rc;
}

} // extern "C"
