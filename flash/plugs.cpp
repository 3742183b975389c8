// Seats for units.  A look first gives every entry that surely is a seated
// unit to its seat; an entry that nothing tells apart from a seated unit
// missing from the look (no location, and a serial that does not pair the
// two personalities) goes to that seat too; what is left is new.
#include "plugs.h"

#include <string.h>

#include "unit.h"

namespace plugs {

Changes Seats::look(const std::vector<vesk_unit> &entries, bool taking)
{
    std::vector<bool> seen(seats_.size(), false);
    std::vector<bool> claimed(entries.size(), false);
    for (size_t e = 0; e < entries.size(); e++)
        for (size_t s = 0; s < seats_.size(); s++)
            if (unit_compare_plugged(&seats_[s].unit, &entries[e]) == UNIT_SAME)
                seen[s] = claimed[e] = true;
    for (size_t e = 0; e < entries.size(); e++)
        for (size_t s = 0; s < seats_.size() && !claimed[e]; s++)
            if (!seen[s] && unit_compare_plugged(&seats_[s].unit, &entries[e]) == UNIT_UNKNOWN)
                seen[s] = claimed[e] = true;

    Changes changes;
    std::vector<Seat> kept;
    for (size_t s = 0; s < seats_.size(); s++) {
        if (seats_[s].busy || seen[s])
            kept.push_back(seats_[s]);
        else
            changes.unplugged.push_back(seats_[s]);
    }
    seats_ = kept;
    for (size_t e = 0; e < entries.size() && taking; e++) {
        if (claimed[e] || busy_at(entries[e].location))
            continue;
        Seat seat { next_id_++, entries[e], true };
        seats_.push_back(seat);
        changes.plugged.push_back(seat);
    }
    return changes;
}

void Seats::finished(int id, const vesk_unit &held, bool gone)
{
    for (size_t i = 0; i < seats_.size(); i++) {
        if (seats_[i].id != id)
            continue;
        seats_[i].busy = false;
        if (gone)
            seats_.erase(seats_.begin() + (long)i);
        else if (held.pid)
            seats_[i].unit = held;
        return;
    }
}

bool Seats::busy_at(const char *location) const
{
    for (const Seat &s : seats_)
        if (s.busy && location[0] && strcmp(s.unit.location, location) == 0)
            return true;
    return false;
}

const std::vector<Seat> &Seats::seats() const
{
    return seats_;
}

} // namespace plugs
