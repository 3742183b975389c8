// A build without libpq: the station keeps its journal, and a database
// asked for is refused at the start.
#include "ship.h"

namespace ship {

struct Shipper::State { };

bool built_in()
{
    return false;
}

std::string host_name()
{
    return "";
}

std::string shown_url(const std::string &)
{
    return "";
}

Shipper::Shipper(const std::string &, const std::string &, long long, const Backlog &)
    : s_(new State)
{
}

Shipper::~Shipper() = default;

Start Shipper::start(std::string *why)
{
    *why = "this vesk-flash was built without libpq, and ships to no database";
    return Start::Refused;
}

void Shipper::add(long long, const std::string &)
{
}

Progress Shipper::progress() const
{
    return Progress();
}

Progress Shipper::finish(int)
{
    return Progress();
}

} // namespace ship
