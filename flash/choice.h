// Which Vesks a run acts on: a look at the bus, the units the command line
// names (waiting for them when asked), and the listing of --list.
#ifndef VESK_FLASH_CHOICE_H
#define VESK_FLASH_CHOICE_H

#include <string>
#include <vector>

#include "options.h"
#include "usb_dev.h"

namespace choice {

// Every Vesk attached now, in the bus's order, however many.  false when
// the bus could not be listed.
bool bus_now(std::vector<vesk_unit> *units);
// Finds the units to flash into *chosen, waiting for them with --wait.
// EX_OK, or the exit status of a failure already reported.
int choose(const options::Options &o, std::vector<vesk_unit> *chosen);
// --list: every attached unit, with the version of each application when
// `may_open` (only the holder of the lock may open a unit).  An exit status.
int list_units(bool may_open);
// Asks the application of `unit` for its firmware version.  true with
// *version set when it answered, else false.
bool version_of(const vesk_unit &unit, std::string *version);

} // namespace choice

#endif
