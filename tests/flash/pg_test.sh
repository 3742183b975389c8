#!/bin/sh
# Station journals shipped to a real PostgreSQL: a throwaway cluster made
# with initdb in the test's folder, run by an unprivileged user, reached
# only through a Unix socket in that folder.  Two stations at once, the
# server stopped in the middle of a run and started again, a station
# killed after its journal's fsync while the server could not take the
# insert, a journal shipped twice, a server away at the start, and the
# URLs that are refused before any unit is flashed.  Every case ends with
# one row per journal line, equal to it.
#
#   pg_test.sh VESK_FLASH LIBVESK_SIM
#   exit 77 when the PostgreSQL server programs are not installed
set -u
flash=$1
sim=$2

bindir=$(pg_config --bindir 2>/dev/null)
[ -x "$bindir/initdb" ] && [ -x "$bindir/pg_ctl" ] && [ -x "$bindir/postgres" ] ||
    bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ] || [ ! -x "$bindir/postgres" ]; then
    echo "SKIP: no PostgreSQL server programs (initdb, pg_ctl, postgres)"
    exit 77
fi
psql=$bindir/psql
[ -x "$psql" ] || psql=$(command -v psql)

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"
name="set-up"
: >"$work/out"
: >"$work/err"

pg=$work/pg
password=pw-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$pg/sock" "$work/run"
chmod 0700 "$work/run"
printf '%s\n' "$password" >"$pg/pw"
# The server refuses to run as root: as root, it runs as nobody.
if [ "$(id -u)" -eq 0 ]; then
    chmod 0711 "$work"
    chown -R nobody "$pg"
    as="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups --"
else
    as=
fi
server() {
    # shellcheck disable=SC2086 # $as is words
    $as "$bindir/pg_ctl" -D "$pg/data" -l "$pg/log" -w -t "$WAIT_SEC" "$@" >>"$pg/ctl.log" 2>&1
}
trap 'server stop -m immediate; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
# shellcheck disable=SC2086
$as "$bindir/initdb" -D "$pg/data" -U vesk --pwfile="$pg/pw" -A scram-sha-256 -E UTF8 --no-locale \
    >"$pg/initdb.log" 2>&1 || {
    cat "$pg/initdb.log"
    exit 1
}
{
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '$pg/sock'"
    # The outages here are the server's, never the machine's.
    echo "fsync = off"
} >>"$pg/data/postgresql.conf"
server start || {
    cat "$pg/ctl.log" "$pg/log"
    exit 1
}
export PGPASSWORD="$password"
sql() {
    "$psql" -XAtq -v ON_ERROR_STOP=1 -h "$pg/sock" -U vesk -d "$@"
}
sql postgres -c "CREATE DATABASE line" || exit 1
url="postgresql://vesk:$password@/line?host=$pg/sock"
unset PGPASSWORD

head -c $((8 * 128)) /dev/urandom >"$work/img.bin"
quick="reset-delay-ms=50"

# station TAG NAME JOURNAL UNITS [ARGS]...: a station in the background,
# its output in TAG.out and TAG.err, its pid in $pid.
station() {
    tag=$1 sname=$2 journal=$3 units=$4
    shift 4
    mkdir -p -m 0700 "$work/run/$tag"
    bus="VESK_SIM_UNITS=$units"
    [ -n "$units" ] || bus=VESK_SIM_MODE=none
    env XDG_RUNTIME_DIR="$work/run/$tag" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 "$bus" "$flash" --station --journal "$journal" --database "$url" --station-name "$sname" \
        "$@" "$work/img.bin" >"$work/$tag.out" 2>"$work/$tag.err" &
    pid=$!
}
# shown TAG: out and err are what the checks show.
shown() {
    cp "$work/$1.out" "$work/out"
    cp "$work/$1.err" "$work/err"
}
rows() {
    PGPASSWORD=$password sql line -c "SELECT count(*) FROM journal_lines WHERE station = '$1'" 2>/dev/null
}
lines() {
    cat "$1" 2>/dev/null | wc -l
}
# has_rows NAME N / has_lines JOURNAL N: for until_true.
has_rows() {
    saw="$(rows "$1") rows of $1"
    [ "$(rows "$1")" = "$2" ]
}
has_lines() {
    saw="$(lines "$1") lines in $1"
    [ "$(lines "$1")" -ge "$2" ]
}
# same_rows NAME JOURNAL: the rows of the station are its journal's lines,
# numbered from 1 in the journal's order, and the columns hold the line's fields.
same_rows() {
    n=$(lines "$2")
    [ "$n" -gt 0 ] || fail "$2 is empty"
    [ "$(rows "$1")" = "$n" ] || fail "$(rows "$1") rows of $1 for $n journal lines"
    PGPASSWORD=$password sql line -c "SELECT line FROM journal_lines WHERE station = '$1' ORDER BY seq" |
        jq -cS . >"$work/db.lines"
    jq -cS . "$2" >"$work/journal.lines"
    cmp -s "$work/db.lines" "$work/journal.lines" || fail "the rows of $1 are not the lines of $2"
    [ "$(PGPASSWORD=$password sql line -c "SELECT count(*) FROM journal_lines WHERE station = '$1' AND (seq < 1
        OR seq > $n OR at IS DISTINCT FROM (line->>'ended')::timestamptz OR serial IS DISTINCT FROM line->>'serial'
        OR location IS DISTINCT FROM line->>'location' OR result IS DISTINCT FROM line->>'result'
        OR sha256 IS DISTINCT FROM line->>'image_sha256'
        OR version_after IS DISTINCT FROM line->>'version_after')")" = 0 ] ||
        fail "the columns of $1's rows are not their lines' fields"
}
# no_password TAG: the password is nowhere in what the run printed.
no_password() {
    ! grep -qF "$password" "$work/$1.out" "$work/$1.err" || fail "the password was printed"
}

# --- two stations at once --------------------------------------------------
name="two stations at once"
station one s-one "$work/one.jsonl" "app:P1-A;$quick,bootloader:P1-B;$quick;after-ms=200,app:P1-C;$quick;after-ms=400"
one=$pid
station two s-two "$work/two.jsonl" "bootloader:P2-A;$quick,app:P2-B;$quick;after-ms=200,bootloader:P2-C;$quick;after-ms=400"
two=$pid
until_true has_rows s-one 3
until_true has_rows s-two 3
kill -INT "$one" "$two"
finish "$one"
shown one
expect 0 out "station stopped: 3 flashed, 0 failed, 0 interrupted; every journal line is in the database$"
no_password one
finish "$two"
shown two
expect 0 out "every journal line is in the database$"
no_password two
same_rows s-one "$work/one.jsonl"
same_rows s-two "$work/two.jsonl"
[ "$(PGPASSWORD=$password sql line -c "SELECT string_agg(serial || ':' || result, ' ' ORDER BY serial)
    FROM unit_latest WHERE serial LIKE 'P1-%'")" = "P1-A:flashed P1-B:flashed P1-C:flashed" ] ||
    fail "unit_latest does not hold one line per serial"

# started: the station has met its database and takes units.
started() {
    grep -q "Ctrl-C stops" "$work/$1.out"
}
# said NAME TEXT: the station NAME has printed TEXT.
said() {
    grep -q "$2" "$work/$1.out"
}

# --- the server stopped in the middle of a run ------------------------------
name="the server stopped in the middle of a run and started again"
# The units come after the station met the server, which goes before their lines.
station outage s-out "$work/out.jsonl" "app:PO-A;$quick;after-ms=300,app:PO-B;$quick;after-ms=400,bootloader:PO-C;$quick;after-ms=500"
until_true started outage
server stop -m immediate || fail "pg_ctl could not stop the server"
until_true has_lines "$work/out.jsonl" 3
[ "$(rows s-out)" = "" ] || fail "rows arrived while the server was stopped"
server start || fail "pg_ctl could not start the server again"
until_true has_rows s-out 3
# The station tells of the server's return at its next turn, which may come after the rows.
until_true said outage "database answers again"
kill -INT "$pid"
finish "$pid"
shown outage
expect 0 out "database cannot be reached" out "database answers again" out "every journal line is in the database$"
same_rows s-out "$work/out.jsonl"

# --- killed between the journal's fsync and the insert ----------------------
name="a station killed between its journal's fsync and the insert"
station killed s-kill "$work/kill.jsonl" "app:PK-A;$quick;after-ms=300,bootloader:PK-B;$quick;after-ms=400"
until_true started killed
# A frozen server takes the insert, and answers nothing.
postmaster=$(head -n 1 "$pg/data/postmaster.pid")
frozen="$postmaster $(ps -o pid= --ppid "$postmaster" | tr '\n' ' ')"
# shellcheck disable=SC2086 # pids
kill -STOP $frozen
until_true has_lines "$work/kill.jsonl" 2
kill -KILL "$pid"
finish "$pid"
# shellcheck disable=SC2086
kill -CONT $frozen
station again s-kill "$work/kill.jsonl" ""
until_true has_rows s-kill 2
kill -INT "$pid"
finish "$pid"
shown again
expect 0 out "every journal line is in the database$"
same_rows s-kill "$work/kill.jsonl"

# --- the same journal shipped twice -----------------------------------------
for round in 1 2; do
    name="a journal shipped, round $round"
    "$flash" --ship "$work/one.jsonl" --database "$url" --station-name s-copy >"$work/out" 2>"$work/err"
    rc=$?
    new=$([ "$round" = 1 ] && echo 3 || echo 0)
    expect 0 out "shipped 3 lines of .*one.jsonl as the station \"s-copy\", $new of them new to the database$"
    same_rows s-copy "$work/one.jsonl"
    ! grep -qF "$password" "$work/out" "$work/err" || fail "the password was printed"
done
name="a journal shipped under a name whose lines it does not hold"
head -n 1 "$work/two.jsonl" >"$work/short.jsonl"
"$flash" --ship "$work/short.jsonl" --database "$url" --station-name s-two >"$work/out" 2>"$work/err"
rc=$?
expect 73 err "another journal ships under the same name"
same_rows s-two "$work/two.jsonl"

# --- a server away at the start ---------------------------------------------
name="a server that cannot be reached at the start"
server stop -m immediate || fail "pg_ctl could not stop the server"
station away s-away "$work/away.jsonl" "app:PA-A;$quick,bootloader:PA-B;$quick;after-ms=200"
until_true has_lines "$work/away.jsonl" 2
server start || fail "pg_ctl could not start the server again"
until_true has_rows s-away 2
kill -INT "$pid"
finish "$pid"
shown away
expect 0 err "warning: the database .* cannot be reached" out "every journal line is in the database$"
grep -q "2 flashed" "$work/out" || fail "the units were not flashed while the server was away"
same_rows s-away "$work/away.jsonl"
no_password away

# --- refused before any unit is flashed -------------------------------------
good=$url
for row in "a wrong password|78|$(echo "$url" | sed "s/$password/wrong-pw/")|password authentication failed" \
    "a database that does not exist|78|$(echo "$url" | sed 's,/line?,/no_such_db?,')|no_such_db" \
    "a station whose name has more lines in the database|73|$good|another journal ships under the same name"; do
    name=${row%%|*}
    rest=${row#*|}
    status=${rest%%|*}
    rest=${rest#*|}
    url=${rest%%|*}
    station refused s-one "$work/refused.jsonl" "bootloader:PR-A;$quick;flash-out=$work/refused.bin"
    finish "$pid"
    shown refused
    expect "$status" err "cannot use the database .*${rest#*|}"
    grep -q "plugged in" "$work/out" && fail "a unit was taken"
    [ -e "$work/refused.bin" ] && fail "a unit was flashed"
    ! grep -qF -e "$password" -e wrong-pw "$work/out" "$work/err" || fail "the password was printed"
    rm -f "$work/refused.jsonl"
done
url=$good

# --- command lines ----------------------------------------------------------
j=$work/one.jsonl
for row in "64|give --station and --journal too|--database $url $work/img.bin" \
    "64|give --station and --journal too|--station --database $url $work/img.bin" \
    "64|--station-name names the lines in the database|--station --journal $j --station-name x $work/img.bin" \
    "64|give --database too|--ship $j" \
    "64|no image file or other task|--ship $j --database $url $work/img.bin" \
    "66|cannot read the journal .*absent.jsonl|--ship $work/absent.jsonl --database $url" \
    "78|cannot use the database (a URL libpq cannot read): .*URI|--ship $j --database postgresql://u:$password@[::1"; do
    name="vesk-flash ${row##*|}"
    # shellcheck disable=SC2086 # the arguments are words without spaces
    "$flash" ${row##*|} >"$work/out" 2>"$work/err"
    rc=$?
    rest=${row#*|}
    expect "${row%%|*}" err "${rest%%|*}"
    ! grep -qF "$password" "$work/out" "$work/err" || fail "the password was printed"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    sed 's/^/  server| /' "$pg/log"
    exit 1
fi
echo "the journals arrived, each line once"
