# shellcheck shell=sh
# shellcheck disable=SC2154 # out, dev, dev_opts, flasher, image_args and the bounds come from the guest
# What the VM guests share, sourced by guest.sh, wine/guest.sh and the
# benchmark's bench/crowded_guest.sh: the clock, bounded waits that say
# what they waited for, a device front started and stopped in the
# background, the records of a run, and the cases every flasher runs.
#
# The guest defines `say` and sets `out` (its records) and `dev` (the
# front's program), with `dev_opts` (more words for it) if it needs them.
# A `dev_failed NAME STATUS` of the guest's own, if there is one, hears of
# a front that ended at once.  For the shared cases it sets `flasher` (the
# flasher's command, words without spaces), `image_args` (the words that
# end an upgrade with the image: the image as the flasher names it, after
# any option of the guest's own) and the bounds FLASH_SEC (one upgrade),
# LIST_SEC (one --list) and SEEN_SEC (a new unit reaching the flasher).
# Each case takes the name its records go under; the host judges them with
# the verdicts of the same names in vm.sh.

# A device appears within a second or two; TCG on two busy cores is slow.
DEV_START_SEC=60
# A drop fault after the unit's 39th report from the host: the reset,
# "mem", five writes of seven reports and a part of the sixth.
CUT_REPORTS=39

now() { cut -d' ' -f1 /proc/uptime; }

# took SINCE: the seconds from SINCE (a `now`) to now, to one decimal.
took() { echo "$(now) $1" | awk '{printf "%.1f", $1 - $2}'; }

# Sets `up` to the whole seconds since boot, without a fork.
read_uptime() {
    read -r up _ </proc/uptime
    up=${up%.*}
}

# wait_for SECONDS TEST...: polls until TEST holds, SECONDS at most.  When
# it gives up it says what it waited for, how long, and what the test saw
# last (a test may leave that in `saw`).  0 or 1.
wait_for() {
    wait_sec=$1
    shift
    saw=
    read_uptime
    deadline=$((up + wait_sec))
    while ! "$@"; do
        read_uptime
        if [ "$up" -ge "$deadline" ]; then
            say "gave up after $wait_sec s waiting for: $*${saw:+; saw: $saw}"
            return 1
        fi
        sleep 0.1
    done
}

hidraw_count() {
    set -- /dev/hidraw*
    if [ -e "$1" ]; then echo $#; else echo 0; fi
}
hidraw_count_is() {
    count=$(hidraw_count)
    saw="$count hidraw nodes"
    [ "$count" -eq "$1" ]
}
hidraw_absent() { hidraw_count_is 0; }
dev_gone() { ! kill -0 "$dev_pid" 2>/dev/null; }
dev_started() {
    saw="no $out/$dev_name.ready yet"
    test -e "$out/$dev_name.ready" || dev_gone
}
# file_has FILE PATTERN: a line of FILE matches PATTERN.
file_has() {
    saw="last line of $1: $(tail -n 1 "$1" 2>/dev/null | tr '\r' '\n' | tail -n 1 | cut -c 1-200)"
    grep -q -- "$2" "$1" 2>/dev/null
}

# start_dev NAME UNITS [VAR=value...]: the device front in the background,
# its log in OUT/NAME.dev.log, until UNITS hidraw nodes are there.  1 when
# it ended at once.
start_dev() {
    dev_name=$1 units=$2
    shift 2
    # shellcheck disable=SC2086 # dev_opts is a list of words
    env VESK_SIM_LOG=1 "$@" "$dev" --ready-file "$out/$dev_name.ready" ${dev_opts:-} 2>"$out/$dev_name.dev.log" &
    dev_pid=$!
    wait_for "$DEV_START_SEC" dev_started || true
    if dev_gone; then
        rc=0
        wait "$dev_pid" || rc=$?
        echo "$rc" >"$out/$dev_name.dev.rc"
        ! command -v dev_failed >/dev/null || dev_failed "$dev_name" "$rc"
        say "$dev_name: the device front ended at once (status $rc)"
        sed "s/^/  $dev_name.dev| /" "$out/$dev_name.dev.log"
        return 1
    fi
    wait_for "$DEV_START_SEC" hidraw_count_is "$units" || true
    say "$dev_name: started"
}

# stop_dev NAME: SIGTERM, then its exit status in OUT/NAME.dev.rc.
stop_dev() {
    kill -TERM "$dev_pid" 2>/dev/null || true
    rc=0
    wait "$dev_pid" || rc=$?
    echo "$rc" >"$out/$1.dev.rc"
    wait_for "$DEV_START_SEC" hidraw_absent || say "$1: a hidraw node outlived the device front"
    say "$1: stopped"
}

# run_case NAME SECONDS COMMAND...: COMMAND's output in OUT/NAME.out (its
# line ends made Unix ones), its exit status in OUT/NAME.rc: 124 when it
# was still running after SECONDS, and stopped.
run_case() {
    name=$1 limit=$2
    shift 2
    start=$(now)
    rc=0
    timeout "$limit" "$@" >"$out/$name.raw" 2>&1 </dev/null || rc=$?
    sed 's/\r$//' "$out/$name.raw" >"$out/$name.out"
    rm -f "$out/$name.raw"
    echo "$rc" >"$out/$name.rc"
    [ "$rc" != 124 ] || say "$name: still running after $limit s: stopped"
    say "$name: exit status $rc after $(took "$start") s"
    sed "s/^/  $name| /" "$out/$name.out"
}

# upgrade NAME [OPTION...]: the flasher upgrades a unit with the image.
upgrade() {
    name=$1
    shift
    # shellcheck disable=SC2086 # the flasher and the image's words have no spaces
    run_case "$name" "$FLASH_SEC" $flasher "$@" $image_args
}

# lists NAME SERIAL...: the --list recorded as NAME shows every SERIAL.
lists() {
    list=$1
    shift
    saw="$list lists: $(awk '{ printf "%s ", $2 }' "$out/$list.out" 2>/dev/null)"
    for s in "$@"; do
        grep -q "^application  $s " "$out/$list.out" || return 1
    done
}

# listed NAME SERIAL...: a --list, recorded as NAME, shows every SERIAL;
# one that does not is followed by a pause before the next.
listed() {
    # shellcheck disable=SC2086 # the flasher's words have no spaces
    run_case "$1" "$LIST_SEC" $flasher --list
    lists "$@" || {
        sleep 1
        return 1
    }
}

# list_case NAME SERIAL...: --list until it shows every SERIAL, SEEN_SEC at
# most: a program may hear of a new unit a moment after the kernel made it.
list_case() { wait_for "$SEEN_SEC" listed "$@" || true; }

# --- the cases every flasher runs ---

# A whole upgrade: application, reboot, bootloader, writes, verify, reboot, application.
case_flash() {
    n=$1
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    upgrade "$n"
    stop_dev "$n"
}

# Two units: --list shows both, and --serial flashes one of them while the
# other receives nothing.
case_crowd() {
    n=$1
    start_dev "$n" 2 VESK_SIM_UNITS="app:SER-A;flash-out=$out/$n-a.dump,app:SER-B;flash-out=$out/$n-b.dump;version=2.0.0" ||
        return 0
    list_case "$n-list" SER-A SER-B
    upgrade "$n" --serial SER-A
    stop_dev "$n"
}

# The unit drops off the bus in the middle of the page writes (after
# CUT_REPORTS reports from the host): the run fails.  Plugged back in
# (SIGUSR2 to the front), it comes back in its bootloader, and a second run
# completes the upgrade.
case_cut() {
    n=$1
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FAULT=drop:$CUT_REPORTS VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    upgrade "$n"
    wait_for "$DEV_START_SEC" hidraw_absent || say "$n: a hidraw node outlived the unplug"
    kill -USR2 "$dev_pid" || say "$n: the device front is gone"
    wait_for "$DEV_START_SEC" hidraw_count_is 1 || say "$n: the unit did not come back"
    upgrade "$n-again"
    stop_dev "$n"
}
