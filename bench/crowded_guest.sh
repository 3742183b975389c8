#!/bin/sh
# Runs inside the benchmark VM (crowded_bus.sh), chrooted into the host's
# root: two Vesks on USB (vesk-gadget), measured alone, then again beside
# forty other HID devices (bench_uhid_crowd).  Then one unit plugged in
# and pulled out on a schedule, on the crowded bus and then alone, to time
# how soon the bus watch hears it (vesk-watch-probe).  Writes
# "LABEL key=value..." lines to OUT/results.txt; the host turns them into
# ratios.
#
#   crowded_guest.sh OUT GADGET FLASH UPDATER CROWD ENUMERATE IMAGE PROBE [USB_MISSING]
set -eu
out=$1 gadget=$2 flash=$3 updater=$4 crowd=$5 enumerate=$6 image=$7 probe=$8
usb_missing=${9:-}

CROWD=40
LIST_RUNS=5
ALL_RUNS=2
ENUMERATE_ROUNDS=20
WINDOW_SETTLE_SEC=5
WINDOW_SEC=${WINDOW_SEC:-30}
START_SEC=60
PLUG_CHANGES=20     # plug-ins and pull-outs of the scheduled unit
PLUG_STEP_MS=1537   # a step the probe's 100 ms tick does not divide
PLUG_TICK_MS=100    # the station's longest sleep between looks

export HOME="$out/home" TMPDIR="$out/tmp" XDG_RUNTIME_DIR="$out/xdg"
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
results=$out/results.txt

say() { echo "bench-guest: [$(cut -d' ' -f1 /proc/uptime)] $*"; }
finish() {
    touch "$out/guest.done"
    exit 0
}

# shellcheck source=tests/vm/guest-lib.sh
. "$(dirname "$0")/../tests/vm/guest-lib.sh"
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

now_ns() { date +%s%N; }
# Nanoseconds its threads ran.
sched_ns() { cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.0f\n", ns }'; }

# profile LABEL: where the polling window's time goes, when perf is at
# hand: 10 s of samples, by library and by function.
profile() {
    command -v perf >/dev/null 2>&1 || return 0
    say "$1: perf on the window"
    QT_QPA_PLATFORM=offscreen "$updater" >/dev/null 2>&1 </dev/null &
    window=$!
    sleep "$WINDOW_SETTLE_SEC"
    perf record -q -F 499 -o "$out/$1.perf.data" -p "$window" -- sleep 10 >"$out/$1.perf.log" 2>&1 || true
    kill "$window"
    wait "$window" 2>/dev/null || true
    for sort in dso sym; do
        perf report -i "$out/$1.perf.data" --stdio --no-children --sort "$sort" --percent-limit 1 \
            >"$out/$1.perf-$sort.txt" 2>/dev/null || true
    done
}

# measure LABEL: the figures of the bus as it is now.
measure() {
    label=$1
    say "$label: enumerations"
    "$enumerate" "$ENUMERATE_ROUNDS" | sed "s/^/$label enumerate /" >>"$results"

    say "$label: vesk-flash --list x $LIST_RUNS"
    i=0
    : >"$out/$label.list.times"
    while [ "$i" -lt "$LIST_RUNS" ]; do
        t0=$(now_ns)
        "$flash" --list >"$out/$label.list.out" 2>&1 || say "$label: --list failed"
        echo $((($(now_ns) - t0) / 1000000)) >>"$out/$label.list.times"
        i=$((i + 1))
    done
    echo "$label list_ms=$(median <"$out/$label.list.times") units=$(grep -c '^application' "$out/$label.list.out")" >>"$results"

    say "$label: the window, ${WINDOW_SEC} s"
    QT_QPA_PLATFORM=offscreen "$updater" >"$out/$label.window.out" 2>&1 </dev/null &
    window=$!
    sleep "$WINDOW_SETTLE_SEC"
    t0=$(now_ns) c0=$(cpu_ticks "$window") s0=$(sched_ns "$window")
    sleep "$WINDOW_SEC"
    t1=$(now_ns) c1=$(cpu_ticks "$window") s1=$(sched_ns "$window")
    kill "$window"
    wait "$window" 2>/dev/null || true
    awk -v label="$label" -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {
        wall = (t1 - t0) / 1e9
        printf "%s window_ticks_pct=%.2f window_sched_pct=%.3f window_sec=%.1f\n", label,
            (c1 - c0) / hz / wall * 100, (s1 - s0) / 1e9 / wall * 100, wall
    }' >>"$results"

    say "$label: vesk-flash --all on two units x $ALL_RUNS"
    i=0
    : >"$out/$label.all.times"
    while [ "$i" -lt "$ALL_RUNS" ]; do
        t0=$(now_ns)
        "$flash" -q --all "$image" >"$out/$label.all.out" 2>&1 || say "$label: --all failed: $(tail -n 1 "$out/$label.all.out")"
        echo $((($(now_ns) - t0) / 1000000)) >>"$out/$label.all.times"
        i=$((i + 1))
    done
    echo "$label all_ms=$(median <"$out/$label.all.times")" >>"$results"
    profile "$label"
}

# plug_latency LABEL: one unit comes and goes PLUG_CHANGES times while the
# probe waits on the bus watch as the station does.  For each hidraw uevent
# of the kernel (udevadm monitor, on CLOCK_MONOTONIC as the probe), the
# time until the probe's watch woke with the change, and until its listing
# showed it.
plug_latency() {
    label=$1
    command -v udevadm >/dev/null 2>&1 || { say "$label: no udevadm, no plug-in times"; return 0; }
    say "$label: a unit plugged in and pulled out $PLUG_CHANGES times"
    units=$(awk -v n="$PLUG_CHANGES" -v step="$PLUG_STEP_MS" 'BEGIN { printf "app"
        for (i = 0; i < n; i++) printf ";%s=%d", (i % 2 == 0) ? "after-ms" : "unplug-after-ms", 1000 + step * i }')
    span=$(((1000 + PLUG_STEP_MS * PLUG_CHANGES) / 1000 + 3))
    # udevadm will not listen in a chroot unless told that it may.
    SYSTEMD_IGNORE_CHROOT=1 udevadm monitor --kernel --subsystem-match=hidraw >"$out/$label.uevents" 2>&1 &
    monitor_pid=$!
    "$probe" "$span" "$PLUG_TICK_MS" >"$out/$label.probe" 2>&1 </dev/null &
    probe_pid=$!
    wait_for 20 grep -q "heard=first" "$out/$label.probe" || say "$label: the probe did not start"
    VESK_SIM_UNITS=$units "$gadget" 2>"$out/$label.gadget.log" &
    plug_pid=$!
    wait "$probe_pid" || say "$label: the probe failed"
    kill "$plug_pid" "$monitor_pid" 2>/dev/null || true
    wait "$plug_pid" "$monitor_pid" 2>/dev/null || true
    wait_for "$START_SEC" hidraw_count_is "$2" || say "$label: the scheduled unit did not leave"
    awk -v label="$label" '
        FNR == 1 && FILENAME ~ /probe$/ { split($3, o, "="); opened = o[2] / 1000 }
        FILENAME ~ /uevents$/ && /^KERNEL\[/ && ($2 == "add" || $2 == "remove") {
            t = substr($1, 8); sub(/\].*/, "", t); ev[n] = t * 1000; want[n] = ($2 == "add"); n++
        }
        FILENAME ~ /probe$/ && /^t=/ {
            split($1, a, "="); split($2, b, "="); split($5, c, "=")
            heard[m] = opened + a[2]; listed[m] = opened + c[2]; entries[m] = b[2]; m++
        }
        END {
            j = 0
            for (i = 0; i < n; i++) {
                while (j < m && (heard[j] < ev[i] - 1 || entries[j] != want[i])) j++
                if (j == m) { missed++; continue }
                printf "%s heard_ms=%.1f listed_ms=%.1f\n", label, heard[j] - ev[i], listed[j] - ev[i]
            }
            if (missed) printf "%s missed=%d\n", label, missed
        }' "$out/$label.probe" "$out/$label.uevents" >"$out/$label.latency"
    heard=$(sed -n 's/.* heard_ms=\([^ ]*\).*/\1/p' "$out/$label.latency" | median)
    listed=$(sed -n 's/.* listed_ms=\([^ ]*\).*/\1/p' "$out/$label.latency" | median)
    worst=$(sed -n 's/.* listed_ms=\([^ ]*\).*/\1/p' "$out/$label.latency" | sort -n | tail -n 1)
    echo "$label changes=$(grep -c heard_ms "$out/$label.latency") heard_median_ms=$heard listed_median_ms=$listed listed_worst_ms=$worst source=$(sed -n '1s/^source=\([^ ]*\).*/\1/p' "$out/$label.probe")" >>"$results"
}

if [ -n "$usb_missing" ]; then
    echo "$usb_missing" >"$out/usb.skip"
    finish
fi
udevd=/lib/systemd/systemd-udevd
if [ -x "$udevd" ]; then
    "$udevd" --daemon 2>"$out/udevd.log"
    udevadm trigger --action=add 2>>"$out/udevd.log" || true
    udevadm settle --timeout=60 2>>"$out/udevd.log" || true
fi

VESK_SIM_UNITS="app:SER-A,app:SER-B" "$gadget" --ready-file "$out/gadget.ready" 2>"$out/gadget.log" &
gadget_pid=$!
if ! wait_for "$START_SEC" test -e "$out/gadget.ready" || ! wait_for "$START_SEC" hidraw_count_is 2; then
    head -n 1 "$out/gadget.log" >"$out/usb.skip"
    say "vesk-gadget did not bring up two units"
    finish
fi
: >"$results"
measure alone

"$crowd" "$CROWD" "$out/crowd.ready" 2>"$out/crowd.log" &
crowd_pid=$!
wait_for "$START_SEC" test -e "$out/crowd.ready" || say "the crowd did not start"
wait_for "$START_SEC" hidraw_count_is $((CROWD + 2)) || say "not $((CROWD + 2)) hidraw nodes"
[ ! -x "$udevd" ] || udevadm settle --timeout=60 || true
measure crowded

kill "$gadget_pid"
wait "$gadget_pid" 2>/dev/null || true
wait_for "$START_SEC" hidraw_count_is "$CROWD" || say "the two units did not leave"
plug_latency plug_crowded "$CROWD"
kill "$crowd_pid"
wait "$crowd_pid" 2>/dev/null || true
wait_for "$START_SEC" hidraw_count_is 0 || say "the crowd did not leave"
plug_latency plug_alone 0
[ ! -x "$udevd" ] || udevadm control --exit 2>/dev/null || true
finish
