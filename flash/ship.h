// Shipping a station's journal to a PostgreSQL database.  The journal is
// the outbox: a line goes to the database only once it is durable there,
// under its natural key (the station's name and the line's number in the
// journal), so that sending it again is harmless.  The shipper works on a
// thread of its own and nothing that flashes ever waits for it; when the
// server is down, slow or refusing, the lines wait in the journal.
#ifndef VESK_FLASH_SHIP_H
#define VESK_FLASH_SHIP_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace ship {

// The exit status of a database the URL cannot use (EX_CONFIG of
// <sysexits.h>): a wrong password, a database or user that does not
// exist, or a URL libpq cannot read.
const int EXIT_CONFIG = 78;

// Whether this build ships to databases at all.
bool built_in();
// The name a station ships under when it is given none: the host's.
std::string host_name();
// The URL as it may be shown: libpq's keywords and values without the
// password; a URL libpq cannot read is not shown.
std::string shown_url(const std::string &url);

// The lines 1..n of the journal, read again from the file; "" or why not.
using Backlog = std::function<std::string(std::vector<std::string> *lines)>;

enum class Start {
    Ready,       // connected, and the name is the journal's own
    Unreachable, // no answer yet: the lines wait, and go when it answers
    Refused,     // the URL, the password or the database is wrong (EXIT_CONFIG)
    NameTaken,   // the database holds more lines of this name than the journal
};

struct Progress {
    long long waiting = 0;  // lines the database has not acknowledged
    long long arrived = 0;  // lines it acknowledged in this run, new or sent before
    long long added = 0;    // of those, the ones it took as new
    bool connected = false; // the last attempt reached the server
    bool name_taken = false;
    std::string problem; // the last thing that went wrong, or ""
};

class Shipper {
public:
    // Ships the lines of the journal whose first `lines` lines `backlog`
    // reads, as the station `name`, to the database at `url`.
    Shipper(const std::string &url, const std::string &name, long long lines, const Backlog &backlog);
    ~Shipper();
    Shipper(const Shipper &) = delete;
    Shipper &operator=(const Shipper &) = delete;

    // Connects, within the URL's connect_timeout (10 s without one), makes
    // the tables when they are missing and checks the name; *why says what
    // went wrong.  Then ships on its own thread, whatever the answer.
    Start start(std::string *why);
    // Queues the journal line numbered `seq`, which is durable already.
    // Never waits on the database.
    void add(long long seq, const std::string &line);
    Progress progress() const;
    // Ships what it can until every line arrived or `bound_ms` passed,
    // then stops.  What is left stays in the journal.
    Progress finish(int bound_ms);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// vesk-flash --ship: sends the journal at o.ship to o.database as the
// station o.station_name (else the host's name).  The exit status.
int ship_journal(const options::Options &o);

} // namespace ship

#endif
