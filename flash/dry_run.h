// --dry-run: every check an upgrade makes before its first write, on the
// units chosen, and what the upgrade would do; nothing is sent but the
// questions those checks need.
#ifndef VESK_FLASH_DRY_RUN_H
#define VESK_FLASH_DRY_RUN_H

#include <stdint.h>

#include <vector>

#include "options.h"
#include "signing.h"
#include "usb_dev.h"

namespace dry_run {

// Says what flashing image[0..length), whose check found `checked`, into
// each of `units` would do.  EX_OK when every upgrade would go ahead,
// else the exit status of a refusal (each one reported).
int run(const options::Options &o, const std::vector<vesk_unit> &units, const uint8_t *image, uint32_t length,
        const signing::Image &checked);

} // namespace dry_run

#endif
