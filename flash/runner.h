// Flashing the chosen units: each on a thread of its own, side by side,
// and the run's result from how each one ended.
#ifndef VESK_FLASH_RUNNER_H
#define VESK_FLASH_RUNNER_H

#include <stdint.h>

#include <vector>

#include "options.h"
#include "usb_dev.h"

namespace runner {

// Flashes image[0..length) into every unit of `units` and reports how each
// one ended and how the run did.  The exit status.
int flash(const options::Options &o, const std::vector<vesk_unit> &units, const uint8_t *image, uint32_t length);

} // namespace runner

#endif
