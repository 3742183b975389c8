#!/bin/sh
# The station's journal shipped to PostgreSQL, against a throwaway local
# server (initdb in a folder of its own, a Unix socket there, no TCP; run
# as nobody when started as root), at 1 ms per report on the simulated bus.
#
#  1. Lines per second into the database: --ship of a journal of LINES
#     station-like lines into an empty table, then the same again, when
#     every line is there already.
#  2. The lag after an outage: a station whose units all finish while the
#     server is stopped for OUTAGE seconds; the time from the server
#     answering again until every line is in.
#  3. 16 stations, one unit each, plugged in at once: the time from their
#     start until every journal holds its line, without a database and
#     with one, alternated over ROUNDS rounds.
#
#   sh bench/pg.sh VESK_FLASH PRELOAD_LIB [LINES] [OUTAGE] [ROUNDS]
#   (defaults 20000, 30, 2)
set -eu

if [ $# -lt 2 ]; then
    echo "usage: sh bench/pg.sh VESK_FLASH PRELOAD_LIB [LINES] [OUTAGE] [ROUNDS]" >&2
    exit 64
fi
flash=$1
preload=$2
count=${3:-20000}
outage=${4:-30}
rounds=${5:-2}
stations=16

bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$bindir/initdb" ] || bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ ! -x "$bindir/initdb" ]; then
    echo "pg.sh: no PostgreSQL server programs (scripts/setup.sh installs them)" >&2
    exit 69
fi
work=$(mktemp -d)
pg=$work/pg
mkdir -p "$pg/sock"
echo bench >"$pg/pw"
as=
if [ "$(id -u)" -eq 0 ]; then
    chmod 0711 "$work"
    chown -R nobody "$pg"
    as="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups --"
fi
server() {
    # shellcheck disable=SC2086 # $as is words
    $as "$bindir/pg_ctl" -D "$pg/data" -l "$pg/log" -w -t 120 "$@" >>"$pg/ctl.log" 2>&1
}
trap 'server stop -m immediate || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
# shellcheck disable=SC2086
$as "$bindir/initdb" -D "$pg/data" -U bench --pwfile="$pg/pw" -A scram-sha-256 -E UTF8 --no-locale >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\n" "$pg/sock" >>"$pg/data/postgresql.conf"
server start
url="postgresql://bench:bench@/postgres?host=$pg/sock"
rows() {
    PGPASSWORD=bench "$bindir/psql" -XAtq -h "$pg/sock" -U bench -d postgres \
        -c "SELECT count(*) FROM journal_lines WHERE station = '$1'" 2>/dev/null || echo 0
}
lines() {
    cat "$1" 2>/dev/null | wc -l
}
now() { date +%s.%N; }
since() { echo "$(now) $1" | awk '{ printf "%.2f", $1 - $2 }'; }

echo "== machine"
echo "cores: $(nproc)"
echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "server: $("$bindir/postgres" --version), on the same machine, Unix socket"

echo "== 1. lines per second into the database"
# Lines shaped and sized as a station writes them.
awk -v n="$count" 'BEGIN {
    for (i = 1; i <= n; i++)
        printf "{\"started\":\"2026-12-18T00:00:%02d.000Z\",\"ended\":\"2026-12-18T00:00:%02d.500Z\",\"location\":\"1-%d\",\"serial\":\"BENCH-%06d\",\"mode\":\"application\",\"version_before\":\"1.2.2\",\"version_after\":\"1.2.3\",\"image\":\"fw.bin\",\"image_size\":49152,\"image_sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\",\"signed\":true,\"key_id\":\"0123456789ABCDEF\",\"signed_version\":\"1.2.3\",\"confirmed_version\":\"1.2.3\",\"allowed_unsigned\":false,\"result\":\"flashed\",\"reason\":null,\"state\":\"running its new firmware\",\"seconds\":\"12.345\"}\n", i % 60, i % 60, i % 16 + 1, i
}' >"$work/ship.jsonl"
for pass in "into an empty table" "again, every line there already"; do
    t0=$(now)
    "$flash" -q --ship "$work/ship.jsonl" --database "$url" --station-name shipped
    t=$(since "$t0")
    echo "$count lines $pass: $t s, $(echo "$count $t" | awk '{ printf "%.0f", $1 / $2 }') lines/s"
done

image=$work/image.bin
head -c $((384 * 128)) /dev/urandom >"$image" # the default App area, 48 KiB
# station TAG JOURNAL UNITS [ARGS]: a quiet station in the background.
station() {
    mkdir -p -m 0700 "$work/run/$1"
    env XDG_RUNTIME_DIR="$work/run/$1" LD_PRELOAD="$preload" VESK_SIM_WIRE_DELAY_US=1000 VESK_SIM_UNITS="$3" \
        "$flash" --station --journal "$2" "$image" >"$work/$1.out" 2>>"$work/err" &
}
station_db() {
    tag=$1 journal=$2 units=$3
    mkdir -p -m 0700 "$work/run/$tag"
    env XDG_RUNTIME_DIR="$work/run/$tag" LD_PRELOAD="$preload" VESK_SIM_WIRE_DELAY_US=1000 VESK_SIM_UNITS="$units" \
        "$flash" --station --journal "$journal" --database "$url" --station-name "$tag" "$image" >"$work/$tag.out" \
        2>>"$work/err" &
}

echo "== 2. the lag after a ${outage} s outage"
units="app:OUT-1;after-ms=1000"
for i in 2 3 4 5 6 7 8; do units="$units,app:OUT-$i;after-ms=1000"; done
station_db outage "$work/outage.jsonl" "$units"
pid=$!
# Stopped once the station has met it, before the first unit comes.
until grep -q "Ctrl-C stops" "$work/outage.out" 2>/dev/null; do sleep 0.05; done
server stop -m immediate
stopped=$(now)
until [ "$(lines "$work/outage.jsonl")" -ge 8 ]; do sleep 0.1; done
while [ "$(since "$stopped" | cut -d. -f1)" -lt "$outage" ]; do sleep 0.5; done
server start
t0=$(now)
until [ "$(rows outage)" = 8 ]; do sleep 0.05; done
echo "8 lines waiting, server back: all in after $(since "$t0") s"
kill -INT "$pid"
wait "$pid" || true

echo "== 3. $stations stations, one unit each, plugged in at once"
for round in $(seq "$rounds"); do
    for with in none database; do
        rm -f "$work"/s*.jsonl
        t0=$(now)
        pids=
        for i in $(seq "$stations"); do
            if [ "$with" = none ]; then
                station "s$i" "$work/s$i.jsonl" "app:ST-$i"
            else
                station_db "r$round-s$i" "$work/s$i.jsonl" "app:ST-$i"
            fi
            pids="$pids $!"
        done
        for i in $(seq "$stations"); do
            until [ "$(lines "$work/s$i.jsonl")" -ge 1 ]; do sleep 0.05; done
        done
        t=$(since "$t0")
        # shellcheck disable=SC2086 # pids
        kill -INT $pids
        for p in $pids; do wait "$p" || true; done
        shipped=
        [ "$with" = none ] || shipped=", $(PGPASSWORD=bench "$bindir/psql" -XAtq -h "$pg/sock" -U bench -d postgres \
            -c "SELECT count(*) FROM journal_lines WHERE station LIKE 'r$round-s%'") rows in the database"
        echo "round $round, $with: last journal line after $t s$shipped"
    done
done
