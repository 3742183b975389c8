#!/bin/sh
# vesk-flash --station against the preloaded simulated bus, at 1 ms per
# report, with a journal: every unit starts in its application, so each
# upgrade takes both reboots (the simulator's default 500 ms reset delay
# and the host's 2 s wait each time) and 128 requests of three pages.
#
#  1. One unit, then 16 plugged in at once: the time from the start until
#     the last journal line is written, the ratio of the two, and the CPU
#     the station used until then as a share of that time.
#  2. 32 units plugged in at random moments over SPAN seconds (the moments
#     come from a fixed seed): the time from each plug-in to its journal
#     line, median and worst, and the CPU share over the whole run.
#
#   sh bench/station.sh VESK_FLASH PRELOAD_LIB [SPAN]      (default 60)
set -eu

if [ $# -lt 2 ]; then
    echo "usage: sh bench/station.sh VESK_FLASH PRELOAD_LIB [SPAN]" >&2
    exit 64
fi
flash=$1
preload=$2
span=${3:-60}
seed=7
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
mkdir -m 0700 "$work/run" # a lock of its own: other programs may hold the user's
head -c $((384 * 128)) /dev/urandom >"$work/image.bin" # the default App area, 48 KiB

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

now() { date +%s.%N; }

# station LABEL UNITS COUNT: a station until COUNT units are journaled;
# leaves its start time in $t0, the time the last line was there in $t1
# and its CPU until then in $ticks.
station() {
    rm -f "$work/journal.jsonl"
    t0=$(now)
    env XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" LD_PRELOAD="$preload" VESK_SIM_WIRE_DELAY_US=1000 VESK_SIM_UNITS="$2" \
        "$flash" -q --station --journal "$work/journal.jsonl" "$work/image.bin" 2>"$work/err" &
    pid=$!
    until [ -f "$work/journal.jsonl" ] && [ "$(wc -l <"$work/journal.jsonl")" -ge "$3" ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "station.sh: $1: vesk-flash ended early:" >&2
            cat "$work/err" >&2
            exit 70
        fi
        sleep 0.02
    done
    t1=$(now)
    ticks=$(cpu_ticks "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    pid=
    if [ "$(jq -r 'select(.result != "flashed") | .serial' "$work/journal.jsonl" | wc -l)" -ne 0 ]; then
        echo "station.sh: $1: not every unit was flashed:" >&2
        cat "$work/journal.jsonl" >&2
        exit 70
    fi
}

# units PREFIX COUNT: COUNT units in their application, plugged in at once.
units() {
    awk -v p="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%sapp:%s%02d", i ? "," : "", p, i }'
}

hz=$(getconf CLK_TCK)
report() {
    awk -v label="$1" -v t0="$t0" -v t1="$t1" -v ticks="$ticks" -v hz="$hz" 'BEGIN {
        printf "%s: last unit done after %.2f s, CPU %.2f s (%.1f %% of that time)\n",
            label, t1 - t0, ticks / hz, ticks / hz / (t1 - t0) * 100 }'
}

station "1 unit" "$(units ONE 1)" 1
report "1 unit"
one=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
station "16 units" "$(units SIXTEEN 16)" 16
report "16 units at once"
awk -v one="$one" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "16 units / 1 unit: %.2f\n", (t1 - t0) / one }'

# 32 units at moments drawn once from the seed, each with its moment kept.
awk -v n=32 -v span="$span" -v seed="$seed" 'BEGIN {
    srand(seed)
    for (i = 0; i < n; i++) printf "R%02d %d\n", i, int(rand() * span * 1000) }' >"$work/moments"
random_units=$(awk '{ printf "%sapp:%s;after-ms=%d", (NR > 1 ? "," : ""), $1, $2 }' "$work/moments")
station "32 units" "$random_units" 32
report "32 units over $span s"
# Each line's end as seconds since 1970, beside its serial.
jq -r '[.serial, ((.ended[0:19] + "Z" | fromdateiso8601) + (.ended[20:23] | tonumber) / 1000), .seconds] | @tsv' \
    "$work/journal.jsonl" >"$work/ends"
awk -v t0="$t0" 'NR == FNR { at[$1] = $2 / 1000; next } { print $2 - (t0 + at[$1]), $3 }' \
    "$work/moments" "$work/ends" | sort -n >"$work/latency"
# spread LABEL: the median and the largest of the seconds on standard input.
spread() {
    sort -n >"$work/spread"
    printf '%s: median %.2f s, worst %.2f s (%d units)\n' "$1" "$(median <"$work/spread")" \
        "$(tail -n 1 "$work/spread")" "$(wc -l <"$work/spread")"
}
cut -d' ' -f1 "$work/latency" | spread "plug-in to journal line"
cut -d' ' -f2 "$work/latency" | spread "seen by the station to journal line"
