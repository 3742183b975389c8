// vesk-flash --ship: a journal sent whole, as a station would have sent
// it: from a station that ran without its database, or one copied off a
// machine.  What the database holds already is left as it is.
#include <string>
#include <vector>

#include "journal.h"
#include "port.h"
#include "report.h"
#include "ship.h"

namespace ship {
namespace {

// How long a journal may take to arrive, reconnections included.
const int SHIP_BOUND_MS = 60000;

} // namespace

int ship_journal(const options::Options &o)
{
    std::vector<std::string> lines;
    std::string note;
    std::string problem = journal::read_lines(o.ship, &lines, &note);
    if (!problem.empty()) {
        report::error(nullptr, std::string("cannot read the journal ") + o.ship + ": " + problem);
        report::result(EX_NOINPUT, "nothing shipped");
        return EX_NOINPUT;
    }
    if (!note.empty())
        report::warning(std::string("journal ") + o.ship + ": " + note);
    std::string shown = shown_url(o.database);
    std::string name = o.station_name ? o.station_name : host_name();
    Shipper shipper(o.database, name, (long long)lines.size(), [&lines](std::vector<std::string> *out) {
        *out = lines;
        return std::string();
    });
    std::string why;
    Start s = shipper.start(&why);
    int status = s == Start::Refused ? EXIT_CONFIG
        : s == Start::NameTaken      ? journal::EXIT_CANNOT_WRITE
        : s == Start::Unreachable    ? EX_UNAVAILABLE
                                     : EX_OK;
    if (status != EX_OK) {
        shipper.finish(0);
        report::error(nullptr,
                      "cannot use the database " + shown + ": " + why +
                          (s == Start::Refused ? "; check the URL's user, password and database name" : ""));
        report::result(status, "nothing shipped");
        return status;
    }
    Progress p = shipper.finish(SHIP_BOUND_MS);
    std::string counts = std::to_string(lines.size()) + " lines of " + o.ship + " as the station \"" + name + "\", " +
        std::to_string(p.added) + " of them new to the database";
    if (p.waiting > 0) {
        report::error(nullptr,
                      std::to_string(p.waiting) + " lines did not arrive (" + p.problem +
                          "); shipping again sends them");
        report::result(EX_UNAVAILABLE, "shipped " + counts);
        return EX_UNAVAILABLE;
    }
    if (report::style() == report::Style::Json) {
        report::Fields f("shipped");
        f.text("journal", o.ship).text("station", name).number("lines", (long long)lines.size());
        report::put_line(f.number("new", p.added).line());
    }
    report::result(EX_OK, "shipped " + counts);
    return EX_OK;
}

} // namespace ship
