// The shipper, through libpq's asynchronous calls: every wait on the
// server is a poll() of a tenth of a second at most, so that a server that
// hangs never holds up the end of a run beyond its bound.
//
// The database holds, per station, the lines it was sent, each under its
// number in the journal.  At every connection the shipper asks which of the
// journal's earlier lines are missing and reads those again from the file;
// the lines of this run are kept in memory until the database acknowledges
// them.  A line sent again after a lost acknowledgement meets its own copy
// and changes nothing; one that meets a different line under its number
// means that another journal ships under the same name.
#include "ship.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <libpq-fe.h>

namespace ship {
namespace {

using steady = std::chrono::steady_clock;

const int CONNECT_SECONDS_DEFAULT = 10;
const int QUERY_MS = 30000; // a server slower than this is taken for gone
const int POLL_MS = 100;    // the longest a wait goes without looking at the clock
const int BACKOFF_MS_FIRST = 250;
const int BACKOFF_MS_MAX = 5000;
const size_t BATCH_LINES = 200;
const char *const APPLICATION = "vesk-flash";
const char *const PASSWORD_KEY = "password";
const char *const TIMEOUT_KEY = "connect_timeout";

// Made under a lock of the whole database, so that stations starting
// together do not trip over each other's half-made tables.
const char *const SCHEMA =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(hashtext('vesk-flash journal_lines'));"
    "CREATE TABLE IF NOT EXISTS journal_lines (station text, seq bigint, at timestamptz, serial text,"
    " location text, result text, sha256 text, version_after text, line jsonb, primary key (station, seq));"
    "CREATE INDEX IF NOT EXISTS journal_lines_serial_at ON journal_lines (serial, at);"
    "CREATE OR REPLACE VIEW unit_latest AS SELECT DISTINCT ON (serial) * FROM journal_lines"
    " ORDER BY serial, at DESC, station, seq DESC;"
    "COMMIT";
const char *const SCHEMA_MISSING = "SELECT to_regclass('journal_lines') IS NULL OR to_regclass('unit_latest') IS NULL";
const char *const LAST_SEQ = "SELECT coalesce(max(seq), 0) FROM journal_lines WHERE station = $1";
const char *const PRESENT = "SELECT seq FROM journal_lines WHERE station = $1 AND seq <= $2";
// $2 the lines' numbers as an array, $3 the lines as one JSON array.
const char *const INSERT =
    "INSERT INTO journal_lines (station, seq, at, serial, location, result, sha256, version_after, line)"
    " SELECT $1, ($2::bigint[])[i], (l->>'ended')::timestamptz, l->>'serial', l->>'location', l->>'result',"
    " l->>'image_sha256', l->>'version_after', l FROM jsonb_array_elements($3::jsonb) WITH ORDINALITY AS x(l, i)"
    " ON CONFLICT DO NOTHING";
const char *const DIFFERENT =
    "SELECT count(*) FROM journal_lines j, jsonb_array_elements($3::jsonb) WITH ORDINALITY AS x(l, i)"
    " WHERE j.station = $1 AND j.seq = ($2::bigint[])[i] AND j.line <> x.l";

// The SQLSTATE classes of a server that answered and turned the URL away:
// authentication, a database that does not exist, no right to connect.
const char *const REFUSING_STATES[] = { "28", "3D000", "42501" };

struct Conn {
    PGconn *pg = nullptr;
    ~Conn() { reset(); }
    void reset()
    {
        if (pg)
            PQfinish(pg);
        pg = nullptr;
    }
};

struct Result {
    PGresult *r = nullptr;
    ~Result()
    {
        if (r)
            PQclear(r);
    }
};

// The SQLSTATE a verbose libpq message carries ("FATAL:  28P01:  ..."), or "".
std::string state_in(const std::string &message)
{
    for (size_t at = message.find(":  "); at != std::string::npos; at = message.find(":  ", at + 1)) {
        std::string code = message.substr(at + 3, 6);
        if (code.size() == 6 && code[5] == ':' && std::all_of(code.begin(), code.end() - 1, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
            }))
            return code.substr(0, 5);
    }
    return "";
}

std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::string out;
    for (char c : text)
        if (c != '\t' || (!out.empty() && out.back() != ' '))
            out += c == '\n' || c == '\t' ? ' ' : c;
    return out;
}

// libpq quotes a URL it cannot read, password and all.
std::string without_url(std::string text, const std::string &url)
{
    for (size_t at = url.empty() ? std::string::npos : text.find(url); at != std::string::npos; at = text.find(url, at))
        text.replace(at, url.size(), "...");
    return text;
}

// The connect_timeout the URL sets, else the default, in seconds.
int connect_seconds(const std::string &url)
{
    int seconds = CONNECT_SECONDS_DEFAULT;
    PQconninfoOption *options = PQconninfoParse(url.c_str(), nullptr);
    for (PQconninfoOption *o = options; o && o->keyword; o++)
        if (strcmp(o->keyword, TIMEOUT_KEY) == 0 && o->val && atoi(o->val) > 0)
            seconds = atoi(o->val);
    PQconninfoFree(options);
    return seconds;
}

} // namespace

bool built_in()
{
    return true;
}

std::string host_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return "station";
    return name;
}

std::string shown_url(const std::string &url)
{
    PQconninfoOption *options = PQconninfoParse(url.c_str(), nullptr);
    if (!options)
        return "(a URL libpq cannot read)";
    std::string shown;
    for (PQconninfoOption *o = options; o->keyword; o++)
        if (o->val && o->val[0] && strcmp(o->keyword, PASSWORD_KEY) != 0)
            shown += (shown.empty() ? "" : " ") + std::string(o->keyword) + "=" + o->val;
    PQconninfoFree(options);
    return shown;
}

struct Shipper::State {
    std::string url, name;
    Backlog backlog;
    int connect_ms;
    Conn conn;

    mutable std::mutex m;
    std::condition_variable wake;
    std::map<long long, std::string> queue; // acknowledged lines leave it
    long long known;                        // lines the journal holds
    long long base;                         // lines it held at the start
    bool backlog_read = false;              // the missing ones of 1..base are in the queue
    long long arrived = 0, added = 0;
    long long refused = 0; // lines the server would not take: they stay in the journal
    bool connected = false, name_taken = false;
    std::string problem;
    bool stopping = false;
    steady::time_point deadline;
    std::thread thread;

    bool over() const
    {
        std::lock_guard<std::mutex> hold(m);
        return stopping && steady::now() >= deadline;
    }

    // Waits until the socket is ready for `events`, `ms` at most; false
    // when the time ran out, the run's end came or the socket failed.
    bool ready(short events, steady::time_point until)
    {
        while (steady::now() < until && !over()) {
            struct pollfd p = { PQsocket(conn.pg), events, 0 };
            int n = poll(&p, 1, POLL_MS);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // Connects within connect_ms.  Start::Ready, Unreachable or Refused.
    Start connect(std::string *why)
    {
        conn.reset();
        char *error = nullptr;
        PQconninfoOption *readable = PQconninfoParse(url.c_str(), &error);
        PQconninfoFree(readable);
        if (!readable) {
            *why = error ? without_url(one_line(error), url) : "out of memory";
            PQfreemem(error);
            return error ? Start::Refused : Start::Unreachable;
        }
        const char *keys[] = { "dbname", "fallback_application_name", nullptr };
        const char *values[] = { url.c_str(), APPLICATION, nullptr };
        conn.pg = PQconnectStartParams(keys, values, 1);
        if (!conn.pg) {
            *why = "out of memory";
            return Start::Unreachable;
        }
        // Its error messages then carry the SQLSTATE that tells a refusal from an outage.
        PQsetErrorVerbosity(conn.pg, PQERRORS_VERBOSE);
        // The server's notices ("terminating connection") would land among the station's lines.
        PQsetNoticeProcessor(
            conn.pg, [](void *, const char *) {}, nullptr);
        steady::time_point until = steady::now() + std::chrono::milliseconds(connect_ms);
        PostgresPollingStatusType at =
            PQstatus(conn.pg) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        while (at != PGRES_POLLING_OK && at != PGRES_POLLING_FAILED) {
            if (!ready(at == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) {
                *why = "no answer within " + std::to_string(connect_ms / 1000) + " s";
                conn.reset();
                return Start::Unreachable;
            }
            at = PQconnectPoll(conn.pg);
        }
        if (at == PGRES_POLLING_OK && PQsetnonblocking(conn.pg, 1) == 0) {
            PQsetErrorVerbosity(conn.pg, PQERRORS_DEFAULT);
            return Start::Ready;
        }
        std::string message = one_line(PQerrorMessage(conn.pg));
        std::string state = state_in(message);
        bool refused = PQconnectionNeedsPassword(conn.pg);
        for (const char *r : REFUSING_STATES)
            refused = refused || (!state.empty() && state.compare(0, strlen(r), r) == 0);
        *why = message;
        conn.reset();
        return refused ? Start::Refused : Start::Unreachable;
    }

    // Sends a query and takes its results; the last one's, or null with
    // *why.  A connection that failed or took longer than QUERY_MS is dropped.
    PGresult *ask(const char *sql, const std::vector<std::string> &params, std::string *why)
    {
        std::vector<const char *> p;
        p.reserve(params.size());
        for (const std::string &s : params)
            p.push_back(s.c_str());
        int sent = params.empty()
            ? PQsendQuery(conn.pg, sql)
            : PQsendQueryParams(conn.pg, sql, (int)p.size(), nullptr, p.data(), nullptr, nullptr, 0);
        steady::time_point until = steady::now() + std::chrono::milliseconds(QUERY_MS);
        bool ok = sent == 1;
        int flushing = 1;
        while (ok && (flushing = PQflush(conn.pg)) == 1)
            ok = ready(POLLOUT | POLLIN, until) && PQconsumeInput(conn.pg) == 1;
        ok = ok && flushing == 0;
        PGresult *last = nullptr;
        while (ok) {
            while (ok && PQisBusy(conn.pg))
                ok = ready(POLLIN, until) && PQconsumeInput(conn.pg) == 1;
            PGresult *r = ok ? PQgetResult(conn.pg) : nullptr;
            if (!r)
                break;
            bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
            if (!good && why->empty())
                *why = one_line(PQresultErrorMessage(r));
            if (last)
                PQclear(last);
            last = r;
            if (!good || !why->empty()) {
                PQclear(r);
                last = nullptr;
            }
        }
        if (!ok) {
            if (why->empty())
                *why = PQstatus(conn.pg) == CONNECTION_OK
                    ? "the server did not answer within " + std::to_string(QUERY_MS / 1000) + " s"
                    : one_line(PQerrorMessage(conn.pg));
            if (last)
                PQclear(last);
            conn.reset();
            return nullptr;
        }
        if (!last && PQstatus(conn.pg) != CONNECTION_OK)
            conn.reset();
        return last;
    }

    // Makes the tables when they are missing, checks that no other journal
    // ships under the name and queues the earlier lines the database lacks.
    Start sync(std::string *why)
    {
        Result missing;
        missing.r = ask(SCHEMA_MISSING, {}, why);
        if (!missing.r)
            return failed();
        if (strcmp(PQgetvalue(missing.r, 0, 0), "t") == 0) {
            Result made;
            made.r = ask(SCHEMA, {}, why);
            if (!made.r)
                return failed();
        }
        Result last;
        last.r = ask(LAST_SEQ, { name }, why);
        if (!last.r)
            return failed();
        long long in_db = atoll(PQgetvalue(last.r, 0, 0));
        long long lines;
        bool need_backlog;
        {
            std::lock_guard<std::mutex> hold(m);
            lines = known;
            need_backlog = !backlog_read;
        }
        if (in_db > lines) {
            *why = "the database holds lines up to number " + std::to_string(in_db) + " of the station \"" + name +
                "\", and this journal has " + std::to_string(lines) +
                ": another journal ships under the same name; give this one its own --station-name";
            std::lock_guard<std::mutex> hold(m);
            name_taken = true;
            return Start::NameTaken;
        }
        return need_backlog ? queue_backlog(why) : Start::Ready;
    }

    // Why a statement of sync() failed: a server that still talks turned
    // it down (no right to make or read the table).
    Start failed()
    {
        bool talks = conn.pg != nullptr;
        conn.reset();
        return talks ? Start::Refused : Start::Unreachable;
    }

    Start queue_backlog(std::string *why)
    {
        Result present;
        present.r = ask(PRESENT, { name, std::to_string(base) }, why);
        if (!present.r)
            return failed();
        std::set<long long> there;
        for (int i = 0; i < PQntuples(present.r); i++)
            there.insert(atoll(PQgetvalue(present.r, i, 0)));
        std::vector<std::string> lines;
        if ((long long)there.size() < base) {
            std::string problem = backlog(&lines);
            if (!problem.empty()) {
                *why = "the journal's earlier lines cannot be read again: " + problem;
                return Start::Unreachable;
            }
        }
        std::lock_guard<std::mutex> hold(m);
        for (long long seq = 1; seq <= base && seq <= (long long)lines.size(); seq++)
            if (!there.count(seq))
                queue.emplace(seq, lines[(size_t)seq - 1]);
        arrived += (long long)there.size();
        backlog_read = true;
        return Start::Ready;
    }

    // Sends the first lines of the queue as one statement.  false when the
    // connection was lost; lines the server refuses on their own are
    // counted out of the queue and named in `problem`.
    bool send(const std::vector<std::pair<long long, std::string>> &batch)
    {
        std::string seqs = "{", lines = "[";
        for (const auto &l : batch) {
            seqs += (seqs.size() > 1 ? "," : "") + std::to_string(l.first);
            lines += (lines.size() > 1 ? "," : "") + l.second;
        }
        seqs += "}";
        lines += "]";
        std::string why;
        Result inserted;
        inserted.r = ask(INSERT, { name, seqs, lines }, &why);
        if (!inserted.r && !conn.pg)
            return fail(why);
        if (!inserted.r) {
            if (batch.size() > 1) {
                for (const auto &l : batch)
                    if (!send({ l }))
                        return false;
                return true;
            }
            // The server refuses this line itself: it stays in the journal.
            acknowledge(batch, 0, 0, "the database refuses line " + std::to_string(batch[0].first) + ": " + why);
            return true;
        }
        long long n = atoll(PQcmdTuples(inserted.r));
        if (n < (long long)batch.size()) {
            Result different;
            different.r = ask(DIFFERENT, { name, seqs, lines }, &why);
            if (!different.r)
                return conn.pg ? true : fail(why);
            if (atoll(PQgetvalue(different.r, 0, 0)) > 0) {
                std::lock_guard<std::mutex> hold(m);
                name_taken = true;
                problem = "the database holds other lines under the numbers of this journal's, for the station \"" +
                    name + "\": another journal ships under the same name; give this one its own --station-name";
                return true;
            }
        }
        acknowledge(batch, (long long)batch.size(), n, "");
        return true;
    }

    void acknowledge(const std::vector<std::pair<long long, std::string>> &batch, long long arrived_now,
                     long long new_now, const std::string &why)
    {
        std::lock_guard<std::mutex> hold(m);
        for (const auto &l : batch)
            queue.erase(l.first);
        arrived += arrived_now;
        added += new_now;
        refused += (long long)batch.size() - arrived_now;
        if (!why.empty())
            problem = why;
    }

    bool fail(const std::string &why)
    {
        std::lock_guard<std::mutex> hold(m);
        connected = false;
        problem = why;
        return false;
    }

    // Until the run's end, with the queue empty, or its bound.
    void loop()
    {
        int backoff = BACKOFF_MS_FIRST;
        for (;;) {
            std::vector<std::pair<long long, std::string>> batch;
            {
                std::unique_lock<std::mutex> hold(m);
                if (name_taken ||
                    (stopping && (steady::now() >= deadline || (queue.empty() && (backlog_read || base == 0)))))
                    return;
                if (conn.pg && backlog_read && queue.empty())
                    wake.wait_for(hold, std::chrono::milliseconds(POLL_MS));
                for (auto it = queue.begin();
                     conn.pg && backlog_read && it != queue.end() && batch.size() < BATCH_LINES; ++it)
                    batch.emplace_back(*it);
            }
            if (!conn.pg || !backlog_read) {
                if (!reconnect(&backoff))
                    continue;
            }
            if (!batch.empty() && send(batch))
                backoff = BACKOFF_MS_FIRST;
        }
    }

    // One attempt, then a pause that grows while the server stays away.
    bool reconnect(int *backoff)
    {
        std::string why;
        Start s = conn.pg ? Start::Ready : connect(&why);
        if (s == Start::Ready)
            s = sync(&why);
        {
            std::lock_guard<std::mutex> hold(m);
            connected = s == Start::Ready;
            if (s != Start::Ready)
                problem = why;
        }
        if (s == Start::Ready) {
            *backoff = BACKOFF_MS_FIRST;
            return true;
        }
        conn.reset();
        std::unique_lock<std::mutex> hold(m);
        steady::time_point until = steady::now() + std::chrono::milliseconds(*backoff);
        if (stopping && until > deadline)
            until = deadline;
        wake.wait_until(hold, until, [this] { return stopping && steady::now() >= deadline; });
        *backoff = std::min(*backoff * 2, BACKOFF_MS_MAX);
        return false;
    }
};

Shipper::Shipper(const std::string &url, const std::string &name, long long lines, const Backlog &backlog)
    : s_(new State)
{
    s_->url = url;
    s_->name = name;
    s_->backlog = backlog;
    s_->known = s_->base = lines;
    s_->connect_ms = connect_seconds(url) * 1000;
}

Shipper::~Shipper()
{
    if (s_->thread.joinable())
        finish(0);
}

Start Shipper::start(std::string *why)
{
    why->clear();
    Start s = s_->connect(why);
    if (s == Start::Ready)
        s = s_->sync(why);
    {
        std::lock_guard<std::mutex> hold(s_->m);
        s_->connected = s == Start::Ready;
        s_->problem = s == Start::Ready ? "" : *why;
    }
    if (s != Start::Refused && s != Start::NameTaken)
        s_->thread = std::thread([this] { s_->loop(); });
    return s;
}

void Shipper::add(long long seq, const std::string &line)
{
    {
        std::lock_guard<std::mutex> hold(s_->m);
        s_->queue.emplace(seq, line);
        s_->known = std::max(s_->known, seq);
    }
    s_->wake.notify_one();
}

Progress Shipper::progress() const
{
    std::lock_guard<std::mutex> hold(s_->m);
    Progress p;
    // Before the database was asked, every earlier line counts as waiting.
    p.waiting = (long long)s_->queue.size() + s_->refused + (s_->backlog_read ? 0 : s_->base);
    p.arrived = s_->arrived;
    p.added = s_->added;
    p.connected = s_->connected;
    p.name_taken = s_->name_taken;
    p.problem = s_->problem;
    return p;
}

Progress Shipper::finish(int bound_ms)
{
    {
        std::lock_guard<std::mutex> hold(s_->m);
        s_->stopping = true;
        s_->deadline = steady::now() + std::chrono::milliseconds(bound_ms);
    }
    s_->wake.notify_one();
    if (s_->thread.joinable())
        s_->thread.join();
    s_->conn.reset();
    return progress();
}

} // namespace ship
