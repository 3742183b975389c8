// vesk-flash's command line: what it asks for, read with getopt_long.
#ifndef VESK_FLASH_OPTIONS_H
#define VESK_FLASH_OPTIONS_H

#include <string>
#include <vector>

namespace options {

const long WAIT_FOREVER = -1;

struct Options {
    bool list = false;
    bool all = false;
    bool json = false;
    bool quiet = false;
    int verbose = 0;
    const char *serial = nullptr;
    const char *location = nullptr;
    const char *path = nullptr;
    bool wait = false;
    long wait_seconds = WAIT_FOREVER;
    bool station = false;               // flash every Vesk plugged in, until Ctrl-C
    const char *journal = nullptr;      // with station: the file of one JSON line per unit
    const char *database = nullptr;     // libpq's URL: where the journal's lines are shipped
    const char *station_name = nullptr; // the name the lines are shipped under
    const char *ship = nullptr;         // a journal to ship, instead of flashing
    std::vector<const char *> keys;     // --key: public key files trusted for this run
    bool allow_unsigned = false;        // flash an image no trusted key signed
    bool allow_downgrade = false;       // flash a signed version older than the one running
    bool dry_run = false;               // every check an upgrade makes, and no write
    bool history = false;               // show the history of flashes
    const char *file = nullptr;
};

enum class Parsed {
    Run,      // go on with *o
    Answered, // --help or --version was answered: exit 0
    Wrong,    // a usage error, said in *what
};

// Reads the command line into *o; `what` says what is wrong with it.
Parsed parse(int argc, char **argv, Options *o, std::string *what);
// Whether --json is among the arguments (before a "--"), also when the
// command line is wrong elsewhere, so that even a usage error ends in JSON.
bool asks_json(int argc, char **argv);

} // namespace options

#endif
