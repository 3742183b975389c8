/* Compiled as C: keeps every public header of the device side callable from C. */
#include "bus_watch.h"
#include "cbor.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "hid_packet.h"
#include "history.h"
#include "log.h"
#include "outcome.h"
#include "preflight.h"
#include "program_lock.h"
#include "safe_text.h"
#include "signature.h"
#include "trust.h"
#include "unit.h"
#include "upgrade.h"
#include "usb_dev.h"

int vesk_headers_compile_as_c(void)
{
    return MODE_APP;
}
