// Which Vesks on the bus a station has not flashed yet: each unit is
// flashed once per plug-in.  A unit is seated when it appears and keeps its
// seat while its upgrade runs (its reboots take it off the bus for a
// while) and afterwards for as long as it stays attached; only a look that
// no longer finds a finished unit frees its seat, so that the same unit
// plugged in again is a new plug-in.
//
// A unit is known by its USB location and serial, as everywhere else, and
// after its upgrade by the entry the upgrade last held.  A new unit at the
// port of a seat whose upgrade still runs waits for that upgrade to end:
// two upgrades never run at one port.
// Where there is no location, a unit that cannot be told apart from a
// seated one that is missing from the look is taken for it: a station
// rather waits for a unit than flashes one twice.
#ifndef VESK_FLASH_PLUGS_H
#define VESK_FLASH_PLUGS_H

#include <vector>

#include "usb_dev.h"

namespace plugs {

// A unit the station knows of, from its plug-in until it is unplugged.
struct Seat {
    int id;         // the plug-in's number, from 1
    vesk_unit unit; // as the bus showed it when it was plugged in
    bool busy;      // its upgrade runs
};

// What one look changed.
struct Changes {
    std::vector<Seat> plugged;   // new plug-ins, seated busy: each is to be flashed
    std::vector<Seat> unplugged; // finished units that are gone: their seats are free
};

class Seats {
public:
    // One look at the bus, `entries` being its Vesks (bus_units).  With
    // `taking` false (the station stops), new units are left alone.
    Changes look(const std::vector<vesk_unit> &entries, bool taking);
    // The upgrade of the plug-in `id` ended, last holding `held` (what its
    // seat knows the unit by from now on); `gone`: another unit came to
    // its port, which is not this seat's.
    void finished(int id, const vesk_unit &held, bool gone);
    const std::vector<Seat> &seats() const;

private:
    // Whether an upgrade of a seat runs at `location` ("": none can be told).
    bool busy_at(const char *location) const;

    std::vector<Seat> seats_;
    int next_id_ = 1;
};

} // namespace plugs

#endif
