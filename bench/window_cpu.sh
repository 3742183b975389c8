#!/bin/sh
# CPU the window uses while it polls the bus with no device attached: runs
# the real vesk-updater offscreen, lets it settle, and reads its user and
# system time from /proc/<pid>/stat over SECONDS of wall time.  The same
# span is also read from every thread's /proc/<pid>/task/*/schedstat, whose
# nanoseconds resolve what 10 ms clock ticks cannot, with the number of
# times its threads ran (each poll wakes the window at least once).
#
#   sh bench/window_cpu.sh UPDATER [PRELOAD_LIB] [SECONDS]
#
# With PRELOAD_LIB (libvesk-sim.so) the simulated bus is empty
# (VESK_SIM_MODE=none); without it the system's hidapi looks at the real bus.
# Prints one line: "<label>: <percent> % of one core over <s> s ...".
set -eu

if [ $# -lt 1 ]; then
    echo "usage: sh bench/window_cpu.sh UPDATER [PRELOAD_LIB] [SECONDS]" >&2
    exit 64
fi
updater=$1
preload=${2:-}
seconds=${3:-30}
settle=2

if [ ! -x "$updater" ]; then
    echo "window_cpu.sh: $updater is not an executable" >&2
    exit 66
fi
if [ -n "$preload" ] && [ ! -f "$preload" ]; then
    echo "window_cpu.sh: $preload not found" >&2
    exit 66
fi

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

# Nanoseconds on a CPU and times scheduled, summed over the threads.
sched() {
    cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1; runs += $3 } END { printf "%.0f %.0f\n", ns, runs }'
}

uptime_s() {
    awk '{ print $1 }' /proc/uptime
}

if [ -n "$preload" ]; then
    label="simulator, no device"
    QT_QPA_PLATFORM=offscreen LD_PRELOAD=$preload VESK_SIM_MODE=none "$updater" >/dev/null 2>&1 &
else
    label="system hidapi, no device"
    QT_QPA_PLATFORM=offscreen "$updater" >/dev/null 2>&1 &
fi
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT INT TERM

sleep "$settle"
if ! kill -0 "$pid" 2>/dev/null; then
    echo "window_cpu.sh: $updater exited during start-up" >&2
    exit 70
fi
t0=$(uptime_s)
c0=$(cpu_ticks "$pid")
s0=$(sched "$pid")
sleep "$seconds"
t1=$(uptime_s)
c1=$(cpu_ticks "$pid")
s1=$(sched "$pid")
kill "$pid"
wait "$pid" 2>/dev/null || true
trap - EXIT INT TERM

hz=$(getconf CLK_TCK)
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v label="$label" -v s0="$s0" -v s1="$s1" 'BEGIN {
    wall = t1 - t0
    split(s0, a, " ")
    split(s1, b, " ")
    printf "%s: %.2f %% of one core over %.1f s (%d ticks of 1/%d s); schedstat: %.3f %%, %d runs\n",
        label, (c1 - c0) / hz / wall * 100, wall, c1 - c0, hz, (b[1] - a[1]) / 1e9 / wall * 100, b[2] - a[2]
}'
