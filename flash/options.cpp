// The command line.  Options end at the first word that is not one (the
// image file), so that a file name never passes for an option.
#include "options.h"

#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "report.h"

// A port as --list shows it on this system: Windows names the host
// controller where Linux names the bus.
#ifdef _WIN32
#define PORT_EXAMPLE "14.0-3.2"
#else
// A macro and not a constant, because usage() and check() paste it between string literals at
// compile time.
#define PORT_EXAMPLE "3-1.4"
#endif

namespace options {
namespace {

const char *const VERSION = VESK_VERSION;
// The wait's deadline is kept on a monotonic clock in nanoseconds; this
// many seconds (68 years) stay far inside its range.
const long WAIT_SECONDS_MAX = INT32_MAX;
// Only asks_json() reads this spelling. The table in parse() has its own "json" entry without the
// dashes, and the two must stay the same word.
const char *const JSON_OPTION = "--json";
const size_t JSON_ABBREVIATION_MIN = 4; // "--js": "--j" could be --journal too

// Values for the long options that parse() handles without a letter. They start at 256 so that
// none can equal a character, which is what getopt_long returns for a short option or, as '?', for
// an error.
enum {
    OPT_PATH = 256,
    OPT_JSON,
    OPT_LOCATION,
    OPT_STATION,
    OPT_JOURNAL,
    OPT_KEY,
    OPT_ALLOW_UNSIGNED,
    OPT_ALLOW_DOWNGRADE,
    OPT_DATABASE,
    OPT_STATION_NAME,
    OPT_SHIP,
    OPT_DRY_RUN,
    OPT_HISTORY
};

// The help is written by hand, apart from the table in parse() and the rules in check(), so a new
// option or exit status has to be added here as well. The text ends without a newline.
std::string usage()
{
    const std::string p = report::PROGRAM;
    std::string text = "Usage: " + p + " [OPTION]... FILE\n";
    text += "       " + p + " --station [--journal=PATH [--database=URL]] FILE\n";
    text += "       " + p + " --ship=PATH --database=URL\n";
    text += "       " + p + " --list\n";
    text += "       " + p + " --history\n";
    return text +
        "Flash the firmware image FILE into an attached Vesk, in either of its modes.\n"
        "\n"
        "  -l, --list            list the attached Vesks (mode, serial, location, path,\n"
        "                        version) and exit\n"
        "  -s, --serial=SERIAL   flash the Vesk with this serial number\n"
        "      --location=PORT   flash the Vesk on this USB port, as --list shows it\n"
        "                        (\"" PORT_EXAMPLE "\"); --port=PORT is the same\n"
        "      --path=PATH       flash the Vesk at this HID path, and no other\n"
        "  -a, --all             flash every attached Vesk, side by side\n"
        "  -w, --wait[=SECONDS]  wait for the Vesk to appear first (without SECONDS: until\n"
        "                        it does; Ctrl-C ends the wait)\n"
        "      --station         flash every Vesk as it is plugged in, once per plug-in,\n"
        "                        until Ctrl-C\n"
        "      --journal=PATH    with --station: append one JSON line per finished unit\n"
        "                        to PATH, each made durable before the unit counts\n"
        "      --database=URL    with --journal: also ship each line to this PostgreSQL\n"
        "                        database (libpq's URL or connection string)\n"
        "      --station-name=NAME  the name the lines are shipped under (the host's)\n"
        "      --ship=PATH       ship the journal PATH to --database, and exit\n"
        "      --key=FILE        also trust the minisign public key in FILE, for this run\n"
        "                        (may be given more than once)\n"
        "      --allow-unsigned  flash an image that no trusted key signed, and say so\n"
        "      --allow-downgrade flash a signed version older than the one the Vesk runs\n"
        "  -n, --dry-run         make every check an upgrade makes, say what it would do,\n"
        "                        and write nothing\n"
        "      --history         show what was flashed on this machine, and when\n"
        "  -v, --verbose         also show the Vesk's own lines and the device log's\n"
        "                        error lines; twice: all of the log\n"
        "  -q, --quiet           show nothing but errors\n"
        "      --json            one JSON object per line on standard output (see the manual)\n"
        "  -h, --help            show this help and exit\n"
        "  -V, --version         show the version and exit\n"
        "\n"
        "With several Vesks attached, say which with --serial, --location, --path or --all.\n"
        "Ctrl-C during an upgrade stops it between two requests and says where each\n"
        "Vesk was left; running again finishes it.  A second Ctrl-C ends at once.\n"
        "\n"
        "Exit status:\n"
        "  0    every Vesk asked for runs the new firmware (--list: listed; --station:\n"
        "       every unit taken was flashed; --dry-run: the upgrade would go ahead)\n"
        "  64   usage error, or several Vesks attached and none chosen\n"
        "  65   the image is refused: no valid signature by a trusted key, or a\n"
        "       downgrade; nothing was sent to the Vesk\n"
        "  66   the image file cannot be read (--station: or it is empty)\n"
        "  69   no Vesk (or none with that serial, location or path) found, or it could\n"
        "       not be opened\n"
        "  73   --station: the journal cannot be written, holds other lines than the\n"
        "       station's, or another station is writing it; or the database holds\n"
        "       lines of the station's name that are not in its journal\n"
        "  74   an upgrade failed (with --all or --station: any one of them)\n"
        "  75   another program is using the Vesk; try again once it is done\n"
        "  78   the database refuses the URL: wrong password, user or database\n"
        "  130  interrupted with Ctrl-C";
}

// A value of --wait: a whole number of seconds, or -1.
long seconds_of(const char *text)
{
    // strtol alone would take more than a whole number: it skips leading blanks, accepts a sign
    // and stops quietly at the first odd character. The digit test on text[0] refuses "", " 5" and
    // "-5", and *end refuses "5s", while "0" and "10" pass as 0 and 10.
    char *end = nullptr;
    long s = strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end || s > WAIT_SECONDS_MAX)
        return -1;
    return s;
}

// What is wrong with a command line that getopt took, or "".
std::string check(int rest, const Options &o)
{
    // Counts the kinds of choice, not the options typed: "-s A -s B" is 1, since parse() keeps
    // only the last serial, while "-s A --all" is 2 and is refused further down. The tests are
    // against null, so an empty value still counts as given.
    int ways = (o.serial != nullptr) + (o.location != nullptr) + (o.path != nullptr) + o.all;
    // Shipping is settled first and always returns here. Its --database comes without --journal,
    // which the rules below would refuse. Inside the chain the null test on the database has to
    // precede the look at its first character.
    if (o.ship)
        return o.station || o.list || o.history || o.dry_run || ways > 0 || o.wait || o.journal || rest > 0 ||
                !o.keys.empty()
            ? "--ship sends a journal to a database: give it --database, and no image file or other task"
            : !o.ship[0]                           ? "--ship takes a journal file"
            : !o.database                          ? "--ship sends the journal to a database: give --database too"
            : !o.database[0]                       ? "--database takes a URL, such as postgresql://host/db"
            : o.station_name && !o.station_name[0] ? "--station-name takes a name"
                                                   : "";
    // This rule and the next ones form a chain: --station-name needs --database, which needs
    // --journal, which needs --station. A command line that gets past them with a database
    // therefore has a station and a journal too.
    if (o.journal && !o.station)
        return "--journal keeps the record of a station: give --station too";
    if (o.database && !o.journal)
        return "--database ships the station's journal: give --station and --journal too";
    if (o.database && !o.database[0])
        return "--database takes a URL, such as postgresql://host/db";
    if (o.station_name && !o.database)
        return "--station-name names the lines in the database: give --database too";
    if (o.station_name && !o.station_name[0])
        return "--station-name takes a name";
    if (o.journal && !o.journal[0])
        return "--journal takes a file";
    // A station goes on to the file rules below, since it needs exactly one image like a plain
    // flash.
    if (o.station && (ways > 0 || o.wait || o.list))
        return "--station flashes every Vesk that is plugged in: give it no --serial, --location, --path, --all, "
               "--wait or --list";
    // Returns in both cases, because the rules further down demand an image file, which --history
    // must not have. The same holds for --list below.
    if (o.history)
        return rest > 0 || ways > 0 || o.list || o.station || o.wait || o.dry_run || !o.keys.empty() ||
                o.allow_unsigned || o.allow_downgrade
            ? "--history takes no file, no choice of unit and no other action"
            : "";
    if (o.dry_run && (o.station || o.list))
        return "--dry-run checks one upgrade: give it no --station or --list";
    if (o.list)
        return rest > 0 || ways > 0 || !o.keys.empty() || o.allow_unsigned || o.allow_downgrade
            ? "--list takes no file, no choice of unit and no key"
            : "";
    // Only a plain flash, a dry run or a station gets this far. Leaving with rest other than 1
    // must stay impossible here, as parse() reads argv[optind] on the strength of it.
    if (rest == 0)
        return "no image file given";
    // Options typed after the file are counted as words too, because getopt stops at the file:
    // "fw.bin -v" has rest 2 and ends here.
    if (rest > 1)
        return "one image file at a time";
    if (ways > 1)
        return "--serial, --location, --path and --all choose the unit in different ways: give one";
    if (o.location && !o.location[0])
        return "--location takes a USB port, such as " PORT_EXAMPLE;
    // An empty shell variable must not pick the unit that reports no serial.
    if (o.serial && !o.serial[0])
        return "--serial takes a serial number, as --list shows it";
    // Reached only by the runs that take a file; --ship, --list and --history have returned before
    // it.
    if (o.quiet && o.verbose)
        return "-q and -v pull in different directions: give one";
    return "";
}

} // namespace

// The strings put in *o are pointers into argv, not copies, so argv must outlive the options.
// getopt keeps its place in the global optind, which is not reset here, so this is meant for one
// call per process. On Wrong, *o holds whatever was read up to that point.
Parsed parse(int argc, char **argv, Options *o, std::string *what)
{
    // An option with a short form carries its letter as the value, so that both spellings reach
    // one case below; --port shares its value with --location in the same way. getopt_long also
    // accepts unambiguous abbreviations, so a new name can make a shorter spelling ambiguous: one
    // starting with "js" would also upset JSON_ABBREVIATION_MIN. The zero entry ends the table.
    static const struct option longs[] = {
        { "list", no_argument, nullptr, 'l' },
        { "serial", required_argument, nullptr, 's' },
        { "location", required_argument, nullptr, OPT_LOCATION },
        { "port", required_argument, nullptr, OPT_LOCATION },
        { "path", required_argument, nullptr, OPT_PATH },
        { "all", no_argument, nullptr, 'a' },
        { "wait", optional_argument, nullptr, 'w' },
        { "verbose", no_argument, nullptr, 'v' },
        { "quiet", no_argument, nullptr, 'q' },
        { "json", no_argument, nullptr, OPT_JSON },
        { "station", no_argument, nullptr, OPT_STATION },
        { "journal", required_argument, nullptr, OPT_JOURNAL },
        { "key", required_argument, nullptr, OPT_KEY },
        { "allow-unsigned", no_argument, nullptr, OPT_ALLOW_UNSIGNED },
        { "allow-downgrade", no_argument, nullptr, OPT_ALLOW_DOWNGRADE },
        { "database", required_argument, nullptr, OPT_DATABASE },
        { "station-name", required_argument, nullptr, OPT_STATION_NAME },
        { "ship", required_argument, nullptr, OPT_SHIP },
        { "dry-run", no_argument, nullptr, 'n' },
        { "history", no_argument, nullptr, OPT_HISTORY },
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, 'V' },
        { nullptr, 0, nullptr, 0 },
    };
    // Keeps getopt from printing its own messages to standard error; the caller reports the one in
    // *what, in JSON if asked.
    opterr = 0;
    int c;
    // The leading "+" ends the options at the first other word, also where getopt would otherwise
    // reorder argv. "w::" takes a value only when it is attached, as in "-w5" or "--wait=5". In
    // "-w 5 fw.bin" the wait has no limit and "5" is the first word left, so rest is 2 and check()
    // refuses it.
    while ((c = getopt_long(argc, argv, "+ls:aw::vqnhV", longs, nullptr)) != -1) {
        switch (c) {
        case 'l':
            o->list = true;
            break;
        case 's':
            o->serial = optarg;
            break;
        case OPT_LOCATION:
            o->location = optarg;
            break;
        case OPT_PATH:
            o->path = optarg;
            break;
        case 'a':
            o->all = true;
            break;
        // Counted, not set: "-vv" gives 2, which main.cpp turns into the full log.
        case 'v':
            o->verbose++;
            break;
        case 'q':
            o->quiet = true;
            break;
        case OPT_JSON:
            o->json = true;
            break;
        case OPT_STATION:
            o->station = true;
            break;
        case OPT_JOURNAL:
            o->journal = optarg;
            break;
        case OPT_KEY:
            // Keys add up, whereas a repeated --serial or --journal replaces the earlier value.
            o->keys.push_back(optarg);
            break;
        case OPT_ALLOW_UNSIGNED:
            o->allow_unsigned = true;
            break;
        case OPT_ALLOW_DOWNGRADE:
            o->allow_downgrade = true;
            break;
        case OPT_DATABASE:
            o->database = optarg;
            break;
        case OPT_STATION_NAME:
            o->station_name = optarg;
            break;
        case OPT_SHIP:
            o->ship = optarg;
            break;
        case 'n':
            o->dry_run = true;
            break;
        case OPT_HISTORY:
            o->history = true;
            break;
        case 'w':
            o->wait = true;
            o->wait_seconds = optarg ? seconds_of(optarg) : WAIT_FOREVER;
            // The test on optarg is needed because WAIT_FOREVER is -1 as well, the same value
            // seconds_of() returns for a bad number. A bare --wait must pass.
            if (optarg && o->wait_seconds < 0) {
                *what = "--wait takes a whole number of seconds";
                return Parsed::Wrong;
            }
            break;
        // Answered on the spot, before later arguments are read and before check(), so "--help"
        // works without a file. A wrong option ahead of it is still reported as wrong.
        case 'h':
            report::put_line(usage());
            return Parsed::Answered;
        case 'V':
            report::put_line(std::string(report::PROGRAM) + " " + VERSION);
            return Parsed::Answered;
        // getopt_long returns '?' for an unknown option, an ambiguous abbreviation and a missing
        // value alike, as the option string does not start its list with ":".
        default:
            *what = std::string("unknown option, or one missing its value: ") + argv[optind - 1];
            return Parsed::Wrong;
        }
    }
    *what = check(argc - optind, *o);
    if (!what->empty())
        return Parsed::Wrong;
    // These three have passed check() with no words left, and the other runs with exactly one, so
    // argv[optind] below is there whenever it is read.
    bool takes_file = !o->list && !o->history && !o->ship;
    // An empty word, such as an unset shell variable in quotes, counts as one file in check() but
    // names none.
    if (takes_file && argv[optind][0] == '\0') {
        *what = "no image file given";
        return Parsed::Wrong;
    }
    o->file = takes_file ? argv[optind] : nullptr;
    return Parsed::Run;
}

// A pass of its own over argv, because parse() may have stopped at an error before it came to
// --json. It does not depend on getopt's state, and it looks beyond the image file too.
bool asks_json(int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        size_t n = strlen(argv[i]);
        // Comparing only the argument's own length accepts abbreviations: "--js" matches in 4
        // characters and "--json" in 6. "--jsonx" fails at its seventh, which meets the end of
        // JSON_OPTION, and "--j" is too short to try.
        if (n >= JSON_ABBREVIATION_MIN && strncmp(argv[i], JSON_OPTION, n) == 0)
            return true;
    }
    return false;
}

} // namespace options
