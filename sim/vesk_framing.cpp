/* Reports to messages and back, for one personality's wire.
 *
 * A unit is strict about the host's framing: a continuation index out of
 * step, a count over VESK_REPORT_DATA, padding that is not VESK_FILL, a
 * wrong report id or a message over kMessageMax marks the message broken,
 * and it is still read to its final report so the next one starts clean.
 */
#include "vesk_model_p.h"

#include <string.h>

namespace vsim {
namespace {

void append(link *w, const uint8_t *data, size_t n)
{
    if (n > kMessageMax - w->rx_len) {
        w->rx_broken = true;
        return;
    }
    memcpy(w->rx + w->rx_len, data, n);
    w->rx_len += n;
}

void take_continuation(link *w, uint8_t header, const uint8_t *data)
{
    if ((header & VESK_HDR_VALUE) != (w->rx_index & VESK_HDR_VALUE))
        w->rx_broken = true;
    w->rx_index++;
    append(w, data, VESK_REPORT_DATA);
}

void take_final(link *w, uint8_t header, const uint8_t *data)
{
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

void fill_report(uint8_t *r, uint8_t header, const uint8_t *data, size_t n)
{
    r[0] = VESK_REPORT_ID_IN;
    r[1] = header;
    if (n)
        memcpy(r + 2, data, n);
    memset(r + 2 + n, VESK_FILL, VESK_REPORT_DATA - n);
}

void queue_report(link *w, uint8_t header, const uint8_t *data, size_t n)
{
    if (w->tx_count == kQueueReports || n > VESK_REPORT_DATA) {
        trace("input queue full, report dropped");
        return;
    }
    fill_report(w->tx[(w->tx_head + w->tx_count) % kQueueReports], header, data, n);
    w->tx_count++;
}

} // namespace

void link_clear(link *w)
{
    link_message_done(w);
    w->tx_head = 0;
    w->tx_count = 0;
}

bool link_take_report(link *w, const uint8_t *body, bool bad_id)
{
    uint8_t header = body[0];
    if (bad_id)
        w->rx_broken = true;
    if (header & VESK_HDR_CONTINUE) {
        take_continuation(w, header, body + 1);
        return false;
    }
    take_final(w, header, body + 1);
    return true;
}

void link_message_done(link *w)
{
    w->rx_len = 0;
    w->rx_index = 0;
    w->rx_broken = false;
}

/* Full continuation reports, then one final report that is never empty
 * unless the whole message is. */
void link_queue_message(link *w, const uint8_t *msg, size_t len)
{
    size_t at = 0;
    uint32_t index = 0;
    while (len - at > VESK_REPORT_DATA) {
        queue_report(w, static_cast<uint8_t>(VESK_HDR_CONTINUE | (index & VESK_HDR_VALUE)), msg + at, VESK_REPORT_DATA);
        at += VESK_REPORT_DATA;
        index++;
    }
    queue_report(w, static_cast<uint8_t>(len - at), msg + at, len - at);
}

bool link_next_report(link *w, uint8_t *out)
{
    if (w->tx_count == 0)
        return false;
    memcpy(out, w->tx[w->tx_head], VESK_REPORT_SIZE);
    w->tx_head = (w->tx_head + 1) % kQueueReports;
    w->tx_count--;
    return true;
}

void empty_message_report(uint8_t *out)
{
    fill_report(out, 0, nullptr, 0);
}

} // namespace vsim
