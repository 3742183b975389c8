#!/bin/sh
# The bus watch against looking on a timer, over the preloaded simulated
# bus, with vesk-watch-probe (sim/tools/watch_probe.c):
#
#  1. From plug-in (or pull-out) to seen: one unit plugged in and pulled out
#     CHANGES times on a fixed schedule; for each change, the time from the
#     moment it was due to the first look that lists it.  Once with the
#     watch, waking at most every 100 ms as a station does; once with the
#     simulator's watch refused (VESK_SIM_WATCH=0), so that the probe looks
#     every 100 ms as a station without a watch does.
#  2. Enumerations on a quiet bus holding one unit, for QUIET seconds, at
#     the window's 300 ms tick: with the watch (its first look and the
#     safety re-scan), and without.
#
#   sh bench/watch.sh VESK_WATCH_PROBE PRELOAD_LIB [QUIET] [CHANGES]   (default 60 and 20)
set -eu

if [ $# -lt 2 ]; then
    echo "usage: sh bench/watch.sh VESK_WATCH_PROBE PRELOAD_LIB [QUIET] [CHANGES]" >&2
    exit 64
fi
probe=$1
preload=$2
quiet=${3:-60}
changes=${4:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The schedule: the unit comes at 500 ms, then goes and comes every 537 ms,
# a step that the 100 ms tick does not divide, so that changes fall all over it.
schedule=$(awk -v n="$changes" 'BEGIN {
    for (i = 0; i < n; i++) printf "%d %d\n", 500 + 537 * i, (i % 2 == 0) ? 1 : 0 }')
units=$(echo "$schedule" | awk 'BEGIN { printf "app" }
    { printf ";%s=%d", $2 ? "after-ms" : "unplug-after-ms", $1 }')
last=$(echo "$schedule" | tail -n1 | cut -d' ' -f1)
span=$((last / 1000 + 2))

# seen WATCH: runs the probe over the schedule (WATCH 0: watch refused) and
# prints one latency in ms per change, in order.
seen() {
    LD_PRELOAD=$preload VESK_SIM_WATCH=$1 VESK_SIM_UNITS=$units "$probe" "$span" 100 >"$work/probe.out"
    echo "$schedule" >"$work/schedule"
    awk 'NR == FNR { due[n] = $1; want[n] = $2; n++; next }
         /^t=/ {
             split($1, t, "="); split($2, e, "=")
             while (i < n && t[2] >= due[i] && e[2] == want[i]) { print t[2] - due[i]; i++ }
         }
         END { for (; i < n; i++) print "missed" }' "$work/schedule" "$work/probe.out"
}

# summary LABEL: median and worst of the latencies on standard input.
summary() {
    sort -n | awk -v label="$1" '
        /missed/ { missed++; next }
        { v[n++] = $1 }
        END {
            if (n == 0) { printf "%s: nothing seen\n", label; exit }
            med = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
            printf "%s: %d changes, median %s ms, worst %s ms", label, n, med, v[n - 1]
            if (missed) printf ", %d missed", missed
            printf "\n"
        }'
}

source=$(LD_PRELOAD=$preload "$probe" 1 0 | sed -n 's/^source=\([^ ]*\).*/\1/p')
echo "== plug-in or pull-out to seen, one unit, $changes changes (source: $source)"
seen 1 | summary "watch, waking at most every 100 ms"
seen 0 | summary "looking every 100 ms"

echo "== enumerations in $quiet s on a quiet bus holding one unit, 300 ms tick"
for watch in 1 0; do
    n=$(LD_PRELOAD=$preload VESK_SIM_WATCH=$watch VESK_SIM_MODE=app "$probe" "$quiet" 300 |
        sed -n 's/^done enumerations=//p')
    if [ "$watch" = 1 ]; then label="watch"; else label="looking every 300 ms"; fi
    echo "$label: $n enumerations, $(awk -v n="$n" -v s="$quiet" 'BEGIN { printf "%.1f", n * 60 / s }') per minute"
done
