# shellcheck shell=sh
# shellcheck disable=SC2154 # out, dev and dev_opts come from the guest
# What the VM guests share, sourced by guest.sh and wine/guest.sh: the
# clock, bounded waits, and a device front started and stopped in the
# background.  The guest defines `say` and sets `out` (its records) and
# `dev` (the front's program), with `dev_opts` (more words for it) if it
# needs them.  A `dev_failed NAME STATUS` of the guest's own, if there is
# one, hears of a front that ended at once.

DEV_START_SEC=20 # a device appears within a second or two; TCG is slow

now() { cut -d' ' -f1 /proc/uptime; }

# took SINCE: the seconds from SINCE (a `now`) to now, to one decimal.
took() { echo "$(now) $1" | awk '{printf "%.1f", $1 - $2}'; }

# Sets `up` to the whole seconds since boot, without a fork.
read_uptime() {
    read -r up _ </proc/uptime
    up=${up%.*}
}

# Polls until the test `$2...` holds or $1 seconds pass.  0 or 1.
wait_for() {
    read_uptime
    deadline=$((up + $1))
    shift
    while ! "$@"; do
        read_uptime
        [ "$up" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

hidraw_count() {
    set -- /dev/hidraw*
    if [ -e "$1" ]; then echo $#; else echo 0; fi
}
hidraw_count_is() { [ "$(hidraw_count)" -eq "$1" ]; }
hidraw_absent() { hidraw_count_is 0; }
dev_gone() { ! kill -0 "$dev_pid" 2>/dev/null; }
dev_started() { test -e "$out/$dev_name.ready" || dev_gone; }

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
    wait_for "$DEV_START_SEC" hidraw_count_is "$units" ||
        say "$dev_name: $(hidraw_count) hidraw nodes, expected $units"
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
