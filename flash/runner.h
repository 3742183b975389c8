// Flashing the chosen units: each on a thread of its own, side by side,
// and the run's result from how each one ended.
#ifndef VESK_FLASH_RUNNER_H
#define VESK_FLASH_RUNNER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "port.h"
#include "signing.h"
#include "upgrade.h"
#include "usb_dev.h"

namespace runner {

// One unit's upgrade: what it is given and, once flash_unit returns, how
// it ended.
struct Job {
    vesk_unit unit;
    const uint8_t *image;
    uint32_t length;
    int status = EX_OK; // EX_OK, EX_UNAVAILABLE, EX_IOERR or interrupt::EXIT_INTERRUPTED
    std::string reason; // why it did not end with EX_OK, in plain words
    // Told of each phase and each share of pages sent, beside the report,
    // on the upgrade's thread (a station's board).
    std::function<void(upgrade_phase)> watch_phase;
    std::function<void(int)> watch_percent;
    bool tell_errors = true;      // false: the caller shows a failure its own way
    upgrade_session session = {}; // its hooks, and how it ended
    // Whose image it is (nullptr: not checked); its plan is completed with
    // what the unit shows (preflight.h), a signed version is confirmed after
    // the restart, and an older one than the unit runs, or one that cannot
    // be held against it, is refused unless `allow_downgrade`.
    const signing::Image *checked = nullptr;
    bool allow_downgrade = false;
    // Asks the application's version before and after, for the lines that
    // say what the unit ran and runs ("" when not known).
    bool ask_versions = false;
    std::string version_before, version_after;
};

// Flashes one unit, start to end, on the calling thread, and fills in how
// it ended; the unit's events and, unless told not to, its failure are
// reported.
void flash_unit(Job *j);

// Flashes image[0..length), whose check found `checked`, into every unit of
// `units` and reports how each one ended and how the run did.  The exit status.
int flash(const options::Options &o, const std::vector<vesk_unit> &units, const uint8_t *image, uint32_t length,
          const signing::Image &checked);

} // namespace runner

#endif
